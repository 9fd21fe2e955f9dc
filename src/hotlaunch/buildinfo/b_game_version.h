#pragma once
// The build version record carried by every build as the resource "GameVersion".
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace hotlaunch::buildinfo {

enum class EGameBuildType : int32_t { Development = 1, Release = 2 };
enum class EGameEnvType : int32_t { Intranet = 1, Extranet = 2, Production = 3 };

struct B_GameVersion {
  std::string ProductID;
  std::string Platform = "Unknow";
  std::string VersionCode = "0.0.0";
  int64_t BuildTimeStamp = 0;
  uint32_t BuildRevision = 0;
  EGameBuildType GameBuildType = EGameBuildType::Development;
  EGameEnvType GameEnvType = EGameEnvType::Intranet;
  bool FormalSdk = false;
  std::string AgentName = "test";
  std::string GameResVersion = "99999999";
};

class GameVersionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads a record from JSON text: members by name in any order, absent ones keep their
// defaults, unknown ones are ignored, the enumerations by number or by member name.
// GameVersionError says which member is wrong.
B_GameVersion ParseGameVersion(std::string_view json);

// Member names of the enumerations; a number outside them prints as the number.
std::string ToString(EGameBuildType type);
std::string ToString(EGameEnvType type);

}  // namespace hotlaunch::buildinfo
