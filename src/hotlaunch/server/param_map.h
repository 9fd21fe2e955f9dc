#pragma once
// Request parameters: an insertion-ordered map whose order is the order of the query.
#include <cstdint>
#include <string>
#include <variant>

#include "hotlaunch/base/ordered_map.h"

namespace hotlaunch::server {

using ParamValue = std::variant<std::string, int32_t, int64_t>;
using ParamMap = base::OrderedMap<std::string, ParamValue>;

// The text itself, or the integer in decimal.
std::string ValueText(const ParamValue& value);

// The signature rules both ends share. Keys sort by their character codes.
// Request signature: MD5 of "k=v&k=v…" over the entries whose value text is neither empty
// nor "0", followed by `key`.
std::string SignParams(const ParamMap& params, std::string_view key);
// Report signature: MD5 of the key names joined by "&", followed by `key`.
std::string SignParamNames(const ParamMap& params, std::string_view key);

}  // namespace hotlaunch::server
