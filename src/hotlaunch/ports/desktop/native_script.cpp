/*
 * Reads script lines into two queues, one of messages and one of focus changes, and passes the
 * entries that are due to the engine. AddScript feeds each line to Add as it goes, so the lines
 * before a wrong one stay queued when it throws. SendDue moves a cursor through each queue and
 * removes nothing; Add inserts only at or after the cursor.
 */
#include "hotlaunch/ports/desktop/native_script.h"

#include <algorithm>
#include <charconv>

#include "hotlaunch/platform/engine.h"

namespace hotlaunch::platform {

namespace {
// Takes one separator after the word, no more, so the message text keeps further leading blanks:
// "OnLogin  {}" with two spaces leaves " {}".
std::string_view NextWord(std::string_view& rest) {
  size_t start = rest.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  size_t end = rest.find_first_of(" \t");
  std::string_view word = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  return word;
}

// upper_bound places an item behind those of the same frame, which keeps the order of adding. The
// search starts at next, so an item for a frame already past lands among the unsent ones and goes
// out with the next SendDue.
template <class T>
void InsertByFrame(std::vector<T>& list, size_t next, T item) {
  auto at = std::upper_bound(list.begin() + static_cast<std::ptrdiff_t>(next), list.end(),
                             item.frame, [](uint64_t f, const T& t) { return f < t.frame; });
  list.insert(at, std::move(item));
}
}  // namespace

void NativeScript::Add(NativeMessage message) {
  InsertByFrame(messages_, next_, std::move(message));
}

void NativeScript::Add(FocusChange change) {
  InsertByFrame(focus_, nextFocus_, change);
}

void NativeScript::AddScript(std::string_view script, std::string_view sourceName) {
  size_t lineNumber = 0;
  while (!script.empty()) {
    size_t end = script.find('\n');
    std::string_view line = script.substr(0, end);
    script = end == std::string_view::npos ? std::string_view{} : script.substr(end + 1);
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view rest = line;
    std::string_view keyword = NextWord(rest);
    if (keyword.empty() || keyword.front() == '#') continue;
    auto fail = [&](std::string_view why) {
      throw NativeScriptError(std::string(sourceName) + ":" + std::to_string(lineNumber) + ": " +
                              std::string(why));
    };
    if (keyword != "at-frame")
      fail("expected 'at-frame FRAME OBJECT METHOD [TEXT]' or 'at-frame FRAME focus-lost'");
    std::string_view frameText = NextWord(rest);
    uint64_t frame = 0;
    // ptr must reach the end of the word: "12x" stops at the x and is refused. A number too large
    // for 64 bits is reported through ec.
    auto [ptr, ec] = std::from_chars(frameText.data(), frameText.data() + frameText.size(), frame);
    if (frameText.empty() || ec != std::errc() || ptr != frameText.data() + frameText.size() ||
        frame == 0)
      fail("the frame must be a whole number from 1");
    std::string_view object = NextWord(rest);
    std::string_view method = NextWord(rest);
    // Only without a further word is this a focus event; "at-frame 9 focus-lost Foo" is a message
    // to an object named focus-lost.
    if (method.empty() && (object == "focus-lost" || object == "focus-gained")) {
      Add(FocusChange{frame, object == "focus-gained"});
      continue;
    }
    if (object.empty()) fail("expected an object and a method after the frame");
    if (method.empty())
      fail("expected a method after \"" + std::string(object) +
           "\" (the focus events are focus-lost and focus-gained)");
    Add(NativeMessage{frame, std::string(object), std::string(method), std::string(rest)});
  }
}

void NativeScript::SendDue(Engine& engine, uint64_t frame) {
  while (nextFocus_ < focus_.size() && focus_[nextFocus_].frame <= frame) {
    // The cursor moves before the engine is called, so an entry is not repeated if that call
    // throws.
    const bool hasFocus = focus_[nextFocus_++].hasFocus;
    LogInfo(hasFocus ? "native side: the app gained focus" : "native side: the app lost focus");
    engine.SetApplicationFocus(hasFocus);
  }
  while (next_ < messages_.size() && messages_[next_].frame <= frame) {
    NativeMessage& m = messages_[next_++];
    engine.SendMessage(m.object, m.method, m.text);
  }
}

}  // namespace hotlaunch::platform
