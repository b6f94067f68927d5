// Arbitrary CciChar units as the special string (two bytes a unit, ended where the input ends): the
// codec either runs or refuses the string (or the dictionary it names) with a reason; a string it runs
// gives data that comes back.
#include <string>
#include <vector>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 64) return 0;
  fuzzing::useDictionaries();
  std::vector<CciChar> units;
  for (size_t i = 0; i + 1 < size; i += 2) {
    const auto unit = static_cast<CciChar>(data[i] | data[i + 1] << 8);
    if (unit == 0) break;
    units.push_back(unit);
  }
  units.push_back(0);
  static const std::string payload = "<order id=\"1\"><item>widget</item></order>\n<order id=\"2\"><item>widget</item></order>\n";
  ByteArray in = fuzzing::heapCopy(reinterpret_cast<const uint8_t *>(payload.data()), payload.size());
  ByteArray out = fuzzing::heapCopy(reinterpret_cast<const uint8_t *>(payload.data()), payload.size());
  const int result = compressData(&in, &out, units.data());
  if (result == COMPRESSION_BAD_SPECIAL || result == COMPRESSION_NO_DICTIONARY) {
    if (out.size != 0 || *compressionLastError() == 0) fuzzing::broken("a refused string left a result or no reason");
  } else if (result != COMPRESSION_OK) {
    fuzzing::broken("neither ran nor refused the string");
  } else {
    fuzzing::setBound(payload.size());
    ByteArray back = fuzzing::heapCopy(out.pointer, static_cast<size_t>(out.size));
    if (decompressData(&out, &back, nullptr) != COMPRESSION_OK || static_cast<size_t>(back.size) != payload.size() ||
        std::memcmp(back.pointer, payload.data(), payload.size()) != 0)
      fuzzing::broken("what a special string compressed did not come back");
    std::free(back.pointer);
  }
  std::free(in.pointer);
  std::free(out.pointer);
  return 0;
}
