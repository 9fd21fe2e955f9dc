// Release statements and their keys, the digests the pass computes beside the MD5, and the
// update pass against statements that a trusted key signed over other bytes than the host
// serves (what an MD5 collision would look like to the pass).
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "hotlaunch/buildinfo/b_update_data.h"
#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/platform/encoding.h"
#include "hotlaunch/platform/json.h"
#include "hotlaunch/platform/signature.h"
#include "hotlaunch/update/release_statement.h"
#include "support/nginx.h"
#include "update/update_fixture.h"

namespace hotlaunch::update {
namespace {

using platform::LogLevel;
namespace fs = std::filesystem;
using test::Content;
using test::ReadText;
using test::UpdateHost;
using test::WriteFile;

// Whether a line at `level` begins with `prefix`.
bool Logged(const platform::testing::CapturedLog& log, LogLevel level, std::string_view prefix) {
  // Searching backwards from position 0 can match only at the start of the text, so a line that
  // holds the prefix further on does not count.
  for (const auto& line : log.lines())
    if (line.level == level && line.text.rfind(prefix, 0) == 0) return true;
  return false;
}

// Joins the lines of every level, so that a failed expectation shows what the pass logged instead
// of the line that was looked for.
std::string Dump(const platform::testing::CapturedLog& log) {
  std::string all;
  for (const auto& line : log.lines()) all += line.text + "\n";
  return all;
}

// Each instance makes new pairs, so a signature from one `Keys` does not verify with another's.
// `other` is a well-formed key that `build` does not trust. `build` is initialised from `trusted`
// and so has to stay declared after it.
struct Keys {
  platform::Ed25519KeyPair trusted = platform::GenerateEd25519KeyPair();
  platform::Ed25519KeyPair other = platform::GenerateEd25519KeyPair();
  ReleaseKeys build{{trusted.publicPem}};
};

// The tests below rely on these values: the expected messages name "v-17", serial 17 and the
// expiry 1800000000 as a date. Each size is the length of the text that is hashed beside it, such
// as 8 for "manifest" and 5 for "bytes".
ReleaseStatement Sample() {
  ReleaseStatement s;
  s.version = "v-17";
  s.product = "sample";
  s.serial = 17;
  s.published = 1700000000;
  s.expires = 1800000000;
  s.manifest = {platform::Sha256Hex("manifest"), 8};
  s.webListName = "dllfiles.txt_v-17";
  s.webList = {platform::Sha256Hex("list"), 4};
  s.files["a/b.bin"] = {platform::Sha256Hex("bytes"), 5};
  // The apostrophe, comma and double quotes in this path have to survive escaping, since the
  // statement's JSON is itself stored as a string inside the signed file's JSON.
  s.files["it's, \"odd\".txt"] = {platform::Sha256Hex("odd"), 3};
  return s;
}

TEST(ReleaseStatementTest, DigestsAndSignaturesAreTheStandardOnes) {
  EXPECT_EQ(platform::Sha256Hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Both digests of one stream, in pieces that straddle the inline limit and the buffers.
  std::string bytes(11 << 20, '\0');
  // `i * 131` alone would repeat every 256 bytes. Adding `i >> 13` shifts the pattern by one for
  // each 8 KiB, so neighbouring blocks differ and a buffer hashed twice or out of order would
  // change the digest.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + (i >> 13));
  for (bool withSha : {false, true}) {
    platform::BackgroundDigests digests(withSha);
    for (size_t at = 0; at < bytes.size();) {
      // 11 MiB is 11534336 bytes, which makes 14 pieces of 777777 and a last one of 645458. The
      // `min` keeps that last piece inside the string.
      size_t n = std::min<size_t>(bytes.size() - at, 777777);
      digests.Update(bytes.data() + at, n);
      at += n;
    }
    auto got = digests.Finish();
    EXPECT_EQ(got.md5, platform::Md5Hex(bytes));
    // When SHA-256 was not asked for, the field has to be empty, so a caller can tell "not
    // computed" from a digest.
    EXPECT_EQ(got.sha256, withSha ? platform::Sha256Hex(bytes) : "");
  }

  Keys k;
  const std::string signature = platform::Ed25519Sign(k.trusted.privatePem, "message");
  const auto key = platform::Ed25519PublicKey::Parse(k.trusted.publicPem);
  EXPECT_TRUE(key.Verify("message", signature));
  EXPECT_FALSE(key.Verify("messagE", signature));
  EXPECT_FALSE(platform::Ed25519PublicKey::Parse(k.other.publicPem).Verify("message", signature));
  // Without its first byte the signature has 63 bytes instead of 64. Verify has to answer false
  // for a wrong length, not throw.
  EXPECT_FALSE(key.Verify("message", signature.substr(1)));
  // The one-line form of the configuration names the same key.
  std::string body;
  // Dropping the "-----" lines and the line breaks leaves the base64 body alone, which Parse has
  // to accept as well as the whole PEM. Comparing the ids shows that both forms give one key.
  std::istringstream lines(k.trusted.publicPem);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("-----", 0) != 0) body += line;
  EXPECT_EQ(platform::Ed25519PublicKey::Parse(body).Id(), key.Id());
  EXPECT_EQ(platform::Ed25519PublicPemOf(k.trusted.privatePem), k.trusted.publicPem);
  // The last of these is a well-formed private key: passing it where a public key belongs has to
  // throw, as does signing with a public key below, so mixed-up key files are noticed at once.
  for (const std::string& bad : {std::string("garbage"), std::string("QUJD"), k.trusted.privatePem})
    EXPECT_THROW(platform::Ed25519PublicKey::Parse(bad), platform::KeyError) << bad;
  EXPECT_THROW(platform::Ed25519Sign(k.trusted.publicPem, "m"), platform::KeyError);
}

// Signs one statement, shows that it reads back unchanged, then varies the file or the trusted
// keys and expects a StatementError that tells the reason.
TEST(ReleaseStatementTest, OnlyTheTrustedKeysSignatureOnTheExactBytesIsTaken) {
  Keys k;
  const ReleaseStatement s = Sample();
  const std::string file = s.Sign({k.trusted.privatePem});
  ReleaseStatement read = ReleaseStatement::Verify(file, k.build);
  // Comparing the JSON of both covers all the fields it carries at once, including the file table.
  EXPECT_EQ(read.ToJson(), s.ToJson());
  EXPECT_EQ(read.Find("it's, \"odd\".txt")->size, 3);
  EXPECT_EQ(read.Find("missing"), nullptr);
  // Either of two keys: one signature by each, and builds trusting one or the other.
  const std::string both = s.Sign({k.other.privatePem, k.trusted.privatePem});
  EXPECT_NO_THROW(ReleaseStatement::Verify(both, k.build));
  EXPECT_NO_THROW(ReleaseStatement::Verify(both, ReleaseKeys({k.other.publicPem})));
  // An entry that is no key is passed over as long as another one fits. The "no usable key" row
  // below has nothing else in its list and is refused.
  EXPECT_NO_THROW(ReleaseStatement::Verify(file, ReleaseKeys({"garbage", k.trusted.publicPem})));

  // Edits the signed file without signing it again, at the first place where `from` occurs. If
  // `from` is not there, `find` gives npos and `replace` throws, so a pattern that no longer fits
  // the format cannot pass unnoticed.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = file;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // The prefix keeps a signature of the bare statement text from passing.
  platform::JsonValue bare;
  bare.Add("statement", s.ToJson());
  platform::JsonArray signatures;
  platform::JsonValue one;
  one.Add("keyId", "x");
  one.Add("signature",
          platform::Base64Encode(platform::Ed25519Sign(k.trusted.privatePem, s.ToJson())));
  signatures.push_back(one);
  bare.Add("signatures", platform::JsonValue(signatures));
  struct Case {
    const char* name;
    std::string file;
    ReleaseKeys keys;
    const char* says;
  };
  // The serial patterns contain backslashes because the statement is a string inside the outer
  // JSON, where its quotes are escaped. The replaced digest is again 64 hex digits, so the file
  // stays well-formed and it is the signature that has to fail.
  const Case refused[] = {
      {"a changed serial", replaced("\\\"serial\\\":17", "\\\"serial\\\":18"), k.build,
       "no valid signature by a key this build trusts"},
      {"a changed digest", replaced(platform::Sha256Hex("bytes"), platform::Sha256Hex("bytez")),
       k.build, "no valid signature"},
      {"another key", s.Sign({k.other.privatePem}), k.build, "no valid signature"},
      {"no usable key", file, ReleaseKeys({"garbage"}), "trusted: none usable"},
      {"no signature", R"({"statement":"{}","signatures":[]})", k.build, "signed by: nobody"},
      {"the bare statement signed", platform::WriteJson(bare), k.build, "no valid signature"},
      {"not JSON", "{\"statement\":", k.build, "not a release statement"},
      {"no statement", R"({"signatures":[]})", k.build, "has no \"statement\""},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    try {
      ReleaseStatement::Verify(c.file, c.keys);
      // Reached only if Verify returned. The handler takes StatementError alone, so an exception
      // of another type also fails the test.
      ADD_FAILURE() << "taken";
    } catch (const StatementError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

// Checks what a valid signature does not settle: game, agent, version, serial and expiry.
// CheckAcceptable takes the device's side of each as an argument, so no clock or storage is needed
// here.
TEST(ReleaseStatementTest, OtherGamesOlderSerialsExpiredStatementsAndOtherVersionsAreRefused) {
  const ReleaseStatement s = Sample();  // serial 17, expires 1800000000, version "v-17"
  ReleaseStatement forAgent = s;
  forAgent.agent = "store-a";
  ReleaseStatement older = s;
  older.product.clear();  // published before statements named their game
  const BuildIdentity sample{"sample", "test"};
  struct Case {
    const char* name;
    // A reference, so the statements have to be locals declared before the table and alive while
    // it is used.
    const ReleaseStatement& statement;
    BuildIdentity build;
    std::string version;
    // The highest serial the device has taken, 0 for none. An equal serial passes, so the same
    // release can be checked again: 17 against 17 is taken, 17 against 18 is refused.
    int64_t highest;
    // Seconds since 1970. The expiry itself still counts as valid: 1800000000 is taken and
    // 1800000001 is not.
    int64_t now;
    const char* says;  // empty: acceptable
  };
  const Case cases[] = {
      {"first release on the device", s, sample, "v-17", 0, 1750000000, ""},
      {"the same release again", s, sample, "v-17", 17, 1750000000, ""},
      {"a replay", s, sample, "v-17", 18, 1750000000, "its serial 17 is lower than 18"},
      {"at its expiry", s, sample, "v-17", 0, 1800000000, ""},
      {"past its expiry", s, sample, "v-17", 0, 1800000001,
       "it expired at 2027-01-15 08:00:00 UTC"},
      {"another version", s, sample, "v-18", 0, 1750000000, "it is for version \"v-17\""},
      // The game is checked before the serial: a higher serial of another tree says nothing.
      {"another game",
       s,
       {"other", "test"},
       "v-17",
       0,
       1750000000,
       "it is for the game \"sample\", and this build is \"other\" (the ProductID of its build "
       "record): a release of another tree"},
      {"another game, lower serial",
       s,
       {"other", "test"},
       "v-17",
       99,
       1750000000,
       "it is for the game \"sample\""},
      {"a build record without a product",
       s,
       {"", "test"},
       "v-17",
       0,
       1750000000,
       "it is for the game \"sample\", and this build is \"\""},
      {"the agent it names", forAgent, {"sample", "store-a"}, "v-17", 0, 1750000000, ""},
      {"another agent", forAgent, sample, "v-17", 0, 1750000000,
       "it is for the builds of agent \"store-a\", and this build is for \"test\""},
      {"no agent named: every agent", s, {"sample", "store-b"}, "v-17", 0, 1750000000, ""},
      {"an older statement that names no game", older, sample, "v-17", 0, 1750000000,
       "it names no game (a statement of an older publish); this build takes only releases for "
       "its own game \"sample\": publish again, signed, with --product sample"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.statement.CheckAcceptable(c.version, c.highest, c.now, c.build);
      // Reached only when nothing was thrown, so it fails a row that expected a refusal.
      EXPECT_STREQ(c.says, "");
    } catch (const StatementError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      // Needed because an empty `says` is found in every message: without this line, a row that
      // should be acceptable would pass although it was refused.
      EXPECT_STRNE(c.says, "");
    }
  }
  ReleaseStatement forever = s;
  // A statement without an expiry has to be taken at any time, even at the largest value the clock
  // argument can hold.
  forever.expires.reset();
  EXPECT_NO_THROW(forever.CheckAcceptable("v-17", 0, INT64_MAX, sample));
  // What the statement is for is signed with the rest and read back.
  const ReleaseStatement read =
      ReleaseStatement::ReadUnchecked(forAgent.Sign({Keys().trusted.privatePem}));
  EXPECT_EQ(read.product, "sample");
  EXPECT_EQ(read.agent, "store-a");
  // ReadUnchecked takes no keys, so signing with a pair that is thrown away at once is enough
  // here. A missing product has to come back as an empty string, not as an error.
  EXPECT_EQ(ReleaseStatement::ReadUnchecked(older.Sign({Keys().trusted.privatePem})).product, "");
  // An empty result means that both digest and size agree. The next two lines change one at a
  // time, since either alone has to count as a mismatch.
  EXPECT_EQ(MismatchOf({platform::Sha256Hex("x"), 1}, platform::Sha256Hex("x"), 1), "");
  EXPECT_NE(MismatchOf({platform::Sha256Hex("x"), 1}, platform::Sha256Hex("y"), 1), "");
  EXPECT_NE(MismatchOf({platform::Sha256Hex("x"), 1}, platform::Sha256Hex("x"), 2), "");
}

// A signed content tree on nginx, and a launcher whose build trusts its key.
struct Signed {
  Keys keys;
  Content c;
  platform::testing::TempDir keyDir;
  // Built from `keyDir`, which therefore has to be declared first. The private key gets a folder
  // of its own and stays out of the tree that nginx serves.
  std::string keyFile = (keyDir.path() / "release-private.pem").string();

  // Prepares the key file and the sources but publishes nothing, so each test calls Publish before
  // it starts nginx or calls Resign.
  Signed() {
    WriteFile(keyFile, keys.trusted.privatePem);
    test::FillSample(c);
  }
  // Each call writes the statement anew from the sources, which also undoes an earlier Resign.
  tools::PublishSummary Publish() {
    return tools::Publish({.sourceDir = c.source.string(),
                           .outDir = c.tree.string(),
                           .signKeyFiles = {keyFile},
                           .product = "sample"});
  }
  // The build of a host that runs the pass is the game the tree is for.
  static void ThisGame(UpdateHost& h) {
    // The product has to equal the one Publish signs, or the pass refuses the release as another
    // game's. Call this before the pass: the resource is set first because InitGameVersion reads
    // the build record from it.
    h.host.resources().Set("GameVersion", R"({"ProductID":"sample"})");
    buildinfo::B_UpdateData::Instance().InitGameVersion();
  }
  // Signs again, by the trusted key, what `change` makes of the published statement.
  void Resign(const std::function<void(ReleaseStatement&)>& change) {
    // The result carries a valid signature while the manifest and the files stay as published. A
    // refusal after this therefore comes from comparing contents, not from the signature check.
    const fs::path file = c.tree / "updaterelease.json";
    ReleaseStatement s = ReleaseStatement::ReadUnchecked(ReadText(file));
    change(s);
    WriteFile(file, s.Sign({keys.trusted.privatePem}));
  }
};

// Runs three passes on one storage: a first install, a release whose statement disagrees with one
// served file, and the same release signed correctly. Storage has to go from one whole release to
// the next with no mixture in between.
TEST(SignedUpdatePassTest, BytesWithTheListedMd5ButNotTheSignedSha256NeverReplaceTheOldCopy) {
  Signed s;
  ASSERT_NO_THROW(s.Publish());
  testsupport::Nginx nginx(s.c.tree);
  UpdateHost h(nginx.Base());
  Signed::ThisGame(h);
  h.scene.launcher->SetReleaseKeys({s.keys.trusted.publicPem});
  ASSERT_TRUE(h.RunPass());
  EXPECT_EQ(h.exceptions, 0);
  EXPECT_TRUE(Logged(h.host.log(), LogLevel::Info, "release statement of version "));
  h.ExpectStorageMatches(s.c);
  EXPECT_EQ(ReadText(h.storage / "localrelease.json"), ReadText(s.c.tree / "updaterelease.json"));

  // The next release changes dir/b.bin; its statement, signed by the trusted key, lists other
  // bytes for it than the host serves under the manifest's MD5.
  s.c.Set("dir/b.bin", std::string(5000, 'B'));
  s.c.Set("a.txt", "plain a, second");
  ASSERT_NO_THROW(s.Publish());
  // Only the digest is changed. With a wrong size the file would be refused before its download,
  // and the check of the fetched bytes would not be reached.
  s.Resign([](ReleaseStatement& st) { st.files["dir/b.bin"].sha256 = platform::Sha256Hex("x"); });
  const std::string oldB = ReadText(h.storage / "dir/b.bin");
  // RunPass is true although this pass fails: it tells that the pass came to its end, and
  // `exceptions` tells how.
  ASSERT_TRUE(h.RunPass());
  EXPECT_EQ(h.exceptions, 1);
  EXPECT_TRUE(Logged(h.host.log(), LogLevel::Error,
                     "release check failed: " + (h.storage / "staging/files/dir/b.bin").string() +
                         ": its SHA-256 is "));
  EXPECT_EQ(ReadText(h.storage / "dir/b.bin"), oldB) << "the old copy stays";
  EXPECT_EQ(ReadText(h.storage / "a.txt"), "plain a") << "no file of the release is in place";
  EXPECT_EQ(ReadText(h.storage / "staging/files/a.txt"), "plain a, second")
      << "the file that matches is staged";
  EXPECT_FALSE(h.AnyTempFileLeft());

  // The host serves the right bytes again (the statement signed as published): the next
  // pass fetches only what is missing, checking the file it had recorded before trusting it.
  ASSERT_NO_THROW(s.Publish());
  ASSERT_TRUE(h.RunPass());
  // The counter runs on over all passes of this host, so 1 is still the second pass's failure and
  // the third added none.
  EXPECT_EQ(h.exceptions, 1);
  h.ExpectStorageMatches(s.c);
  // One request by the first pass and one by the second. The third used the staged copy; a count
  // of 3 would mean it was fetched again.
  EXPECT_EQ(nginx.RequestsByPath()["/StreamingAssets/a.txt"], 2);
}

// A statement of many files (more than 1 MiB) is read on a thread of its own, fetched and
// again at the game start, and taken as a small one is.
TEST(SignedUpdatePassTest, ALargeStatementIsReadOffTheMainThreadAndTaken) {
  Signed s;
  ASSERT_NO_THROW(s.Publish());
  // The added paths are not in the manifest, so they enlarge the statement without causing
  // downloads. Their digests alone take 20000 * 64 = 1280000 characters, more than the 1048576 of
  // 1 MiB.
  s.Resign([](ReleaseStatement& st) {
    for (int i = 0; i < 20000; ++i)
      st.files["unlisted/file" + std::to_string(i)] = {platform::Sha256Hex(std::to_string(i)), i};
  });
  // Guards the premise: with a smaller statement the test would still pass but would no longer
  // exercise the large one.
  ASSERT_GT(ReadText(s.c.tree / "updaterelease.json").size(), 1u << 20);
  testsupport::Nginx nginx(s.c.tree);
  UpdateHost h(nginx.Base());
  Signed::ThisGame(h);
  h.scene.launcher->SetReleaseKeys({s.keys.trusted.publicPem});
  ASSERT_TRUE(h.RunPass());
  EXPECT_EQ(h.exceptions, 0) << Dump(h.host.log());
  h.ExpectStorageMatches(s.c);
  EXPECT_EQ(ReadText(h.storage / "localrelease.json"), ReadText(s.c.tree / "updaterelease.json"));
  ASSERT_TRUE(h.RunPass());  // no change: the recorded statement is read at the game start
  EXPECT_EQ(h.exceptions, 0) << Dump(h.host.log());
  EXPECT_FALSE(Logged(h.host.log(), LogLevel::Error, "release check failed")) << Dump(h.host.log());
}

TEST(SignedUpdatePassTest, AManifestOrListedFileTheStatementDoesNotSignEndsThePass) {
  struct Case {
    const char* name;
    std::function<void(ReleaseStatement&)> change;
    const char* says;
  };
  // Each change is signed again by the trusted key, so the pass accepts the statement itself and
  // has to stop at the comparison the row is about. 4999 against 5000 shows that one byte of
  // difference is enough.
  const Case cases[] = {
      {"another manifest",
       [](ReleaseStatement& st) { st.manifest.sha256 = platform::Sha256Hex("other"); },
       "release check failed: dllfiles.txt is not the signed manifest: its SHA-256 is "},
      {"a file it does not list", [](ReleaseStatement& st) { st.files.erase("dir/b.bin"); },
       "release check failed: dir/b.bin is not in the release statement; not fetched"},
      {"another size", [](ReleaseStatement& st) { st.files["dir/b.bin"].size = 4999; },
       "release check failed: dir/b.bin is listed with 5000 bytes, its release statement says "
       "4999; not fetched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row gets its own tree, server and storage, so nothing that one row recorded or staged
    // can affect the next.
    Signed s;
    ASSERT_NO_THROW(s.Publish());
    s.Resign(c.change);
    testsupport::Nginx nginx(s.c.tree);
    UpdateHost h(nginx.Base());
    Signed::ThisGame(h);
    h.scene.launcher->SetReleaseKeys({s.keys.trusted.publicPem});
    ASSERT_TRUE(h.RunPass());
    EXPECT_EQ(h.exceptions, 1);
    EXPECT_TRUE(Logged(h.host.log(), LogLevel::Error, c.says)) << Dump(h.host.log());
    // Storage was empty before, so the missing records show that the refused release was not noted
    // as installed, and the missing file that it was not put in place.
    EXPECT_FALSE(platform::FileExists((h.storage / "ver.txt").string()));
    EXPECT_FALSE(platform::FileExists((h.storage / "localrelease.json").string()));
    EXPECT_FALSE(platform::FileExists((h.storage / "dir/b.bin").string()));
  }
}

// Drives an UpdatePass directly instead of through the launcher, in order to call MatchesStatement
// before it has keys and again after a pass has taken a statement.
TEST(SignedUpdatePassTest, TheCheckForOtherWritersTellsAMatchingFileFromAnyOther) {
  // The pass needs an observer, but no step matters here. It is declared before the pass and so
  // outlives it.
  struct Quiet : UpdateObserver {
    void EnterStep(LoadDllStep) override {}
    void FinishStep(LoadDllStep) override {}
  } observer;
  Signed s;
  ASSERT_NO_THROW(s.Publish());
  testsupport::Nginx nginx(s.c.tree);
  UpdateHost h(nginx.Base());
  Signed::ThisGame(h);
  UpdatePass pass(observer);
  pass.m_packWairDownList[0] = std::make_unique<PackWairDownList>();
  EXPECT_TRUE(pass.MatchesStatement("dir/b.bin", "/no/such/file")) << "unsigned: nothing to check";
  // From here on the answer depends on the statement the pass fetches, so the keys have to be set
  // before the coroutine starts and the pass has to be through before the checks below.
  pass.SetReleaseKeys({s.keys.trusted.publicPem});
  bool done = false;
  h.scene.launcher->StartCoroutine(pass.DownLoadAssets([&] { done = true; }, nullptr));
  ASSERT_TRUE(h.host.StepUntil([&] { return done; }, 60));

  const std::string b = (h.storage / "dir/b.bin").string();
  EXPECT_TRUE(pass.MatchesStatement("dir/b.bin", b));
  // 4999 bytes and one more make 5000, the size listed for dir/b.bin, so the size cannot give this
  // file away and the SHA-256 has to.
  WriteFile(h.storage / "patched.bin", std::string(4999, 'b') + "c");
  struct Case {
    const char* name;
    std::string path, file;
    const char* says;
  };
  // The last row hands over the file that matched above under a path the statement does not list:
  // right bytes do not help without an entry of their own.
  const Case refused[] = {
      {"other bytes", "dir/b.bin", (h.storage / "patched.bin").string(),
       "release check failed: dir/b.bin: its SHA-256 is "},
      {"no file", "dir/b.bin", "/no/such/file", "release check failed: dir/b.bin: /no/such/file"},
      {"not listed", "dir/c.bin", b, "release check failed: dir/c.bin is not in the release"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // A refusal is a false result and a line in the log, even when the file cannot be read;
    // nothing is thrown. The log is shared by all rows, so each expected prefix has to differ from
    // the others.
    EXPECT_FALSE(pass.MatchesStatement(c.path, c.file));
    EXPECT_TRUE(Logged(h.host.log(), LogLevel::Error, c.says)) << Dump(h.host.log());
  }
}

}  // namespace
}  // namespace hotlaunch::update
