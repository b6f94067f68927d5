// Code page 1208 conversions of the stand-in: capacity, terminator only where room is left, surrogate
// pairs never split, invalid input written as U+FFFD with its own code.
#include "test_support.hpp"

using namespace testing_support;

namespace {

struct ToUcs {
  const char *name;
  std::string input;
  int capacity;
  std::vector<CciChar> expected; // the buffer afterwards, up to capacity + 1 units (pre-filled with 0xAAAA)
  int returnCode;
};

class MbsToUcs : public ::testing::TestWithParam<ToUcs> {};

TEST_P(MbsToUcs, WritesAtMostCapacityUnits) {
  const ToUcs &c = GetParam();
  std::vector<CciChar> buffer(static_cast<size_t>(c.capacity) + 1, 0xAAAA);
  int rc = -1;
  const int written = cciMbsToUcs(&rc, c.input.c_str(), buffer.data(), c.capacity, CCI_CODEPAGE_UTF8);
  EXPECT_EQ(buffer, c.expected);
  EXPECT_EQ(rc, c.returnCode);
  EXPECT_LE(written, c.capacity);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MbsToUcs,
    ::testing::Values(ToUcs{"ascii_with_room", "ab", 3, {'a', 'b', 0, 0xAAAA}, CCI_SUCCESS},
                      ToUcs{"exact_fit_keeps_last_unit_and_no_terminator", "abc", 3, {'a', 'b', 'c', 0xAAAA}, CCI_SUCCESS},
                      ToUcs{"cut", "abcd", 2, {'a', 'b', 0xAAAA}, CCI_BUFFER_TOO_SMALL},
                      ToUcs{"empty", "", 1, {0, 0xAAAA}, CCI_SUCCESS},
                      ToUcs{"zero_capacity", "a", 0, {0xAAAA}, CCI_BUFFER_TOO_SMALL},
                      ToUcs{"two_byte", "\xC3\xA9", 2, {0xE9, 0, 0xAAAA}, CCI_SUCCESS},
                      ToUcs{"surrogate_pair", "\xF0\x9F\x98\x80", 3, {0xD83D, 0xDE00, 0, 0xAAAA}, CCI_SUCCESS},
                      ToUcs{"pair_never_split", "a\xF0\x9F\x98\x80", 2, {'a', 0xAAAA, 0xAAAA}, CCI_BUFFER_TOO_SMALL},
                      ToUcs{"invalid_byte", "a\xFFz", 4, {'a', 0xFFFD, 'z', 0, 0xAAAA}, CCI_INVALID_DATA},
                      ToUcs{"truncated_sequence", "\xE2\x82", 3, {0xFFFD, 0xFFFD, 0, 0xAAAA}, CCI_INVALID_DATA},
                      ToUcs{"encoded_surrogate", "\xED\xA0\x80", 4, {0xFFFD, 0xFFFD, 0xFFFD, 0, 0xAAAA}, CCI_INVALID_DATA}),
    CaseName());

struct ToMbs {
  const char *name;
  std::vector<CciChar> input; // zero-terminated
  int capacity;
  std::string expected; // bytes written, terminator included where it was written
  int returnCode;
};

class UcsToMbs : public ::testing::TestWithParam<ToMbs> {};

TEST_P(UcsToMbs, WritesAtMostCapacityBytes) {
  const ToMbs &c = GetParam();
  std::string buffer(static_cast<size_t>(c.capacity) + 1, '#');
  int rc = -1;
  cciUcsToMbs(&rc, c.input.data(), buffer.data(), c.capacity, CCI_CODEPAGE_UTF8);
  EXPECT_EQ(buffer.substr(0, buffer.find('#')), c.expected);
  EXPECT_EQ(rc, c.returnCode);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UcsToMbs,
    ::testing::Values(ToMbs{"ascii", {'a', 'b', 0}, 3, std::string("ab\0", 3), CCI_SUCCESS},
                      ToMbs{"exact_fit_no_terminator", {'a', 'b', 0}, 2, "ab", CCI_SUCCESS},
                      ToMbs{"three_bytes_never_split", {'a', 0x20AC, 0}, 3, "a", CCI_BUFFER_TOO_SMALL},
                      ToMbs{"pair", {0xD83D, 0xDE00, 0}, 5, std::string("\xF0\x9F\x98\x80\0", 5), CCI_SUCCESS},
                      ToMbs{"lone_high", {0xD83D, 'x', 0}, 5, std::string("\xEF\xBF\xBDx\0", 5), CCI_INVALID_DATA},
                      ToMbs{"lone_low", {0xDE00, 0}, 4, std::string("\xEF\xBF\xBD\0", 4), CCI_INVALID_DATA}),
    CaseName());

TEST(Conversion, OnlyCodePage1208) {
  CciChar units[4] = {9, 9, 9, 9};
  char bytes[4] = {9, 9, 9, 9};
  int rc = 0;
  cciMbsToUcs(&rc, "ab", units, 4, 1252);
  EXPECT_EQ(rc, CCI_UNSUPPORTED_CODEPAGE);
  EXPECT_EQ(units[0], 0);
  cciUcsToMbs(&rc, Text("ab"), bytes, 4, 819);
  EXPECT_EQ(rc, CCI_UNSUPPORTED_CODEPAGE);
  EXPECT_EQ(bytes[0], 0);
  cciMbsToUcs(&rc, nullptr, units, 4, CCI_CODEPAGE_UTF8);
  EXPECT_EQ(rc, CCI_INVALID_ARGUMENT);
}

} // namespace
