// What bounds game code in the code runtime: conversions that take only what an operation
// asks for, native errors that stay at the operation's edge, the memory ceiling, the stop
// request and the warning about a call that does not return.
#include <gtest/gtest.h>

#include <chrono>
#include <new>

#include "hotlaunch/platform/code_runtime.h"
#include "hotlaunch/ports/testing/test_host.h"

namespace hotlaunch::platform {
namespace {

using testing::TestHost;

struct RuntimeHost {
  TestHost host;
  CodeRuntime& runtime = host.engine().GetCodeRuntime();
  std::string Text(const char* lua) {
    CodeValue v = runtime.Evaluate(lua);
    if (const std::string* s = v.String()) return *s;
    return v.IsNil() ? "nil" : "?";
  }
};

// A table that holds itself is walked once when an operation asks for it whole, never when
// it asks for something else; a table past the budget is the game's error.
TEST(CodeRuntimeBoundsTest, TablesAreWalkedOnlyWhenAskedAndWithinABudget) {
  RuntimeHost r;
  int plainCalls = 0;
  r.runtime.BindFunction("Api", "Name", [&](const CodeArgs& args) {
    ++plainCalls;
    const CodeValue v = args.Plain(0);
    if (!v.String()) throw std::invalid_argument("Api.Name: argument 1 must be a text");
    return v;
  });
  CodeValue whole;
  r.runtime.BindFunction("Api", "Keep", [&](const CodeArgs& args) {
    whole = args.Whole(0);
    return CodeValue();
  });
  r.runtime.Evaluate("self = {} for i = 1, 3 do self[i] = self end self.me = self");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(r.Text("return select(2, pcall(Api.Name, self))"),
            "Api.Name: argument 1 must be a text");
  EXPECT_EQ(r.Text("return Api.Name('x', self, self, self)"), "x");  // the rest never looked at
  r.runtime.Evaluate("Api.Keep({self, self, name = 'outer'})");
  std::printf("three calls with a table that holds itself: %.1f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                  .count());
  EXPECT_EQ(plainCalls, 2);
  // {self, self}: each self once, and inside it the way back to itself is nil.
  ASSERT_TRUE(whole.Table() && *whole.Table());
  const CodeTable& outer = **whole.Table();
  ASSERT_EQ(outer.items.size(), 2u);
  for (const CodeValue& item : outer.items) {
    ASSERT_TRUE(item.Table() && *item.Table());
    const CodeTable& inner = **item.Table();
    ASSERT_EQ(inner.items.size(), 3u);
    for (const CodeValue& back : inner.items) EXPECT_TRUE(back.IsNil());
  }

  // Shared (not nested) tables count every time they are met: 1000 references to a table
  // of 1000 values are a million values, past the budget.
  EXPECT_NE(r.Text(R"(
    local inner = {} for i = 1, 1000 do inner[i] = i end
    local outer = {} for i = 1, 1000 do outer[i] = inner end
    return select(2, pcall(Api.Keep, outer)))")
                .find("a table argument holds more than 100000 values"),
            std::string::npos);
  EXPECT_EQ(r.Text(R"(
    local big = {} for i = 1, 99990 do big[i] = i end
    Api.Keep(big) return 'taken')"),
            "taken");
  EXPECT_EQ((*whole.Table())->items.size(), 99990u);
}

// Whatever a native operation throws is an error of the calling game code: its pcall gets
// it back, and the runtime goes on with no frame of the failed call left behind.
TEST(CodeRuntimeBoundsTest, NativeExceptionsBecomeErrorsAtTheOperationsEdge) {
  RuntimeHost r;
  r.runtime.BindFunction("Api", "OutOfMemory",
                         [](const CodeArgs&) -> CodeValue { throw std::bad_alloc(); });
  r.runtime.BindFunction("Api", "Odd", [](const CodeArgs&) -> CodeValue { throw 42; });
  r.runtime.BindFunction("Api", "Call", [](const CodeArgs& args) {
    const CodeValue fn = args.Plain(0);
    (*fn.Function())->Call({});
    return CodeValue("called");
  });
  EXPECT_EQ(r.Text("return select(2, pcall(Api.OutOfMemory))"), "not enough memory");
  EXPECT_EQ(r.Text("return select(2, pcall(Api.Odd))"), "the launcher's operation failed");
  // Inside a coroutine, and with a game function between two native calls.
  EXPECT_EQ(r.Text(R"(
    local co = coroutine.wrap(function()
      local ok, e = pcall(Api.Call, function() Api.OutOfMemory() end)
      coroutine.yield(tostring(ok) .. ' ' .. tostring(e))
    end)
    return co())"),
            "true called");
  EXPECT_EQ(r.host.log().Containing("game code callback failed: not enough memory").size(), 1u);
  // Nothing of the failed calls is still on the stack.
  const std::string trace =
      r.Text("return select(2, xpcall(error, function(m) return m end, 'x'))");
  EXPECT_EQ(trace, "x");
  EXPECT_EQ(r.Text("local ok, e = pcall(error, 'later') return e"), "later");
}

// Past its ceiling game code gets Lua's "not enough memory" (after a full collection), and
// goes on once it lets go; the launcher's own conversions are let through.
TEST(CodeRuntimeBoundsTest, GameCodeGetsNotEnoughMemoryPastItsCeiling) {
  RuntimeHost r;
  r.runtime.SetMemoryLimit(16u << 20);
  r.runtime.BindFunction("Api", "Large",
                         [](const CodeArgs&) { return CodeValue(std::string(24u << 20, 'x')); });
  EXPECT_EQ(r.Text(R"(
    local t = {}
    local ok, e = pcall(function() for i = 1, 1e7 do t[i] = string.rep('x', 100) .. i end end)
    t = nil
    return e)"),
            "not enough memory");
  EXPECT_LT(r.runtime.MemoryInUse(), 16u << 20);
  EXPECT_EQ(r.Text("local s = string.rep('y', 1000000) return s:sub(1, 3)"), "yyy");
  EXPECT_EQ(r.Text("return tostring(#Api.Large())"), "25165824");  // the launcher's result
  EXPECT_EQ(r.Text("return select(2, pcall(string.rep, 'z', 1 << 24))"), "not enough memory");
  r.runtime.Evaluate("collectgarbage()");
  EXPECT_LT(r.runtime.MemoryInUse(), 4u << 20);
  r.runtime.SetMemoryLimit(0);  // none
  EXPECT_EQ(r.Text("return tostring(#string.rep('z', 1 << 25))"), "33554432");
}

// Once the stop check answers, running game code ends, a pcall around it cannot hold it,
// and every later call into game code ends at once.
TEST(CodeRuntimeBoundsTest, AStopRequestEndsGameCodeThatNeverReturns) {
  struct Case {
    const char* name;
    const char* lua;
  };
  const Case cases[] = {
      {"a loop", "while true do end"},
      {"a loop around pcall", "while true do pcall(function() while true do end end) end"},
      {"a loop in a coroutine", "coroutine.wrap(function() while true do end end)()"},
      {"an error handler that loops",
       "while true do xpcall(error, function() while true do end end) end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeHost r;
    int checks = 0;
    r.runtime.SetStopCheck([&] { return ++checks > 20; });
    try {
      r.runtime.Evaluate(c.lua);
      ADD_FAILURE() << "returned";
    } catch (const CodeError& e) {
      EXPECT_NE(std::string(e.what()).find("game code stopped: the host is stopping"),
                std::string::npos)
          << e.what();
    }
    EXPECT_THROW(r.runtime.Evaluate("local x = 1 return x"), CodeError);
  }
}

// A call that runs 3 s logs one warning with the traceback of where it is.
TEST(CodeRuntimeBoundsTest, ACallThatRunsForSecondsIsNamedOnce) {
  RuntimeHost r;
  r.runtime.LoadModule("Slow", R"(
    function spin(seconds)
      local until_ = os.clock() + seconds
      while os.clock() < until_ do end
    end
    function work() spin(3.5) return 'done' end)");
  EXPECT_EQ(r.Text("return work()"), "done");
  EXPECT_EQ(r.Text("spin(0.2) return 'quick'"), "quick");
  const std::vector<std::string> warnings = r.host.log().Texts(LogLevel::Warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("game code has run for 3 s without returning (the frame waits for "
                              "it); it is at:\nstack traceback:\n\tSlow:4: in function 'spin'",
                              0),
            0u)
      << warnings[0];
  EXPECT_NE(warnings[0].find("in function 'work'"), std::string::npos) << warnings[0];
}

}  // namespace
}  // namespace hotlaunch::platform
