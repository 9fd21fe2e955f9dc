#pragma once
// What `hotlaunch serve` adds for the web build: its page (index.html, page.js,
// hotlaunch.js, hotlaunch.wasm and the built-in resources) at "/", every file with the
// content type a browser needs (application/wasm, or the wasm cannot compile while it
// streams), and CORS headers when the page comes from another origin than the content.
//
// One origin needs nothing more. A threaded web build (-pthread) would need the page
// cross-origin isolated for its SharedArrayBuffer: "Cross-Origin-Opener-Policy: same-origin"
// and "Cross-Origin-Embedder-Policy: require-corp" on the page, and the content either from
// the same origin or with "Cross-Origin-Resource-Policy: cross-origin"; this build has no
// threads and sends none of them.
#include <string>
#include <string_view>

namespace httplib {
class Server;
}

namespace hotlaunch::tools {

// The content type of a served file, by its name: the page's own kinds, JSON, and the
// content tree's files (bundles, lists, version files: bytes) as application/octet-stream.
std::string_view ContentTypeOf(std::string_view path);

// Serves `pageDir` at "/" (when not empty), and adds "Access-Control-Allow-Origin:
// <corsOrigin>" to every response (when not empty; "*" allows any page).
void ServeWebPage(httplib::Server& server, const std::string& pageDir,
                  const std::string& corsOrigin);

}  // namespace hotlaunch::tools
