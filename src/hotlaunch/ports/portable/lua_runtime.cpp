#include "hotlaunch/ports/portable/lua_runtime.h"

#include <deque>

#include "hotlaunch/platform/log.h"
#include "hotlaunch/platform/metadata_image.h"
#include "hotlaunch/platform/scene.h"
#include "hotlaunch/platform/text_label.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

// Lua raises errors with longjmp, which skips C++ destructors: every C function below
// finishes its C++ work inside an inner scope and calls lua_error only after it closed.

namespace hotlaunch::platform {

struct LuaRuntime::State {
  lua_State* L = nullptr;
  std::weak_ptr<State> self;
  std::deque<NativeFunction> functions;  // stable addresses: closures point at them
  lua_State* calling = nullptr;          // the thread whose native call is running
  ~State() {
    if (L) lua_close(L);
  }
};

namespace {
using State = LuaRuntime::State;
constexpr const char* kClasses = "hotlaunch.classes";
constexpr const char* kObjectRef = "hotlaunch.objectref";
constexpr const char* kNativeRef = "hotlaunch.nativeref";
using SharedNative = std::shared_ptr<const NativeFunction>;
constexpr int kMaxTableDepth = 16;

State& StateOf(lua_State* L) {
  return **static_cast<State**>(lua_getextraspace(L));
}

// Keeps the stack as it found it, whatever path a call takes.
class StackGuard {
 public:
  explicit StackGuard(lua_State* L) : L_(L), top_(lua_gettop(L)) {}
  ~StackGuard() { lua_settop(L_, top_); }

 private:
  lua_State* L_;
  int top_;
};

int MessageHandler(lua_State* L) {
  const char* message = lua_tostring(L, 1);
  if (!message) message = luaL_tolstring(L, 1, nullptr);
  luaL_traceback(L, L, message, 1);
  return 1;
}

// Calls the function below `nargs` arguments with a traceback handler; the error text, or
// empty on success (results stay on the stack then).
std::string ProtectedCall(lua_State* L, int nargs, int nresults) {
  const int base = lua_gettop(L) - nargs;
  lua_pushcfunction(L, MessageHandler);
  lua_insert(L, base);
  const int status = lua_pcall(L, nargs, nresults, base);
  lua_remove(L, base);
  if (status == LUA_OK) return {};
  size_t length = 0;
  const char* text = lua_tolstring(L, -1, &length);
  std::string error = text ? std::string(text, length) : "error object is not a string";
  lua_pop(L, 1);
  return error;
}

class LuaFunction : public CodeFunction {
 public:
  LuaFunction(std::weak_ptr<State> state, int ref) : state_(std::move(state)), ref_(ref) {}
  ~LuaFunction() override {
    if (auto s = state_.lock()) luaL_unref(s->L, LUA_REGISTRYINDEX, ref_);
  }
  bool Call(const std::vector<CodeValue>& args) override;
  std::unique_ptr<CodeRoutine> StartRoutine() override;

 private:
  std::weak_ptr<State> state_;
  int ref_;
};

// A Lua coroutine running one game function; the thread is anchored in the registry.
class LuaRoutine : public CodeRoutine {
 public:
  LuaRoutine(std::weak_ptr<State> state, lua_State* thread, int threadRef)
      : state_(std::move(state)), thread_(thread), threadRef_(threadRef) {}
  ~LuaRoutine() override {
    if (auto s = state_.lock()) luaL_unref(s->L, LUA_REGISTRYINDEX, threadRef_);
  }
  Step Resume() override;

 private:
  std::weak_ptr<State> state_;
  lua_State* thread_;
  int threadRef_;
  bool done_ = false;
};

void Push(lua_State* L, const CodeValue& value, int depth = 0);
int SharedNativeCall(lua_State* L);

void PushTable(lua_State* L, const CodeTable& table, int depth) {
  lua_createtable(L, static_cast<int>(table.items.size()), static_cast<int>(table.fields.size()));
  for (const auto& [name, value] : table.fields) {
    Push(L, value, depth + 1);
    lua_setfield(L, -2, name.c_str());
  }
  for (size_t i = 0; i < table.items.size(); ++i) {
    Push(L, table.items[i], depth + 1);
    lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
  }
}

void Push(lua_State* L, const CodeValue& value, int depth) {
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
      if (t && depth < kMaxTableDepth)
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

CodeValue ToValue(lua_State* L, int index, int depth = 0) {
  index = lua_absindex(L, index);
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
    case LUA_TFUNCTION: {
      lua_pushvalue(L, index);
      int ref = luaL_ref(L, LUA_REGISTRYINDEX);
      return CodeValue(
          std::shared_ptr<CodeFunction>(std::make_shared<LuaFunction>(StateOf(L).self, ref)));
    }
    case LUA_TTABLE: {
      // Reading a table takes a key, its value and a function's copy on the stack at each
      // level; a C function is promised room for only LUA_MINSTACK values in all.
      if (depth >= kMaxTableDepth || !lua_checkstack(L, 3)) return {};
      auto table = std::make_shared<CodeTable>();
      const lua_Integer length = static_cast<lua_Integer>(lua_rawlen(L, index));
      for (lua_Integer i = 1; i <= length; ++i) {
        lua_rawgeti(L, index, i);
        table->items.push_back(ToValue(L, -1, depth + 1));
        lua_pop(L, 1);
      }
      lua_pushnil(L);
      while (lua_next(L, index) != 0) {
        if (lua_type(L, -2) == LUA_TSTRING)
          table->fields.emplace_back(lua_tostring(L, -2), ToValue(L, -1, depth + 1));
        lua_pop(L, 1);
      }
      return CodeValue(std::move(table));
    }
    default:
      return {};
  }
}

bool LuaFunction::Call(const std::vector<CodeValue>& args) {
  auto s = state_.lock();
  if (!s) return false;
  lua_State* L = s->L;
  StackGuard guard(L);
  lua_rawgeti(L, LUA_REGISTRYINDEX, ref_);
  for (const CodeValue& arg : args) Push(L, arg);
  std::string error = ProtectedCall(L, static_cast<int>(args.size()), 0);
  if (error.empty()) return true;
  LogError("game code callback failed: " + error);
  return false;
}

std::unique_ptr<CodeRoutine> LuaFunction::StartRoutine() {
  auto s = state_.lock();
  if (!s) return std::make_unique<LuaRoutine>(state_, nullptr, LUA_NOREF);
  lua_State* L = s->L;
  StackGuard guard(L);
  lua_State* thread = lua_newthread(L);
  lua_rawgeti(L, LUA_REGISTRYINDEX, ref_);
  lua_xmove(L, thread, 1);  // the function waits on the thread's stack for the first resume
  const int threadRef = luaL_ref(L, LUA_REGISTRYINDEX);
  return std::make_unique<LuaRoutine>(state_, thread, threadRef);
}

CodeRoutine::Step LuaRoutine::Resume() {
  auto s = state_.lock();
  if (!s || !thread_ || done_) return {};
  int results = 0;
  // Resumed from the thread that asked for it (a coroutine starting another one), so that
  // nested starts keep counting towards Lua's C-stack limit instead of overflowing it.
  lua_State* from = s->calling ? s->calling : s->L;
  const int status = lua_resume(thread_, from, 0, &results);
  if (status == LUA_YIELD) {
    Step step{false, 0};
    if (results > 0 && lua_type(thread_, -results) == LUA_TNUMBER) {
      const double seconds = lua_tonumber(thread_, -results);
      if (seconds > 0) step.waitSeconds = seconds;
    }
    lua_pop(thread_, results);
    return step;
  }
  done_ = true;
  if (status != LUA_OK) {
    const char* message = lua_tostring(thread_, -1);
    luaL_traceback(s->L, thread_, message ? message : "error object is not a string", 0);
    std::string error = lua_tostring(s->L, -1);
    lua_pop(s->L, 1);
    LogError("game code coroutine failed: " + error);
  }
  lua_settop(thread_, 0);
  return {};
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
    std::vector<CodeValue> args;
    const int count = lua_gettop(L);
    args.reserve(static_cast<size_t>(count));
    for (int i = 1; i <= count; ++i) args.push_back(ToValue(L, i));
    try {
      CodeValue result = fn(args);
      Push(L, result);
    } catch (const std::exception& e) {
      lua_pushstring(L, e.what());
      failed = true;
    }
  }
  if (failed) return lua_error(L);
  return 1;
}

int NativeCall(lua_State* L) {
  return CallNative(L, *static_cast<NativeFunction*>(lua_touserdata(L, lua_upvalueindex(1))));
}

// A native function handed out as a value: the closure's userdata shares its ownership.
int SharedNativeCall(lua_State* L) {
  return CallNative(L, **static_cast<SharedNative*>(lua_touserdata(L, lua_upvalueindex(1))));
}

int CollectNativeRef(lua_State* L) {
  static_cast<SharedNative*>(lua_touserdata(L, 1))->~SharedNative();
  return 0;
}

// __index of a bound table: properties are read through their getters. Game code can reach
// it (getmetatable(T).__index) and call it with any values: only real tables are looked
// into, since the raw access takes whatever it is given for one.
int PropertyIndex(lua_State* L) {
  lua_settop(L, 2);
  if (!lua_getmetatable(L, 1)) return 0;
  lua_pushliteral(L, "__props");
  if (lua_rawget(L, -2) != LUA_TTABLE) return 0;
  lua_pushvalue(L, 2);
  lua_rawget(L, -2);
  if (!lua_isfunction(L, -1)) return 0;
  lua_call(L, 0, 1);
  return 1;
}

int LuaPrint(lua_State* L) {
  const int count = lua_gettop(L);
  luaL_Buffer buffer;
  luaL_buffinit(L, &buffer);
  for (int i = 1; i <= count; ++i) {
    if (i > 1) luaL_addchar(&buffer, '\t');
    luaL_tolstring(L, i, nullptr);
    luaL_addvalue(&buffer);
  }
  luaL_pushresult(&buffer);
  {
    std::string line(lua_tostring(L, -1));
    LogInfo(line);
  }
  return 0;
}

int RegisterComponent(lua_State* L) {
  luaL_checkstring(L, 1);
  luaL_checktype(L, 2, LUA_TTABLE);
  lua_getfield(L, LUA_REGISTRYINDEX, kClasses);
  lua_pushvalue(L, 1);
  lua_pushvalue(L, 2);
  lua_rawset(L, -3);
  return 0;
}

// self:SetText(text): the text label on the component's object (added on first use).
int SetText(lua_State* L) {
  auto* ref =
      static_cast<ObjectRef<GameObject>*>(luaL_checkudata(L, lua_upvalueindex(1), kObjectRef));
  size_t length = 0;
  const char* text = luaL_checklstring(L, 2, &length);
  bool gone = false;
  {
    if (GameObject* object = ref->Get()) {
      TextLabel* label = object->GetComponent<TextLabel>();
      if (!label) label = &object->AddComponent<TextLabel>();
      label->SetText(std::string_view(text, length));
    } else {
      gone = true;
    }
  }
  if (gone) return luaL_error(L, "SetText: the object is destroyed");
  return 0;
}

// value[key], metamethods and all: called protected, since they may raise.
int IndexValue(lua_State* L) {
  lua_settop(L, 2);
  lua_gettable(L, 1);
  return 1;
}

int CollectObjectRef(lua_State* L) {
  static_cast<ObjectRef<GameObject>*>(lua_touserdata(L, 1))->~ObjectRef<GameObject>();
  return 0;
}

// A component whose behaviour is a class of the game code.
class LuaComponent : public Component {
 public:
  LuaComponent(std::weak_ptr<State> state, std::string className, CodeTable fields)
      : state_(std::move(state)), className_(std::move(className)), fields_(std::move(fields)) {}
  ~LuaComponent() override {
    if (auto s = state_.lock(); s && instance_ != LUA_NOREF)
      luaL_unref(s->L, LUA_REGISTRYINDEX, instance_);
  }

  void Awake() override {
    auto s = state_.lock();
    if (!s) throw CodeError("the code runtime is gone");
    lua_State* L = s->L;
    StackGuard guard(L);
    PushTable(L, fields_, 0);
    lua_pushstring(L, gameObject().name().c_str());
    lua_setfield(L, -2, "objectName");
    new (lua_newuserdatauv(L, sizeof(ObjectRef<GameObject>), 0))
        ObjectRef<GameObject>(&gameObject());
    luaL_setmetatable(L, kObjectRef);
    lua_pushcclosure(L, SetText, 1);
    lua_setfield(L, -2, "SetText");
    lua_createtable(L, 0, 1);
    lua_getfield(L, LUA_REGISTRYINDEX, kClasses);
    lua_getfield(L, -1, className_.c_str());
    lua_remove(L, -2);
    lua_setfield(L, -2, "__index");
    lua_setmetatable(L, -2);
    instance_ = luaL_ref(L, LUA_REGISTRYINDEX);
    if (std::string error = CallMethod(L, "Awake", {}); !error.empty())
      throw CodeError(className_ + ".Awake: " + error);
  }
  std::string ClassName() const override { return className_; }
  void Start() override { CallLogged("Start", {}); }
  void Update() override { CallLogged("Update", {}); }
  void OnApplicationFocus(bool hasFocus) override { CallLogged("OnApplicationFocus", {hasFocus}); }
  void OnDestroy() override { CallLogged("OnDestroy", {}); }

 private:
  // Calls instance:method(args) when the class has the method; the error text or empty.
  std::string CallMethod(lua_State* L, const char* method, const std::vector<CodeValue>& args) {
    StackGuard guard(L);
    // The lookup runs game code when the class takes its methods through a metatable.
    lua_pushcfunction(L, IndexValue);
    lua_rawgeti(L, LUA_REGISTRYINDEX, instance_);
    lua_pushstring(L, method);
    if (std::string error = ProtectedCall(L, 2, 1); !error.empty()) return error;
    if (!lua_isfunction(L, -1)) return {};
    lua_rawgeti(L, LUA_REGISTRYINDEX, instance_);  // self
    for (const CodeValue& arg : args) Push(L, arg);
    return ProtectedCall(L, static_cast<int>(args.size()) + 1, 0);
  }
  void CallLogged(const char* method, const std::vector<CodeValue>& args) {
    auto s = state_.lock();
    if (!s || instance_ == LUA_NOREF) return;
    if (std::string error = CallMethod(s->L, method, args); !error.empty())
      LogError("game code error in " + className_ + "." + method + ": " + error);
  }

  std::weak_ptr<State> state_;
  std::string className_;
  CodeTable fields_;
  int instance_ = LUA_NOREF;
};

// The global table `name`, made bindable (created when missing), left on the stack.
void PushBindTable(lua_State* L, std::string_view name) {
  const std::string key(name);
  if (lua_getglobal(L, key.c_str()) == LUA_TTABLE) return;
  lua_pop(L, 1);
  lua_newtable(L);
  lua_createtable(L, 0, 2);
  lua_newtable(L);
  lua_setfield(L, -2, "__props");
  lua_pushcfunction(L, PropertyIndex);
  lua_setfield(L, -2, "__index");
  lua_setmetatable(L, -2);
  lua_pushvalue(L, -1);
  lua_setglobal(L, key.c_str());
}

// load() for game code: text chunks only, whatever mode it asks for; the chunk name and
// the environment pass through (an environment given as nil stays given).
int TextOnlyLoad(lua_State* L) {
  if (lua_gettop(L) < 3) lua_settop(L, 3);
  lua_pushliteral(L, "t");
  lua_replace(L, 3);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

// Game code arrives over the network: it gets the language and the pure libraries, and
// reaches the device only through the launcher's interface. No io, package (require,
// loadlib), debug, file loading or binary chunks; of os only the clock and the date.
void OpenSandboxedLibraries(lua_State* L) {
  static const luaL_Reg kLibraries[] = {
      {LUA_GNAME, luaopen_base},       {LUA_COLIBNAME, luaopen_coroutine},
      {LUA_TABLIBNAME, luaopen_table}, {LUA_STRLIBNAME, luaopen_string},
      {LUA_MATHLIBNAME, luaopen_math}, {LUA_UTF8LIBNAME, luaopen_utf8},
      {LUA_OSLIBNAME, luaopen_os},
  };
  for (const luaL_Reg& library : kLibraries) {
    luaL_requiref(L, library.name, library.func, 1);
    lua_pop(L, 1);
  }
  for (const char* name : {"dofile", "loadfile"}) {
    lua_pushnil(L);
    lua_setglobal(L, name);
  }
  lua_getglobal(L, "load");
  lua_pushcclosure(L, TextOnlyLoad, 1);
  lua_setglobal(L, "load");

  lua_getglobal(L, LUA_OSLIBNAME);
  lua_createtable(L, 0, 4);
  for (const char* name : {"clock", "date", "time", "difftime"}) {
    lua_getfield(L, -2, name);
    lua_setfield(L, -2, name);
  }
  lua_setglobal(L, LUA_OSLIBNAME);
  lua_pop(L, 1);
  // luaL_requiref keeps each library in package.loaded; the full os table must not stay
  // reachable there.
  lua_getfield(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
  lua_getglobal(L, LUA_OSLIBNAME);
  lua_setfield(L, -2, LUA_OSLIBNAME);
  lua_pop(L, 1);
}

void PushNative(State& s, NativeFunction fn) {
  s.functions.push_back(std::move(fn));
  lua_pushlightuserdata(s.L, &s.functions.back());
  lua_pushcclosure(s.L, NativeCall, 1);
}
}  // namespace

LuaRuntime::LuaRuntime() : state_(std::make_shared<State>()) {
  state_->self = state_;
  lua_State* L = luaL_newstate();
  if (!L) throw std::runtime_error("Lua: cannot create a state (out of memory)");
  state_->L = L;
  *static_cast<State**>(lua_getextraspace(L)) = state_.get();
  OpenSandboxedLibraries(L);
  lua_newtable(L);
  lua_setfield(L, LUA_REGISTRYINDEX, kClasses);
  luaL_newmetatable(L, kObjectRef);
  lua_pushcfunction(L, CollectObjectRef);
  lua_setfield(L, -2, "__gc");
  lua_pop(L, 1);
  luaL_newmetatable(L, kNativeRef);
  lua_pushcfunction(L, CollectNativeRef);
  lua_setfield(L, -2, "__gc");
  lua_pop(L, 1);
  lua_pushcfunction(L, LuaPrint);
  lua_setglobal(L, "print");
  lua_newtable(L);
  lua_pushcfunction(L, RegisterComponent);
  lua_setfield(L, -2, "RegisterComponent");
  lua_setglobal(L, "hotlaunch");
  BindFunction("hotlaunch", "HasMetadata", [this](const std::vector<CodeValue>& args) {
    const std::string* name = args.empty() ? nullptr : args[0].String();
    return CodeValue(name && HasMetadata(*name));
  });
}

LuaRuntime::~LuaRuntime() = default;

namespace {
// A code module as the launcher loads it: a text chunk (never a precompiled one) named after
// the module, so that Lua's messages begin "NAME:LINE:". Pushes the chunk's function, or
// returns Lua's message.
std::string LoadChunk(lua_State* L, std::string_view name, std::string_view bytes) {
  const std::string chunkName = "=" + std::string(name);
  if (luaL_loadbufferx(L, bytes.data(), bytes.size(), chunkName.c_str(), "t") == LUA_OK) return {};
  size_t length = 0;
  const char* text = lua_tolstring(L, -1, &length);
  return text ? std::string(text, length) : std::string("cannot be loaded");
}
}  // namespace

void LuaRuntime::LoadModule(std::string_view name, std::string_view bytes) {
  lua_State* L = state_->L;
  StackGuard guard(L);
  if (std::string error = LoadChunk(L, name, bytes); !error.empty())
    throw CodeError("code module " + std::string(name) + ": " + error);
  if (std::string error = ProtectedCall(L, 0, 0); !error.empty())
    throw CodeError("code module " + std::string(name) + ": " + error);
}

std::string LuaRuntime::CompileError(std::string_view name, std::string_view bytes) {
  StackGuard guard(state_->L);
  return LoadChunk(state_->L, name, bytes);
}

LoadImageErrorCode LuaRuntime::LoadMetadataForAOTAssembly(std::string_view bytes,
                                                          HomologousImageMode mode) {
  std::optional<MetadataImage> image = ParseMetadataImage(bytes);
  if (!image) return LoadImageErrorCode::BAD_IMAGE_FORMAT;
  // The superset mode accepts an image again (a newer build of the same module).
  if (!metadata_.insert(image->module).second && mode == HomologousImageMode::Consistent)
    return LoadImageErrorCode::AOT_ASSEMBLY_DUPLICATE;
  return LoadImageErrorCode::OK;
}

bool LuaRuntime::HasMetadata(std::string_view module) const {
  return metadata_.find(module) != metadata_.end();
}

bool LuaRuntime::HasComponentClass(std::string_view className) const {
  lua_State* L = state_->L;
  StackGuard guard(L);
  lua_getfield(L, LUA_REGISTRYINDEX, kClasses);
  lua_pushlstring(L, className.data(), className.size());
  return lua_rawget(L, -2) == LUA_TTABLE;
}

Component& LuaRuntime::AddComponent(GameObject& object, std::string_view className,
                                    const CodeTable& fields) {
  if (!HasComponentClass(className))
    throw CodeError("no code module registered the component class \"" + std::string(className) +
                    "\"");
  return object.AddComponent<LuaComponent>(state_, std::string(className), fields);
}

void LuaRuntime::BindFunction(std::string_view table, std::string_view name, NativeFunction fn) {
  lua_State* L = state_->L;
  StackGuard guard(L);
  PushBindTable(L, table);
  PushNative(*state_, std::move(fn));
  lua_setfield(L, -2, std::string(name).c_str());
}

void LuaRuntime::BindProperty(std::string_view table, std::string_view name,
                              std::function<CodeValue()> getter) {
  lua_State* L = state_->L;
  StackGuard guard(L);
  PushBindTable(L, table);
  lua_getmetatable(L, -1);
  lua_getfield(L, -1, "__props");
  PushNative(*state_,
             [getter = std::move(getter)](const std::vector<CodeValue>&) { return getter(); });
  lua_setfield(L, -2, std::string(name).c_str());
}

CodeValue LuaRuntime::Evaluate(std::string_view source) {
  lua_State* L = state_->L;
  StackGuard guard(L);
  if (luaL_loadbufferx(L, source.data(), source.size(), "=evaluate", "t") != LUA_OK)
    throw CodeError(lua_tostring(L, -1));
  if (std::string error = ProtectedCall(L, 0, 1); !error.empty()) throw CodeError(error);
  return ToValue(L, -1);
}

}  // namespace hotlaunch::platform
