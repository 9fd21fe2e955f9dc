/*
 * Runs shell commands with their output redirected to files, either to their end or in the
 * background. The first way reads the files back into a result; the second keeps the process id
 * until the process is reaped, after which Stop and Wait return the stored exit code. A process
 * ended by a signal is reported as 128 plus the signal's number, as shells do.
 */
#include "support/process.h"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "hotlaunch/ports/testing/temp_dir.h"

namespace hotlaunch::testsupport {

namespace {
std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

// The shell has no escape inside single quotes, so a quote closes the string, adds \' and opens it
// again: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& arg) {
  std::string quoted = "'";
  for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

ProcessResult RunCommand(const std::string& command) {
  platform::testing::TempDir dir;
  auto out = dir.path() / "out", err = dir.path() / "err";
  // The redirections bind to the last command of the line, so in "a; b" the output of a is not
  // captured.
  int status = std::system(
      (command + " </dev/null >" + ShellQuote(out.string()) + " 2>" + ShellQuote(err.string()))
          .c_str());
  ProcessResult result;
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = Slurp(out);
  result.err = Slurp(err);
  return result;
}

}  // namespace hotlaunch::testsupport

#include <signal.h>
#include <spawn.h>

#include <algorithm>
#include <chrono>
#include <thread>

extern char** environ;

namespace hotlaunch::testsupport {

BackgroundProcess::BackgroundProcess(const std::string& command, const std::string& outFile,
                                     const std::string& errFile) {
  // exec replaces the shell, so pid_ is the command's own and signals reach it.
  std::string line =
      "exec " + command + " </dev/null >" + ShellQuote(outFile) + " 2>" + ShellQuote(errFile);
  char sh[] = "/bin/sh", c[] = "-c";
  char* argv[] = {sh, c, line.data(), nullptr};
  pid_t pid = 0;
  // When the spawn fails, pid_ stays -1, and Stop and Wait return -1 at once.
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) == 0) pid_ = pid;
}

// The high-water mark of the process's own memory (after its exec: what the spawning
// process held does not count, as it does in the rusage of its reaping).
long PeakRssOf(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  // "VmHWM:    5120 kB" gives 5120; stol skips the blanks and stops at the unit.
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

int BackgroundProcess::Stop() {
  if (pid_ <= 0) return exitCode_;
  // Read before the signal, because /proc drops this figure once the process has exited.
  peakRssKiB_ = PeakRssOf(pid_);
  kill(pid_, SIGTERM);
  int status = 0;
  // 200 polls of 25 ms give it about 5 seconds to end before SIGKILL.
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
      return exitCode_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
  exitCode_ = 137;
  return exitCode_;
}

int BackgroundProcess::Wait(double seconds) {
  if (pid_ <= 0) return exitCode_;
  peakRssKiB_ = PeakRssOf(pid_);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
      return exitCode_;
    }
    if (std::chrono::steady_clock::now() >= end) return -1;
    // An exited process reads as 0, so the maximum keeps the last real figure.
    peakRssKiB_ = std::max(peakRssKiB_, PeakRssOf(pid_));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

BackgroundProcess::~BackgroundProcess() {
  Stop();
}

std::string WaitForFile(const std::string& file, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    std::string text = Slurp(file);
    // Without a final newline the writer may be in the middle of a line, so the wait goes on.
    if (!text.empty() && text.back() == '\n') return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

}  // namespace hotlaunch::testsupport
