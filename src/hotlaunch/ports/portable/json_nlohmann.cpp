// JSON writing on nlohmann-json, members in their stored order (reading is our own:
// platform/json_reader.cpp).
#include <nlohmann/json.hpp>

#include <limits>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hotlaunch/platform/json.h"

namespace hotlaunch::platform {

namespace {
using Ordered = nlohmann::ordered_json;

Ordered Convert(const JsonValue& v) {
  return std::visit(
      [](const auto& x) -> Ordered {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, JsonArray>) {
          Ordered a = Ordered::array();
          for (const auto& e : x) a.push_back(Convert(e));
          return a;
        } else if constexpr (std::is_same_v<X, JsonObject>) {
          // The ordered map looks a key up by walking its members: a statement of a
          // million files would take hours. A repeated name keeps its first place and
          // takes the last value, as the map's own insertion does.
          Ordered o = Ordered::object();
          auto& members = o.get_ref<Ordered::object_t&>();
          std::vector<std::pair<const std::string, Ordered>>& list = members;
          list.reserve(x.size());
          std::unordered_map<std::string_view, size_t> at;
          for (const auto& [k, e] : x) {
            auto [found, added] = at.emplace(k, list.size());
            if (added)
              list.emplace_back(k, Convert(e));
            else
              list[found->second].second = Convert(e);
          }
          return o;
        } else {
          return Ordered(x);
        }
      },
      v.storage());
}

}  // namespace

std::string WriteJson(const JsonValue& value) {
  return Convert(value).dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

}  // namespace hotlaunch::platform
