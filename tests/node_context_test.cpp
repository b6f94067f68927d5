// The node context and attribute callbacks of both classes, reached through the tables that the entry
// of packNode.lil registers: defaults, listing, reading, setting, buffers, terminals and failures.
#include "test_support.hpp"
#ifdef KIV_FAILING_MALLOC
#include "failing_malloc.hpp"
#endif

using namespace testing_support;

namespace {

class NodeContextTest : public ::testing::TestWithParam<const char *> {
protected:
  void SetUp() override { plugin.callEntry(); }
  void TearDown() override { cbtStop(); }
  Plugin plugin;
};

// Reads the name at an index into a 64-unit buffer pre-filled with 0x7777 and tells the callback
// it has 128 bytes. The callback's return code goes out through result. If the first unit is still
// 0x7777, nothing was written and "(untouched)" comes back; otherwise the copied text comes back
// as UTF-8.
std::string nameAt(Node &node, int32_t index, int32_t *result) {
  std::vector<CciChar> buffer(64, 0x7777);
  *result = node.vft->getAttributeName(node.context, index, buffer.data(), 128);
  return buffer[0] == 0x7777 ? "(untouched)" : utf8(buffer.data());
}

TEST_P(NodeContextTest, ListsTheThreeAttributesInOrder) {
  Node node(GetParam());
  const struct {
    int32_t index;
    int32_t result;
    const char *name;
  } cases[] = {{0, 0, "inputSource"}, {1, 0, "outputSource"}, {2, 0, "specialString"}, {3, 1, "(untouched)"}, {-1, 1, "(untouched)"}};
  for (const auto &c : cases) {
    int32_t result = -1;
    EXPECT_EQ(nameAt(node, c.index, &result), c.name) << c.index;
    EXPECT_EQ(result, c.result) << c.index;
  }
}

TEST_P(NodeContextTest, DefaultsThenSettingsReplaceButNeverAdd) {
  Node node(GetParam());
  // Both source paths default to Root.BLOB.BLOB and specialString defaults to empty text. The
  // helper's "(none)" for an unknown name is kept apart from that empty default.
  EXPECT_EQ(node.get("inputSource"), "Root.BLOB.BLOB");
  EXPECT_EQ(node.get("outputSource"), "Root.BLOB.BLOB");
  EXPECT_EQ(node.get("specialString"), "");
  EXPECT_EQ(node.get("unknown"), "(none)");
  EXPECT_EQ(node.set("outputSource", "Body.Out"), 0);
  EXPECT_EQ(node.get("outputSource"), "Body.Out");
  EXPECT_EQ(node.set("specialString", "gzip:9"), 0);
  EXPECT_EQ(node.get("specialString"), "gzip:9");
  // Setting a name that is not in the list returns 1, as does a name that differs only in letter
  // case.
  EXPECT_EQ(node.set("unknown", "x"), 1);
  EXPECT_EQ(node.set("InputSource", "x"), 1) << "names compare with their case";
  int32_t result = -1;
  // Index 3 still fails after the successful sets, so a set only replaces the value of a key that
  // already exists.
  nameAt(node, 3, &result);
  EXPECT_EQ(result, 1) << "setting never adds a key";
  // Context creation makes exactly two terminals, found here as "out" with 1 and "in" with 0.
  EXPECT_EQ(cbhTerminalCount(node.object), 2);
  EXPECT_NE(cbhFindTerminal(node.object, "out", 1), nullptr);
  EXPECT_NE(cbhFindTerminal(node.object, "in", 0), nullptr);
}

// The size is given in bytes, and at most bytes/2 units are written, terminator included, so the
// text is cut short. With 9 bytes there are 4 units, giving "inp" and 0, and the ninth byte stays
// unused. With 4 bytes there are 2 units, giving "i" and 0. With 2 bytes only the terminator fits.
// With 1 or 0 bytes nothing is written.
TEST_P(NodeContextTest, CopiesIntoHalfTheByteSizeAndNeverPastIt) {
  Node node(GetParam());
  const struct {
    uint32_t bytes;
    std::vector<CciChar> expected; // the first 6 units of a buffer pre-filled with 0x7777
  } cases[] = {
      {9, {'i', 'n', 'p', 0, 0x7777, 0x7777}},  // 4 units; the odd last byte is not written
      {4, {'i', 0, 0x7777, 0x7777, 0x7777, 0x7777}},
      {2, {0, 0x7777, 0x7777, 0x7777, 0x7777, 0x7777}},
      {1, {0x7777, 0x7777, 0x7777, 0x7777, 0x7777, 0x7777}}, // no room for a terminator: nothing written
      {0, {0x7777, 0x7777, 0x7777, 0x7777, 0x7777, 0x7777}},
  };
  for (const auto &c : cases) {
    for (bool byName : {false, true}) {
      std::vector<CciChar> buffer(6, 0x7777);
      const int32_t result = byName ? node.vft->getAttribute(node.context, Text("inputSource"), buffer.data(), c.bytes)
                                    : node.vft->getAttributeName(node.context, 0, buffer.data(), c.bytes);
      EXPECT_EQ(result, 0);
      std::vector<CciChar> expected = c.expected;
      if (byName && c.bytes >= 4) expected[0] = 'R', expected[1] = c.bytes >= 6 ? 'o' : 0;
      if (byName && c.bytes == 9) expected[2] = 'o', expected[3] = 0;
      EXPECT_EQ(buffer, expected) << c.bytes << " bytes, by " << (byName ? "name" : "index");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothClasses, NodeContextTest, ::testing::Values("PackNode", "DepackNode"));

class NodeContextFailures : public ::testing::Test {
protected:
  // The PackNode table and its factory exist only after the entry has run. The test double is then
  // reset so each test sees only its own calls.
  void SetUp() override {
    plugin.callEntry();
    vft = cbhFindClass("PackNode", &factory);
    cbtReset();
  }
  void TearDown() override { cbtStop(); }
  Plugin plugin;
  CciFactory *factory = nullptr;
  const CniNodeVft *vft = nullptr;
};

// Each callback given a null context raises type 2 from "kivnode" with 0xC0000003 and its own
// function name. Only getAttribute's trace ends in "attribute".
TEST_F(NodeContextFailures, NullContextRaisesWithEachCallbacksText) {
  CciChar buffer[8];
  struct Case {
    const char *function;
    const char *trace;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"CompDecompDeleteNodeContext()", "Function passed null context", [&] { vft->deleteContext(nullptr); }},
      {"CompDecompGetAttributeName()", "Function passed null context", [&] { vft->getAttributeName(nullptr, 0, buffer, 16); }},
      {"CompDecompSetAttribute()", "Function passed null context", [&] { vft->setAttribute(nullptr, Text("a"), Text("b")); }},
      {"CompDecompGetAttribute()", "Function passed null context attribute",
       [&] { vft->getAttribute(nullptr, Text("a"), buffer, 16); }},
  };
  for (const Case &c : cases) expectRaises(c.call, {2, "kivnode", c.function, 0xC0000003, c.trace, {}});
}

// Three kinds of fault are tried: a null output terminal with a failure or exception code, a null
// input terminal with success, and a real input handle with a failure code. Each one raises the
// node's own 0xC0000002, never a pass-on, and the journal shows both terminals were asked for,
// output first.
TEST_F(NodeContextFailures, TerminalFailuresRaiseAfterAskingForBothTerminals) {
  struct Case {
    const char *name;
    cbt::Fault fault;
  };
  const std::vector<Case> cases = {
      {"output null", {"cniCreateOutputTerminal", 1, CCI_FAILURE, CBT_RESULT_NULL}},
      {"output 64 gets no pass-on", {"cniCreateOutputTerminal", 1, CCI_EXCEPTION, CBT_RESULT_NULL}},
      {"input null with code 0", {"cniCreateInputTerminal", 1, CCI_SUCCESS, CBT_RESULT_NULL}},
      {"input handle with a code", {"cniCreateInputTerminal", 1, CCI_FAILURE, CBT_RESULT_REAL}},
  };
  for (const Case &c : cases) {
    CciNode *object = cbhCreateNodeObject("n");
    cbtReset();
    // Fails only the first call of the named operation, with the case's code and result kind.
    cbtFail(c.fault.operation.c_str(), 1, c.fault.returnCode, c.fault.result, 0);
    expectRaises([&] { vft->createContext(factory, Text("n"), object); },
                 {2, "kivnode", "CompDecompCreateNodeContext()", 0xC0000002, "Failed to create one or more node terminals", {}});
    EXPECT_EQ(cbt::calls({"cniCreateOutputTerminal", "cniCreateInputTerminal"}),
              (std::vector<std::string>{"cniCreateOutputTerminal", "cniCreateInputTerminal"}))
        << c.name;
    cbhDeleteNodeObject(object);
  }
}

#ifdef KIV_FAILING_MALLOC
// Every allocation of a node context's creation, failed in turn: "Malloc failure" from the operation
// that allocates, and nothing left allocated (the sanitizer build checks the heap at exit).
TEST_F(NodeContextFailures, EveryAllocationFailureOfCreationReleasesWhatWasMade) {
  cbtStop();
  // Only allocations made from the plug-in and the utility library are counted and failed.
  failing_malloc::watch({"packNode.lil", "libkivnodeutils"});
  const std::vector<std::string> raisers = {"CciString()", "CciString()", "CciString()", "CciString()", "CciString()",
                                            "CciString()", "CciString()", "CompDecompCreateNodeContext()",
                                            "CompDecompCreateNodeContext()"};
  int trials = 0;
  // Pass n fails the n-th allocation of one creation. The loop ends at the first n where no
  // failure fired; that creation must succeed, and its context is deleted.
  for (long n = 1;; ++n) {
    CciNode *object = cbhCreateNodeObject("n");
    failing_malloc::failNth(n);
    CciContext *context = nullptr;
    const Text nodeName("n");
    const auto raised = raisedBy([&] { context = vft->createContext(factory, nodeName, object); });
    const bool fired = failing_malloc::fired();
    const long held = failing_malloc::outstanding();
    failing_malloc::failNth(0);
    if (!fired) {
      ASSERT_FALSE(raised);
      vft->deleteContext(context);
      cbhDeleteNodeObject(object);
      break;
    }
    ++trials;
    ASSERT_TRUE(raised) << "allocation " << n;
    if (failing_malloc::accounting()) {
      EXPECT_EQ(held, 0) << "strings, context and chain are released, allocation " << n;
    }
    // Allocations 1 to 7 raise from CciString() and 8 and 9 from CompDecompCreateNodeContext().
    // Every later one, up to trial 17, raises from putContextAttribute().
    const std::string expectedFunction = static_cast<size_t>(n) <= raisers.size() ? raisers[n - 1] : "putContextAttribute()";
    // The component name follows the raising function: "kivnode" for the creation callback and
    // "kivnodeutils" for every other raiser.
    expectDiagnostic(*raised, {0, expectedFunction == "CompDecompCreateNodeContext()" ? "kivnode" : "kivnodeutils",
                               expectedFunction.c_str(), 0xC0000004, "Malloc failure", {}});
    cbhDeleteNodeObject(object);
  }
  EXPECT_EQ(trials, 17) << "seven strings, the context, the head, and three stores of up to three blocks";
}
#endif

} // namespace
