// Release statements: their JSON, their signatures, the checks before one is taken.
#include "hotlaunch/update/release_statement.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>

#include "hotlaunch/buildinfo/b_update_data.h"
#include "hotlaunch/platform/encoding.h"
#include "hotlaunch/platform/engine.h"
#include "hotlaunch/platform/json.h"
#include "hotlaunch/platform/log.h"
#include "hotlaunch/platform/settings.h"
#include "hotlaunch/update/manifest_lines.h"

namespace hotlaunch::update {

using platform::JsonObject;
using platform::JsonValue;

// Turns a release into signed JSON and back, and decides whether a device may take it. Sign wraps
// the text from ToJson in an envelope with one signature per private key; Verify opens that
// envelope, tests the signatures against the build's keys and only then parses the text inside.
// CheckAcceptable judges the parsed fields alone, so it relies on Verify having run before it. The
// one state kept between launches is the highest accepted serial, a text in the engine's settings,
// which feeds CheckAcceptable as an argument. Refusals travel as StatementError with a text meant
// to be read by a person.
static_assert(ReleaseStatement::kManifestBytesCovered == kMaxManifestBytes &&
                  ReleaseStatement::kManifestLinesCovered == kMaxManifestLines,
              "the statement's cap is sized for the largest manifest the pass takes");

namespace {
// Signed with this in front, so that a signature made for anything else with the same key
// never passes for a statement's.
constexpr std::string_view kSignedPrefix = "hotlaunch release statement\n";

// Sign and Verify both build their bytes here; a change to the prefix or the joining would make
// the signatures of existing statements fail.
std::string SignedMessage(std::string_view statement) {
  std::string message(kSignedPrefix);
  message += statement;
  return message;
}

// Uppercase digits are refused on purpose: MismatchOf lowers the measured digest but not the
// expected one, so a signed digest in uppercase could not match.
bool IsSha256Text(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
         });
}

JsonValue FileJson(const SignedFile& file) {
  JsonValue v;
  v.Add("sha256", file.sha256);
  v.Add("size", file.size);
  return v;
}

// A missing member, a null one and a parent that is not an object end in the same error. The
// reference points into `object`, so it must not outlive it.
const JsonValue& Member(const JsonValue& object, std::string_view name, std::string_view where) {
  const JsonValue* v = object.IsObject() ? object.Find(name) : nullptr;
  if (!v || v->IsNull())
    throw StatementError(std::string(where) + " has no \"" + std::string(name) + "\"");
  return *v;
}

int64_t Integer(const JsonValue& object, std::string_view name, std::string_view where) {
  int64_t value = 0;
  if (!Member(object, name, where).GetInt64(value))
    throw StatementError(std::string(where) + ": \"" + std::string(name) +
                         "\" is not a whole number");
  return value;
}

const std::string& Text(const JsonValue& object, std::string_view name, std::string_view where) {
  const JsonValue& v = Member(object, name, where);
  if (!v.IsString())
    throw StatementError(std::string(where) + ": \"" + std::string(name) + "\" is not a text");
  return v.AsString();
}

// The one gate for digests and sizes read from a statement: the manifest, the web list and the
// entries of "files" pass through it, so later code can count on 64 lowercase digits and a size of
// 0 or more.
SignedFile ReadSignedFile(const JsonValue& v, std::string_view where) {
  SignedFile file;
  file.sha256 = Text(v, "sha256", where);
  file.size = Integer(v, "size", where);
  if (!IsSha256Text(file.sha256) || file.size < 0)
    throw StatementError(std::string(where) + ": not a SHA-256 and a size");
  return file;
}

// The key id is what the file claims about itself. It serves for messages; no signature is
// accepted or skipped because of it.
struct Envelope {
  std::string statement;
  std::vector<std::pair<std::string, std::string>> signatures;  // key id, signature bytes
};

// The file is one text and a signature per key; the statement inside is a few values per
// file, each file taking at least kMinEntryBytes of its text.
constexpr platform::JsonLimits kEnvelopeLimits{.maxDepth = 8, .maxValues = 4096};
// Below the least an entry can take: its object alone, with 64 digits and a one-digit size, is 86
// bytes before the path is counted. A larger number here could refuse honest statements.
constexpr size_t kMinEntryBytes = 80;
// Lets the value count grow with the text instead of fixing it. An entry is three values (the
// object, its digest, its size), and 64 are left for the other fields: a text of 8,000 bytes may
// hold 64 + 3 * (100 + 1) = 367 values.
platform::JsonLimits StatementLimits(std::string_view text) {
  return {.maxDepth = 8, .maxValues = 64 + 3 * (text.size() / kMinEntryBytes + 1)};
}

// Checks the shape of the envelope and decodes the signatures, but verifies nothing: what it
// returns is still unproven.
Envelope ReadEnvelope(std::string_view file) {
  JsonValue root;
  try {
    root = platform::ParseJson(file, kEnvelopeLimits);
  } catch (const platform::JsonError& e) {
    throw StatementError(std::string("not a release statement: ") + e.what());
  }
  Envelope envelope;
  // Called for its checks, not its result: once it returns, "statement" is known to exist and to
  // be a text, so the next line can use Find without a null test.
  Text(root, "statement", "the statement file");
  envelope.statement = std::move(root.Find("statement")->AsString());  // not a second copy
  const JsonValue& signatures = Member(root, "signatures", "the statement file");
  if (!signatures.IsArray())
    throw StatementError("the statement file: \"signatures\" is not a list");
  for (const JsonValue& s : signatures.AsArray()) {
    std::string bytes;
    // Only the decoding error is translated; a missing or non-text "signature" already leaves Text
    // as a StatementError.
    try {
      bytes = platform::Base64Decode(Text(s, "signature", "a signature"));
    } catch (const platform::Base64Error&) {
      throw StatementError("a signature is not Base64 text");
    }
    const JsonValue* id = s.IsObject() ? s.Find("keyId") : nullptr;
    // A missing or odd key id does not refuse the signature; it appears as "?" in the list of
    // signers.
    envelope.signatures.emplace_back(id && id->IsString() ? id->AsString() : "?", bytes);
  }
  return envelope;
}

// Reads the text inside the envelope. Required fields throw when absent; product, agent, expires
// and web may be missing or null and then keep their defaults, which CheckAcceptable and ToJson
// read as "not given".
ReleaseStatement ParseStatement(std::string_view text) {
  ReleaseStatement s;
  // The files go into the statement one by one as they are read, never as a tree beside it.
  const platform::JsonMemberStream files{"files", [&s](std::string& path, JsonValue& file) {
                                           s.files[path] = ReadSignedFile(
                                               file, "the statement's entry " + path);
                                         }};
  JsonValue root;
  try {
    root = platform::ParseJson(text, StatementLimits(text), &files);
  } catch (const platform::JsonError& e) {
    throw StatementError(std::string("the signed statement is not JSON: ") + e.what());
  }
  if (!root.IsObject()) throw StatementError("the signed statement is not a JSON object");
  const int64_t format = Integer(root, "format", "the statement");
  // Tested before the fields below, so that a statement of another format is refused as such and
  // not for a field it happens to lack.
  if (format != ReleaseStatement::kFormat)
    throw StatementError("the statement has format " + std::to_string(format) +
                         "; this launcher reads format " +
                         std::to_string(ReleaseStatement::kFormat));
  s.version = Text(root, "version", "the statement");
  // Absent in the statements of older publishes.
  if (const JsonValue* product = root.Find("product"); product && !product->IsNull())
    s.product = Text(root, "product", "the statement");
  if (const JsonValue* agent = root.Find("agent"); agent && !agent->IsNull())
    s.agent = Text(root, "agent", "the statement");
  s.serial = Integer(root, "serial", "the statement");
  s.published = Integer(root, "published", "the statement");
  if (const JsonValue* expires = root.Find("expires"); expires && !expires->IsNull())
    s.expires = Integer(root, "expires", "the statement");
  s.manifest =
      ReadSignedFile(Member(root, "manifest", "the statement"), "the statement's manifest");
  // The list's name, digest and size sit side by side in one object, so the same object serves
  // both reads.
  if (const JsonValue* web = root.Find("web"); web && !web->IsNull()) {
    s.webListName = Text(*web, "list", "the statement's web list");
    s.webList = ReadSignedFile(*web, "the statement's web list");
  }
  // The entries were already taken by the stream; this refuses a statement whose "files" is
  // missing, null or of another kind, which would otherwise pass as a release without files.
  const JsonValue& list = Member(root, "files", "the statement");
  if (!list.IsObject()) throw StatementError("the statement's \"files\" is not an object");
  return s;
}
}  // namespace

// The size goes first, so a file cut short is reported by its byte count and not by a digest that
// tells the reader little.
std::string MismatchOf(const SignedFile& expected, std::string_view sha256, int64_t size) {
  if (size != expected.size)
    return "it has " + std::to_string(size) + " bytes, the release statement says " +
           std::to_string(expected.size);
  std::string lower(sha256);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower != expected.sha256)
    return "its SHA-256 is " + lower + ", the release statement says " + expected.sha256;
  return {};
}

// Enabled follows the number of texts given, not of keys read: two unreadable texts leave it true
// with no keys, and Verify then refuses whatever it is handed.
ReleaseKeys::ReleaseKeys(const std::vector<std::string>& texts) : enabled_(!texts.empty()) {
  for (size_t i = 0; i < texts.size(); ++i) {
    try {
      // Parsing inside the loop's own try lets one bad text cost one key and leaves the others in
      // use.
      keys_.push_back(platform::Ed25519PublicKey::Parse(texts[i]));
    } catch (const platform::KeyError& e) {
      platform::LogError("release key " + std::to_string(i + 1) + " of the configuration is " +
                         "left out: " + e.what());
    }
  }
}

// Matches the path exactly as the manifest spells it. The pointer goes into `files` and holds
// while that entry stays in the map.
const SignedFile* ReleaseStatement::Find(std::string_view path) const {
  auto it = files.find(std::string(path));
  return it == files.end() ? nullptr : &it->second;
}

// The counterpart of ParseStatement: a field added here needs its reader there. Empty optional
// fields are left out, not written as empty texts, and the map gives the files in path order, so
// equal statements list them alike.
std::string ReleaseStatement::ToJson() const {
  JsonValue root;
  root.Add("format", kFormat);
  root.Add("version", version);
  if (!product.empty()) root.Add("product", product);
  if (!agent.empty()) root.Add("agent", agent);
  root.Add("serial", serial);
  root.Add("published", published);
  if (expires) root.Add("expires", *expires);
  JsonValue m = FileJson(manifest);
  root.Add("manifest", std::move(m));
  if (!webListName.empty()) {
    JsonValue web;
    web.Add("list", webListName);
    web.Add("sha256", webList.sha256);
    web.Add("size", webList.size);
    root.Add("web", std::move(web));
  }
  JsonObject list;
  list.reserve(files.size());
  for (const auto& [path, file] : files) list.emplace_back(path, FileJson(file));
  root.Add("files", JsonValue(std::move(list)));
  return platform::WriteJson(root);
}

// The text is made once and used both for signing and for the envelope, so the two cannot differ.
// With no private keys the result is well formed but has an empty signature list, which Verify
// refuses.
std::string ReleaseStatement::Sign(const std::vector<std::string>& privatePems) const {
  const std::string statement = ToJson();
  const std::string message = SignedMessage(statement);
  platform::JsonArray signatures;
  for (const std::string& pem : privatePems) {
    // The id comes from the public half of the signing key itself, so it matches the Id a build
    // prints for the same key in its list of trusted ones.
    const std::string id =
        platform::Ed25519PublicKey::Parse(platform::Ed25519PublicPemOf(pem)).Id();
    JsonValue s;
    s.Add("keyId", id);
    s.Add("signature", platform::Base64Encode(platform::Ed25519Sign(pem, message)));
    signatures.push_back(std::move(s));
  }
  JsonValue root;
  root.Add("statement", statement);
  root.Add("signatures", JsonValue(std::move(signatures)));
  return platform::WriteJson(root) + "\n";
}

// One good signature is enough, which lets a publisher sign with an old and a new key while builds
// move from one to the other. The statement's own JSON is not parsed until a signature has passed.
ReleaseStatement ReleaseStatement::Verify(std::string_view file, const ReleaseKeys& keys) {
  Envelope envelope = ReadEnvelope(file);
  bool signedByTrusted = false;
  std::string signers;
  {
    // A copy of the whole statement: gone before the statement is read.
    const std::string message = SignedMessage(envelope.statement);
    // Goes on after a match, since it also gathers the signers' names. Each signature is tried
    // with each key whatever its key id says: two signatures and three keys make six checks.
    for (const auto& [id, signature] : envelope.signatures) {
      signers += (signers.empty() ? "" : ", ") + id;
      for (const platform::Ed25519PublicKey& key : keys.keys())
        if (key.Verify(message, signature)) signedByTrusted = true;
    }
  }
  if (!signedByTrusted) {
    std::string trusted;
    for (const platform::Ed25519PublicKey& key : keys.keys())
      trusted += (trusted.empty() ? "" : ", ") + key.Id();
    throw StatementError("no valid signature by a key this build trusts (signed by: " +
                         (signers.empty() ? std::string("nobody") : signers) + "; trusted: " +
                         (trusted.empty() ? std::string("none usable") : trusted) + ")");
  }
  return ParseStatement(envelope.statement);
}

// The envelope must still be well formed: a signature that is not Base64 fails here too, though
// none is verified.
ReleaseStatement ReleaseStatement::ReadUnchecked(std::string_view file) {
  return ParseStatement(ReadEnvelope(file).statement);
}

// Without a loaded record the product is empty, and CheckAcceptable then refuses every statement:
// one without a product by its first test, one with a product by the second.
BuildIdentity BuildIdentity::OfThisBuild() {
  const buildinfo::B_UpdateData& data = buildinfo::B_UpdateData::Instance();
  if (!data.HasRecord()) return {};
  return {data.Record().ProductID, data.Record().AgentName};
}

// Throws at the first test that fails, so the order decides which reason is shown. It changes
// nothing; storing the serial is left to RecordAcceptedSerial.
void ReleaseStatement::CheckAcceptable(std::string_view versionLine, int64_t highestSerial,
                                       int64_t now, const BuildIdentity& build) const {
  // Before the serial: another tree's serials count apart from this build's.
  if (product.empty())
    throw StatementError(
        "it names no game (a statement of an older publish); this build takes only releases "
        "for its own game \"" +
        build.product + "\": publish again, signed, with --product " +
        (build.product.empty() ? std::string("<ProductID>") : build.product));
  if (product != build.product)
    throw StatementError("it is for the game \"" + product + "\", and this build is \"" +
                         build.product +
                         "\" (the ProductID of its build record): a release of another tree");
  // An empty agent in the statement fits builds of any agent; a named one must match exactly.
  if (!agent.empty() && agent != build.agent)
    throw StatementError("it is for the builds of agent \"" + agent +
                         "\", and this build is for \"" + build.agent +
                         "\" (the AgentName of its build record): a release of another tree");
  // An equal serial passes, so the release a device already has can be taken again: with 7
  // recorded, 7 is accepted and 6 is refused.
  if (serial < highestSerial)
    throw StatementError("its serial " + std::to_string(serial) + " is lower than " +
                         std::to_string(highestSerial) +
                         ", the highest this device has accepted: an older release replayed");
  // The second of expiry itself still counts as valid; refusal starts one second later.
  if (expires && now > *expires)
    throw StatementError("it expired at " + UtcTimeText(*expires) + " (now " + UtcTimeText(now) +
                         "): the host may be holding newer releases back");
  // An exact comparison: a line end or space left on `versionLine` would refuse the right release.
  if (version != versionLine)
    throw StatementError("it is for version \"" + version + "\", the host announces \"" +
                         std::string(versionLine) + "\"");
}

int64_t HighestAcceptedSerial() {
  const std::string text =
      platform::Engine::Current().GetSettings().GetString(ReleaseStatement::kSerialSetting, "0");
  int64_t serial = 0;
  // The bound is tested before the multiplication, as signed overflow is undefined: the largest
  // value let through, 922337203685477579, times 10 plus 9 still fits. An empty text skips the
  // loop and gives 0.
  for (char c : text) {
    // A stored value that is not a count is no record: the first release found is taken.
    if (!std::isdigit(static_cast<unsigned char>(c)) || serial > (INT64_MAX - 9) / 10) return 0;
    serial = serial * 10 + (c - '0');
  }
  return serial;
}

// An equal or lower serial leaves the setting as it is, so a call cannot lower the mark that
// CheckAcceptable compares against.
void RecordAcceptedSerial(int64_t serial) {
  if (serial <= HighestAcceptedSerial()) return;
  platform::Settings& settings = platform::Engine::Current().GetSettings();
  settings.SetString(ReleaseStatement::kSerialSetting, std::to_string(serial));
  settings.Save();
}

std::string UtcTimeText(int64_t secondsSince1970) {
  using namespace std::chrono;
  const sys_seconds t{seconds{secondsSince1970}};
  // Floor, not truncation, so that times before 1970 fall on the right day: -1 gives day -1 and
  // 23:59:59, thus 1969-12-31. In the same way 90061 gives 1970-01-02 01:01:01.
  const sys_days day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss time{t - day};
  // The usual text takes 23 characters and its end mark; the rest is room for years of more than
  // four digits or with a sign.
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02lld:%02lld:%02lld UTC",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<long long>(time.hours().count()),
                static_cast<long long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()));
  return text;
}

}  // namespace hotlaunch::update
