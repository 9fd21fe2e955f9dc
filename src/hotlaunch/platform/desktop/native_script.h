#pragma once
// A scripted native side for the desktop host: messages to scene objects sent at given
// frames, as the app's native side would send them. Script lines look like
//   at-frame 5 B_SDKManager OnLogin {"uid":"1"}
// (frame, object, method, and the rest of the line as the text); blank lines and lines
// starting with "#" are skipped.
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

class NativeScriptError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class NativeScript {
 public:
  void Add(NativeMessage message);
  // Parses a whole script; NativeScriptError names the line that is wrong.
  void AddScript(std::string_view script, std::string_view sourceName);
  // Sends every message due at `frame` (and any earlier one not sent yet).
  void SendDue(Engine& engine, uint64_t frame);
  bool Done() const { return next_ >= messages_.size(); }

 private:
  std::vector<NativeMessage> messages_;  // sorted by frame, stable
  size_t next_ = 0;
};

}  // namespace hotlaunch::platform
