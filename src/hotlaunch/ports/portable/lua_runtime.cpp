#include "hotlaunch/ports/portable/lua_runtime.h"

#include "hotlaunch/platform/log.h"
#include "hotlaunch/platform/metadata_image.h"
#include "hotlaunch/platform/scene.h"
#include "hotlaunch/platform/text_label.h"
#include "hotlaunch/ports/portable/lua_state.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace hotlaunch::platform {

using lua::LuaFunction;
using lua::ProtectedCall;
using lua::StackGuard;
using lua::StateOf;

namespace {
using State = LuaRuntime::State;
constexpr const char* kClasses = "hotlaunch.classes";
constexpr const char* kObjectRef = "hotlaunch.objectref";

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
}  // namespace

bool LuaFunction::Call(const std::vector<CodeValue>& args) {
  auto s = state_.lock();
  if (!s) return false;
  lua_State* L = s->L;
  StackGuard guard(L);
  lua_rawgeti(L, LUA_REGISTRYINDEX, ref_);
  for (const CodeValue& arg : args) lua::Push(L, arg);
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

namespace {
CodeRoutine::Step LuaRoutine::Resume() {
  auto s = state_.lock();
  if (!s || !thread_ || done_) return {};
  int results = 0;
  // Resumed from the thread that asked for it (a coroutine starting another one), so that
  // nested starts keep counting towards Lua's C-stack limit instead of overflowing it.
  lua_State* from = s->calling ? s->calling : s->L;
  int status = LUA_OK;
  {
    lua::GameCodeScope game(s->L);
    status = lua_resume(thread_, from, 0, &results);
  }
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
    const char* message =
        status == LUA_ERRMEM && s->stopped ? lua::kStoppedError : lua_tostring(thread_, -1);
    luaL_traceback(s->L, thread_, message ? message : "error object is not a string", 0);
    std::string error = lua_tostring(s->L, -1);
    lua_pop(s->L, 1);
    LogError("game code coroutine failed: " + error);
  }
  lua_settop(thread_, 0);
  return {};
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
    try {
      LogInfo(lua_tostring(L, -1));
    } catch (...) {  // out of memory: the line is lost, not the game's call
    }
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
  const char* failure = nullptr;
  {
    try {
      if (GameObject* object = ref->Get()) {
        TextLabel* label = object->GetComponent<TextLabel>();
        if (!label) label = &object->AddComponent<TextLabel>();
        label->SetText(std::string_view(text, length));
      } else {
        failure = "SetText: the object is destroyed";
      }
    } catch (...) {
      failure = "SetText: not enough memory";
    }
  }
  if (failure) return luaL_error(L, "%s", failure);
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
    lua::Push(L, fields_);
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
    for (const CodeValue& arg : args) lua::Push(L, arg);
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
  lua_pushcclosure(s.L, lua::NativeCall, 1);
}
}  // namespace

LuaRuntime::LuaRuntime() : state_(std::make_shared<State>()) {
  state_->self = state_;
  lua_State* L = lua_newstate(lua::Allocate, state_.get());
  if (!L) throw std::runtime_error("Lua: cannot create a state (out of memory)");
  state_->L = L;
  *static_cast<State**>(lua_getextraspace(L)) = state_.get();
  lua::Watch(L);
  OpenSandboxedLibraries(L);
  lua_newtable(L);
  lua_setfield(L, LUA_REGISTRYINDEX, kClasses);
  luaL_newmetatable(L, kObjectRef);
  lua_pushcfunction(L, CollectObjectRef);
  lua_setfield(L, -2, "__gc");
  lua_pop(L, 1);
  luaL_newmetatable(L, lua::kNativeRef);
  lua_pushcfunction(L, lua::CollectNativeRef);
  lua_setfield(L, -2, "__gc");
  lua_pop(L, 1);
  lua_pushcfunction(L, LuaPrint);
  lua_setglobal(L, "print");
  lua_newtable(L);
  lua_pushcfunction(L, RegisterComponent);
  lua_setfield(L, -2, "RegisterComponent");
  lua_setglobal(L, "hotlaunch");
  BindFunction("hotlaunch", "HasMetadata", [this](const CodeArgs& args) {
    const CodeValue name = args.Plain(0);
    return CodeValue(name.String() && HasMetadata(*name.String()));
  });
}

LuaRuntime::~LuaRuntime() = default;

namespace {
// A code module as the launcher loads it: a text chunk (never a precompiled one) named after
// the module, so that Lua's messages begin "NAME:LINE:". Pushes the chunk's function, or
// returns Lua's message.
std::string LoadChunk(lua_State* L, std::string_view name, std::string_view bytes) {
  const std::string chunkName = "=" + std::string(name);
  int loaded = LUA_OK;
  {
    lua::GameCodeScope game(L);  // its compiled form is the game's memory
    loaded = luaL_loadbufferx(L, bytes.data(), bytes.size(), chunkName.c_str(), "t");
  }
  if (loaded == LUA_OK) return {};
  size_t length = 0;
  const char* text = lua_tolstring(L, -1, &length);
  return text ? std::string(text, length) : std::string("cannot be loaded");
}
}  // namespace

void LuaRuntime::SetStopCheck(std::function<bool()> stopRequested) {
  state_->stopRequested = std::move(stopRequested);
}

void LuaRuntime::SetMemoryLimit(size_t bytes) {
  state_->limit = bytes;
}

size_t LuaRuntime::MemoryInUse() const {
  return state_->used;
}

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
  PushNative(*state_, [getter = std::move(getter)](const CodeArgs&) { return getter(); });
  lua_setfield(L, -2, std::string(name).c_str());
}

CodeValue LuaRuntime::Evaluate(std::string_view source) {
  lua_State* L = state_->L;
  StackGuard guard(L);
  int loaded = LUA_OK;
  {
    lua::GameCodeScope game(L);
    loaded = luaL_loadbufferx(L, source.data(), source.size(), "=evaluate", "t");
  }
  if (loaded != LUA_OK) throw CodeError(lua_tostring(L, -1));
  if (std::string error = ProtectedCall(L, 0, 1); !error.empty()) throw CodeError(error);
  return lua::ToValue(L, -1);
}

}  // namespace hotlaunch::platform
