#pragma once
// The launcher's interface to the game code, bound into the code runtime as global tables
// named after the classes: LoadDll, B_UpdateData, AESManager (text forms), LoadDllRefType,
// SimpleMatch, B_PhpApi, B_PhpManager and B_SDKManager. Static fields are read-only
// properties read live (B_PhpApi.resUrl); operations are called with a dot
// (B_SDKManager.Login()), callbacks are functions of the game code.
#include "hotlaunch/platform/code_runtime.h"

namespace hotlaunch::gameapi {

void BindGameApi(platform::CodeRuntime& runtime);

}  // namespace hotlaunch::gameapi
