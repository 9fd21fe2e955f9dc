#pragma once
// Runs a command for end-to-end tests and collects its exit code and output.
#include <string>

namespace hotlaunch::testsupport {

struct ProcessResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// `command` is a shell command line built by the test itself.
ProcessResult RunCommand(const std::string& command);

// Quotes one argument for the shell.
std::string ShellQuote(const std::string& arg);

}  // namespace hotlaunch::testsupport

namespace hotlaunch::testsupport {

// A command running in the background for the life of this object; stopped with SIGTERM
// (then SIGKILL) and reaped on destruction. Its output goes to the given files.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::string& command, const std::string& outFile,
                    const std::string& errFile);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  int pid() const { return pid_; }
  // Stops it and returns its exit code.
  int Stop();
  // Waits up to `seconds` for it to end by itself; its exit code, or -1 while it runs on.
  int Wait(double seconds);
  // After Stop: the most memory it held at once up to then (its peak resident set), in KiB.
  long PeakRssKiB() const { return peakRssKiB_; }

 private:
  int pid_ = -1;
  int exitCode_ = -1;
  long peakRssKiB_ = 0;
};

// Waits up to `seconds` for `file` to exist and hold a line; its content, or "".
std::string WaitForFile(const std::string& file, double seconds);

}  // namespace hotlaunch::testsupport
