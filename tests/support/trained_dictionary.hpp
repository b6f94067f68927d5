// A zstd dictionary trained by libzstd's trainer on messages [first, first + count) of a kind, as
// `zstd --train` would write it; empty when the trainer refuses.
#pragma once

#include <zdict.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

inline std::string trainedDictionary(std::string (*kind)(uint32_t), uint32_t first, uint32_t count = 1000,
                                     size_t size = 8192) {
  std::string samples;
  std::vector<size_t> sizes;
  for (uint32_t i = first; i < first + count; ++i) {
    const std::string message = kind(i);
    samples += message;
    sizes.push_back(message.size());
  }
  std::string dictionary(size, '\0');
  const size_t written = ZDICT_trainFromBuffer(dictionary.data(), size, samples.data(), sizes.data(), count);
  dictionary.resize(ZDICT_isError(written) ? 0 : written);
  return dictionary;
}

} // namespace testing_support
