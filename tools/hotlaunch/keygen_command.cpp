/*
 * Makes an Ed25519 key pair and stores it as two PEM files, for the keygen command and for other
 * commands that call WriteKeyPair directly. WriteKeyPair refuses a directory that already holds
 * either file, then generates the pair, writes it through WriteNewFile and returns the paths, the
 * key's id and the one-line public key. RunKeygen prints that result and turns exceptions into
 * exit code 2.
 */
#include "tools/hotlaunch/keygen_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "hotlaunch/platform/signature.h"
#include "hotlaunch/ports/portable/files.h"

namespace hotlaunch::tools {

namespace {
// Creates `path` with `mode` from the start (the private key is never readable by others,
// not even for a moment) and never replaces an existing file: a studio's key is not
// overwritten by a second run.
void WriteNewFile(const std::string& path, const std::string& bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
  size_t written = 0;
  // write may take only part of the bytes, so the loop goes on from where it stopped; a call
  // interrupted by a signal is simply repeated.
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved first because close and unlink may overwrite it. The partial file is
      // removed, as O_EXCL would otherwise make the next run fail on it.
      int error = errno;
      ::close(fd);
      ::unlink(path.c_str());
      throw std::runtime_error("cannot write " + path + ": " + std::strerror(error));
    }
    written += static_cast<size_t>(n);
  }
  // The umask may have taken bits away, never added any: the mode is set as asked.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0 || ::close(fd) != 0)
    throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}

// The Base64 body of a PEM text, on one line, as the configuration takes it.
std::string PemBody(const std::string& pem) {
  // Copying starts after the first line break, past the BEGIN line, and stops at the END line.
  // Body lines "abcd" and "efg=" come out as "abcdefg=", which fits in a JSON string.
  std::string body;
  size_t start = pem.find('\n');
  size_t end = pem.find("-----END");
  for (size_t i = start + 1; i < end && i < pem.size(); ++i)
    if (pem[i] != '\n' && pem[i] != '\r') body += pem[i];
  return body;
}
}  // namespace

// Parsing writes into `options` through a kept reference, so it must stay alive until then.
void AddKeygenCommand(CLI::App& app, KeygenOptions& options) {
  CLI::App* keygen =
      app.add_subcommand("keygen",
                         "Make the Ed25519 key pair that signs releases (publish "
                         "--sign-key); the launcher's configuration names the public key");
  options.command = keygen;
  keygen
      ->add_option("--out", options.outDir,
                   std::string("Directory for ") + kPrivateKeyFile + " (mode 0600) and " +
                       kPublicKeyFile + "; created when missing, existing keys are never replaced")
      ->required();
  keygen->footer(
      "Exit codes:\n"
      "  0  the key pair is written (the last line is the configuration's)\n"
      "  2  bad options, or no key written (a key is there already, the directory cannot be "
      "written)");
}

WrittenKeyPair WriteKeyPair(const std::string& dir) {
  std::filesystem::create_directories(dir);
  // The id and the public body stay empty until both files are written.
  WrittenKeyPair written{"", dir + "/" + kPrivateKeyFile, dir + "/" + kPublicKeyFile, ""};
  // Both names are checked before anything is generated, so a leftover public key does not lead to
  // a new private key being written beside it.
  for (const std::string& path : {written.privatePath, written.publicPath})
    if (platform::FileExists(path))
      throw std::runtime_error(path + " exists already; keygen never replaces a key");
  const platform::Ed25519KeyPair pair = platform::GenerateEd25519KeyPair();
  WriteNewFile(written.privatePath, pair.privatePem, 0600);
  WriteNewFile(written.publicPath, pair.publicPem, 0644);
  // The id is computed from the same public PEM that was written, so it belongs to the key on
  // disk.
  written.id = platform::Ed25519PublicKey::Parse(pair.publicPem).Id();
  written.publicBody = PemBody(pair.publicPem);
  return written;
}

int RunKeygen(const KeygenOptions& options) {
  try {
    const WrittenKeyPair keys = WriteKeyPair(options.outDir);
    // Only the private key's path is printed, not its contents; the public key is printed in the
    // form the configuration takes.
    std::printf(
        "key %s\n"
        "private key: %s (keep it secret, off the content host; publish --sign-key %s)\n"
        "public key:  %s\n"
        "for the launcher's config.json: \"releaseKeys\": [\"%s\"]\n",
        keys.id.c_str(), keys.privatePath.c_str(), keys.privatePath.c_str(),
        keys.publicPath.c_str(), keys.publicBody.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hotlaunch keygen: %s\n", e.what());
    return 2;
  }
}

}  // namespace hotlaunch::tools
