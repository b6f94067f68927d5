// Arbitrary bytes into decompressData: it must answer a result, never crash, leak or read out of bounds.
#include <cstdlib>
#include <cstring>

#include "compression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  ByteArray in{static_cast<unsigned char *>(std::malloc(size)), static_cast<int32_t>(size)};
  std::memcpy(in.pointer, data, size);
  ByteArray out{static_cast<unsigned char *>(std::malloc(size)), static_cast<int32_t>(size)};
  const int result = decompressData(&in, &out, nullptr);
  if (result != 0 && out.size != 0) std::abort(); // a failure leaves an empty result
  std::free(in.pointer);
  std::free(out.pointer);
  return 0;
}
