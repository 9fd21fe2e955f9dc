#pragma once
// `hotlaunch keygen`: the key pair a studio signs its releases with.
#include <CLI/CLI.hpp>

#include <string>

namespace hotlaunch::tools {

struct KeygenOptions {
  std::string outDir;
  CLI::App* command = nullptr;
};

// The files keygen writes in its directory.
inline constexpr const char* kPrivateKeyFile = "release-private.pem";
inline constexpr const char* kPublicKeyFile = "release-public.pem";

// A key pair written to a directory (created when missing); never replaces a key.
struct WrittenKeyPair {
  std::string id;
  std::string privatePath, publicPath;
  std::string publicBody;  // the Base64 body of the public key, as releaseKeys takes it
};
WrittenKeyPair WriteKeyPair(const std::string& dir);

void AddKeygenCommand(CLI::App& app, KeygenOptions& options);
int RunKeygen(const KeygenOptions& options);

}  // namespace hotlaunch::tools
