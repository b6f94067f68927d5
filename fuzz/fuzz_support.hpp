// What the fuzz targets share: heap blocks under the evaluation's calling contract, the output bound of
// the process set for one input, and a dictionary folder.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "compression.h"

namespace fuzzing {

// A C-heap block holding a copy of the bytes, as the evaluation hands it in.
inline ByteArray heapCopy(const uint8_t *data, size_t size) {
  ByteArray array{static_cast<unsigned char *>(std::malloc(size == 0 ? 1 : size)), static_cast<int32_t>(size)};
  if (array.pointer == nullptr) std::abort();
  if (size > 0) std::memcpy(array.pointer, data, size);
  return array;
}

inline void setBound(size_t bytes) {
#if defined(_WIN32)
  _putenv_s("COMPRESSION_MAX_OUTPUT", std::to_string(bytes).c_str());
#else
  setenv("COMPRESSION_MAX_OUTPUT", std::to_string(bytes).c_str(), 1);
#endif
}

// The fuzz targets' dictionary folder (a dictionary "orders" that seeds of the corpus use), once per
// process, where the folder is there to be found.
inline void useDictionaries() {
  static const bool done = [] {
    std::error_code error;
    if (!std::filesystem::is_directory(FUZZ_DICTIONARIES, error)) return false;
#if defined(_WIN32)
    _putenv_s("COMPRESSION_DICTIONARIES", FUZZ_DICTIONARIES);
#else
    setenv("COMPRESSION_DICTIONARIES", FUZZ_DICTIONARIES, 1);
#endif
    return true;
  }();
  (void)done;
}

// A property that must hold: stop with a message the fuzzer keeps beside the input.
[[noreturn]] inline void broken(const char *what) {
  std::fprintf(stderr, "property broken: %s (%s)\n", what, compressionLastError());
  std::abort();
}

} // namespace fuzzing
