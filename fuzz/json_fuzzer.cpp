// The JSON reader against nlohmann-json's on the same text: both take it or both refuse it
// (unless it goes past a limit of ours), and what each reads is written back the same. Long
// runs are expanded (fuzz_input.h), up to 64 KiB: nlohmann's reader is the reference here,
// and it is not the bounded one.
#include <nlohmann/json.hpp>

#include "fuzz_input.h"
#include "hotlaunch/platform/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hotlaunch;
  const std::string text = fuzz::Expand(fuzz::AsText(data, size), 64u << 10);
  std::optional<std::string> ours;
  try {
    ours = platform::WriteJson(platform::ParseJson(text, {.maxDepth = 64, .maxValues = 100000}));
  } catch (const platform::JsonLimitError&) {
    return 0;
  } catch (const platform::JsonError& e) {
    fuzz::Check(std::string_view(e.what()).size() < 400, "an error quotes little of the text");
  }
  std::optional<std::string> theirs;
  try {
    theirs = nlohmann::ordered_json::parse(text).dump(
        -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const nlohmann::ordered_json::exception&) {
  }
  fuzz::Check(ours.has_value() == theirs.has_value(), "both readers take the same texts");
  if (ours) fuzz::Check(*ours == *theirs, "both readers read the same values");
  return 0;
}
