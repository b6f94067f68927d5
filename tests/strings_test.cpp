// The CciChar string kit and the diagnostics conventions: bounded copy, comparison, conversions, the
// message source, and allocation failures that raise "Malloc failure" holding nothing.
#include "test_support.hpp"
#ifdef KIV_FAILING_MALLOC
#include "failing_malloc.hpp"
#endif

#include <cstdlib>

using namespace testing_support;

namespace {

// A braced list becomes a vector, so a case can hold terminated or unterminated units and be
// compared whole with EXPECT_EQ.
std::vector<CciChar> units(std::initializer_list<CciChar> list) { return list; }

// The count includes the terminator: 'abcd' with 3 gives 'a','b',0, and 'ab' with 4 is zero-padded
// through the fourth unit. Zero and negative counts write nothing.
TEST(CciCharNCpy, WritesExactlyCountUnits) {
  struct Case {
    std::vector<CciChar> source;
    int32_t count;
    std::vector<CciChar> expected; // the destination of 6 units afterwards, pre-filled with 0x7777
  };
  const std::vector<Case> cases = {
      {units({'a', 'b', 0}), 4, units({'a', 'b', 0, 0, 0x7777, 0x7777})},
      {units({'a', 'b', 'c', 'd', 0}), 3, units({'a', 'b', 0, 0x7777, 0x7777, 0x7777})},
      {units({'a', 0}), 1, units({0, 0x7777, 0x7777, 0x7777, 0x7777, 0x7777})},
      {units({'a', 0}), 0, units({0x7777, 0x7777, 0x7777, 0x7777, 0x7777, 0x7777})},
      {units({'a', 0}), -3, units({0x7777, 0x7777, 0x7777, 0x7777, 0x7777, 0x7777})},
  };
  for (const Case &c : cases) {
    // The 0x7777 fill makes any write past count show up as a changed unit.
    std::vector<CciChar> destination(6, 0x7777);
    CciCharNCpy(destination.data(), c.source.data(), c.count);
    EXPECT_EQ(destination, c.expected) << "count " << c.count;
  }
}

TEST(CciCharCmp, ComparesUnsignedUnitsToTheFirstDifference) {
  const CciChar high[] = {0x8000, 0};
  // Text temporaries live to the end of the full expression only: compare with copies made here.
  EXPECT_EQ(CciCharCmp(Text("").get(), Text("").get()), 0);
  EXPECT_EQ(CciCharCmp(Text("abc").get(), Text("abd").get()), -1);
  // Ending at the shorter string's terminator gives 0 - 'c' = -99, so the difference of units is
  // returned, not just its sign.
  EXPECT_EQ(CciCharCmp(Text("ab").get(), Text("abc").get()), -99);
  EXPECT_EQ(CciCharCmp(Text("abc").get(), Text("ab").get()), 99);
  // 0x8000 counts as unsigned, giving 0x8000 - 0x41 = 32703, a positive result.
  EXPECT_EQ(CciCharCmp(high, Text("A").get()), 0x8000 - 'A');
}

TEST(CciCharLenAndCpy, CountAndCopyWithTheTerminator) {
  EXPECT_EQ(CciCharLen(Text("").get()), 0);
  // The two-byte sequence counts as one unit, so the length is in CciChar units, not bytes.
  EXPECT_EQ(CciCharLen(Text("h\xC3\xA9llo").get()), 5);
  Text source("copy me");
  std::vector<CciChar> destination(8, 0x7777);
  CciCharCpy(destination.data(), source);
  EXPECT_EQ(utf8(destination.data()), "copy me");
  // The eighth unit, 0x7777 before the copy, must now be the terminator.
  EXPECT_EQ(destination[7], 0);
}

TEST(CciString, ConvertsUtf8IncludingPairs) {
  struct Case {
    const char *text;
    std::vector<CciChar> expected;
  };
  // The third case turns a two-byte sequence into one unit and a four-byte sequence into a
  // surrogate pair.
  for (const Case &c : std::vector<Case>{{"", units({0})},
                                          {"Root.BLOB", units({'R', 'o', 'o', 't', '.', 'B', 'L', 'O', 'B', 0})},
                                          {"\xC3\xA9\xF0\x9F\x98\x80", units({0xE9, 0xD83D, 0xDE00, 0})}}) {
    CciChar *result = CciString(c.text);
    EXPECT_EQ(std::vector<CciChar>(result, result + c.expected.size()), c.expected) << c.text;
    // The result is a heap block the caller releases with free.
    std::free(result);
  }
}

TEST(CciNString, ConvertsCountBytesAndStopsAtAZeroByte) {
  struct Case {
    std::string bytes;
    int32_t count;
    std::vector<CciChar> expected;
  };
  // A zero byte inside the count ends the text; the units after it are zero, as 'ab\0c' with 4
  // shows.
  for (const Case &c : std::vector<Case>{{"", 0, units({0})},
                                          {std::string("ab\0c", 4), 4, units({'a', 'b', 0, 0, 0})},
                                          {"abcdef", 3, units({'a', 'b', 'c', 0})},
                                          {"abcd", 4, units({'a', 'b', 'c', 'd', 0})}}) {
    CciChar *result = CciNString(c.bytes.data(), c.count);
    EXPECT_EQ(std::vector<CciChar>(result, result + c.expected.size()), c.expected) << c.bytes;
    std::free(result);
  }
}

TEST(MbString, ConvertsToTerminatedUtf8) {
  for (const char *text : {"", "BLOB", "h\xC3\xA9\xF0\x9F\x98\x80"}) {
    char *result = mbString(Text(text));
    EXPECT_STREQ(result, text);
    std::free(result);
  }
}

// With cciUcsToMbs forced to fail, the caller still gets a terminated empty string it must free.
TEST(MbString, StaysTerminatedWhenTheConversionFails) {
  cbtReset();
  cbt::fail("cciUcsToMbs", CCI_FAILURE, CBT_RESULT_NULL);
  char *result = mbString(Text("abcdef"));
  EXPECT_STREQ(result, "");
  std::free(result);
  cbtStop();
}

TEST(Diagnostics, DmbStringIsAlwaysNullAndCompLogAcceptsNullStrings) {
  EXPECT_EQ(DmbString(Text("x")), nullptr);
  EXPECT_EQ(DmbString(nullptr), nullptr);
  // Passes if formatting a null %s argument does not crash.
  compLog(0, "%s %d", DmbString(Text("x")), 5);
}

TEST(Diagnostics, MessageSourceIsNullUntilInitialisedThenOnePointer) {
  CciChar *saved = messageSourcePointer;
  // The process-wide pointer is saved and restored around the null case, so later checks see
  // whatever was set before.
  messageSourcePointer = nullptr;
  const auto before = raisedBy([] { getContextAttribute(Text("k"), nullptr); });
  ASSERT_TRUE(before);
  EXPECT_EQ(before->messageSourcePointer, nullptr);
  messageSourcePointer = saved;

  initMessageSourcePointer();
  CciChar *first = messageSourcePointer;
  initMessageSourcePointer();
  EXPECT_EQ(messageSourcePointer, first) << "one string for the life of the process";
  EXPECT_EQ(utf8(first), "CompressorCatalogue");
  const auto after = raisedBy([] { getContextAttribute(Text("k"), nullptr); });
  ASSERT_TRUE(after);
  EXPECT_EQ(after->messageSourcePointer, first);
}

#ifdef KIV_FAILING_MALLOC
// Each allocation of each conversion fails in turn: type 0, 0xC0000004, "Malloc failure", no inserts.
TEST(StringAllocation, EveryAllocationFailureRaisesMallocFailure) {
  initMessageSourcePointer();
  // Only allocations whose caller lies in a library named with this part are counted or failed.
  failing_malloc::watch({"libkivnodeutils"});
  struct Case {
    const char *function;
    std::function<void *()> call;
    int allocations;
  };
  const std::vector<Case> cases = {
      {"CciString()", [] { return static_cast<void *>(CciString("abc")); }, 1},
      {"CciNString()", [] { return static_cast<void *>(CciNString("abc", 3)); }, 2},
      {"mbString()", [] { return static_cast<void *>(mbString(Text("abc"))); }, 1},
  };
  for (const Case &c : cases)
    for (int n = 1; n <= c.allocations + 1; ++n) {
      failing_malloc::failNth(n);
      void *result = nullptr;
      const auto raised = raisedBy([&] { result = c.call(); });
      // fired and outstanding are read before failNth(0), which clears both the flag and the
      // held-block account.
      const bool fired = failing_malloc::fired();
      const long held = failing_malloc::outstanding();
      failing_malloc::failNth(0);
      // After a raise, result is still null, and free of null does nothing.
      std::free(result);
      if (n <= c.allocations) {
        ASSERT_TRUE(raised) << c.function << " allocation " << n;
        expectDiagnostic(*raised, {0, "kivnodeutils", c.function, 0xC0000004, "Malloc failure", {}});
        // Without frees being seen, blocks already freed would still count as held.
        if (failing_malloc::accounting()) {
          EXPECT_EQ(held, 0) << c.function << " holds a block after failing at allocation " << n;
        }
      } else {
        EXPECT_FALSE(fired) << c.function << " makes only " << c.allocations << " allocations";
        EXPECT_FALSE(raised);
      }
    }
}
// Each size is 2 bytes per unit: "abcd" gives (4 + 1) * 2 = 10. mbString asks for 9 bytes per unit
// including the terminator: 10 units give 9 * 11 = 99.
TEST(StringAllocation, BuffersHaveThePrescribedSizes) {
  failing_malloc::watch({"libkivnodeutils"});
  const std::string tenUnits = "0123456789";
  struct Case {
    const char *name;
    std::function<void *()> call;
    std::vector<size_t> sizes; // of each allocation, in order
  };
  const std::vector<Case> cases = {
      {"CciString of an empty text: one unit", [] { return static_cast<void *>(CciString("")); }, {2}},
      {"CciString of n bytes: n + 1 units", [] { return static_cast<void *>(CciString("abcd")); }, {10}},
      {"CciString of multi-byte text: one unit per byte", [] { return static_cast<void *>(CciString("h\xC3\xA9")); }, {8}},
      {"CciNString of 0 bytes: a 2-byte result, a 1-byte scratch",
       [] { return static_cast<void *>(CciNString("abc", 0)); }, {2, 1}},
      {"CciNString of 4 bytes", [] { return static_cast<void *>(CciNString("ab\0c", 4)); }, {10, 5}},
      {"mbString of an empty string: 9 bytes", [] { return static_cast<void *>(mbString(Text(""))); }, {9}},
      {"mbString of 10 units: 99 bytes", [&] { return static_cast<void *>(mbString(Text(tenUnits))); }, {99}},
  };
  for (const Case &c : cases) {
    failing_malloc::record();
    void *result = c.call();
    // Read before failNth(0), which zeroes the count that sizes() uses.
    const std::vector<size_t> sizes = failing_malloc::sizes();
    failing_malloc::failNth(0);
    std::free(result);
    EXPECT_EQ(sizes, c.sizes) << c.name;
  }
}

#endif

} // namespace
