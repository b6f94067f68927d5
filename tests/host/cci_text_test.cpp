// Texts to and from broker strings: what is converted here (ASCII) comes out as the broker's own
// conversion makes it, and what is not goes through the broker, both ways.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mapping/cci_text.hpp"

namespace flowhost {
namespace {

std::vector<CciChar> brokerUnits(const std::string &utf8) {
  std::vector<CciChar> units(utf8.size() + 1, 0);
  int rc = 0;
  cciMbsToUcs(&rc, utf8.c_str(), units.data(), static_cast<int>(units.size()), CCI_CODEPAGE_UTF8);
  size_t n = 0;
  while (units[n] != 0) ++n;
  units.resize(n + 1);
  return units;
}

std::string brokerText(const std::vector<CciChar> &units) {
  std::string out(units.size() * 3 + 1, '\0');
  int rc = 0;
  out.resize(static_cast<size_t>(cciUcsToMbs(&rc, units.data(), out.data(), static_cast<int>(out.size()), CCI_CODEPAGE_UTF8)));
  return out;
}

TEST(CciText, AsTheBrokerConvertsBothWays) {
  const std::string cases[] = {
      "",
      "Properties",
      "x-\x7f-control\x01",
      std::string(300, 'a'),           // longer than the stack holds
      "caf\xc3\xa9",                   // not ASCII from its fourth byte on
      "\xf0\x9f\x98\x80 grin",         // a pair of units
      "bad \xff byte",                 // what is not UTF-8
      std::string("cut\0here", 8),     // a NUL ends a C string
      std::string(100, 'b') + "\xc3\xa9",
  };
  for (const std::string &text : cases) {
    const CciUnits units(text);
    const std::vector<CciChar> expected = brokerUnits(text);
    EXPECT_EQ(units.vector(), expected) << text;
    EXPECT_EQ(fromCci(expected.data()), brokerText(expected)) << text;
  }
}

} // namespace
} // namespace flowhost
