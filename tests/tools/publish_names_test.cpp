// publish and the names of the files it is given: refusals shown safely on a terminal, and
// names that storage without letter case or normalisation would take for one refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hotlaunch/ports/testing/temp_dir.h"
#include "support/process.h"
#include "tools/hotlaunch/publish.h"
#include "tools/hotlaunch/terminal_text.h"

namespace hotlaunch {
namespace {

namespace fs = std::filesystem;
using testsupport::RunCommand;
using testsupport::ShellQuote;

void Write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// What publish refuses for a source tree of these files; empty when it publishes.
std::string Refusal(const std::vector<std::string>& names) {
  platform::testing::TempDir dir;
  for (const std::string& name : names) Write(dir.path() / "src" / name, "bytes of " + name);
  tools::PublishOptions options;
  options.sourceDir = (dir.path() / "src").string();
  options.outDir = (dir.path() / "out").string();
  try {
    tools::Publish(options);
    return "";
  } catch (const tools::PublishError& e) {
    EXPECT_FALSE(fs::exists(dir.path() / "out" / "updatever.txt")) << "nothing published";
    return e.what();
  }
}

TEST(PublishNamesTest, NamesThatCaselessStorageTakesForOneAreRefusedNamingEach) {
  const std::string nfc = "caf\xc3\xa9.txt";   // é as one code point
  const std::string nfd = "cafe\xcc\x81.txt";  // e and a combining acute accent
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::string refusal;  // empty: published
  } cases[] = {
      {"three letter cases",
       {"Readme.txt", "README.txt", "readme.TXT", "other.txt"},
       "README.txt, Readme.txt and readme.TXT: one name where letter case and Unicode "
       "normalisation are ignored, as on a phone's shared storage, where each would overwrite "
       "the other"},
      {"NFC and NFD", {nfc, nfd}, nfd + " and " + nfc + ": one name where"},
      {"a case that differs in a folder",
       {"Data/a.bin", "data/A.BIN"},
       "Data/a.bin and data/A.BIN"},
      {"full case folding",
       {"STRASSE.txt",
        "stra\xc3\x9f"
        "e.txt"},
       " and "},
      {"similar names that differ", {"a.txt", "b.txt", "a.txt.bak", "ab/a.txt", nfc}, ""},
      {"one folder in two letter cases", {"Data/a.bin", "data/b.bin"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string why = Refusal(c.names);
    if (c.refusal.empty()) {
      EXPECT_EQ(why, "");
    } else {
      EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
      EXPECT_EQ(why.find('\n'), std::string::npos) << "one line for the group: " << why;
    }
  }
  // A file where another path needs a folder of that name, in another letter case.
  const std::string why = Refusal({"Assets", "assets/x.bin"});
  EXPECT_NE(why.find("assets/x.bin needs a folder where Assets is a file"), std::string::npos)
      << why;
}

TEST(PublishNamesTest, RefusedNamesReachTheTerminalEscaped) {
  platform::testing::TempDir dir;
  const fs::path src = dir.path() / "src";
  Write(src / "esc\x1b[31mred", "x");
  // U+009B, the one-byte CSI of some terminals, in two names that collide.
  Write(src /
            "csi\xc2\x9b"
            "2J",
        "x");
  Write(src /
            "CSI\xc2\x9b"
            "2j",
        "x");
  Write(src / "sub" /
            "bad\xff"
            "byte",
        "x");  // not UTF-8
  Write(src / "ok.txt", "x");
  auto r =
      RunCommand(ShellQuote(HOTLAUNCH_BINARY) + " publish --quiet --source " +
                 ShellQuote(src.string()) + " --out " + ShellQuote((dir.path() / "out").string()));
  EXPECT_EQ(r.exitCode, 2) << r.err;
  for (const std::string& line : {src.string() + "/esc\\x1b[31mred: not a plain relative path",
                                  std::string("CSI\\xc2\\x9b2j and csi\\xc2\\x9b2J: one name"),
                                  src.string() + "/sub/bad\\xffbyte: not UTF-8 text"})
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  for (char c : r.err) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(byte >= 0x20 || c == '\n') << "a control byte reached the terminal: " << r.err;
  }
  EXPECT_EQ(r.err.find("\xc2\x9b"), std::string::npos);
  EXPECT_EQ(r.err.find("\xff"), std::string::npos);
}

TEST(PublishNamesTest, PrintableKeepsTextAndEscapesWhatATerminalActsOn) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain / text-1.txt", "plain / text-1.txt"},
      {"caf\xc3\xa9 \xe6\x9b\xb4\xe6\x96\xb0 \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe6\x9b\xb4\xe6\x96\xb0 \xf0\x9f\x98\x80"},
      {"a\x1b[31mb\x7f\t", "a\\x1b[31mb\\x7f\\x09"},
      {"\xc2\x9b\xc2\xa0", "\\xc2\\x9b\xc2\xa0"},  // C1 escaped, NBSP kept
      {"\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80", "\\xc0\\xaf\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80"},
      {"cut \xe6\x9b", "cut \\xe6\\x9b"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(tools::Printable(text), shown) << shown;
  EXPECT_EQ(tools::PrintableLines("a\x1b\nb\n"), "a\\x1b\nb\n");
}

}  // namespace
}  // namespace hotlaunch
