// compressData then decompressData under the evaluation's calling contract (each output block starts
// with its input's size as capacity), with the codec from the first byte and the bound from the second
// relative to the data's size: the data comes back exactly when it fits the bound, and fails as too large
// when it does not.
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const char *const specials[] = {"zstd:1", "zstd:-3", "zstd:19", "gzip:1", "zlib:6", "lz4:1", "lz4:9", "xz:0", "bzip2:1"};
  constexpr size_t kSpecials = sizeof specials / sizeof specials[0];
  if (size < 3 || size > (1u << 20)) return 0;
  const char *special = specials[data[0] % kSpecials];
  CciChar units[16] = {};
  for (size_t i = 0; special[i] != 0; ++i) units[i] = static_cast<CciChar>(special[i]);
  const size_t n = size - 2;
  const size_t bounds[] = {n, n + 1, n - 1 == 0 ? 1 : n - 1, 1, n / 3 + 1, size_t{0x7FFFFFFF}};
  const size_t bound = bounds[data[1] % (sizeof bounds / sizeof bounds[0])];

  ByteArray in = fuzzing::heapCopy(data + 2, n);
  ByteArray packed = fuzzing::heapCopy(data + 2, n);
  if (compressData(&in, &packed, units) != COMPRESSION_OK) fuzzing::broken("compression failed");
  if (packed.size <= 0) fuzzing::broken("compression gave nothing");

  fuzzing::setBound(bound);
  ByteArray unpacked = fuzzing::heapCopy(packed.pointer, static_cast<size_t>(packed.size));
  const int result = decompressData(&packed, &unpacked, nullptr);
  if (bound >= n) {
    if (result != COMPRESSION_OK) fuzzing::broken("what fits the bound did not come back");
    if (static_cast<size_t>(unpacked.size) != n || std::memcmp(unpacked.pointer, in.pointer, n) != 0)
      fuzzing::broken("the data came back changed");
  } else if (result != COMPRESSION_TOO_LARGE || unpacked.size != 0) {
    fuzzing::broken("a result above the bound was not refused as too large");
  }
  std::free(in.pointer);
  std::free(packed.pointer);
  std::free(unpacked.pointer);
  return 0;
}
