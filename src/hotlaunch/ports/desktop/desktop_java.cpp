/*
 * Finds libjvm.so and the app's jar, starts a Java VM inside this process and hands out bridges
 * over it. StartDesktopJava holds g_vmMutex and calls CreateVm only while g_vm is null, so the
 * options of a call that finds a running VM are not looked at. The VM's own output comes back
 * through VmOutput, which cuts it into lines under a second mutex and counts the JNI complaints
 * that JniWarningCount reports. With HOTLAUNCH_JAVA off, the calls that would need a VM or a jar
 * throw, and the count is 0.
 */
#include "hotlaunch/ports/desktop/desktop_java.h"

#if HOTLAUNCH_JAVA

#include <dlfcn.h>
#include <jni.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "hotlaunch/ports/jni/jni_bridge.h"

namespace hotlaunch::platform {

namespace {

#if defined(__x86_64__)
constexpr const char* kDebianArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kDebianArch = "arm64";
#elif defined(__i386__)
constexpr const char* kDebianArch = "i386";
#else
constexpr const char* kDebianArch = "unknown";
#endif

// Guards g_vm. When CreateVm throws, the assignment has not happened, so g_vm stays null and the
// next call tries again.
std::mutex g_vmMutex;
JavaVM* g_vm = nullptr;

// What the VM prints, gathered into lines: each goes to stderr, and the JNI check's
// complaints are counted.
std::mutex g_outputMutex;
// The text after the last newline, kept until a later VmOutput call completes the line.
std::string g_partialLine;
size_t g_jniWarnings = 0;

// Call with g_outputMutex held. A line counts once even if it matches several of the patterns.
void TakeLine(const std::string& line) {
  if (line.find("WARNING in native method") != std::string::npos ||
      line.find("JNI local refs") != std::string::npos ||
      line.find("FATAL ERROR in native method") != std::string::npos)
    ++g_jniWarnings;
  std::fprintf(stderr, "%s\n", line.c_str());
}

// The VM calls this in place of vfprintf and may print one line in several pieces, so a pattern
// can be split between calls; matching waits for the whole line. The stream argument is ignored.
extern "C" jint JNICALL VmOutput(FILE*, const char* format, va_list args) {
  char buffer[2048];
  va_list copy;
  // vsnprintf uses up the list it is given, so it works on a copy and the caller's args stay as
  // they were.
  va_copy(copy, args);
  int length = std::vsnprintf(buffer, sizeof buffer, format, copy);
  va_end(copy);
  if (length < 0) return length;
  // vsnprintf returns the length the full text would have, not what fitted: for 3000 characters
  // the buffer holds 2047 and a null, so the length is capped at 2047.
  std::string text(buffer, std::min(static_cast<size_t>(length), sizeof buffer - 1));
  std::lock_guard lock(g_outputMutex);
  g_partialLine += text;
  // One piece may end several lines or none: "a\nb" prints "a" and leaves "b" waiting.
  for (size_t end = g_partialLine.find('\n'); end != std::string::npos;
       end = g_partialLine.find('\n')) {
    TakeLine(g_partialLine.substr(0, end));
    g_partialLine.erase(0, end + 1);
  }
  return length;
}

// The error_code overload makes a missing or unreadable path plain false instead of an exception.
bool IsFile(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// Empty when the link cannot be read; the jar paths built on it are then relative to the working
// directory.
std::filesystem::path ProgramFolder() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : self.parent_path();
}

JavaVM* CreateVm(const DesktopJavaOptions& options) {
  const std::string library = FindLibJvm();
  // The handle is not closed, because the VM behind g_vm runs code from this library. RTLD_NOW
  // makes an unresolved function fail here rather than at its first call.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle)
    throw JavaUnavailable("cannot start the Java VM: cannot load " + library + ": " + dlerror());
  using Create = jint (*)(JavaVM**, void**, void*);
  // Looked up at run time, so the program itself does not link to libjvm and can start on a
  // machine without Java.
  auto create = reinterpret_cast<Create>(dlsym(handle, "JNI_CreateJavaVM"));
  if (!create)
    throw JavaUnavailable("cannot start the Java VM: " + library + " has no JNI_CreateJavaVM");

  std::vector<std::string> texts;
  std::string classPath;
  for (const std::string& entry : options.classPath)
    classPath += (classPath.empty() ? "" : ":") + entry;
  texts.push_back("-Djava.class.path=" + classPath);
  texts.push_back("-Xrs");
  texts.push_back("-XX:+UseSerialGC");  // fewer threads and less memory than the default
  texts.push_back("-XX:-UsePerfData");  // no files in /tmp
  if (options.checkJni) texts.push_back("-Xcheck:jni");
  for (const std::string& option : options.vmOptions) texts.push_back(option);
  std::vector<JavaVMOption> vmOptions;
  // These pointers lead into the strings of texts, so texts must be complete by now: a later
  // push_back could move the strings and leave the pointers dangling.
  for (std::string& text : texts) vmOptions.push_back({text.data(), nullptr});
  // "vfprintf" is an option name the JNI invocation API reserves: its second field carries the
  // hook's address.
  vmOptions.push_back({const_cast<char*>("vfprintf"), reinterpret_cast<void*>(&VmOutput)});

  JavaVMInitArgs args{};
  args.version = JNI_VERSION_1_8;
  args.nOptions = static_cast<jint>(vmOptions.size());
  args.options = vmOptions.data();
  // An option the VM does not know makes the start fail, so a typing error in vmOptions shows up
  // as JavaUnavailable.
  args.ignoreUnrecognized = JNI_FALSE;
  JavaVM* vm = nullptr;
  JNIEnv* env = nullptr;
  const jint rc = create(&vm, reinterpret_cast<void**>(&env), &args);
  if (rc != JNI_OK)
    throw JavaUnavailable("cannot start the Java VM from " + library + ": JNI_CreateJavaVM gave " +
                          std::to_string(rc));
  // env is dropped, but the thread that created the VM stays attached to it.
  return vm;
}

}  // namespace

std::string FindLibJvm() {
  namespace fs = std::filesystem;
  // An empty JAVA_HOME counts as unset. One that is set but has no libjvm.so is an error, with no
  // fallback to the system's JDK.
  if (const char* home = std::getenv("JAVA_HOME"); home && *home) {
    fs::path library = fs::path(home) / "lib/server/libjvm.so";
    if (IsFile(library)) return library.string();
    throw JavaUnavailable("cannot start the Java VM: no " + library.string() +
                          " (JAVA_HOME=" + home + " is not a JDK 17 or later)");
  }
  // The += joins without a slash, which / would add: with "amd64" the folder is
  // java-17-openjdk-amd64.
  const fs::path candidates[] = {"/usr/lib/jvm/default-java/lib/server/libjvm.so",
                                 fs::path("/usr/lib/jvm/java-17-openjdk-") +=
                                 std::string(kDebianArch) + "/lib/server/libjvm.so"};
  for (const fs::path& library : candidates)
    if (IsFile(library)) return library.string();
  throw JavaUnavailable("cannot start the Java VM: no libjvm.so in " + candidates[0].string() +
                        " or " + candidates[1].string() +
                        "; install openjdk-17-jdk-headless or set JAVA_HOME");
}

std::string FindHostJar() {
  namespace fs = std::filesystem;
  if (const char* jar = std::getenv("HOTLAUNCH_JAR"); jar && *jar) {
    if (IsFile(jar)) return jar;
    throw JavaUnavailable(std::string("no app jar at HOTLAUNCH_JAR=") + jar);
  }
  const fs::path folder = ProgramFolder();
  // In an installed tree, /opt/x/bin/../share/hotlaunch/hotlaunch.jar is returned as
  // /opt/x/share/hotlaunch/hotlaunch.jar.
  const fs::path candidates[] = {folder / "hotlaunch.jar",
                                 folder / "../share/hotlaunch/hotlaunch.jar"};
  for (const fs::path& jar : candidates)
    if (IsFile(jar)) return jar.lexically_normal().string();
  throw JavaUnavailable("no app jar: neither " + candidates[0].lexically_normal().string() +
                        " nor " + candidates[1].lexically_normal().string() +
                        " exists (set HOTLAUNCH_JAR)");
}

std::unique_ptr<JavaBridge> StartDesktopJava(const DesktopJavaOptions& options) {
  std::lock_guard lock(g_vmMutex);
  if (!g_vm) g_vm = CreateVm(options);
  return std::make_unique<JniBridge>(g_vm);
}

size_t JniWarningCount() {
  std::lock_guard lock(g_outputMutex);
  return g_jniWarnings;
}

}  // namespace hotlaunch::platform

#else  // a build without the Java bridge (HOTLAUNCH_JAVA off)

namespace hotlaunch::platform {

namespace {
constexpr const char* kLeftOut =
    "cannot start the Java VM: this hotlaunch is built without the Java bridge "
    "(HOTLAUNCH_JAVA=OFF, or no JDK 17 where it was configured)";
}  // namespace

std::string FindLibJvm() {
  throw JavaUnavailable(kLeftOut);
}
std::string FindHostJar() {
  throw JavaUnavailable(kLeftOut);
}
std::unique_ptr<JavaBridge> StartDesktopJava(const DesktopJavaOptions&) {
  throw JavaUnavailable(kLeftOut);
}
size_t JniWarningCount() {
  return 0;
}

}  // namespace hotlaunch::platform

#endif
