// The update pass over HTTP/2 where the host offers it: nginx with a certificate made for
// the run, trusted through the transport's CA-file setting (verification stays on).
#include <gtest/gtest.h>

#include <set>

#include "hotlaunch/platform/http.h"
#include "hotlaunch/ports/desktop/curl_http_client.h"
#include "support/nginx.h"
#include "update/update_fixture.h"

namespace hotlaunch::update {
namespace {

using launcher::LoadDll;
using test::Content;
using test::UpdateHost;

struct Http2Case {
  const char* name;
  std::string (testsupport::Nginx::*base)() const;
  bool priorKnowledge;
  const char* protocol;
  bool oneConnection;
};

TEST(Http2Test, FilesMultiplexOverOneConnectionWhereTheHostOffersHttp2) {
  Content c;
  test::FillSample(c);
  for (int i = 0; i < 24; ++i) c.Set("m/" + std::to_string(i) + ".bin", std::string(3000 + i, 'm'));
  c.Publish();
  // Past its first 2 KiB each file takes half a second, so eight in flight overlap even on
  // a loaded machine where a loopback answer could otherwise come before the next request.
  testsupport::Nginx nginx(c.tree, {.tls = true, .locationConfig = "limit_rate 2k;"});
  LoadDll::DownloadsInFlight = 8;
  const Http2Case cases[] = {
      {"https, ALPN", &testsupport::Nginx::TlsBase, false, "HTTP/2.0", true},
      {"https, host without HTTP/2", &testsupport::Nginx::Tls11Base, false, "HTTP/1.1", false},
      {"cleartext, prior knowledge", &testsupport::Nginx::H2cBase, true, "HTTP/2.0", true},
      {"cleartext", &testsupport::Nginx::Base, false, "HTTP/1.1", false},
  };
  // Prior knowledge needs a libcurl that reuses such connections rightly (8.0 and later).
  const bool priorWorks = platform::CurlHttpClient::PriorKnowledgeWorks();
  size_t seen = 0;
  for (const Http2Case& k : cases) {
    SCOPED_TRACE(k.name);
    UpdateHost h((nginx.*k.base)());
    platform::HttpClient& http = h.host.engine().GetHttp();
    platform::HttpClient::Settings settings = http.GetSettings();
    settings.caFile = nginx.CaFile();
    settings.http2PriorKnowledge = k.priorKnowledge;
    http.SetSettings(settings);
    EXPECT_EQ(h.host.log().Containing("HTTP/2 with prior knowledge needs libcurl 8.0").size(),
              k.priorKnowledge && !priorWorks ? 1u : 0u);
    // Without it the cleartext HTTP/2 port, which speaks nothing else, cannot be reached.
    if (k.priorKnowledge && !priorWorks) continue;
    ASSERT_TRUE(h.RunPass());
    EXPECT_EQ(h.exceptions, 0);
    if (h.exceptions != 0)
      for (const auto& line : h.host.log().Containing("rror")) ADD_FAILURE() << line.text;
    h.ExpectStorageMatches(c);
    const std::vector<testsupport::Nginx::Served> log = nginx.Log();
    std::set<long> connections;
    for (size_t i = seen; i < log.size(); ++i) {
      if (log[i].path.find("/m/") == std::string::npos) continue;
      EXPECT_EQ(log[i].protocol, k.protocol) << log[i].path;
      connections.insert(log[i].connection);
    }
    if (k.oneConnection) {
      EXPECT_EQ(connections.size(), 1u);
    } else {
      EXPECT_GT(connections.size(), 1u) << "eight in flight over HTTP/1.1 take several";
    }
    seen = log.size();
  }
}

TEST(Http2Test, AnUntrustedCertificateFailsEveryRequest) {
  Content c;
  test::FillSample(c);
  c.Publish();
  testsupport::Nginx nginx(c.tree, {.tls = true});
  UpdateHost h(nginx.TlsBase());  // the system's certificates: the run's own is not among them
  ASSERT_TRUE(h.RunPass());
  EXPECT_FALSE(h.host.log().Containing("SSL certificate problem").empty());
  EXPECT_TRUE(h.host.log().Has("Update : Dll No Change !"));
  EXPECT_TRUE(nginx.Log().empty());
}

}  // namespace
}  // namespace hotlaunch::update
