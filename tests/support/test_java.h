#pragma once
// The JVM of the Java tests: hotlaunch.jar and hotlaunch-test.jar on its class path, every
// JNI call checked by the VM (-Xcheck:jni). A test fails when the VM reports JNI misuse.
#include <gtest/gtest.h>

#include <memory>

#include "hotlaunch/ports/desktop/desktop_java.h"

namespace hotlaunch::testsupport {

inline platform::DesktopJavaOptions TestJavaOptions() {
  platform::DesktopJavaOptions options;
  options.classPath = {HOTLAUNCH_JAR, HOTLAUNCH_TEST_JAR};
  options.checkJni = true;
  return options;
}

inline std::unique_ptr<platform::JavaBridge> StartTestJava() {
  return platform::StartDesktopJava(TestJavaOptions());
}

// Fails the test when the VM complained about a JNI call while it ran.
class JniCheckedTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(platform::JniWarningCount(), warningsBefore_)
        << "the Java VM reported JNI misuse (its lines are on stderr)";
  }

 private:
  size_t warningsBefore_ = platform::JniWarningCount();
};

}  // namespace hotlaunch::testsupport
