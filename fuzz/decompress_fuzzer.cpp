// Arbitrary bytes into decompressData under the evaluation's contract (output capacity = input size),
// with the bound chosen by the first byte: far below the input, at its size, around it, or large. The
// result never passes the bound, and a failure leaves an empty result in a block the caller frees. Frames
// may name the dictionary of the fuzz targets' folder, or one that is not there.
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size > (1u << 20)) return 0;
  const size_t n = size - 1;
  const size_t bounds[] = {1, 2, 100, 4096, n / 2, n - 1 == 0 ? 1 : n - 1, n, n + 1, 4 * n, size_t{1} << 24};
  const size_t bound = bounds[data[0] % (sizeof bounds / sizeof bounds[0])];
  fuzzing::setBound(bound);
  fuzzing::useDictionaries();
  ByteArray in = fuzzing::heapCopy(data + 1, n);
  ByteArray out = fuzzing::heapCopy(data + 1, n);
  const int result = decompressData(&in, &out, nullptr);
  if (out.size < 0 || static_cast<size_t>(out.size) > bound) fuzzing::broken("the result passed the bound");
  if (result != COMPRESSION_OK && out.size != 0) fuzzing::broken("a failure left a result");
  if (result == COMPRESSION_OK && out.size > 0) {
    volatile unsigned char last = out.pointer[out.size - 1]; // every byte of the result is in the block
    (void)last;
  }
  std::free(in.pointer);
  std::free(out.pointer);
  return 0;
}
