/*
 * Turns the JSON text of a device profile into a DeviceProfile, or throws a DeviceProfileError
 * that says where the fault sits. ParseDeviceProfile first has ReadBounded build the JSON tree
 * under limits on depth and count, then walks the root's members and lets Reader convert the
 * nested answers and replies. A member that is left out keeps its default from the struct, while
 * an unknown one is refused, so a misspelt name does not pass unnoticed.
 */
#include "hotlaunch/ports/desktop/device_profile.h"

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace hotlaunch::platform {

namespace {
using nlohmann::json;

// Carries the source's name, so that a failure at any level gives a message of one shape, such as
// "device profile p.json: meid: expected ...".
class Reader {
 public:
  explicit Reader(std::string_view source) : source_(source) {}

  // Being noreturn, it lets Answer end in a call to Fail without a return value after it.
  [[noreturn]] void Fail(const std::string& where, const std::string& why) const {
    throw DeviceProfileError("device profile " + source_ + ": " + where + ": " + why);
  }

  // null gives the default answer, whose kind is Absent; an empty text is still a Text.
  DeviceAnswer Answer(const json& value, const std::string& where) const {
    DeviceAnswer answer;
    if (value.is_null()) return answer;
    if (value.is_string()) {
      answer.kind = DeviceAnswer::Kind::Text;
      answer.text = value.get<std::string>();
      return answer;
    }
    // The size test refuses further members beside "error". contains must come before the lookup,
    // as operator[] on a const object requires the key to exist.
    if (value.is_object() && value.size() == 1 && value.contains("error") &&
        value["error"].is_string()) {
      answer.kind = DeviceAnswer::Kind::Error;
      answer.text = value["error"].get<std::string>();
      return answer;
    }
    Fail(where, "expected a text, null or {\"error\": \"text\"}");
  }

  // Both members may be missing: {} gives an empty text after 1 frame.
  DeviceReply Reply(const json& value, const std::string& where) const {
    if (!value.is_object()) Fail(where, "expected {\"text\": T, \"afterFrames\": N}");
    DeviceReply reply;
    for (const auto& [key, member] : value.items()) {
      if (key == "text") {
        if (!member.is_string()) Fail(where + ".text", "expected a text");
        reply.text = member.get<std::string>();
      } else if (key == "afterFrames") {
        // The range is checked in 64 bits before the value is narrowed to int32_t. A number with a
        // fraction part, even 2.0, is not an integer here and is refused.
        if (!member.is_number_integer() || member.get<int64_t>() < 0 ||
            member.get<int64_t>() > 1'000'000)
          Fail(where + ".afterFrames", "expected a whole number from 0 to 1000000");
        reply.afterFrames = member.get<int32_t>();
      } else {
        Fail(where, "unknown member \"" + key + "\" (text, afterFrames)");
      }
    }
    return reply;
  }

 private:
  std::string source_;
};

// The names are repeated in the "unknown method" message below; change both together.
constexpr const char* kMethods[] = {"Login", "Logout", "Pay", "startPhoto", "QuitGame"};

// A profile is a few dozen values: deeper or longer ones are refused while they are read,
// and a bad value is named by the member it sits in ("answers.Pay.text").
constexpr int kMaxDepth = 16;
constexpr size_t kMaxValues = 4096;

json ReadBounded(std::string_view text, const Reader& read) {
  // The member names that lead to the value being read, outermost first.
  std::vector<std::string> path;
  size_t values = 0;
  auto where = [&path] {
    std::string joined;
    for (const std::string& key : path) joined += (joined.empty() ? "" : ".") + key;
    return joined.empty() ? std::string("the whole file") : joined;
  };
  const json::parser_callback_t bound = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key) {
      // A key of the root object comes at depth 1, so resizing to depth drops the names of members
      // already left and makes room for this one. Reading "text" inside "Pay" inside "answers"
      // gives three names; a following root key cuts the path back to one.
      path.resize(static_cast<size_t>(depth));
      path.back() = parsed.get<std::string>();
    } else if (event == json::parse_event_t::object_start ||
               event == json::parse_event_t::array_start || event == json::parse_event_t::value) {
      // Objects, arrays and plain values each count as one, keys do not. The 4096th passes and the
      // next one fails.
      if (++values > kMaxValues)
        read.Fail(where(), "more than " + std::to_string(kMaxValues) + " JSON values");
      // The root opens at depth 0, so 16 nested containers pass and the 17th is refused.
      if (event != json::parse_event_t::value && depth >= kMaxDepth)
        read.Fail(where(), "JSON nested deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    return true;
  };
  // A Fail from inside the callback passes through this catch untouched, since DeviceProfileError
  // is not a json::exception.
  try {
    return json::parse(text, bound);
  } catch (const json::exception& e) {
    // The library's text without its tag: "[json.exception.out_of_range.406] number ...".
    std::string why = e.what();
    if (size_t tag = why.find("] "); why.rfind("[json.exception.", 0) == 0 && tag != why.npos)
      why.erase(0, tag + 2);
    // A number too large for a double is JSON all the same.
    const bool syntax = dynamic_cast<const json::parse_error*>(&e) != nullptr;
    read.Fail(where(), syntax ? "not JSON: " + why : why);
  }
}
}  // namespace

DeviceProfile ParseDeviceProfile(std::string_view text, std::string_view sourceName) {
  Reader read(sourceName);
  json root = ReadBounded(text, read);
  if (!root.is_object()) read.Fail("the whole file", "expected a JSON object");
  DeviceProfile profile;
  for (const auto& [key, value] : root.items()) {
    if (key == "imei") {
      // Fewer than two slots are accepted and the rest stay Absent. The upper limit also keeps the
      // index below within profile.imei.
      if (!value.is_array() || value.size() > 2) read.Fail(key, "expected an array of two slots");
      for (size_t slot = 0; slot < value.size(); ++slot)
        profile.imei[slot] = read.Answer(value[slot], "imei[" + std::to_string(slot) + "]");
    } else if (key == "meid") {
      profile.meid = read.Answer(value, key);
    } else if (key == "androidId") {
      profile.androidId = read.Answer(value, key);
    } else if (key == "packageId") {
      profile.packageId = read.Answer(value, key);
    } else if (key == "packageName") {
      if (!value.is_string() || value.get<std::string>().empty())
        read.Fail(key, "expected a text that is not empty");
      profile.packageName = value.get<std::string>();
    } else if (key == "batteryLevel") {
      // -2 stands for "not a number": it lies outside the accepted values, so the one check below
      // refuses it too.
      const double level = value.is_number() ? value.get<double>() : -2;
      if (!(level == -1 || (level >= 0 && level <= 1)))
        read.Fail(key, "expected a number from 0 to 1, or -1");
      profile.batteryLevel = static_cast<float>(level);
    } else if (key == "freeDiskSpace") {
      // Whole bytes, within what a 64-bit count holds (a double does not hold them all).
      if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<int64_t>() >= 0))
        read.Fail(key, "expected a whole number of bytes, 0 or more");
      profile.freeDiskSpace = value.get<int64_t>();
    } else if (key == "answers") {
      if (!value.is_object()) read.Fail(key, "expected an object by activity method");
      for (const auto& [method, reply] : value.items()) {
        // Compares the text, with case: "pay" is unknown.
        if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods))
          read.Fail("answers",
                    "unknown method \"" + method + "\" (Login, Logout, Pay, startPhoto, QuitGame)");
        profile.answers[method] = read.Reply(reply, "answers." + method);
      }
    } else {
      read.Fail("the whole file",
                "unknown member \"" + key +
                    "\" (imei, meid, androidId, packageName, batteryLevel, freeDiskSpace, "
                    "packageId, answers)");
    }
  }
  return profile;
}

}  // namespace hotlaunch::platform
