// The parse chain: components of dotted paths, empty ones dropped, blanks kept, the cursor rules,
// refusals, allocation failures that release what was built, and very long paths.
#include "test_support.hpp"
#ifdef KIV_FAILING_MALLOC
#include "failing_malloc.hpp"
#endif

#include <cstdlib>

using namespace testing_support;

namespace {

// Follows the next links to the end and shows a null element as "(empty)". A path with no
// non-empty component therefore lists as the single entry {"(empty)"}.
std::vector<std::string> components(ParseChain *chain) {
  std::vector<std::string> list;
  for (ParseChain *r = chain; r != nullptr; r = r->next) list.push_back(r->element ? utf8(r->element) : "(empty)");
  return list;
}

// Empty components from doubled, leading or trailing periods are dropped. Spaces stay part of a
// component, and multi-byte UTF-8 survives the round trip.
TEST(SplitString, SplitsOnPeriodsDroppingEmptyComponents) {
  const struct {
    const char *path;
    std::vector<std::string> expected;
  } cases[] = {
      {"Root.BLOB.BLOB", {"Root", "BLOB", "BLOB"}},
      {"Body", {"Body"}},
      {"Root..BLOB", {"Root", "BLOB"}},
      {".Root.BLOB", {"Root", "BLOB"}},
      {"Root.BLOB.", {"Root", "BLOB"}},
      {".BLOB.", {"BLOB"}},
      {"x.y.z", {"x", "y", "z"}},
      {" Root . BLOB", {" Root ", " BLOB"}},
      {"", {"(empty)"}},
      {".", {"(empty)"}},
      {"..", {"(empty)"}},
      {"r\xC3\xA9sum\xC3\xA9.\xF0\x9F\x98\x80", {"r\xC3\xA9sum\xC3\xA9", "\xF0\x9F\x98\x80"}},
  };
  for (const auto &c : cases) {
    const Text path(c.path);
    // Keeps a copy of the path with its terminator, to show that splitString writes nothing into
    // it.
    const std::vector<CciChar> before(path.get(), path.get() + CciCharLen(path) + 1);
    ParseChain *chain = splitString(path);
    EXPECT_EQ(components(chain), c.expected) << "path '" << c.path << "'";
    EXPECT_EQ(std::vector<CciChar>(path.get(), path.get() + before.size()), before) << "the path is not changed";
    deleteParseChain(chain);
  }
}

// Returns a fresh copy, released here with free, of the text before the first period, and moves
// the cursor past that one period only. So "..b" yields "" and leaves ".b", and empty input yields
// "" with the cursor left at the end.
TEST(GetNextSyntaxElement, MovesTheCursorPastOnePeriod) {
  const struct {
    const char *path;
    const char *component;
    const char *rest;
  } cases[] = {{"a.b", "a", "b"}, {"..b", "", ".b"}, {"", "", ""}, {"abc", "abc", ""}};
  for (const auto &c : cases) {
    const Text path(c.path);
    const CciChar *cursor = path.get();
    CciChar *component = getNextSyntaxElement(&cursor);
    EXPECT_EQ(utf8(component), c.component) << c.path;
    EXPECT_EQ(utf8(cursor), c.rest) << c.path;
    std::free(component);
  }
}

TEST(PutParseChainElement, AppendsNonEmptyAndLeavesEmptyToTheCaller) {
  ParseChain *chain = splitString(Text("A"));
  CciChar *empty = static_cast<CciChar *>(std::calloc(1, sizeof(CciChar)));
  // An empty string is not appended and stays the caller's to free, and a null element is ignored
  // too.
  putParseChainElement(chain, empty);
  EXPECT_EQ(components(chain), std::vector<std::string>{"A"});
  std::free(empty);
  putParseChainElement(chain, nullptr);
  CciChar *b = static_cast<CciChar *>(std::malloc(2 * sizeof(CciChar)));
  b[0] = 'B';
  b[1] = 0;
  putParseChainElement(chain, b);
  EXPECT_EQ(components(chain), (std::vector<std::string>{"A", "B"}));
  // A non-empty element is linked as given, so the chain now owns b and deleteParseChain releases
  // it.
  EXPECT_EQ(chain->next->element, b) << "stored, not copied";
  deleteParseChain(chain);
}

TEST(ParseChain, NullArgumentsRaise) {
  const CciChar **nullCursor = nullptr;
  const CciChar *cursorOnNull = nullptr;
  struct Case {
    const char *function;
    const char *trace;
    const char *insert;
    std::function<void()> call;
  };
  // Every null input raises type 1 with 0xC0000013 and one insert. Only deleteParseChain's insert
  // differs from its trace text.
  const std::vector<Case> cases = {
      {"deleteParseChain()", "Null parse chain provided", "Null pointer provided for a parse chain", [] { deleteParseChain(nullptr); }},
      {"getNextSyntaxElement()", "Null pointer for syntax element", "Null pointer for syntax element", [&] { getNextSyntaxElement(nullCursor); }},
      {"getNextSyntaxElement()", "Null pointer for syntax element", "Null pointer for syntax element", [&] { getNextSyntaxElement(&cursorOnNull); }},
      {"initialiseParseChain()", "Null pointer for parse chain", "Null pointer for parse chain", [] { initialiseParseChain(nullptr); }},
      {"putParseChainElement()", "Null pointer for parse chain", "Null pointer for parse chain", [] { putParseChainElement(nullptr, nullptr); }},
      {"splitString()", "Null pointer provided to string to be parsed", "Null pointer provided to string to be parsed", [] { splitString(nullptr); }},
  };
  for (const Case &c : cases) expectRaises(c.call, {1, "kivnodeutils", c.function, 0xC0000013, c.trace, {c.insert}});
}

TEST(ParseChain, ThousandsOfComponentsNeedNoRecursion) {
  std::string path;
  // 20000 "c." pairs; the trailing period adds no component, so exactly 20000 records are
  // expected.
  for (int i = 0; i < 20000; ++i) path += "c.";
  ParseChain *chain = splitString(Text(path));
  size_t count = 0;
  for (ParseChain *r = chain; r != nullptr; r = r->next) ++count;
  EXPECT_EQ(count, 20000u);
  deleteParseChain(chain);
}

#ifdef KIV_FAILING_MALLOC
// splitString on A.B.C allocates: head, then for each component its string and (after the first) a record.
TEST(ParseChain, EachAllocationFailureRaisesAndReleasesTheChainSoFar) {
  failing_malloc::watch({"libkivnodeutils"});
  // For A.B.C the allocations come in this order: the head in splitString, A's string, B's string,
  // B's record, C's string, then C's record.
  const std::vector<std::string> raisers = {"splitString()", "getNextSyntaxElement()", "getNextSyntaxElement()",
                                            "putParseChainElement()", "getNextSyntaxElement()", "putParseChainElement()"};
  // n runs one past the six allocations, so the last pass must succeed and give the whole chain.
  for (size_t n = 1; n <= raisers.size() + 1; ++n) {
    failing_malloc::failNth(static_cast<long>(n));
    ParseChain *chain = nullptr;
    const Text path("A.B.C");
    const auto raised = raisedBy([&] { chain = splitString(path); });
    const long held = failing_malloc::outstanding();
    failing_malloc::failNth(0);
    if (n <= raisers.size()) {
      ASSERT_TRUE(raised) << "allocation " << n;
      expectDiagnostic(*raised, {0, "kivnodeutils", raisers[n - 1].c_str(), 0xC0000004, "Malloc failure", {}});
      if (failing_malloc::accounting()) {
        EXPECT_EQ(held, 0) << "the chain built so far is released, allocation " << n;
      }
    } else {
      ASSERT_FALSE(raised);
      EXPECT_EQ(components(chain), (std::vector<std::string>{"A", "B", "C"}));
      deleteParseChain(chain);
    }
  }
}
#endif

} // namespace
