#pragma once
// The desktop host's Java VM: OpenJDK started in this process through the JNI invocation
// API, with the app's jar on its class path, and a Java bridge over it.
//
// libjvm.so comes from $JAVA_HOME/lib/server when JAVA_HOME is set, else from the Debian
// JDK (/usr/lib/jvm/default-java, then /usr/lib/jvm/java-17-openjdk-<arch>). The VM runs
// with -Xrs: the host keeps SIGINT and SIGTERM for its clean stop (settings saved), and the
// VM keeps the signals it needs for itself (SIGSEGV and others, its own business). What
// the VM prints goes to stderr, never to stdout, where the host draws its label.
//
// A process can start one VM only: the first call starts it, later calls get bridges over
// the same VM (their options must not differ). A build without the Java bridge
// (HOTLAUNCH_JAVA off) has these calls too: each fails with JavaUnavailable saying so.
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hotlaunch/platform/java.h"

namespace hotlaunch::platform {

struct DesktopJavaOptions {
  std::vector<std::string> classPath;  // jars and folders
  bool checkJni = false;               // -Xcheck:jni: the VM checks every JNI call
  std::vector<std::string> vmOptions;  // further options, such as "-Xmx256m"
};

// No Java VM could be had; the message is one line that says what to do.
class JavaUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The VM of this process, started on the first call, and a new bridge over it.
std::unique_ptr<JavaBridge> StartDesktopJava(const DesktopJavaOptions& options);

// The libjvm.so that StartDesktopJava loads; JavaUnavailable when there is none.
std::string FindLibJvm();

// The app's jar for the desktop host: $HOTLAUNCH_JAR, else "hotlaunch.jar" beside the
// running program or in ../share/hotlaunch; JavaUnavailable when none exists.
std::string FindHostJar();

// Lines the VM printed so far that report a misuse of JNI (under -Xcheck:jni: a call
// without the exception check it needs, local references past the frame's capacity, …).
size_t JniWarningCount();

}  // namespace hotlaunch::platform
