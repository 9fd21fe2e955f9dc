/*
 * Runs Lua game code in the runtime of a test host and checks the border from both sides: what the
 * launcher can load, bind and call, and what game code can reach or break. Lua code leaves its
 * results in globals that a later Evaluate reads back, and bound functions leave theirs in
 * captured C++ variables. An error in game code comes back as CodeError from a load, as false from
 * a callback and as a log line from a frame method. The last test runs the one before it again
 * under valgrind, so the two belong together.
 */
#include "hotlaunch/platform/code_runtime.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "hotlaunch/platform/instantiate.h"
#include "hotlaunch/platform/text_label.h"
#include "hotlaunch/ports/testing/temp_dir.h"
#include "hotlaunch/ports/testing/test_host.h"
#include "support/process.h"
#include "support/sanitizers.h"

namespace hotlaunch::platform {
namespace {

using testing::TestHost;

using testsupport::kSanitized;

// The host is declared first because the runtime reference is taken from its engine while the
// members are initialised. The runtime ends with the host.
struct RuntimeHost {
  TestHost host;
  CodeRuntime& runtime = host.engine().GetCodeRuntime();
  std::string Errors() {
    std::string out;
    for (const auto& line : host.log().Texts(LogLevel::Error)) out += line + "\n";
    return out;
  }
};

TEST(CodeRuntimeTest, ModulesRunAndErrorsCarryTheModuleNameAndATraceback) {
  RuntimeHost r;
  r.runtime.LoadModule("yBase", "answer = 6 * 7");
  // Modules and Evaluate share their globals, so answer is visible here. std::get throws if the
  // variant holds another type, so 6 * 7 must also come back as an integer, not a float.
  EXPECT_EQ(std::get<int64_t>(r.runtime.Evaluate("return answer").value), 42);
  try {
    r.runtime.LoadModule("Broken", "local x = = 1");
    FAIL() << "a syntax error loaded";
  } catch (const CodeError& e) {
    EXPECT_NE(std::string(e.what()).find("code module Broken: Broken:1:"), std::string::npos)
        << e.what();
  }
  try {
    r.runtime.LoadModule("Raises", "local function inner() error('boom') end\ninner()");
    FAIL() << "a raising module loaded";
  } catch (const CodeError& e) {
    std::string text = e.what();
    EXPECT_NE(text.find("Raises:1: boom"), std::string::npos) << text;
    EXPECT_NE(text.find("stack traceback:"), std::string::npos) << text;
    EXPECT_NE(text.find("in local 'inner'"), std::string::npos) << text;
  }
}

TEST(CodeRuntimeTest, PrecompiledChunksAreRefused) {
  RuntimeHost r;
  // string.dump gives a binary chunk of this very runtime; loading it as a module must fail.
  CodeValue dumped = r.runtime.Evaluate("return string.dump(function() ran = true end)");
  ASSERT_TRUE(dumped.String());
  // The escape byte opens every Lua binary chunk, so the refusal below is tested with a real dump.
  // Had the chunk run, ran would be true.
  EXPECT_EQ(dumped.String()->front(), '\x1b');
  EXPECT_THROW(r.runtime.LoadModule("Binary", *dumped.String()), CodeError);
  EXPECT_TRUE(r.runtime.Evaluate("return ran").IsNil());
}

TEST(CodeRuntimeTest, GameCodeRunsInASandboxWithEveryDoorToTheDeviceClosed) {
  RuntimeHost r;
  // Both names are globals so that each later Evaluate can use them. reader() returns a function
  // that hands out the dump once and then nil, the form in which load takes a chunk piece by
  // piece.
  r.runtime.Evaluate(R"(
    dumped = string.dump(function() ran = true end)
    function reader() local d = dumped return function() local x = d d = nil return x end end)");
  const char* closed[] = {
      "io",
      "package",
      "debug",
      "require",
      "dofile",
      "loadfile",
      "os.execute",
      "os.getenv",
      "os.remove",
      "os.rename",
      "os.exit",
      "os.tmpname",
      "os.setlocale",
      "load(dumped)",
      "load(dumped, 'chunk', 'b')",
      "load(dumped, 'chunk', 'bt', {})",
      "load(reader())",
  };
  // A load that refuses gives nil and a message, and the comparison keeps just the first value, so
  // refused loads and missing names pass the same check. The os table itself has to exist, as
  // indexing nil would raise.
  for (const char* door : closed)
    EXPECT_EQ(r.runtime.Evaluate(std::string("return ") + door + " == nil").value,
              CodeValue(true).value)
        << door;
  EXPECT_TRUE(r.runtime.Evaluate("return ran").IsNil());
  // Shows that the nil above comes from the refusal of binary chunks and not from some other
  // failure of load.
  EXPECT_NE(r.runtime.Evaluate("return select(2, load(dumped, 'c', 'b'))")
                .String()
                ->find("attempt to load a binary chunk"),
            std::string::npos);

  struct Open {
    const char* lua;
    CodeValue expected;
  };
  // Values are compared together with their type: math.floor gives the integer 2 and os.difftime
  // the float 6.0, and an integer 6 would not match the latter.
  const Open open[] = {
      {"return string.format('%d-%s', 4, 'x')", "4-x"},
      {"return table.concat({1, 2}, ',')", "1,2"},
      {"return math.floor(2.5)", 2},
      {"return utf8.char(0x503C)", "值"},
      {"return coroutine.wrap(function() coroutine.yield(7) end)()", 7},
      {"return type(os.clock()) .. type(os.time()) .. type(os.date('%Y'))", "numbernumberstring"},
      {"return os.difftime(10, 4)", 6.0},
      {"return load('return 1 + 1')()", 2},
      {"return load('return x', 'c', 't', {x = 5})()", 5},
      {"return load('return x', 'c', nil, {x = 6})()", 6},
      {"return (pcall(load('return print', 'c', 't', nil)))", false},  // nil env stays given
      {"return select('#', pcall, collectgarbage, setmetatable, tostring)", 4},
  };
  for (const Open& o : open) EXPECT_EQ(r.runtime.Evaluate(o.lua).value, o.expected.value) << o.lua;
}

// The property lookup of a bound table is a function the game code can reach
// (getmetatable(Api).__index) and call with anything: it only ever looks into tables.
TEST(CodeRuntimeTest, ThePropertyLookupTakesNothingForATable) {
  RuntimeHost r;
  r.runtime.BindProperty("Api", "value", [] { return CodeValue("v"); });
  r.runtime.Evaluate("lookup = getmetatable(Api).__index");
  // A string where a table belongs: its bytes would be read as a table's.
  const std::string bytes = "'" + std::string(32, 'A') + "'";
  // The first argument is a table without a metatable, one with an empty metatable, one whose
  // __props is a string, or no table at all; once the key is itself a table. Each call has to give
  // nil, since an error would leave Evaluate as an exception.
  const std::string calls[] = {
      "return lookup({}, 'value')",
      "return lookup(setmetatable({}, {}), 'value')",
      "return lookup(setmetatable({}, {__props = " + bytes + "}), 'value')",
      "return lookup({}, {__props = " + bytes + "})",
      "return lookup(1, 2)",
      "return lookup()",
  };
  for (const std::string& call : calls) EXPECT_TRUE(r.runtime.Evaluate(call).IsNil()) << call;
  // The real bound table still answers, so the nils above do not come from a lookup that finds
  // nothing.
  EXPECT_EQ(*r.runtime.Evaluate("return lookup(Api, 'value')").String(), "v");
}

TEST(CodeRuntimeTest, MetadataSupplementReturnsItsResultCode) {
  RuntimeHost r;
  const std::string image = "HLMETA 1\nmodule mscorlib\ntype List`1<int>\n";
  EXPECT_EQ(r.runtime.LoadMetadataForAOTAssembly(image, HomologousImageMode::SuperSet),
            LoadImageErrorCode::OK);
  // Loading the same image again in the same mode is accepted; asking for the other mode is what
  // gives the duplicate code below.
  EXPECT_EQ(r.runtime.LoadMetadataForAOTAssembly(image, HomologousImageMode::SuperSet),
            LoadImageErrorCode::OK);
  EXPECT_EQ(r.runtime.LoadMetadataForAOTAssembly(image, HomologousImageMode::Consistent),
            LoadImageErrorCode::AOT_ASSEMBLY_DUPLICATE);
  EXPECT_EQ(r.runtime.LoadMetadataForAOTAssembly("garbage", HomologousImageMode::SuperSet),
            LoadImageErrorCode::BAD_IMAGE_FORMAT);
  // The two refused loads have not removed what the first one supplied.
  EXPECT_TRUE(r.runtime.HasMetadata("mscorlib"));
  EXPECT_EQ(r.runtime.Evaluate("return hotlaunch.HasMetadata('mscorlib')").value,
            CodeValue(true).value);
}

TEST(CodeRuntimeTest, BoundFunctionsAndPropertiesCrossBothWays) {
  RuntimeHost r;
  std::string live = "first";
  // The getter captures live by reference and runs when the property is read, so the later change
  // to "second" is seen without binding again.
  r.runtime.BindProperty("Api", "value", [&] { return CodeValue(live); });
  std::shared_ptr<CodeFunction> kept;
  // A missing argument arrives as nil, so the check also covers the bare pcall(Api.Keep) below.
  // One function is kept at a time: a later Keep replaces it.
  r.runtime.BindFunction("Api", "Keep", [&](const CodeArgs& args) {
    const CodeValue name = args.Plain(0), fn = args.Plain(1);
    if (!name.String() || !fn.Function()) throw std::invalid_argument("Keep(name, fn)");
    kept = *fn.Function();
    auto table = std::make_shared<CodeTable>();
    table->fields.emplace_back("name", *name.String());
    table->items = {CodeValue("a"), CodeValue("b")};
    return CodeValue(table);
  });
  live = "second";
  EXPECT_EQ(*r.runtime.Evaluate("return Api.value").String(), "second");
  // Fields and items arrive in one Lua table: t.name is n, #t is 2 and t[2] is b, as Lua counts
  // from 1, hence "n2b".
  CodeValue joined = r.runtime.Evaluate(
      "local t = Api.Keep('n', function(x) seen = x end) return t.name .. #t .. t[2]");
  EXPECT_EQ(*joined.String(), "n2b");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->Call({CodeValue("hello")}));
  EXPECT_EQ(*r.runtime.Evaluate("return seen").String(), "hello");

  // A native error reaches the game code as a Lua error; a failing callback is logged.
  EXPECT_EQ(*r.runtime.Evaluate("local ok, e = pcall(Api.Keep) return e").String(),
            "Keep(name, fn)");
  // Replaces the callback kept above. Its error does not travel into the launcher as an exception:
  // Call returns false and the text goes to the log.
  r.runtime.Evaluate("Api.Keep('n', function() error('in callback') end)");
  EXPECT_FALSE(kept->Call({}));
  EXPECT_NE(r.Errors().find("game code callback failed: evaluate:1: in callback"),
            std::string::npos)
      << r.Errors();
}

TEST(CodeRuntimeTest, CallbacksOutliveTheirRuntimeHarmlessly) {
  std::shared_ptr<CodeFunction> kept;
  {
    RuntimeHost r;
    r.runtime.BindFunction("Api", "Keep", [&](const CodeArgs& args) {
      kept = *args.Plain(0).Function();
      return CodeValue();
    });
    r.runtime.Evaluate("Api.Keep(function() end)");
  }
  // The runtime ended with the block above and the kept pointer does not prolong its life, so Call
  // has to notice that and return false.
  EXPECT_FALSE(kept->Call({}));
}

constexpr const char* kGameModule = R"(
local Main = {}
function Main:Awake()
  print('Awake of ' .. self.objectName .. ' with ' .. self.greeting)
  self:SetText('running')
end
function Main:Start() print('Start') end
function Main:Update() frames = (frames or 0) + 1 if frames == 2 then error('bad frame') end end
function Main:OnDestroy() print('OnDestroy') end
hotlaunch.RegisterComponent('Main', Main)
local Failing = {}
function Failing:Awake() error('no start for you') end
hotlaunch.RegisterComponent('Failing', Failing)
)";

// The name given here is the bundle entry's. The created object takes its name from the JSON and
// gets "(Clone)" added.
ObjectTemplate Template(const char* json) {
  return {"Game.prefab", ParseJson(json)};
}

TEST(CodeRuntimeTest, TemplatesBuildTheTreeAndGameComponentsRunEveryFrame) {
  RuntimeHost r;
  r.runtime.LoadModule("Main", kGameModule);
  // Awake runs inside Instantiate with objectName and greeting already on self, so its effect
  // shows before any Step. The template lists no TextLabel for Game itself, yet after SetText it
  // has one, and the label of Hud keeps its "0".
  GameObject& game = Instantiate(r.host.engine().GetScene(), Template(R"({"name":"Game",
      "components":[{"class":"Main","fields":{"greeting":"hi"}}],
      "children":[{"name":"Hud","active":false,"components":[{"native":"TextLabel","text":"0"}]}]})"));
  EXPECT_EQ(game.name(), "Game(Clone)");
  EXPECT_EQ(game.GetComponent<TextLabel>()->text(), "running");
  ASSERT_NE(game.FindChild("Hud"), nullptr);
  EXPECT_FALSE(game.FindChild("Hud")->activeSelf());
  EXPECT_EQ(game.FindChild("Hud")->GetComponent<TextLabel>()->text(), "0");
  r.host.Step(3);
  // frames goes up before the second call raises, and the third call still comes: 1, 2, 3. A
  // component switched off after its error would have stopped at 2.
  EXPECT_EQ(std::get<int64_t>(r.runtime.Evaluate("return frames").value), 3)
      << "an Update error ends one call";
  EXPECT_NE(r.Errors().find("game code error in Main.Update: Main:8: bad frame"), std::string::npos)
      << r.Errors();
  r.host.engine().GetScene().Destroy(game);
  r.host.Step();
  // print writes to the log at info level. The exact list also shows that Start ran once over the
  // three frames.
  EXPECT_EQ(r.host.log().Texts(LogLevel::Info),
            (std::vector<std::string>{"Awake of Game(Clone) with hi", "Start", "OnDestroy"}));
}

TEST(CodeRuntimeTest, BadTemplatesAndFailingCreationStepsLeaveNoHalfInstance) {
  RuntimeHost r;
  r.runtime.LoadModule("Main", kGameModule);
  Scene& scene = r.host.engine().GetScene();
  // Taken after the module is loaded and before the first attempt, as the count that each failed
  // attempt has to return to.
  const size_t before = r.host.engine().ComponentCount();
  struct Case {
    const char* json;
    const char* message;
  };
  // In the Failing case the error comes from the child C, yet the parent G has to go as well.
  for (Case c :
       {Case{R"({"components":[]})", "has no name"},
        {R"({"name":"G","components":[{"class":"Missing"}]})", "component class \"Missing\""},
        {R"({"name":"G","components":[{"native":"Camera"}]})", "native component class \"Camera\""},
        {R"({"name":"G","children":[{"name":"C","components":[{"class":"Failing"}]}]})",
         "Failing.Awake: Main:12: no start for you"},
        {R"({"name":"G","children":{}})", "is not a list"}}) {
    try {
      Instantiate(scene, Template(c.json));
      ADD_FAILURE() << c.json;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    r.host.Step();
    EXPECT_EQ(scene.Find("G(Clone)"), nullptr) << c.json;
    EXPECT_EQ(r.host.engine().ComponentCount(), before) << c.json;
  }
}

// A class may take its methods from elsewhere (a base class, a lookup function): finding a
// method runs game code, and an error in it is the game's error like any other.
TEST(CodeRuntimeTest, AMethodLookupThatRaisesIsTheGamesErrorNotTheLaunchers) {
  RuntimeHost r;
  // The __index function raises for any key the class table lacks. Awake is defined, so the object
  // is created; Start, Update and OnDestroy are not, so looking them up raises. The leading line
  // break puts the setmetatable line at 2, as the messages expect.
  r.runtime.LoadModule("Picky", R"(
local Picky = setmetatable({}, {__index = function(_, key) error('no method ' .. key) end})
function Picky:Awake() end
hotlaunch.RegisterComponent('Picky', Picky)
)");
  GameObject& game = Instantiate(r.host.engine().GetScene(),
                                 Template(R"({"name":"G","components":[{"class":"Picky"}]})"));
  r.host.Step(2);
  EXPECT_NE(r.Errors().find("game code error in Picky.Start: Picky:2: no method Start"),
            std::string::npos)
      << r.Errors();
  EXPECT_NE(r.Errors().find("game code error in Picky.Update: Picky:2: no method Update"),
            std::string::npos)
      << r.Errors();
  r.host.engine().GetScene().Destroy(game);
  r.host.Step();
  EXPECT_NE(r.Errors().find("game code error in Picky.OnDestroy"), std::string::npos) << r.Errors();
}

// Game code hands nested tables to native functions, from any depth of the Lua stack: each
// is read as deep as the runtime reads tables, whatever room the stack had left. The test
// below runs it once more under valgrind.
TEST(CodeRuntimeTest, NestedTablesReachNativeFunctionsFromAnyStackDepth) {
  RuntimeHost r;
  std::vector<int> depths;
  // Follows the first field of the last argument downwards and counts the tables; the tables built
  // below have the one field a. The walk ends where the runtime stopped reading. v points into
  // last, which therefore has to outlive the loop.
  r.runtime.BindFunction("Api", "Depth", [&](const CodeArgs& args) {
    int depth = 0;
    const CodeValue last = args.Whole(args.Count() - 1);
    for (const CodeValue* v = &last; v && v->Table() && *v->Table(); ++depth) {
      const CodeTable& t = **v->Table();
      v = t.fields.empty() ? nullptr : &t.fields[0].second;
    }
    depths.push_back(depth);
    return CodeValue();
  });
  // t is 41 tables deep: an empty one and 40 around it. For each k it arrives in three ways: after
  // k other arguments, under k pending calls (nested(n - 1) is not a tail call, so its frames
  // stay), and after k arguments on the new stack of a coroutine.
  r.runtime.Evaluate(R"(
    local t = {}
    for i = 1, 40 do t = {a = t} end
    for k = 0, 100 do
      local args = {}
      for i = 1, k do args[i] = i end
      args[k + 1] = t
      Api.Depth(table.unpack(args, 1, k + 1))
      local function nested(n) if n == 0 then Api.Depth(t) else nested(n - 1) end end
      nested(k)
      coroutine.wrap(function() Api.Depth(table.unpack(args, 1, k + 1)) end)()
    end)");
  // k takes 101 values, 0 to 100, with three calls each: 303. Of the 41 nested tables 16 are read,
  // and that number must not vary with the state of the stack.
  ASSERT_EQ(depths.size(), 303u);
  for (int depth : depths) ASSERT_EQ(depth, 16);
}

// The Lua library is not built with the sanitizers, so a write past its stack goes unseen
// there: valgrind watches every write. It cannot read this binary's debug information, so
// it runs a copy without it.
TEST(CodeRuntimeTest, NestedTablesFromGameCodeStayInsideTheLuaStack) {
  if (kSanitized) GTEST_SKIP() << "valgrind does not run sanitized binaries";
  using testsupport::RunCommand;
  using testsupport::ShellQuote;
  if (RunCommand("valgrind --version").exitCode != 0) GTEST_SKIP() << "no valgrind";
  testing::TempDir dir;
  const std::string copy = (dir.path() / "tests").string();
  // On Linux this link leads to the running binary, so the copy holds the very tests now being
  // run.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  ASSERT_EQ(
      RunCommand("objcopy --strip-debug " + ShellQuote(self) + " " + ShellQuote(copy)).exitCode, 0);
  // The filter picks the one test above, so the copy does not start valgrind again. Without
  // --error-exitcode valgrind passes on the program's own exit code, and a bad write in a passing
  // test would go unnoticed.
  auto run = RunCommand(
      "valgrind -q --error-exitcode=9 " + ShellQuote(copy) +
      " --gtest_filter=CodeRuntimeTest.NestedTablesReachNativeFunctionsFromAnyStackDepth");
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  // A filter that matches no test also ends with exit code 0. Asking for one passed test makes a
  // rename of the test above fail here instead of checking nothing.
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace hotlaunch::platform
