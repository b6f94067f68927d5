// Compress then decompress arbitrary bytes with a codec chosen by the first byte: the result must be
// the input again.
#include <cstdlib>
#include <cstring>

#include "compression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const char *const specials[] = {"zstd:1", "zstd:-3", "gzip:1", "zlib:6", "lz4:1", "lz4:9", "xz:0", "bzip2:1"};
  if (size < 2 || size > (1u << 20)) return 0;
  const char *special = specials[data[0] % 8];
  CciChar units[16] = {};
  for (size_t i = 0; special[i] != 0; ++i) units[i] = static_cast<CciChar>(special[i]);
  const size_t n = size - 1;
  ByteArray in{static_cast<unsigned char *>(std::malloc(n)), static_cast<int32_t>(n)};
  std::memcpy(in.pointer, data + 1, n);
  ByteArray packed{static_cast<unsigned char *>(std::malloc(n)), static_cast<int32_t>(n)};
  if (compressData(&in, &packed, units) != 0) std::abort();
  ByteArray unpacked{static_cast<unsigned char *>(std::malloc(static_cast<size_t>(packed.size))), packed.size};
  if (decompressData(&packed, &unpacked, nullptr) != 0) std::abort();
  if (unpacked.size != in.size || std::memcmp(unpacked.pointer, in.pointer, n) != 0) std::abort();
  std::free(in.pointer);
  std::free(packed.pointer);
  std::free(unpacked.pointer);
  return 0;
}
