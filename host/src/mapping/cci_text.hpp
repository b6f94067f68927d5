// UTF-8 texts to and from the broker's CciChar strings, through the broker's own conversions. ASCII, which
// most names and header values are, is widened and narrowed here: unit for byte, as the broker would.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "imbdfplg.h"

namespace flowhost {

// A UTF-8 text as a NUL-ended CciChar string, for the length of a call. Names and most header values
// are short: they are converted on the stack, as every message's tree is built and read with them.
class CciUnits {
public:
  explicit CciUnits(const char *utf8) : CciUnits(utf8, std::strlen(utf8)) {}
  explicit CciUnits(const std::string &utf8) : CciUnits(utf8.c_str(), utf8.size()) {}
  CciUnits(const CciUnits &) = delete;
  CciUnits &operator=(const CciUnits &) = delete;
  const CciChar *data() const { return heap_.empty() ? local_ : heap_.data(); }
  std::vector<CciChar> vector() const { // with its terminating zero
    const CciChar *units = data();
    size_t n = 0;
    while (units[n] != 0) ++n;
    return std::vector<CciChar>(units, units + n + 1);
  }

private:
  static constexpr size_t kLocal = 64;
  CciUnits(const char *utf8, size_t bytes) {
    CciChar *units = local_;
    const size_t room = bytes + 1; // never more units than bytes
    if (room > kLocal) {
      heap_.assign(room, 0);
      units = heap_.data();
    }
    size_t ascii = 0;
    while (ascii < bytes && static_cast<unsigned char>(utf8[ascii]) < 0x80 && utf8[ascii] != 0) {
      units[ascii] = static_cast<CciChar>(utf8[ascii]);
      ++ascii;
    }
    if (ascii == bytes) {
      units[ascii] = 0;
      return;
    }
    std::fill_n(units, room, CciChar{0}); // what a failed conversion leaves reads as empty
    int rc = 0;
    cciMbsToUcs(&rc, utf8, units, static_cast<int>(room), CCI_CODEPAGE_UTF8);
  }
  CciChar local_[kLocal];
  std::vector<CciChar> heap_;
};

// A fixed ASCII name as a CciChar string, made when compiled: the names every message's tree is built
// with are not converted again for each message. A name that is not ASCII does not compile.
template <size_t N> struct CciName {
  CciChar units[N]{};
  consteval CciName(const char (&ascii)[N]) {
    for (size_t i = 0; i < N; ++i) {
      if (static_cast<unsigned char>(ascii[i]) >= 0x80) throw "a fixed name is ASCII";
      units[i] = static_cast<CciChar>(ascii[i]);
    }
  }
  const CciChar *data() const { return units; }
};

inline CciUnits toCci(const std::string &utf8) { return CciUnits(utf8); }
inline CciUnits toCci(const char *utf8) { return CciUnits(utf8); }

inline std::string fromCci(const CciChar *units) {
  size_t n = 0;
  bool ascii = true;
  for (; units[n] != 0; ++n) ascii = ascii && units[n] < 0x80;
  if (ascii) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(units[i]);
    return out;
  }
  int rc = 0;
  char local[256];
  if (n * 3 + 1 <= sizeof local) { // a short text is made once, at its size
    const int length = cciUcsToMbs(&rc, units, local, static_cast<int>(sizeof local), CCI_CODEPAGE_UTF8);
    return std::string(local, static_cast<size_t>(std::max(length, 0)));
  }
  std::string out(n * 3 + 1, '\0'); // at most three bytes a unit
  out.resize(static_cast<size_t>(cciUcsToMbs(&rc, units, out.data(), static_cast<int>(out.size()), CCI_CODEPAGE_UTF8)));
  return out;
}

} // namespace flowhost
