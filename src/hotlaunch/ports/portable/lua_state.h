#pragma once
// What the pieces of the Lua runtime share: the state behind a LuaRuntime, the watch over
// game code (its memory ceiling, the stop request, the warning about a call that does not
// return) and the conversions between Lua values and CodeValues.
//
// Lua raises errors with longjmp, which skips C++ destructors: every C function of ours
// finishes its C++ work inside an inner scope, catches every C++ exception there, and
// calls lua_error only after that scope closed.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hotlaunch/ports/portable/lua_runtime.h"

struct lua_State;

namespace hotlaunch::platform {

struct LuaRuntime::State {
  lua_State* L = nullptr;
  std::weak_ptr<State> self;
  std::deque<NativeFunction> functions;  // stable addresses: closures point at them
  lua_State* calling = nullptr;          // the thread whose native call is running

  // Memory: what Lua holds, and the ceiling on what game code may take (0: none). The
  // launcher's own work on the Lua stack (`hostSide`) is let past the ceiling, so that a
  // refusal is always Lua's error inside game code, never a jump over our frames.
  size_t used = 0;
  size_t limit = kDefaultMemoryLimit;
  bool hostSide = true;

  // The watch: asked every kWatchInstructions instructions while game code runs.
  std::function<bool()> stopRequested;
  bool stopped = false;
  int entries = 0;  // calls into game code under way, nested
  std::chrono::steady_clock::time_point enteredAt;
  bool warned = false;  // about the call under way
  std::chrono::steady_clock::time_point flushedAt;

  ~State();
};

namespace lua {

using State = LuaRuntime::State;
constexpr int kWatchInstructions = 10000;
// A call into game code that runs this long logs one warning with its traceback.
constexpr double kSlowCallSeconds = 3;
constexpr const char* kStoppedError = "game code stopped: the host is stopping";

State& StateOf(lua_State* L);

// Keeps the stack as it found it, whatever path a call takes.
class StackGuard {
 public:
  explicit StackGuard(lua_State* L);
  ~StackGuard();
  StackGuard(const StackGuard&) = delete;
  StackGuard& operator=(const StackGuard&) = delete;

 private:
  lua_State* L_;
  int top_;
};

// The allocator of a state whose user data is its State: counts what Lua holds and refuses
// game code's growth past the ceiling.
void* Allocate(void* ud, void* block, size_t oldSize, size_t newSize);
// Installs the count hook of the watch on the main thread (new threads take it over).
void Watch(lua_State* L);

// Game code runs for the life of one: past the ceiling its allocations fail; the first
// entry starts the clock of the slow-call warning.
class GameCodeScope {
 public:
  explicit GameCodeScope(lua_State* L);
  ~GameCodeScope();
  GameCodeScope(const GameCodeScope&) = delete;
  GameCodeScope& operator=(const GameCodeScope&) = delete;

 private:
  State& state_;
  bool wasHostSide_;
};

// The launcher's own work inside a call from game code (a native operation).
class HostScope {
 public:
  explicit HostScope(lua_State* L) : state_(StateOf(L)), was_(state_.hostSide) {
    state_.hostSide = true;
  }
  ~HostScope() { state_.hostSide = was_; }
  HostScope(const HostScope&) = delete;
  HostScope& operator=(const HostScope&) = delete;

 private:
  State& state_;
  bool was_;
};

// Calls the function below `nargs` arguments protected, as game code, with a traceback
// handler; the error text, or empty on success (results stay on the stack then).
std::string ProtectedCall(lua_State* L, int nargs, int nresults);

// A function of the game code that native code keeps, anchored in the registry.
class LuaFunction : public CodeFunction {
 public:
  LuaFunction(std::weak_ptr<State> state, int ref) : state_(std::move(state)), ref_(ref) {}
  ~LuaFunction() override;
  bool Call(const std::vector<CodeValue>& args) override;
  std::unique_ptr<CodeRoutine> StartRoutine() override;

 private:
  std::weak_ptr<State> state_;
  int ref_;
};

// The metatable of a native function handed out as a value, and the C functions of the
// native operations.
constexpr const char* kNativeRef = "hotlaunch.nativeref";
int NativeCall(lua_State* L);        // upvalue 1: a NativeFunction* (light)
int CollectNativeRef(lua_State* L);  // __gc of kNativeRef

// The value at `index` as a CodeValue; tables as CodeArgs::Whole says (CodeError past the
// budget).
CodeValue ToValue(lua_State* L, int index);
// Pushes `value`; tables deeper than 16 levels are nil.
void Push(lua_State* L, const CodeValue& value);
void Push(lua_State* L, const CodeTable& table);

// The arguments of the C function running on `L` (stack slots 1 to its top).
class LuaArgs : public CodeArgs {
 public:
  explicit LuaArgs(lua_State* L);
  size_t Count() const override { return count_; }
  CodeValue Plain(size_t i) const override;
  CodeValue Whole(size_t i) const override;

 private:
  lua_State* L_;
  size_t count_;
};

}  // namespace lua
}  // namespace hotlaunch::platform
