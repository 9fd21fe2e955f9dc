#include "tools/hotlaunch/page_serving.h"

#include <httplib.h>

#include <stdexcept>

namespace hotlaunch::tools {

namespace {
bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}
}  // namespace

std::string_view ContentTypeOf(std::string_view path) {
  path = path.substr(0, path.find('?'));
  struct Kind {
    std::string_view extension, type;
  };
  // clang-format off
  static constexpr Kind kKinds[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
  };
  // clang-format on
  for (const Kind& kind : kKinds)
    if (EndsWith(path, kind.extension)) return kind.type;
  return "application/octet-stream";
}

void ServeWebPage(httplib::Server& server, const std::string& pageDir,
                  const std::string& corsOrigin) {
  if (!pageDir.empty() && !server.set_mount_point("/", pageDir))
    throw std::runtime_error("page directory " + pageDir + " cannot be served");
  const bool withPage = !pageDir.empty();
  server.set_post_routing_handler(
      [corsOrigin, withPage](const httplib::Request& req, httplib::Response& res) {
        // The static files get their type by name; what the dev servers' routes answer
        // keeps the type they gave it.
        const bool route = EndsWith(req.path, "/getVersion") || EndsWith(req.path, "/log") ||
                           req.path == "/funnel";
        const bool content = req.path.rfind("/StreamingAssets/", 0) == 0;
        if (res.status < 400 && !route && (content || withPage)) {
          res.headers.erase("Content-Type");
          res.set_header("Content-Type", std::string(ContentTypeOf(req.path)));
        }
        if (!corsOrigin.empty()) {
          res.set_header("Access-Control-Allow-Origin", corsOrigin);
          // The streaming download reads the length; a page of another origin sees only
          // the headers it is allowed to.
          res.set_header("Access-Control-Expose-Headers", "Content-Length");
          if (corsOrigin != "*") res.set_header("Vary", "Origin");
        }
      });
}

}  // namespace hotlaunch::tools
