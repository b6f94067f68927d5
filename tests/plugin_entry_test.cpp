// The plug-in's entry as the broker calls it after loading packNode.lil: the factory, the two classes
// with their six-slot tables, every failure with its pass-on rule, and the one exported symbol.
#include "test_support.hpp"
#ifdef KIV_FAILING_MALLOC
#include "failing_malloc.hpp"
#endif

#include <cstdio>
#include <memory>

using namespace testing_support;

namespace {

// Each test starts with a reset test double and calls cbtStop when it ends.
class PluginEntry : public ::testing::Test {
protected:
  void SetUp() override { cbtReset(); }
  void TearDown() override { cbtStop(); }
  Plugin plugin;
};

// A single factory holds both classes, which share every callback except evaluate. The journal
// shows one factory creation followed by two class definitions. The entry also sets
// messageSourcePointer to "CompressorCatalogue".
TEST_F(PluginEntry, DefinesBothClassesInCompressionFactory) {
  CciFactory *factory = plugin.callEntry();
  ASSERT_NE(factory, nullptr);
  EXPECT_STREQ(cbhFactoryName(factory), "CompressionFactory");
  ASSERT_EQ(cbhClassCount(factory), 2);
  EXPECT_STREQ(cbhClassName(factory, 0), "PackNode");
  EXPECT_STREQ(cbhClassName(factory, 1), "DepackNode");
  const CniNodeVft *pack = cbhClassVft(factory, 0);
  const CniNodeVft *depack = cbhClassVft(factory, 1);
  EXPECT_EQ(pack->createContext, depack->createContext);
  EXPECT_EQ(pack->deleteContext, depack->deleteContext);
  EXPECT_EQ(pack->getAttributeName, depack->getAttributeName);
  EXPECT_EQ(pack->setAttribute, depack->setAttribute);
  EXPECT_EQ(pack->getAttribute, depack->getAttribute);
  EXPECT_NE(pack->evaluate, depack->evaluate);
  for (const CniNodeVft *table : {pack, depack}) {
    EXPECT_NE(table->createContext, nullptr);
    EXPECT_NE(table->evaluate, nullptr);
  }
  EXPECT_EQ(utf8(messageSourcePointer), "CompressorCatalogue");
  EXPECT_EQ(cbt::calls({"cniCreateNodeFactory", "cniDefineNodeClass"}),
            (std::vector<std::string>{"cniCreateNodeFactory", "cniDefineNodeClass", "cniDefineNodeClass"}));
}

struct EntryFailure {
  const char *name;
  std::vector<cbt::Fault> faults;
  bool passedOn; // the injected pending exception leaves instead of the entry's own
  uint32_t number;
  const char *trace;
  // 0 when the factory fails means no definition is tried; 2 when a definition fails means both
  // were asked for before the entry raised.
  int classDefinitions; // how many definitions were asked for
};

class PluginEntryFailure : public PluginEntry, public ::testing::WithParamInterface<EntryFailure> {};

TEST_P(PluginEntryFailure, RaisesOrPassesOn) {
  const EntryFailure &c = GetParam();
  for (const cbt::Fault &f : c.faults) cbtFail(f.operation.c_str(), f.nth, f.returnCode, f.result, f.value);
  const auto raised = raisedBy([&] { plugin.callEntry(); });
  ASSERT_TRUE(raised);
  if (c.passedOn) {
    // rfind with position 0 acts as a starts-with test on the injected fault's trace text.
    EXPECT_EQ(raised->traceText.rfind("injected fault in ", 0), 0u) << raised->traceText;
  } else {
    expectDiagnostic(*raised, {2, "kivnode", "bipGetMessageflowNodeFactory()", c.number, c.trace, {}});
  }
  EXPECT_EQ(cbt::callCount("cniDefineNodeClass"), c.classDefinitions);
}

// Each fault gives an operation, which call of it fails, the return code, and whether a null or a
// real handle comes back.
const cbt::Fault factoryNull{"cniCreateNodeFactory", 1, CCI_FAILURE, CBT_RESULT_NULL};
const cbt::Fault factoryNull64{"cniCreateNodeFactory", 1, CCI_EXCEPTION, CBT_RESULT_NULL};
const cbt::Fault packFails{"cniDefineNodeClass", 1, CCI_FAILURE, CBT_RESULT_NULL};
const cbt::Fault depackFails{"cniDefineNodeClass", 2, CCI_FAILURE, CBT_RESULT_NULL};
const cbt::Fault depack64{"cniDefineNodeClass", 2, CCI_EXCEPTION, CBT_RESULT_NULL};
const char *kDefinitionFailed = "Failed to create one of both of compressor and decompressor nodes";

INSTANTIATE_TEST_SUITE_P(
    Table, PluginEntryFailure,
    ::testing::Values(EntryFailure{"factory_null", {factoryNull}, false, 0xC0000005, "Null pointer exception", 0},
                      EntryFailure{"factory_null_pending", {factoryNull64}, true, 0, nullptr, 0},
                      EntryFailure{"pack_definition", {packFails}, false, 0xC0000001, kDefinitionFailed, 2},
                      EntryFailure{"depack_definition", {depackFails}, false, 0xC0000001, kDefinitionFailed, 2},
                      EntryFailure{"depack_pending_beats_pack_failure", {packFails, depack64}, true, 0, nullptr, 2}),
    CaseName());

TEST_F(PluginEntry, FactoryHandleWithACodeIsNoFailure) {
  // Only a null factory fails the entry; the code alone is not examined.
  cbt::fail("cniCreateNodeFactory", CCI_FAILURE, CBT_RESULT_REAL);
  EXPECT_NE(plugin.callEntry(), nullptr);
}

#ifdef KIV_FAILING_MALLOC
// The entry's three names are released whether it returns or an allocation fails while it makes them.
TEST_F(PluginEntry, ReleasesItsNamesOnEveryExit) {
  // A first call made before watching begins, so the message source that lives for the whole load
  // is not counted.
  ASSERT_NE(plugin.callEntry(), nullptr); // the message source exists from here on, for the whole load
  failing_malloc::watch({"packNode.lil", "libkivnodeutils"});
  int failures = 0;
  // Pass n fails the n-th allocation of a fresh entry call. Every pass, the successful last one
  // included, must leave nothing outstanding.
  for (long n = 1;; ++n) {
    Plugin again;
    failing_malloc::failNth(n);
    const auto raised = raisedBy([&] { again.callEntry(); });
    const bool fired = failing_malloc::fired();
    const long left = failing_malloc::outstanding();
    failing_malloc::failNth(0);
    if (failing_malloc::accounting()) {
      EXPECT_EQ(left, 0) << "allocation " << n;
    }
    if (!fired) {
      EXPECT_FALSE(raised) << "allocation " << n;
      break;
    }
    ++failures;
    ASSERT_TRUE(raised) << "allocation " << n;
    EXPECT_EQ(raised->type, 0) << raised->describe();
    EXPECT_EQ(raised->number, number(0xC0000004)) << raised->describe();
    EXPECT_EQ(raised->traceText, "Malloc failure");
  }
  EXPECT_EQ(failures, 3) << "one allocation a name";
}
#endif

#if !defined(_WIN32) // an ELF dynamic symbol table; Windows builds check the DLL export table with objdump
TEST(PluginExports, OnlyTheEntryIsExported) {
  // Lists only the defined dynamic symbols of the built plug-in. Each line's last space-separated
  // field is the symbol name.
  const std::string command = std::string("nm -D --defined-only ") + PACKNODE_PATH;
  std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  std::vector<std::string> symbols;
  char line[512];
  while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
    std::string text(line);
    // Strips the line ending before taking the field after the last space.
    text.erase(text.find_last_not_of("\r\n") + 1);
    symbols.push_back(text.substr(text.rfind(' ') + 1));
  }
  EXPECT_EQ(symbols, std::vector<std::string>{"bipGetMessageflowNodeFactory"});
}
#endif

} // namespace
