/*
 * Hands out texts from a map that tests fill and change between loads; a name that isn't there
 * loads as nullopt.
 */
#pragma once
// Built-in resources held in memory by name.
#include <map>
#include <string>

#include "hotlaunch/platform/resources.h"

namespace hotlaunch::platform::testing {

class MemoryResources : public Resources {
 public:
  void Set(std::string name, std::string text) { texts_[std::move(name)] = std::move(text); }
  void Remove(const std::string& name) { texts_.erase(name); }
  std::optional<std::string> LoadText(std::string_view name) override {
    auto it = texts_.find(name);
    if (it == texts_.end()) return std::nullopt;
    return it->second;
  }

 private:
  // The transparent comparator lets LoadText search with a string_view directly.
  std::map<std::string, std::string, std::less<>> texts_;
};

}  // namespace hotlaunch::platform::testing
