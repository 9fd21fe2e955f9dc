/*
 * Fills in the system information from uname, /proc/cpuinfo, sysconf and /etc/machine-id, and
 * opens web addresses through a spawned xdg-open. The probe runs once, when the device is
 * constructed, and the result is kept in the object. An opened address is recorded and logged
 * first, so both happen even when no opener is used.
 */
#include "hotlaunch/ports/desktop/desktop_device.h"

#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/platform/log.h"

extern char** environ;

namespace hotlaunch::platform {

namespace {
std::string FirstLineOf(const char* file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// Takes the first "model name" line, so the first processor listed speaks for all; without such a
// line the answer is "unknown".
std::string CpuModel() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("model name", 0) == 0) {
      size_t colon = line.find(':');
      if (colon != std::string::npos) return line.substr(line.find_first_not_of(' ', colon + 1));
    }
  }
  return "unknown";
}
}  // namespace

SystemInfo ProbeSystemInfo() {
  SystemInfo info;
  utsname names{};
  if (uname(&names) == 0) {
    info.operatingSystem = std::string(names.sysname) + " " + names.release;
    info.deviceModel = std::string("Desktop ") + names.machine;
  }
  info.processorType = CpuModel();
  info.processorCount = static_cast<int32_t>(std::thread::hardware_concurrency());
  long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGE_SIZE);
  // The product is in bytes and the shift makes it MiB: 4194304 pages of 4096 bytes give 16384. It
  // is widened first so that it cannot overflow a 32-bit long.
  if (pages > 0 && pageSize > 0)
    info.systemMemorySize = static_cast<int32_t>(static_cast<long long>(pages) * pageSize >> 20);
  // The machine id is stable per installation; only its digest leaves the machine.
  std::string machineId = FirstLineOf("/etc/machine-id");
  // A missing or empty file reads as an empty line and leaves the identifier at its default.
  if (!machineId.empty()) info.deviceUniqueIdentifier = Md5Hex("hotlaunch-device:" + machineId);
  return info;
}

DesktopDevice::DesktopDevice(bool useSystemOpener)
    : info_(ProbeSystemInfo()), useSystemOpener_(useSystemOpener) {}

void DesktopDevice::OpenURL(std::string_view url) {
  openedUrls_.emplace_back(url);
  LogInfo("OpenURL: " + std::string(url));
  if (!useSystemOpener_) return;
  // argv needs writable, null-terminated text, which a string_view does not promise.
  std::string argument(url);
  char opener[] = "xdg-open";
  char* argv[] = {opener, argument.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) {
    LogWarning("OpenURL: no xdg-open to open the address with");
    return;
  }
  // xdg-open hands over to the browser and ends quickly; reap it in the background.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
}

}  // namespace hotlaunch::platform
