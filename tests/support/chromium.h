#pragma once
// Headless Chromium for tests that look at a page as a browser draws it: the DOM after the
// page loaded, and a screenshot. Each call runs a fresh browser with a profile of its own.
#include <string>

#include "support/process.h"

namespace hotlaunch::testsupport {

// The chromium on PATH, or "" when there is none (scripts/install-deps installs it).
std::string FindChromium();

// The page at `url` serialised after it loaded (exit code, the DOM on out).
ProcessResult ChromiumDumpDom(const std::string& url);
// Writes a PNG of the page at `url`, `width` × `height` pixels, to `pngFile`.
ProcessResult ChromiumScreenshot(const std::string& url, const std::string& pngFile, int width,
                                 int height);

}  // namespace hotlaunch::testsupport
