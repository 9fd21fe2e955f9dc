// The peer a studio might write instead of the update pass: plain libcurl on one handle
// (so one kept-alive connection), each file streamed into "<path>.temp" with its MD5
// computed on the way, checked, and renamed into place. No state files, no retries.
//   minimal_fetch LIST      (LIST: lines "URL<TAB>PATH<TAB>MD5")
#include <curl/curl.h>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {
struct Sink {
  std::FILE* file = nullptr;
  EVP_MD_CTX* md5 = nullptr;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  EVP_DigestUpdate(sink.md5, data, size * count);
  return std::fwrite(data, 1, size * count, sink.file);
}

std::string Hex(const unsigned char* d, unsigned n) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s += k[d[i] >> 4];
    s += k[d[i] & 15];
  }
  return s;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: minimal_fetch LIST\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  Sink sink;
  sink.md5 = EVP_MD_CTX_new();
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
  int failed = 0;
  std::ifstream list(argv[1]);
  for (std::string line; std::getline(list, line);) {
    const size_t a = line.find('\t'), b = line.find('\t', a + 1);
    const std::string url = line.substr(0, a), path = line.substr(a + 1, b - a - 1),
                      md5 = line.substr(b + 1);
    const std::string temp = path + ".temp";
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    sink.file = std::fopen(temp.c_str(), "wb");
    EVP_DigestInit_ex(sink.md5, EVP_md5(), nullptr);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    CURLcode rc = curl_easy_perform(easy);
    std::fclose(sink.file);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(sink.md5, digest, &n);
    if (rc != CURLE_OK || Hex(digest, n) != md5) {
      ++failed;
      std::remove(temp.c_str());
      continue;
    }
    std::rename(temp.c_str(), path.c_str());
  }
  EVP_MD_CTX_free(sink.md5);
  curl_easy_cleanup(easy);
  return failed == 0 ? 0 : 1;
}
