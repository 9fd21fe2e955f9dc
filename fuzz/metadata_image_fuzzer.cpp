// Metadata images of the ahead-of-time modules: what the reader accepts, it reads back
// the same from its own writing.
#include "fuzz_input.h"
#include "hotlaunch/platform/metadata_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace hotlaunch;
  std::string why;
  std::optional<platform::MetadataImage> image =
      platform::ParseMetadataImage(fuzz::AsText(data, size), &why);
  if (!image) {
    fuzz::Check(!why.empty(), "a refused image says why");
    return 0;
  }
  std::optional<platform::MetadataImage> again =
      platform::ParseMetadataImage(platform::WriteMetadataImage(*image));
  fuzz::Check(again && again->module == image->module && again->types == image->types,
              "an image reads back as it was written");
  return 0;
}
