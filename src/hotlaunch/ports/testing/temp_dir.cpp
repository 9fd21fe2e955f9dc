/*
 * Makes a uniquely named temp folder that lives as long as its object.
 */
#include "hotlaunch/ports/testing/temp_dir.h"

#include <stdlib.h>

#include <stdexcept>
#include <string>

namespace hotlaunch::platform::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "hotlaunch-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temp directory");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With ec, a failed removal is ignored instead of throwing from the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace hotlaunch::platform::testing
