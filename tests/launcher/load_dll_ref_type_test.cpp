#include "hotlaunch/launcher/load_dll_ref_type.h"

#include <gtest/gtest.h>

namespace hotlaunch::launcher {
namespace {

TEST(LoadDllRefTypeTest, FormatFillsTheOnePlaceholder) {
  EXPECT_EQ(LoadDllRefType::Format("value {0}!", 7), "value 7!");
  EXPECT_EQ(LoadDllRefType::Format("{0}", std::string("text")), "text");
  EXPECT_EQ(LoadDllRefType::Format("{{{0}}}", 1.5), "{1.5}");
  EXPECT_EQ(LoadDllRefType::Format("{0}", true), "True");
  EXPECT_EQ(LoadDllRefType::Format("no placeholder", 3), "no placeholder");
  EXPECT_THROW(LoadDllRefType::Format("{1}", 3), std::invalid_argument);
  EXPECT_THROW(LoadDllRefType::Format("{0", 3), std::invalid_argument);
}

}  // namespace
}  // namespace hotlaunch::launcher
