// The watch over game code: its memory ceiling, the stop request and the warning about a
// call that does not return.
#include <cstdlib>

#include "hotlaunch/platform/log.h"
#include "hotlaunch/ports/portable/lua_state.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace hotlaunch::platform {

LuaRuntime::State::~State() {
  if (L) lua_close(L);
}

namespace lua {

State& StateOf(lua_State* L) {
  return **static_cast<State**>(lua_getextraspace(L));
}

StackGuard::StackGuard(lua_State* L) : L_(L), top_(lua_gettop(L)) {}
StackGuard::~StackGuard() {
  lua_settop(L_, top_);
}

void* Allocate(void* ud, void* block, size_t oldSize, size_t newSize) {
  State& s = *static_cast<State*>(ud);
  const size_t old = block ? oldSize : 0;  // without a block, oldSize names a kind of object
  if (newSize == 0) {
    std::free(block);
    s.used -= old;
    return nullptr;
  }
  // Only growth is refused: Lua counts on shrinking to succeed. Lua then collects all it
  // can and tries once more before it raises "not enough memory".
  if (newSize > old && !s.hostSide &&
      (s.stopped || (s.limit != 0 && s.used - old + newSize > s.limit)))
    return nullptr;
  void* moved = std::realloc(block, newSize);
  if (moved) s.used = s.used - old + newSize;
  return moved;
}

namespace {
void Hook(lua_State* L, lua_Debug*) {
  State& s = StateOf(L);
  bool slow = false;
  {
    try {
      if (!s.stopped && s.stopRequested && s.stopRequested()) s.stopped = true;
      const auto now = std::chrono::steady_clock::now();
      const double seconds = std::chrono::duration<double>(now - s.enteredAt).count();
      slow = !s.stopped && !s.warned && s.entries > 0 && seconds >= kSlowCallSeconds;
      // The lines of a frame that does not end would never reach the log otherwise.
      if (s.warned && now - s.flushedAt >= std::chrono::seconds(1)) {
        s.flushedAt = now;
        FlushLog();
      }
    } catch (...) {
      s.stopped = true;  // a check that cannot answer stops as a request does
    }
  }
  if (s.stopped) {
    // From now on at every instruction, so that no pcall of the game code holds it; the
    // main thread too, so that every later call ends at once (other coroutines within
    // their next count).
    lua_sethook(L, Hook, LUA_MASKCOUNT, 1);
    lua_sethook(s.L, Hook, LUA_MASKCOUNT, 1);
    // Raised as a memory error (the allocator refuses game code everything now): Lua calls
    // no message handler for one. An error raised here leaves hooks off until a pcall
    // ends, so a handler of the game's that loops could not be stopped again.
    lua_newuserdatauv(L, 1, 0);
    luaL_error(L, "%s", kStoppedError);
  }
  if (!slow) return;
  s.warned = true;
  luaL_traceback(L, L, nullptr, 0);
  {
    try {
      LogWarning("game code has run for " + std::to_string(static_cast<int>(kSlowCallSeconds)) +
                 " s without returning (the frame waits for it); it is at:\n" +
                 lua_tostring(L, -1));
      FlushLog();
      s.flushedAt = std::chrono::steady_clock::now();
    } catch (...) {  // out of memory: the warning is lost, not the host
    }
  }
  lua_pop(L, 1);
}
}  // namespace

void Watch(lua_State* L) {
  lua_sethook(L, Hook, LUA_MASKCOUNT, kWatchInstructions);
}

GameCodeScope::GameCodeScope(lua_State* L) : state_(StateOf(L)), wasHostSide_(state_.hostSide) {
  state_.hostSide = false;
  if (state_.entries++ == 0) {
    state_.enteredAt = std::chrono::steady_clock::now();
    state_.warned = false;
  }
}

GameCodeScope::~GameCodeScope() {
  --state_.entries;
  state_.hostSide = wasHostSide_;
}

namespace {
int MessageHandler(lua_State* L) {
  const char* message = lua_tostring(L, 1);
  if (!message) message = luaL_tolstring(L, 1, nullptr);
  luaL_traceback(L, L, message, 1);
  return 1;
}
}  // namespace

std::string ProtectedCall(lua_State* L, int nargs, int nresults) {
  const int base = lua_gettop(L) - nargs;
  lua_pushcfunction(L, MessageHandler);
  lua_insert(L, base);
  int status = LUA_OK;
  {
    GameCodeScope game(L);
    status = lua_pcall(L, nargs, nresults, base);
  }
  lua_remove(L, base);
  if (status == LUA_OK) return {};
  if (status == LUA_ERRMEM && StateOf(L).stopped) {
    lua_pop(L, 1);
    return kStoppedError;
  }
  size_t length = 0;
  const char* text = lua_tolstring(L, -1, &length);
  std::string error = text ? std::string(text, length) : "error object is not a string";
  lua_pop(L, 1);
  return error;
}

}  // namespace lua
}  // namespace hotlaunch::platform
