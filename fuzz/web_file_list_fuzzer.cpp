// The web-build file list ("dllfiles.txt_<version>"): "{name,digest}" lines into the map of
// names to digests, the "lua.unity3d" line also into the code digest.
#include "fuzz_input.h"
#include "hotlaunch/update/update_pass.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using hotlaunch::update::UpdatePass;
  namespace fuzz = hotlaunch::fuzz;
  UpdatePass::Lua_md5.reset();
  std::map<std::string, std::string> list;
  UpdatePass::LoadWebFileList(fuzz::AsText(data, size), list);
  for (const auto& [name, digest] : list)
    fuzz::Check(digest.find(',') == std::string::npos, "a digest ends at the next comma");
  auto lua = list.find("lua.unity3d");
  fuzz::Check(lua == list.end() ? !UpdatePass::Lua_md5 : UpdatePass::Lua_md5 == lua->second,
              "the code digest is the last \"lua.unity3d\" line's");
  return 0;
}
