// Release statements as a signed launcher meets them: the file read without its signatures
// (the envelope, then the statement inside), and checked against a key that signed nothing
// of it. Bad text is a StatementError, nothing else; a statement that reads, signed again,
// reads back the same. Long runs are expanded (fuzz_input.h), so the file can be as large
// as a statement of many files.
#include "fuzz_input.h"
#include "hotlaunch/platform/signature.h"
#include "hotlaunch/update/release_statement.h"

namespace {
using namespace hotlaunch;

const platform::Ed25519KeyPair& Key() {
  static const platform::Ed25519KeyPair pair = platform::GenerateEd25519KeyPair();
  return pair;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string file = fuzz::Expand(fuzz::AsText(data, size));
  const update::ReleaseKeys keys({Key().publicPem});
  update::ReleaseStatement statement;
  try {
    statement = update::ReleaseStatement::ReadUnchecked(file);
  } catch (const update::StatementError&) {
    return 0;
  }
  try {
    update::ReleaseStatement::Verify(file, keys);
    fuzz::Check(false, "a statement nobody signed with the key is refused");
  } catch (const update::StatementError&) {
  }
  const update::ReleaseStatement again =
      update::ReleaseStatement::Verify(statement.Sign({Key().privatePem}), keys);
  fuzz::Check(again.version == statement.version && again.serial == statement.serial &&
                  again.files.size() == statement.files.size() &&
                  again.ToJson() == statement.ToJson(),
              "a statement signed again reads back the same");
  return 0;
}
