// The tree search by path: the first component as the start element, "Body" as its last child, the
// first child by name only, search flags 0, 1 and other, creation, and every log entry of a failure.
#include "test_support.hpp"

using namespace testing_support;

namespace {

// The single log entry a failing search is expected to write.
struct LogRow {
  uint32_t number; // with severity bits
  const char *trace;
  std::vector<std::string> inserts;
};

// One row of the search table. Its faults are injected after the message is built, so only the
// search's own broker calls can fail.
struct SearchCase {
  const char *name;
  const char *tree; // children of Root
  const char *path;
  int32_t flags;
  std::vector<cbt::Fault> faults;
  const char *result;    // the dump (with types) of the element found, "Root..." for the start, or null
  const char *treeAfter; // the whole tree afterwards
  std::optional<LogRow> log;
};

const char *kMissing = "Missing syntax element and seach flags to not permit dynamic creation";
const char *kChildSearch = "Failed to find required element as child of current element.";
const char *kLastChild = "Failed to locate last child of root!";
// A BLOB holding a BLOB with value "x", the shape that Root.BLOB.BLOB reaches.
const char *kTwo = "BLOB:N{BLOB:NV=\"x\"}";

class PathSearch : public ::testing::TestWithParam<SearchCase> {
protected:
  void TearDown() override { cbtStop(); }
};

TEST_P(PathSearch, FindsCreatesOrLogs) {
  const SearchCase &c = GetParam();
  initMessageSourcePointer();
  CciMessage *message = messageWith(c.tree);
  const Text path(c.path);
  cbtReset();
  for (const cbt::Fault &f : c.faults) cbtFail(f.operation.c_str(), f.nth, f.returnCode, f.result, f.value);
  CciElement *found = nullptr;
  // Flags 0 only locate and log a miss, 1 creates what is missing, and 2 or -1 locate without
  // logging.
  const auto raised = raisedBy([&] { found = searchParseTree(root(message), path, c.flags); });
  EXPECT_FALSE(raised) << "a search never raises for a missing element; 64 is not passed on";
  if (c.result == nullptr) EXPECT_EQ(found, nullptr);
  else if (found == nullptr) ADD_FAILURE() << "nothing found, expected " << c.result;
  else EXPECT_EQ(dump(found, true), c.result);
  // The tree is compared afterwards to show what was created, and that a failure leaves earlier
  // creations in place.
  EXPECT_EQ(dumpMessage(message), c.treeAfter);
  const auto entries = cbt::logEntries();
  if (c.log) {
    ASSERT_EQ(entries.size(), 1u);
    expectDiagnostic(entries[0], {0, "kivnodeutils", "searchParseTree()", c.log->number, c.log->trace, c.log->inserts});
  } else {
    // The streamed text is built only when the expectation fails, and then entries is not empty.
    EXPECT_TRUE(entries.empty()) << entries[0].traceText;
  }
  int rc = 0;
  cbtStop();
  cniDeleteMessage(&rc, message);
}

// The first component always stands for the start element, whatever its name. "Body", with that
// exact case, moves to Root's last child, while "body" is just a first component. Only the first
// child of a given name is searched, so the B under the second A is never reached. With flag 1,
// creation adds a B under the first A instead.
INSTANTIATE_TEST_SUITE_P(
    Paths, PathSearch,
    ::testing::Values(
        SearchCase{"found_locating", kTwo, "Root.BLOB.BLOB", 0, {}, "BLOB:NV=\"x\"", "Root:N{BLOB:N{BLOB:NV=\"x\"}}", {}},
        SearchCase{"found_creating", kTwo, "Root.BLOB.BLOB", 1, {}, "BLOB:NV=\"x\"", "Root:N{BLOB:N{BLOB:NV=\"x\"}}", {}},
        SearchCase{"inner_missing_locating", "BLOB:N", "Root.BLOB.BLOB", 0, {}, nullptr, "Root:N{BLOB:N}",
                   LogRow{0x80000006, kMissing, {"BLOB"}}},
        SearchCase{"inner_missing_created_as_name_value", "BLOB:N", "Root.BLOB.BLOB", 1, {}, "BLOB:NV",
                   "Root:N{BLOB:N{BLOB:NV}}", {}},
        SearchCase{"all_missing_created", "Other:N", "Root.BLOB.BLOB", 1, {}, "BLOB:NV", "Root:N{Other:N,BLOB:N{BLOB:NV}}", {}},
        SearchCase{"one_component_is_the_start", kTwo, "Anything", 0, {}, "Root:N{BLOB:N{BLOB:NV=\"x\"}}",
                   "Root:N{BLOB:N{BLOB:NV=\"x\"}}", {}},
        SearchCase{"empty_path_is_the_start", "A:N", "", 1, {}, "Root:N{A:N}", "Root:N{A:N}", {}},
        SearchCase{"periods_only_are_the_start", "A:N", "..", 0, {}, "Root:N{A:N}", "Root:N{A:N}", {}},
        SearchCase{"leading_period_is_one_component", "BLOB:N", ".BLOB", 0, {}, "Root:N{BLOB:N}", "Root:N{BLOB:N}", {}},
        SearchCase{"body_is_the_last_child", "A:N,B:V", "Body", 0, {}, "B:V", "Root:N{A:N,B:V}", {}},
        SearchCase{"body_then_child", "A:N,B:N{X:NV,X:V}", "Body.X", 0, {}, "X:NV", "Root:N{A:N,B:N{X:NV,X:V}}", {}},
        SearchCase{"lower_case_body_is_ordinary", "A:N", "body", 0, {}, "Root:N{A:N}", "Root:N{A:N}", {}},
        SearchCase{"body_without_children", "", "Body.X", 1, {}, nullptr, "Root:N",
                   LogRow{0x80000006, kLastChild, {"Last child of root"}}},
        SearchCase{"only_first_of_same_name_locating", "A:N,A:N{B:NV}", "Root.A.B", 0, {}, nullptr, "Root:N{A:N,A:N{B:NV}}",
                   LogRow{0x80000006, kMissing, {"B"}}},
        SearchCase{"only_first_of_same_name_creating", "A:N,A:N{B:NV}", "Root.A.B", 1, {}, "B:NV",
                   "Root:N{A:N{B:NV},A:N{B:NV}}", {}},
        SearchCase{"existing_element_of_any_type", "A:V{B:N}", "Root.A.B", 1, {}, "B:N", "Root:N{A:V{B:N}}", {}},
        SearchCase{"other_flags_find", kTwo, "Root.BLOB.BLOB", 2, {}, "BLOB:NV=\"x\"", "Root:N{BLOB:N{BLOB:NV=\"x\"}}", {}},
        SearchCase{"other_flags_missing_no_log", "BLOB:N", "Root.BLOB.BLOB", -1, {}, nullptr, "Root:N{BLOB:N}", {}},
        SearchCase{"component_names_insert_utf8", "", "Root.r\xC3\xA9sum\xC3\xA9", 0, {}, nullptr, "Root:N",
                   LogRow{0x80000006, kMissing, {"r\xC3\xA9sum\xC3\xA9"}}},
        // Broker failures: logged, never passed on, nothing undone.
        SearchCase{"last_child_fails", "A:N", "Body", 0, {{"cniLastChild", 1, CCI_FAILURE, CBT_RESULT_REAL}}, nullptr,
                   "Root:N{A:N}", LogRow{0x80000006, kLastChild, {"Last child of root"}}},
        SearchCase{"last_child_64", "A:N", "Body", 0, {{"cniLastChild", 1, CCI_EXCEPTION, CBT_RESULT_REAL}}, nullptr,
                   "Root:N{A:N}", LogRow{0x80000006, kLastChild, {"Last child of root"}}},
        SearchCase{"child_search_fails", kTwo, "Root.BLOB.BLOB", 1, {{"cniSearchFirstChild", 2, CCI_FAILURE, CBT_RESULT_REAL}},
                   nullptr, "Root:N{BLOB:N{BLOB:NV=\"x\"}}", LogRow{0x80000006, kChildSearch, {"BLOB"}}},
        SearchCase{"child_search_64", kTwo, "Root.BLOB.BLOB", 0, {{"cniSearchFirstChild", 1, CCI_EXCEPTION, CBT_RESULT_NULL}},
                   nullptr, "Root:N{BLOB:N{BLOB:NV=\"x\"}}", LogRow{0x80000006, kChildSearch, {"BLOB"}}},
        SearchCase{"create_fails", "", "Root.A.B", 1, {{"cniCreateElementAsLastChild", 1, CCI_FAILURE, CBT_RESULT_NULL}}, nullptr,
                   "Root:N", LogRow{0xC0000007, "Failed to create an element as last child", {}}},
        SearchCase{"create_64", "", "Root.A", 1, {{"cniCreateElementAsLastChild", 1, CCI_EXCEPTION, CBT_RESULT_NULL}}, nullptr,
                   "Root:N", LogRow{0xC0000007, "Failed to create an element as last child", {}}},
        SearchCase{"second_create_fails_first_stays", "", "Root.A.B", 1,
                   {{"cniCreateElementAsLastChild", 2, CCI_FAILURE, CBT_RESULT_NULL}}, nullptr, "Root:N{A:N}",
                   LogRow{0xC0000007, "Failed to create an element as last child", {}}},
        SearchCase{"set_type_fails_element_stays", "", "Root.A", 1, {{"cniSetElementType", 1, CCI_FAILURE, CBT_RESULT_NULL}},
                   nullptr, "Root:N{_:0}", LogRow{0xC0000008, "Failed to set type of newly created element", {}}},
        SearchCase{"set_name_fails_element_stays", "", "Root.A", 1, {{"cniSetElementName", 1, CCI_EXCEPTION, CBT_RESULT_NULL}},
                   nullptr, "Root:N{_:NV}", LogRow{0xC0000014, "Failed to set element name", {}}}),
    CaseName());

// A one-component path returns the start element with no broker call. With flag 1, each missing
// component is searched, created as a last child, typed and then named, in that order. The inner A
// gets type 0x01000000 and the final B gets 0x03000000.
TEST(PathSearchCalls, OneComponentMakesNoBrokerCallAndCreationCallsInOrder) {
  CciMessage *message = newMessage();
  const Text one("Root");
  const Text three("Root.A.B");
  CciElement *start = root(message);
  cbtReset();
  EXPECT_EQ(searchParseTree(start, one, 1), start);
  EXPECT_TRUE(cbt::calls().empty());
  searchParseTree(start, three, 1);
  const auto journal = cbt::journal();
  std::vector<std::string> texts;
  for (const auto &call : journal) texts.push_back(call.text());
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "cniSearchFirstChild(Root, 4, 0x01000000, \"A\")", "cniCreateElementAsLastChild(Root)",
                       "cniSetElementType((unnamed), 0x01000000)", "cniSetElementName((unnamed), \"A\")",
                       "cniSearchFirstChild(A, 4, 0x01000000, \"B\")", "cniCreateElementAsLastChild(A)",
                       "cniSetElementType((unnamed), 0x03000000)", "cniSetElementName((unnamed), \"B\")"}));
  cbtStop();
  int rc = 0;
  cniDeleteMessage(&rc, message);
}

// A null path is reported from splitString(), with its 0xC0000013 and its insert.
TEST(PathSearchCalls, NullPathRaisesFromTheSplit) {
  CciMessage *message = newMessage();
  expectRaises([&] { searchParseTree(root(message), nullptr, 0); },
               {1, "kivnodeutils", "splitString()", 0xC0000013, "Null pointer provided to string to be parsed",
                {"Null pointer provided to string to be parsed"}});
  int rc = 0;
  cniDeleteMessage(&rc, message);
}

} // namespace
