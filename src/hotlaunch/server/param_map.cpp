/*
 * Builds the two request signatures by joining sorted parameters, appending the key and taking the
 * MD5, so the result does not depend on the insertion order that the query keeps.
 */
#include "hotlaunch/server/param_map.h"

#include <algorithm>
#include <vector>

#include "hotlaunch/platform/crypto.h"

namespace hotlaunch::server {

namespace {
// The pointers refer into `params`, which must outlive the result and stay unchanged.
std::vector<const ParamMap::Entry*> SortedByKey(const ParamMap& params) {
  std::vector<const ParamMap::Entry*> sorted;
  sorted.reserve(params.size());
  for (const auto& entry : params) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  return sorted;
}
}  // namespace

std::string ValueText(const ParamValue& value) {
  if (auto* text = std::get_if<std::string>(&value)) return *text;
  if (auto* i = std::get_if<int32_t>(&value)) return std::to_string(*i);
  return std::to_string(std::get<int64_t>(value));
}

std::string SignParams(const ParamMap& params, std::string_view key) {
  std::string digested;
  for (const auto* entry : SortedByKey(params)) {
    std::string text = ValueText(entry->second);
    // The test is on the text, so integer 0 and string "0" both drop out: b=2, a="x", c=0 with key
    // "K" digest "a=x&b=2K".
    if (text.empty() || text == "0") continue;
    if (!digested.empty()) digested += '&';
    digested += entry->first;
    digested += '=';
    digested += text;
  }
  digested += key;
  return platform::Md5Hex(digested);
}

std::string SignParamNames(const ParamMap& params, std::string_view key) {
  std::string digested;
  for (const auto* entry : SortedByKey(params)) {
    if (!digested.empty()) digested += '&';
    // Values play no part, so empty and zero entries count too.
    digested += entry->first;
  }
  digested += key;
  return platform::Md5Hex(digested);
}

}  // namespace hotlaunch::server
