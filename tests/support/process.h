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
