#pragma once
// What the programs that kill the launcher at random share: checks that count failures
// instead of stopping, and a command run with SIGKILL after a given time unless it ends
// first.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "hotlaunch/ports/portable/files.h"
#include "support/process.h"

namespace hotlaunch::crash {

inline int failures = 0;
inline void Check(bool ok, const std::string& what) {
  if (!ok) {
    ++failures;
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
  }
}

inline std::string Read(const std::filesystem::path& p) {
  return platform::ReadFile(p.string()).value_or("");
}

struct Killed {
  int exitCode = -1;  // 128 + SIGKILL when it was killed
  bool killed = false;
};

// Runs `command` with its standard error in `logFile`; with `killAfter`, kills it then
// unless it ended first.
inline Killed RunKilledAfter(const std::string& command, const std::filesystem::path& logFile,
                             std::optional<std::chrono::microseconds> killAfter) {
  // A kill that lands before the shell opens the log would leave the previous run's log
  // in place, to be read as this run's.
  std::error_code ec;
  std::filesystem::remove(logFile, ec);
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c",
          ("exec " + command + " </dev/null >/dev/null 2>" +
           testsupport::ShellQuote(logFile.string()))
              .c_str(),
          nullptr);
    _exit(127);
  }
  int status = 0;
  Killed run;
  if (killAfter) {
    auto end = std::chrono::steady_clock::now() + *killAfter;
    while (std::chrono::steady_clock::now() < end && waitpid(pid, &status, WNOHANG) == 0)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (waitpid(pid, &status, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      run.killed = true;
    }
  } else {
    waitpid(pid, &status, 0);
  }
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace hotlaunch::crash
