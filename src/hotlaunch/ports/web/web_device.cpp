#include "hotlaunch/ports/web/web_device.h"

#include <emscripten.h>

#include <cstdlib>

// clang-format off
EM_JS(char*, hotlaunch_device_text, (int which), {
  const n = typeof navigator === "object" ? navigator : {};
  const texts = [
    n.platform || "web",
    "Web " + (n.userAgent || ""),
    "wasm32",
    String(n.hardwareConcurrency || 1),
    // MiB; browsers round the figure they give (and some give none).
    String(Math.round((n.deviceMemory || 0) * 1024)),
  ];
  const value = texts[which] || "";
  const size = lengthBytesUTF8(value) + 1;
  const out = _malloc(size);
  stringToUTF8(value, out, size);
  return out;
});
EM_JS(void, hotlaunch_device_open, (const char* url), {
  window.open(UTF8ToString(url), "_blank", "noopener");
});
EM_JS(void, hotlaunch_device_copy, (const char* text), {
  try { navigator.clipboard.writeText(UTF8ToString(text)).catch(() => {}); } catch (e) {}
});
EM_JS(void, hotlaunch_device_vibrate, (), {
  try { if (navigator.vibrate) navigator.vibrate(50); } catch (e) {}
});
// clang-format on

namespace hotlaunch::platform {

namespace {
std::string Text(int which) {
  char* value = hotlaunch_device_text(which);
  std::string text(value);
  std::free(value);
  return text;
}
}  // namespace

WebDevice::WebDevice() {
  info_.deviceModel = Text(0);
  info_.operatingSystem = Text(1);
  info_.processorType = Text(2);
  info_.processorCount = std::atoi(Text(3).c_str());
  info_.systemMemorySize = std::atoi(Text(4).c_str());
  // A page has no lasting identifier of the machine; the SDK keeps a "DeviceId" of its own.
  info_.deviceUniqueIdentifier = "";
}

void WebDevice::OpenURL(std::string_view url) {
  hotlaunch_device_open(std::string(url).c_str());
}

void WebDevice::SetClipboard(std::string_view text) {
  clipboard_ = text;
  hotlaunch_device_copy(clipboard_.c_str());
}

void WebDevice::Vibrate() {
  hotlaunch_device_vibrate();
}

}  // namespace hotlaunch::platform
