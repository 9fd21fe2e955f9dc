#pragma once
// A device profile: what the desktop stand-ins of a phone answer, so that a user can try a
// phone's answers without a phone. A JSON object whose members are all optional; the
// defaults are a phone that answers nothing:
//   "imei"         [slot0, slot1]   each an answer (below)
//   "meid"         answer
//   "androidId"    answer
//   "packageName"  text, the app's identifier (default the desktop host's)
//   "batteryLevel" 0 to 1, or -1 when there is none (default -1)
//   "freeDiskSpace" bytes free in the app's storage, a whole number (default: the disk's own)
//   "packageId"    answer, what the activity's GetPackageId returns
//   "answers"      {"Login"|"Logout"|"Pay"|"startPhoto"|"QuitGame":
//                   {"text": T, "afterFrames": N}}
// An answer is a text, null (the Java call returns null), or {"error": "text"} (the Java
// call throws a java.lang.SecurityException with that message).
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace hotlaunch::platform {

struct DeviceAnswer {
  enum class Kind { Text, Absent, Error };  // the Java side's TEXT, ABSENT and ERROR, in order
  Kind kind = Kind::Absent;
  std::string text;  // the text, or the error's message
};

// The activity's answer to a request: `text` to the matching B_SDKManager entry point,
// `afterFrames` frames after the call (0 and 1 both mean the next frame).
struct DeviceReply {
  std::string text;
  int32_t afterFrames = 1;
};

struct DeviceProfile {
  std::array<DeviceAnswer, 2> imei;
  DeviceAnswer meid;
  DeviceAnswer androidId;
  std::optional<std::string> packageName;
  float batteryLevel = -1;
  std::optional<int64_t> freeDiskSpace;
  DeviceAnswer packageId;
  std::map<std::string, DeviceReply> answers;  // by activity method
};

// Names the source and the member that is wrong.
class DeviceProfileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

DeviceProfile ParseDeviceProfile(std::string_view json, std::string_view sourceName);

}  // namespace hotlaunch::platform
