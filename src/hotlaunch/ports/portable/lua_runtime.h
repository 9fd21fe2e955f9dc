#pragma once
// The code runtime on Lua 5.4. Modules are loaded as text chunks only ("t" mode), so a
// precompiled chunk, which the Lua loader cannot check, never runs. Game code registers
// component classes with hotlaunch.RegisterComponent(name, classTable); `print` writes to
// the engine log at info level. Game code runs in a sandbox: the base library without
// dofile/loadfile (load takes text only), coroutine, table, string, math, utf8 and of os
// only clock, date, time and difftime; no io, package (require) or debug. A count hook
// watches it every 10,000 instructions: the stop request, and a call that has run 3 s.
#include <map>
#include <memory>
#include <set>
#include <string>

#include "hotlaunch/platform/code_runtime.h"

namespace hotlaunch::platform {

class LuaRuntime : public CodeRuntime {
 public:
  LuaRuntime();
  ~LuaRuntime() override;

  void LoadModule(std::string_view name, std::string_view bytes) override;
  // Compiles a module as LoadModule loads it, without running it: Lua's message when it
  // does not compile ("NAME:LINE: …"), empty when it does. What publish checks.
  std::string CompileError(std::string_view name, std::string_view bytes);
  LoadImageErrorCode LoadMetadataForAOTAssembly(std::string_view bytes,
                                                HomologousImageMode mode) override;
  bool HasMetadata(std::string_view module) const override;
  bool HasComponentClass(std::string_view className) const override;
  Component& AddComponent(GameObject& object, std::string_view className,
                          const CodeTable& fields) override;
  void BindFunction(std::string_view table, std::string_view name, NativeFunction fn) override;
  void BindProperty(std::string_view table, std::string_view name,
                    std::function<CodeValue()> getter) override;
  CodeValue Evaluate(std::string_view source) override;
  void SetStopCheck(std::function<bool()> stopRequested) override;
  void SetMemoryLimit(size_t bytes) override;
  size_t MemoryInUse() const override;

  struct State;  // the lua_State and what the bindings keep alive

 private:
  std::shared_ptr<State> state_;
  std::set<std::string, std::less<>> metadata_;
};

}  // namespace hotlaunch::platform
