#pragma once
// A scripted native side for the desktop host: messages to scene objects sent at given
// frames, as the app's native side would send them, and the app's focus changes as the
// device reports them. Script lines look like
//   at-frame 5 B_SDKManager OnLogin {"uid":"1"}
//   at-frame 9 focus-lost
//   at-frame 12 focus-gained
// (frame, object, method, and the rest of the line as the text; or frame and one of the
// two focus events); blank lines and lines starting with "#" are skipped.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace hotlaunch::platform {

class Engine;

struct NativeMessage {
  uint64_t frame;
  std::string object, method, text;
};

// The app gaining or losing focus at a frame.
struct FocusChange {
  uint64_t frame;
  bool hasFocus;
};

class NativeScriptError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class NativeScript {
 public:
  void Add(NativeMessage message);
  void Add(FocusChange change);
  // Parses a whole script; NativeScriptError names the line that is wrong.
  void AddScript(std::string_view script, std::string_view sourceName);
  // Applies the focus changes due at `frame` (and any earlier one not applied yet), then
  // sends the messages due then; the messages reach their objects in that frame.
  void SendDue(Engine& engine, uint64_t frame);
  bool Done() const { return next_ >= messages_.size() && nextFocus_ >= focus_.size(); }

 private:
  std::vector<NativeMessage> messages_;  // sorted by frame, stable
  size_t next_ = 0;
  std::vector<FocusChange> focus_;  // sorted by frame, stable
  size_t nextFocus_ = 0;
};

}  // namespace hotlaunch::platform
