// The dev servers end to end: `hotlaunch serve` answering `hotlaunch run`, and the funnel.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "hotlaunch/platform/crypto.h"
#include "hotlaunch/platform/zlib.h"
#include "hotlaunch/ports/testing/temp_dir.h"
#include "hotlaunch/server/param_map.h"
#include "support/loopback_server.h"
#include "support/nginx.h"
#include "support/process.h"
#include "tools/hotlaunch/dev_server.h"

namespace hotlaunch {
namespace {

using testsupport::RunCommand;
using testsupport::ShellQuote;

// The first key signs version queries and the second signs reports. Both are distinctive strings,
// so the tests can search the output for them without chance matches.
constexpr const char* kPhpKey = "dev-PHP-key-91b2";
constexpr const char* kReportKey = "dev-REPORT-key-5d7e";

std::string Keys() {
  // The result is a member without outer braces, so it can be wrapped as a whole config file or
  // appended to other fields.
  return std::string(R"("url":{"phpKey":")") + kPhpKey + R"(","reportKey":")" + kReportKey +
         R"("})";
}

void Write(const std::filesystem::path& file, const std::string& text) {
  // Parent directories are created on the way, so tests can name nested files directly. Binary
  // mode keeps the bytes, and so the sizes in the log, exactly as given.
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::string Read(const std::filesystem::path& file) {
  // A file that cannot be opened reads as an empty string, the same as an empty file.
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DevServerTest, AnswersSignedQueriesAndStoresSignedReports) {
  platform::testing::TempDir dir;
  Write(dir.path() / "keys.json", "{" + Keys() + "}");
  // The server puts its own address in place of {base}; the reply checked below shows it with the
  // real port filled in.
  Write(dir.path() / "version.json", R"({"resUrl":"{base}game/","md5":"abc","verifyApp":1})");
  tools::DevServerOptions options;
  options.configFile = (dir.path() / "keys.json").string();
  options.versionFile = (dir.path() / "version.json").string();
  options.dbFile = (dir.path() / "t.sqlite").string();
  options.quiet = true;
  tools::DevServer dev(options);
  int port = dev.Start();
  httplib::Client client("127.0.0.1", port);

  server::ParamMap p;
  // The value has a space and a plus because the signature covers decoded text. The query below
  // sends the space as %20 and the plus as it is; a decoder that turned the plus into a space
  // would compute another signature and refuse the query.
  p.Set("appVer", std::string("1 0+x"));
  p.Set("time", std::string("0"));
  std::string sign = server::SignParams(p, kPhpKey);
  auto good = client.Get("/client/getVersion?appVer=1%200+x&time=0&sign=" + sign);
  ASSERT_TRUE(good);
  std::string reply = platform::InflateZlib(good->body, 102400, 1 << 20);
  // The address comes back percent-encoded, and fields absent from the version file (md5From,
  // cdnDomain, extend) are filled with empty values.
  EXPECT_EQ(
      reply,
      R"({"code":1000,"data":{"resUrl":"http%3A%2F%2F127.0.0.1%3A)" + std::to_string(port) +
          R"(%2Fgame%2F","md5":"abc","md5From":"","cdnDomain":[],"verifyApp":1,"extend":{}}})");
  // The signature was made for other parameters: appVer differs and time is gone. The refusal is
  // compressed like a good reply, so it is inflated in the same way.
  auto bad = client.Get("/client/getVersion?appVer=1&sign=" + sign);
  EXPECT_EQ(platform::InflateZlib(bad->body, 102400, 1 << 20), R"({"code":4001,"msg":"bad sign"})");

  std::string data = "%7B%22function_id%22%3A10000%2C%22device%22%3A%7B%22id%22%3A%22d1%22%7D%7D";
  // The signed text is the parameter's name followed by the report key.
  std::string reportSign = platform::Md5Hex(std::string("data") + kReportKey);
  // The same report goes in twice, and the funnel must still count one device for the step.
  EXPECT_EQ(client.Get("/r/log?data=" + data + "&sign=" + reportSign)->status, 200);
  EXPECT_EQ(client.Get("/r/log?data=" + data + "&sign=" + reportSign)->status, 200);
  EXPECT_EQ(client.Get("/r/log?data=" + data + "&sign=0000")->status, 403);
  // The server is stopped before the database is read, so the count is taken when no more reports
  // can arrive.
  dev.Stop();
  auto funnel = tools::DevServer::Funnel(options.dbFile).rows;
  ASSERT_EQ(funnel.size(), 1u);
  EXPECT_EQ(funnel[0].stepId, 10000);
  EXPECT_EQ(funnel[0].devices, 1);  // one device, two reports
}

TEST(DevServerTest, LaunchAgainstServeReportsItsStepsAndNeverShowsAKey) {
  platform::testing::TempDir dir;
  const auto root = dir.path();
  Write(root / "keys.json", "{" + Keys() + "}");
  const std::string db = (root / "telemetry.sqlite").string();
  const std::string binary = ShellQuote(HOTLAUNCH_BINARY);
  testsupport::BackgroundProcess serve(
      binary + " serve --config " + ShellQuote((root / "keys.json").string()) + " --db " +
          ShellQuote(db) + " --port-file " + ShellQuote((root / "port").string()),
      (root / "serve.out").string(), (root / "serve.err").string());
  std::string port = testsupport::WaitForFile((root / "port").string(), 10);
  ASSERT_FALSE(port.empty());
  // The port file ends in a newline, which would break the address built next. The check above
  // guarantees there is a character to remove.
  port.pop_back();
  const std::string base = "http://127.0.0.1:" + port + "/";
  Write(root / "res" / "GameVersion.json",
        R"({"FormalSdk":true,"VersionCode":"1.2.3","GameEnvType":1})");
  // The client gets the same keys as the server; with different ones its queries and reports would
  // be refused and the funnel would stay empty.
  Write(root / "res" / "config.json", R"({"game_code":"demo","center3":")" + base +
                                          R"(","reportURL":")" + base + R"(report",)" + Keys() +
                                          "}");

  auto run = RunCommand(binary + " run --fps 60 --frames 900 --sdk-init success --data " +
                        ShellQuote((root / "data").string()) + " --resources " +
                        ShellQuote((root / "res").string()));
  // Without a content server there are no bundles, so the game cannot start.
  ASSERT_EQ(run.exitCode, 3) << run.err;
  EXPECT_NE(run.err.find("[info] b_获取配置信息成功!"), std::string::npos) << run.err;
  // No version file is configured on the server, so the update address is the server's base
  // followed by StreamingAssets/.
  EXPECT_NE(run.err.find("[info] 更新地址：" + base + "StreamingAssets/"), std::string::npos)
      << run.err;
  // Both keys are in the client's configuration, yet neither may reach its output, not even in a
  // run that fails.
  for (const char* key : {kPhpKey, kReportKey}) {
    EXPECT_EQ(run.out.find(key), std::string::npos);
    EXPECT_EQ(run.err.find(key), std::string::npos);
  }
  // The report is a separate process that reads the database while the server is still running.
  auto report = RunCommand(binary + " serve --report --db " + ShellQuote(db));
  EXPECT_EQ(report.exitCode, 0) << report.err;
  // No content server here: the version check fails, so the pass reads no manifest.
  EXPECT_EQ(report.out,
            "step    name                                devices    share\n"
            "10000   SDKInitSuccess                            1   100.0%\n"
            "20000   GetVersionSuccess                         1   100.0%\n"
            "20100   GetHotfixDLLVersionSuccess                1   100.0%\n"
            "20200   GetHotfixDLLManifestSuccess               0     0.0%\n"
            "20300   HotfixDLLVersionComparisonComplete        1   100.0%\n"
            "20400   HotfixDLLStartComplete                    0     0.0%\n");
  // The server is stopped first, so the log read next is complete.
  EXPECT_EQ(serve.Stop(), 0);
  std::ifstream err(root / "serve.err");
  std::string serveErr((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  for (const char* key : {kPhpKey, kReportKey}) EXPECT_EQ(serveErr.find(key), std::string::npos);
}

TEST(DevServerTest, ASecondServeOnABusyPortRefusesWithOneLineNamingThePort) {
  platform::testing::TempDir dir;
  const auto root = dir.path();
  Write(root / "keys.json", "{" + Keys() + "}");
  const std::string binary = ShellQuote(HOTLAUNCH_BINARY);
  const std::string keys = ShellQuote((root / "keys.json").string());
  testsupport::BackgroundProcess first(binary + " serve --quiet --config " + keys + " --db " +
                                           ShellQuote((root / "first.sqlite").string()) +
                                           " --port-file " + ShellQuote((root / "port").string()),
                                       (root / "first.out").string(),
                                       (root / "first.err").string());
  std::string port = testsupport::WaitForFile((root / "port").string(), 10);
  ASSERT_FALSE(port.empty());
  port.pop_back();
  // Were the port shared, the second would serve (and the timeout end it) without a word.
  auto second = RunCommand("timeout 10 " + binary + " serve --config " + keys + " --db " +
                           ShellQuote((root / "second.sqlite").string()) + " --port " + port);
  // The timeout command would return 124 had it ended the server, so exit code 2 shows that the
  // program refused by itself.
  EXPECT_EQ(second.exitCode, 2);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "hotlaunch serve: cannot listen on 127.0.0.1:" + port +
                            ": Address already in use (another server listens there; stop it "
                            "or choose another --port)\n");
  // The first one still gets every connection.
  for (int i = 0; i < 20; ++i) {
    // A new client each time means a new connection each time. If two servers shared the port,
    // some of the twenty could land on the other one.
    httplib::Client client("127.0.0.1", std::stoi(port));
    auto res = client.Get("/funnel");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  EXPECT_EQ(first.Stop(), 0);
  // With --quiet the requests above leave nothing on stderr.
  EXPECT_EQ(Read(root / "first.err"), "");
  // A stopped server says so, after its listening line.
  EXPECT_EQ(Read(root / "first.out"), "hotlaunch serve: listening on http://127.0.0.1:" + port +
                                          "/\nhotlaunch serve: stopped (SIGTERM)\n");
  // The timeout command sends SIGINT after one second, and --preserve-status makes it return the
  // server's own exit code instead of 124.
  auto interrupted =
      RunCommand("timeout --preserve-status -s INT 1 " + binary + " serve --quiet --config " +
                 keys + " --db " + ShellQuote((root / "third.sqlite").string()));
  EXPECT_EQ(interrupted.exitCode, 0) << interrupted.err;
  EXPECT_TRUE(interrupted.out.ends_with("\nhotlaunch serve: stopped (SIGINT)\n"))
      << interrupted.out;
}

TEST(DevServerTest, AStoppedServersPortCanBeTakenAgainAtOnceButNotShared) {
  platform::testing::TempDir dir;
  Write(dir.path() / "keys.json", "{" + Keys() + "}");
  tools::DevServerOptions options;
  options.configFile = (dir.path() / "keys.json").string();
  options.dbFile = (dir.path() / "t.sqlite").string();
  options.quiet = true;
  int port = 0;
  {
    // The inner block destroys this server without a call to Stop, so the port has to be released
    // by its destructor.
    tools::DevServer before(options);
    port = before.Start();
    // The server closes this connection first, leaving it in TIME_WAIT on the port.
    httplib::Client client("127.0.0.1", port);
    // The request matters: a server that never had a connection would leave nothing behind on the
    // port.
    ASSERT_TRUE(client.Get("/funnel"));
  }
  // From here the port is fixed, so the next two servers ask for the very one just used.
  options.port = port;
  tools::DevServer again(options);
  EXPECT_EQ(again.Start(), port);
  // Creating the server does not fail although the port is taken; the error comes from Start,
  // while the server before it is still listening.
  tools::DevServer third(options);
  try {
    third.Start();
    ADD_FAILURE() << "a second server on port " << port << " started";
  } catch (const std::runtime_error& e) {
    // Only the beginning is compared, since advice for the user may follow the system's message.
    EXPECT_EQ(
        std::string(e.what()).rfind(
            "cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use", 0),
        0u)
        << e.what();
  }
}

TEST(DevServerTest, LogsEachRequestUnlessQuiet) {
  platform::testing::TempDir dir;
  const auto root = dir.path();
  Write(root / "keys.json", "{" + Keys() + "}");
  Write(root / "content" / "a.txt", "hello");
  std::string data = "%7B%22function_id%22%3A10000%2C%22device%22%3A%7B%22id%22%3A%22d1%22%7D%7D";
  std::string sign = platform::Md5Hex(std::string("data") + kReportKey);
  struct Request {
    const char* method;
    std::string target;
    std::string line;  // the pattern of its log line after "hotlaunch serve: "
  };
  // The patterns hold the path without its query. HEAD counts 0 bytes because no body is sent. The
  // target with an encoded line break must be logged with the break written as \x0a, so one
  // request cannot turn into two log lines.
  const std::vector<Request> requests = {
      {"GET", "/StreamingAssets/a.txt?v=1", R"(GET /StreamingAssets/a\.txt 200 5 bytes)"},
      {"HEAD", "/StreamingAssets/a.txt", R"(HEAD /StreamingAssets/a\.txt 200 0 bytes)"},
      {"GET", "/StreamingAssets/missing.txt", R"(GET /StreamingAssets/missing\.txt 404 \d+ bytes)"},
      {"GET", "/client/getVersion?appVer=1&sign=00",
       R"(GET /client/getVersion 200 \d+ bytes [0-9.]+ ms \(version query refused: bad sign\))"},
      {"GET", "/r/log?data=" + data + "&sign=" + sign, R"(GET /r/log 200 2 bytes)"},
      {"GET", "/r/log?data=" + data + "&sign=00",
       R"(GET /r/log 403 8 bytes [0-9.]+ ms \(report refused: bad sign\))"},
      {"GET", "/a%0Ahotlaunch%20serve:%20forged",
       R"(GET /a\\x0ahotlaunch serve: forged 404 \d+ bytes)"},
      {"GET", "/funnel", R"(GET /funnel 200 \d+ bytes)"},
  };
  // The same requests are sent in both modes, so the empty log of the quiet round comes from the
  // option and not from a lack of traffic.
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "--quiet" : "not quiet");
    const std::string err = (root / (quiet ? "quiet.err" : "loud.err")).string();
    // A port file left by the first round would be taken for the new server's and send the client
    // to a port that is closed.
    std::filesystem::remove(root / "port");
    testsupport::BackgroundProcess serve(
        ShellQuote(HOTLAUNCH_BINARY) + " serve --config " +
            ShellQuote((root / "keys.json").string()) + " --db " +
            ShellQuote((root / "t.sqlite").string()) + " --content " +
            ShellQuote((root / "content").string()) + " --port-file " +
            ShellQuote((root / "port").string()) + (quiet ? " --quiet" : ""),
        (root / "serve.out").string(), err);
    std::string port = testsupport::WaitForFile((root / "port").string(), 10);
    ASSERT_FALSE(port.empty());
    // The newline at the end of the port file needs no trimming here, because stoi stops at the
    // first character that is not a digit.
    httplib::Client client("127.0.0.1", std::stoi(port));
    for (const Request& r : requests) {
      auto res = std::string(r.method) == "HEAD" ? client.Head(r.target) : client.Get(r.target);
      // Any reply will do at this point, including 403 and 404; the status is checked through the
      // log line.
      ASSERT_TRUE(res) << r.target;
    }
    // Stopping first ensures that the last lines are in the file before it is read.
    ASSERT_EQ(serve.Stop(), 0);
    std::string log = Read(err);
    if (quiet) {
      EXPECT_EQ(log, "");
      continue;
    }
    std::istringstream lines(log);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    // Together with the single match per request below, equal counts rule out stray lines as well
    // as missing ones.
    ASSERT_EQ(got.size(), requests.size()) << log;
    // Each request came on a connection of its own, so the lines may come in any order.
    for (const Request& r : requests) {
      // The timing at the end is optional here because the refusal patterns already contain
      // theirs. The second search below demands a timing in every line, so one without it still
      // fails.
      std::regex pattern("hotlaunch serve: " + r.line + "( [0-9]+\\.[0-9] ms.*)?");
      EXPECT_EQ(std::count_if(got.begin(), got.end(),
                              [&](const std::string& line) {
                                return std::regex_match(line, pattern) &&
                                       std::regex_search(line, std::regex(" [0-9]+\\.[0-9] ms"));
                              }),
                1)
          << r.line << "\n"
          << log;
    }
    EXPECT_EQ(log.find(sign), std::string::npos) << "queries stay out of the log";
  }
}

// Seconds to fetch every file once over one kept-open connection.
double FetchAll(int port, const std::vector<std::string>& paths, const std::string& body) {
  httplib::Client client("127.0.0.1", port);
  // The connection has to stay open between files: the delay this test looks for arises between
  // replies on one connection, and reconnecting would add a cost of its own.
  client.set_keep_alive(true);
  auto start = std::chrono::steady_clock::now();
  for (const std::string& path : paths) {
    auto res = client.Get(path);
    if (!res || res->status != 200 || res->body != body) {
      // The time returned after a break covers fewer files and means nothing, but the test has
      // already been marked as failed.
      ADD_FAILURE() << "GET " << path << " on port " << port << " failed";
      break;
    }
  }
  // The steady clock is used because a change of the system time cannot distort the figure.
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Small files one after another on one connection, as the launcher fetches them. With
// Nagle's algorithm on, each reply waits for the client's delayed ACK (tens of ms per file,
// hundreds of times nginx's figure); the bound below is generous against that.
TEST(DevServerTest, ServesSmallFilesOnAKeptOpenConnectionNearlyAsFastAsNginx) {
  platform::testing::TempDir dir;
  Write(dir.path() / "keys.json", "{" + Keys() + "}");
  // Small bodies keep the transfer itself cheap, so the time measured is mostly the wait for each
  // reply.
  const std::string body(300, 'x');
  std::vector<std::string> paths;
  for (int i = 0; i < 300; ++i) {
    std::string name = "files/f" + std::to_string(i) + ".bin";
    Write(dir.path() / "content" / name, body);
    // Both servers are asked for the same paths and read the same directory, so only the serving
    // differs.
    paths.push_back("/StreamingAssets/" + name);
  }
  tools::DevServerOptions options;
  options.configFile = (dir.path() / "keys.json").string();
  options.dbFile = (dir.path() / "t.sqlite").string();
  options.contentDir = (dir.path() / "content").string();
  options.quiet = true;
  tools::DevServer dev(options);
  int port = dev.Start();
  testsupport::Nginx nginx(dir.path() / "content");
  // Warm both (page cache, first connection), then time each the best of two rounds.
  FetchAll(port, {paths[0]}, body);
  FetchAll(nginx.port(), {paths[0]}, body);
  // The starting values are larger than any real round, so the first measurement replaces them.
  double serveSeconds = 1e9, nginxSeconds = 1e9;
  // The servers take turns within a round, so a busy spell on the machine is likely to touch both,
  // and the better of two rounds drops a single slow one.
  for (int round = 0; round < 2; ++round) {
    serveSeconds = std::min(serveSeconds, FetchAll(port, paths, body));
    nginxSeconds = std::min(nginxSeconds, FetchAll(nginx.port(), paths, body));
  }
  double ratio = serveSeconds / nginxSeconds;
  std::printf("300 files, one connection: serve %.1f ms, nginx %.1f ms, ratio %.1f\n",
              serveSeconds * 1000, nginxSeconds * 1000, ratio);
  RecordProperty("serve_ms", std::to_string(serveSeconds * 1000));
  RecordProperty("nginx_ms", std::to_string(nginxSeconds * 1000));
  // If nginx needs 10 ms for the 300 files, serve may take up to 250 ms. A wait of just 10 ms per
  // file would add up to 3 seconds, far beyond the bound.
  EXPECT_LT(ratio, 25.0) << "serve " << serveSeconds << " s, nginx " << nginxSeconds << " s";
}

}  // namespace
}  // namespace hotlaunch
