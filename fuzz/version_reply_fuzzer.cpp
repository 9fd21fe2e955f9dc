// The version server's reply as the version query handles it: the body inflated, then
// read as JSON into the query's results. The first input byte chooses what the rest is:
// odd, the reply text, deflated here so that it reaches the reader through the inflater;
// even, the body as it comes off the wire. Long runs are expanded first (fuzz_input.h),
// so a few KB of input can be the megabytes a small compressed reply unpacks to.
#include "fuzz_input.h"
#include "hotlaunch/buildinfo/b_update_data.h"
#include "hotlaunch/platform/zlib.h"
#include "hotlaunch/ports/testing/test_host.h"
#include "hotlaunch/sdk/b_sdk_manager.h"
#include "hotlaunch/server/b_php_api.h"
#include "hotlaunch/server/b_php_manager.h"

namespace {
using namespace hotlaunch;

platform::testing::TestHost& Host() {
  static platform::testing::TestHost* host = [] {
    auto* made = new platform::testing::TestHost();
    made->resources().Set("GameVersion", R"({"VersionCode":"2.0.1"})");
    buildinfo::B_UpdateData::Instance().InitGameVersion();
    sdk::B_SDKManager::SetImplementationFactory([] { return nullptr; });
    sdk::B_SDKManager::Instance();
    server::B_PhpManager::Instance();
    return made;
  }();
  return *host;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::testing::TestHost& host = Host();
  if (size == 0) return 0;
  const std::string rest = fuzz::Expand(fuzz::AsText(data + 1, size - 1));
  const std::string body = data[0] & 1 ? platform::DeflateZlib(rest) : std::string(rest);
  const std::string text = server::B_PhpManager::Decompress(body);
  if (data[0] & 1)
    fuzz::Check(text == (rest.size() <= server::B_PhpManager::kMaxInflatedReply ? rest : ""),
                "the inflater gives back what was deflated, up to its cap");
  server::B_PhpApi::OnVersionReply(text, [] {});
  host.Step();  // the report task the reply started
  host.log().Clear();
  return 0;
}
