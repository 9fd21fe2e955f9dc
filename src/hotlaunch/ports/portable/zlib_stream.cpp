/*
 * Inflates a zlib stream to its bytes and deflates bytes to a stream, each in one call over
 * memory. Inflating passes through a chunk of fixed size into a growing string, so the limit on
 * the output is checked piece by piece; deflating reserves the worst case and trims it. Both throw
 * ZlibError on failure.
 */
#include <zlib.h>

#include <vector>

#include "hotlaunch/platform/zlib.h"

namespace hotlaunch::platform {

std::string InflateZlib(std::string_view bytes, size_t chunkSize, size_t maxOutput) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw ZlibError("inflateInit failed");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  std::vector<char> chunk(chunkSize);
  std::string out;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&z, Z_NO_FLUSH);
    // avail_out is the room inflate left over: of a 4096-byte chunk with 96 left, 4000 bytes are
    // new.
    size_t produced = chunk.size() - z.avail_out;
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string message =
          z.msg ? z.msg : (rc == Z_BUF_ERROR ? "unexpected end of stream" : "inflate failed");
      inflateEnd(&z);
      throw ZlibError(message);
    }
    // Checked before the append, so the string never grows past maxOutput; exactly maxOutput bytes
    // still pass.
    if (out.size() + produced > maxOutput) {
      inflateEnd(&z);
      throw ZlibError("inflated data larger than " + std::to_string(maxOutput) + " bytes");
    }
    out.append(chunk.data(), produced);
    if (rc == Z_OK && produced == 0 && z.avail_in == 0) {
      inflateEnd(&z);
      throw ZlibError("unexpected end of stream");
    }
  }
  inflateEnd(&z);
  return out;
}

std::string DeflateZlib(std::string_view bytes) {
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uLong>(bytes.size()),
                Z_DEFAULT_COMPRESSION) != Z_OK)
    throw ZlibError("deflate failed");
  // compress2 has replaced the bound in size with the real length.
  out.resize(size);
  return out;
}

}  // namespace hotlaunch::platform
