/*
 * Finds chromium on PATH and runs it headless against one URL, as a shell command built from
 * quoted pieces. The two page calls differ only in the flags they hand to RunChromium, which
 * answers with exit code 127 when no browser is found instead of throwing.
 */
#include "support/chromium.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "hotlaunch/ports/testing/temp_dir.h"

namespace hotlaunch::testsupport {

std::string FindChromium() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // The shell reads an empty PATH entry as the current directory; here it is skipped.
    if (dir.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / "chromium";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

namespace {
// `args` goes into the command line unquoted so it can hold several flags; the caller quotes file
// names inside it, as ChromiumScreenshot does.
ProcessResult RunChromium(const std::string& args, const std::string& url) {
  const std::string chromium = FindChromium();
  if (chromium.empty()) return {127, "", "chromium is not on PATH"};
  // Has to outlive RunCommand, since the browser is pointed at this directory.
  platform::testing::TempDir profile;
  // Nothing but the page: no first-run UI, no updates or sync reaching out, no GPU.
  std::string command = "timeout 60 " + ShellQuote(chromium) +
                        " --headless --disable-gpu --no-first-run --disable-background-networking"
                        " --disable-component-update --disable-sync --user-data-dir=" +
                        ShellQuote(profile.path().string());
  // The sandbox cannot start as root; anyone else keeps it.
  if (::geteuid() == 0) command += " --no-sandbox";
  return RunCommand(command + " " + args + " " + ShellQuote(url));
}
}  // namespace

ProcessResult ChromiumDumpDom(const std::string& url) {
  return RunChromium("--dump-dom", url);
}

ProcessResult ChromiumScreenshot(const std::string& url, const std::string& pngFile, int width,
                                 int height) {
  return RunChromium("--hide-scrollbars --window-size=" + std::to_string(width) + "," +
                         std::to_string(height) + " --screenshot=" + ShellQuote(pngFile),
                     url);
}

}  // namespace hotlaunch::testsupport
