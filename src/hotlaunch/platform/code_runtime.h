#pragma once
// The code runtime of the game's hot-update modules. A code module is source text that
// registers component classes and calls the interface the launcher binds for it; object
// templates name those classes. Every call into the runtime is protected: an error inside
// game code becomes a CodeError (with the runtime's traceback in its text) for the caller
// that asked for the call, or a logged error for calls the engine makes on its own
// (Start, Update, callbacks), never an unwinding of the engine.
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace hotlaunch::platform {

class Component;
class GameObject;

class CodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CodeFunction;
class CodeArgs;
struct CodeTable;
struct CodeValue;

// A native operation offered to game code. It converts of its arguments what it needs
// (missing ones are nil); whatever it throws (std::bad_alloc included) becomes an error in
// the game code that called it.
using NativeFunction = std::function<CodeValue(const CodeArgs& args)>;

// A value crossing between native code and game code. A native function value reaches
// game code as a function it can call (a table of operations handed out whole).
struct CodeValue {
  using Storage = std::variant<std::monostate, bool, int64_t, double, std::string,
                               std::shared_ptr<CodeFunction>, std::shared_ptr<CodeTable>,
                               std::shared_ptr<const NativeFunction>>;
  Storage value;

  CodeValue() = default;
  CodeValue(bool b) : value(b) {}                                              // NOLINT
  CodeValue(int v) : value(int64_t{v}) {}                                      // NOLINT
  CodeValue(int64_t v) : value(v) {}                                           // NOLINT
  CodeValue(double v) : value(v) {}                                            // NOLINT
  CodeValue(const char* s) : value(std::string(s)) {}                          // NOLINT
  CodeValue(std::string s) : value(std::move(s)) {}                            // NOLINT
  CodeValue(std::shared_ptr<CodeFunction> f) : value(std::move(f)) {}          // NOLINT
  CodeValue(std::shared_ptr<CodeTable> t) : value(std::move(t)) {}             // NOLINT
  CodeValue(std::shared_ptr<const NativeFunction> f) : value(std::move(f)) {}  // NOLINT

  bool IsNil() const { return std::holds_alternative<std::monostate>(value); }
  const std::string* String() const { return std::get_if<std::string>(&value); }
  const std::shared_ptr<CodeFunction>* Function() const {
    return std::get_if<std::shared_ptr<CodeFunction>>(&value);
  }
  const std::shared_ptr<CodeTable>* Table() const {
    return std::get_if<std::shared_ptr<CodeTable>>(&value);
  }
};

// A table: named fields in order, then the list part (1, 2, … on the game's side).
struct CodeTable {
  std::vector<std::pair<std::string, CodeValue>> fields;
  std::vector<CodeValue> items;
};

// The arguments of a call from game code, converted only as far as the operation asks: a
// parameter that wants a text never walks the table handed in its place.
class CodeArgs {
 public:
  // Tables are converted up to this many values in all, per argument.
  static constexpr size_t kMaxTableValues = 100000;

  virtual ~CodeArgs() = default;
  virtual size_t Count() const = 0;
  // Argument `i` (from 0; nil past the end) as it is, but a table without its contents: a
  // null table. Costs the same whatever was passed.
  virtual CodeValue Plain(size_t i) const = 0;
  // Argument `i` with the contents of its tables: a table met again inside itself is nil
  // there, one met twice elsewhere is converted once and shared, and past kMaxTableValues
  // values in all it is a CodeError.
  virtual CodeValue Whole(size_t i) const = 0;
};

// Arguments that are values already (native callers, tests).
class CodeArgList : public CodeArgs {
 public:
  CodeArgList(std::vector<CodeValue> values) : values_(std::move(values)) {}  // NOLINT
  size_t Count() const override { return values_.size(); }
  CodeValue Plain(size_t i) const override {
    if (i >= values_.size()) return {};
    return values_[i].Table() ? CodeValue(std::shared_ptr<CodeTable>()) : values_[i];
  }
  CodeValue Whole(size_t i) const override { return i < values_.size() ? values_[i] : CodeValue(); }

 private:
  std::vector<CodeValue> values_;
};

// A run of a game-code function that can pause (a coroutine of the game code). Each
// Resume runs it on to its next pause or its end; what it paused with says how long the
// caller should wait before the next Resume.
class CodeRoutine {
 public:
  struct Step {
    bool done = true;
    double waitSeconds = 0;  // 0: resume on the next frame
  };
  virtual ~CodeRoutine() = default;
  // An error inside ends the run: it is logged at error level with its traceback, and
  // the step is done. Done at once, too, when the runtime is gone.
  virtual Step Resume() = 0;
};

// A function of the game code that native code keeps (a callback).
class CodeFunction {
 public:
  virtual ~CodeFunction() = default;
  // Calls it protected. An error is logged at error level with its traceback; false then,
  // and also when the runtime that owns the function is gone.
  virtual bool Call(const std::vector<CodeValue>& args) = 0;
  // A new run of the function that has not begun yet: the first Resume begins it.
  virtual std::unique_ptr<CodeRoutine> StartRoutine() = 0;
};

// The metadata supplement's modes and result codes.
enum class HomologousImageMode { Consistent = 0, SuperSet = 1 };
enum class LoadImageErrorCode : int32_t {
  OK = 0,
  BAD_IMAGE_FORMAT = 1,
  AOT_ASSEMBLY_DUPLICATE = 2,  // only in the consistent mode
};

class CodeRuntime {
 public:
  virtual ~CodeRuntime() = default;

  // Runs a module's text. Only source text is accepted, never precompiled chunks.
  // CodeError when it does not compile or its top level raises an error.
  virtual void LoadModule(std::string_view name, std::string_view bytes) = 0;
  // Records the metadata image of an ahead-of-time compiled module (see metadata_image.h).
  virtual LoadImageErrorCode LoadMetadataForAOTAssembly(std::string_view bytes,
                                                        HomologousImageMode mode) = 0;
  virtual bool HasMetadata(std::string_view module) const = 0;

  // Whether a loaded module registered a component class of that name.
  virtual bool HasComponentClass(std::string_view className) const = 0;
  // Adds a component of that class to `object`, its fields set from `fields` before its
  // creation step runs. CodeError for an unknown class or a failing creation step.
  virtual Component& AddComponent(GameObject& object, std::string_view className,
                                  const CodeTable& fields) = 0;

  // Binds `table.name` for game code. A property is read through its getter each time.
  virtual void BindFunction(std::string_view table, std::string_view name, NativeFunction fn) = 0;
  virtual void BindProperty(std::string_view table, std::string_view name,
                            std::function<CodeValue()> getter) = 0;

  // Runs source text and returns its first result (tests and tools).
  virtual CodeValue Evaluate(std::string_view source) = 0;

  // Asked on the main thread while game code runs, every few thousand of its instructions;
  // once it answers true, the running code and every later call into game code end with
  // the error "game code stopped: the host is stopping" (a pcall of the game's cannot hold
  // it: it comes back at the next instruction). A call into game code that runs 3 s logs
  // one warning with the traceback of where it is, and from then on the log is flushed
  // every second while it goes on.
  virtual void SetStopCheck(std::function<bool()> stopRequested) = 0;
  // The most memory game code may hold, in bytes (0: no ceiling). Past it an allocation
  // of the game code fails with the runtime's own "not enough memory" error, after a full
  // collection; the launcher's own conversions are let through.
  virtual void SetMemoryLimit(size_t bytes) = 0;
  virtual size_t MemoryInUse() const = 0;
  // The ceiling until SetMemoryLimit says otherwise.
  static constexpr size_t kDefaultMemoryLimit = size_t{1} << 30;
};

}  // namespace hotlaunch::platform
