// One call of compressData or decompressData under its calling contract: heap blocks in, an output
// block of the capacity the caller chooses (the evaluation hands in the input's size).
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "compression.h"

namespace testing_support {

struct CodecResult {
  int code;
  std::string bytes;
  std::string reason;
};

inline CodecResult codecCall(bool compress, const std::string &input, size_t capacity, const char *special = nullptr) {
  ByteArray in{static_cast<unsigned char *>(std::malloc(input.size() == 0 ? 1 : input.size())), static_cast<int32_t>(input.size())};
  std::memcpy(in.pointer, input.data(), input.size());
  ByteArray out{static_cast<unsigned char *>(std::malloc(capacity == 0 ? 1 : capacity)), static_cast<int32_t>(capacity)};
  std::vector<CciChar> units;
  if (special != nullptr) units.assign(special, special + std::strlen(special) + 1);
  const int code = compress ? compressData(&in, &out, special ? units.data() : nullptr) : decompressData(&in, &out, nullptr);
  CodecResult r{code, std::string(reinterpret_cast<char *>(out.pointer), static_cast<size_t>(out.size)), compressionLastError()};
  std::free(in.pointer);
  std::free(out.pointer); // a failure must leave a block the caller can release
  return r;
}

} // namespace testing_support
