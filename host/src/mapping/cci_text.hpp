// UTF-8 texts to and from the broker's CciChar strings, through the broker's own conversions.
#pragma once

#include <string>
#include <vector>

#include "imbdfplg.h"

namespace flowhost {

inline std::vector<CciChar> toCci(const std::string &utf8) {
  std::vector<CciChar> units(utf8.size() + 1, 0); // never more units than bytes
  int rc = 0;
  cciMbsToUcs(&rc, utf8.c_str(), units.data(), static_cast<int>(units.size()), CCI_CODEPAGE_UTF8);
  return units;
}

inline std::string fromCci(const CciChar *units) {
  size_t n = 0;
  while (units[n] != 0) ++n;
  std::string out(n * 3 + 1, '\0'); // at most three bytes a unit
  int rc = 0;
  out.resize(static_cast<size_t>(cciUcsToMbs(&rc, units, out.data(), static_cast<int>(out.size()), CCI_CODEPAGE_UTF8)));
  return out;
}

} // namespace flowhost
