// Values between Lua and native code. From Lua, a table is walked only when an operation
// asks for it whole, with a record of the tables on the way (a table inside itself is not
// walked again) and a budget of values.
#include <new>
#include <unordered_set>

#include "hotlaunch/ports/portable/lua_state.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace hotlaunch::platform::lua {

LuaFunction::~LuaFunction() {
  if (auto s = state_.lock()) luaL_unref(s->L, LUA_REGISTRYINDEX, ref_);
}

LuaArgs::LuaArgs(lua_State* L) : L_(L), count_(static_cast<size_t>(lua_gettop(L))) {}

namespace {
constexpr int kMaxTableDepth = 16;
using SharedNative = std::shared_ptr<const NativeFunction>;

int SharedNativeCall(lua_State* L);

// One conversion of an argument: the tables on the current path, and the values left.
struct Walk {
  lua_State* L;
  std::unordered_set<const void*> open;
  size_t left = CodeArgs::kMaxTableValues;

  void Spend() {
    if (left == 0)
      throw CodeError("a table argument holds more than " +
                      std::to_string(CodeArgs::kMaxTableValues) + " values");
    --left;
  }
  CodeValue Table(int index, int depth);
  CodeValue Value(int index, int depth);
};

// luaL_ref may raise (the registry grows, or the C stack is full): it runs protected, and
// its error is a C++ one that the native call's edge turns into the game's error again.
int RefTop(lua_State* L) {
  lua_pushinteger(L, luaL_ref(L, LUA_REGISTRYINDEX));
  return 1;
}

std::shared_ptr<CodeFunction> KeepFunction(lua_State* L, int index) {
  lua_pushcfunction(L, RefTop);
  lua_pushvalue(L, index);
  if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
    const char* text = lua_tostring(L, -1);
    std::string error = text ? text : "not enough memory";
    lua_pop(L, 1);
    throw CodeError(error);  // a C stack overflow, or memory
  }
  const int ref = static_cast<int>(lua_tointeger(L, -1));
  lua_pop(L, 1);
  return std::make_shared<LuaFunction>(StateOf(L).self, ref);
}

CodeValue Scalar(lua_State* L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TBOOLEAN:
      return CodeValue(lua_toboolean(L, index) != 0);
    case LUA_TNUMBER:
      if (lua_isinteger(L, index)) return CodeValue(static_cast<int64_t>(lua_tointeger(L, index)));
      return CodeValue(static_cast<double>(lua_tonumber(L, index)));
    case LUA_TSTRING: {
      size_t length = 0;
      const char* s = lua_tolstring(L, index, &length);
      return CodeValue(std::string(s, length));
    }
    case LUA_TFUNCTION:
      return CodeValue(KeepFunction(L, index));
    case LUA_TTABLE:
      return CodeValue(std::shared_ptr<CodeTable>());  // not walked
    default:
      return {};
  }
}

CodeValue Walk::Value(int index, int depth) {
  Spend();
  if (lua_type(L, index) == LUA_TTABLE) return Table(index, depth);
  return Scalar(L, index);
}

CodeValue Walk::Table(int index, int depth) {
  index = lua_absindex(L, index);
  const void* self = lua_topointer(L, index);
  // Reading a table takes a key, its value and a function's copy on the stack at each
  // level; a C function is promised room for only LUA_MINSTACK values in all.
  if (depth >= kMaxTableDepth || open.count(self) || !lua_checkstack(L, 4)) return {};
  open.insert(self);
  auto table = std::make_shared<CodeTable>();
  const lua_Integer length = static_cast<lua_Integer>(lua_rawlen(L, index));
  for (lua_Integer i = 1; i <= length; ++i) {
    lua_rawgeti(L, index, i);
    table->items.push_back(Value(-1, depth + 1));
    lua_pop(L, 1);
  }
  lua_pushnil(L);
  while (lua_next(L, index) != 0) {
    if (lua_type(L, -2) == LUA_TSTRING) {
      size_t keyLength = 0;
      const char* key = lua_tolstring(L, -2, &keyLength);
      table->fields.emplace_back(std::string(key, keyLength), Value(-1, depth + 1));
    } else if (!lua_isinteger(L, -2) || lua_tointeger(L, -2) < 1 || lua_tointeger(L, -2) > length) {
      Spend();  // keys of other kinds are walked all the same (the list part is counted)
    }
    lua_pop(L, 1);
  }
  open.erase(self);
  return CodeValue(std::move(table));
}

void PushValue(lua_State* L, const CodeValue& value, int depth);

void PushTable(lua_State* L, const CodeTable& table, int depth) {
  if (depth >= kMaxTableDepth || !lua_checkstack(L, 3)) {
    lua_pushnil(L);
    return;
  }
  lua_createtable(L, static_cast<int>(table.items.size()), static_cast<int>(table.fields.size()));
  for (const auto& [name, value] : table.fields) {
    PushValue(L, value, depth + 1);
    lua_setfield(L, -2, name.c_str());
  }
  for (size_t i = 0; i < table.items.size(); ++i) {
    PushValue(L, table.items[i], depth + 1);
    lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
  }
}

void PushValue(lua_State* L, const CodeValue& value, int depth) {
  struct Visitor {
    lua_State* L;
    int depth;
    void operator()(std::monostate) const { lua_pushnil(L); }
    void operator()(bool b) const { lua_pushboolean(L, b); }
    void operator()(int64_t i) const { lua_pushinteger(L, static_cast<lua_Integer>(i)); }
    void operator()(double d) const { lua_pushnumber(L, d); }
    void operator()(const std::string& s) const { lua_pushlstring(L, s.data(), s.size()); }
    void operator()(const std::shared_ptr<CodeFunction>&) const {
      lua_pushnil(L);  // native holders keep callbacks; they are not handed back
    }
    void operator()(const std::shared_ptr<CodeTable>& t) const {
      if (t)
        PushTable(L, *t, depth);
      else
        lua_pushnil(L);
    }
    void operator()(const SharedNative& f) const {
      if (!f) {
        lua_pushnil(L);
        return;
      }
      new (lua_newuserdatauv(L, sizeof(SharedNative), 0)) SharedNative(f);
      luaL_setmetatable(L, kNativeRef);
      lua_pushcclosure(L, SharedNativeCall, 1);
    }
  };
  std::visit(Visitor{L, depth}, value.value);
}

// Runs a native operation for the Lua function being called; raises its error in Lua.
int CallNative(lua_State* L, const NativeFunction& fn) {
  bool failed = false;
  {
    State& state = StateOf(L);
    struct Calling {
      State& state;
      lua_State* before;
      ~Calling() { state.calling = before; }
    } calling{state, state.calling};
    state.calling = L;
    HostScope host(L);
    try {
      CodeValue result = fn(LuaArgs(L));
      PushValue(L, result, 0);
    } catch (const std::bad_alloc&) {
      lua_pushliteral(L, "not enough memory");
      failed = true;
    } catch (const std::exception& e) {
      lua_pushstring(L, e.what());
      failed = true;
    } catch (...) {
      lua_pushliteral(L, "the launcher's operation failed");
      failed = true;
    }
  }
  if (failed) return lua_error(L);
  return 1;
}

// A native function handed out as a value: the closure's userdata shares its ownership.
int SharedNativeCall(lua_State* L) {
  return CallNative(L, **static_cast<SharedNative*>(lua_touserdata(L, lua_upvalueindex(1))));
}
}  // namespace

int NativeCall(lua_State* L) {
  return CallNative(L, *static_cast<NativeFunction*>(lua_touserdata(L, lua_upvalueindex(1))));
}

int CollectNativeRef(lua_State* L) {
  static_cast<SharedNative*>(lua_touserdata(L, 1))->~SharedNative();
  return 0;
}

CodeValue ToValue(lua_State* L, int index) {
  Walk walk{L, {}};
  return walk.Value(lua_absindex(L, index), 0);
}

void Push(lua_State* L, const CodeValue& value) {
  PushValue(L, value, 0);
}

void Push(lua_State* L, const CodeTable& table) {
  PushTable(L, table, 0);
}

CodeValue LuaArgs::Plain(size_t i) const {
  if (i >= count_) return {};
  return Scalar(L_, static_cast<int>(i) + 1);
}

CodeValue LuaArgs::Whole(size_t i) const {
  if (i >= count_) return {};
  return ToValue(L_, static_cast<int>(i) + 1);
}

}  // namespace hotlaunch::platform::lua
