// Conditioning of the output element: which element is renewed for each kind of target, where the fresh
// element stands, the broker calls in order, every failure row with its pass-on of 64, and the cases
// where a failing call is deliberately no failure.
#include "test_support.hpp"
#ifdef KIV_FAILING_MALLOC
#include "failing_malloc.hpp"
#endif

using namespace testing_support;

namespace {

// Steps from the first child through next siblings `index` times; when `index` is at least the
// child count the walk runs off the end and yields null. The return codes are ignored.
CciElement *childAt(CciElement *parent, int index) {
  int rc = 0;
  CciElement *e = cniFirstChild(&rc, parent);
  while (index-- > 0 && e != nullptr) e = cniNextSibling(&rc, e);
  return e;
}

// Applies childAt once per index, so {0, 1} is the second child of Root's first child, and an
// empty list returns `start` itself.
CciElement *at(CciElement *start, const std::vector<int> &indices) {
  for (int i : indices) start = childAt(start, i);
  return start;
}

// One parameter row; `raisedTrace` picks the outcome: null expects success with a fresh element,
// the text held in kPending expects the injected exception to come out unchanged, and any other
// text expects that trace in a diagnostic.
struct ConditioningCase {
  const char *name;
  const char *tree;         // children of Root
  std::vector<int> target;  // child indices from Root
  // Each fault is armed with cbtFail by operation name and call number before replaceWithNameValue
  // runs.
  std::vector<cbt::Fault> faults;
  const char *result;       // dump with types of the returned element, or null when it raises
  // Dump of the whole message after the call, checked in every outcome, so a failure row shows how
  // far the change got.
  const char *treeAfter;
  const char *raisedTrace;  // the row's trace text, "pending" for a passed-on 64, or null
};

// Rows are matched against this by string content, not by pointer, so any literal "pending"
// selects the pass-on branch.
const char *kPending = "pending";

// TearDown also calls cbtStop, so an assertion that returns early from the body still ends
// injection.
class Conditioning : public ::testing::TestWithParam<ConditioningCase> {
protected:
  void TearDown() override { cbtStop(); }
};

// The target is found with the test's own navigation before cbtReset, and only then are faults
// armed, so that navigation comes ahead of injection.
TEST_P(Conditioning, RenewsTheValueCarryingElement) {
  const ConditioningCase &c = GetParam();
  initMessageSourcePointer();
  CciMessage *message = messageWith(c.tree);
  CciElement *target = at(root(message), c.target);
  ASSERT_NE(target, nullptr);
  cbtReset();
  for (const cbt::Fault &f : c.faults) cbtFail(f.operation.c_str(), f.nth, f.returnCode, f.result, f.value);
  CciElement *fresh = nullptr;
  // `fresh` keeps its null value when replaceWithNameValue raises.
  const auto raised = raisedBy([&] { fresh = replaceWithNameValue(target); });
  if (c.raisedTrace == nullptr) {
    // The streamed text is only evaluated when the assertion fails, that is when `raised` holds a
    // diagnostic.
    ASSERT_FALSE(raised) << raised->traceText;
    ASSERT_NE(fresh, nullptr);
    // With types shown, "T:NV" and no value text means the returned element has the target's name
    // and type but no value.
    EXPECT_EQ(dump(fresh, true), c.result);
  } else if (std::string(c.raisedTrace) == kPending) {
    ASSERT_TRUE(raised);
    // rfind with position 0 is a prefix test: the trace must begin with "injected fault in ".
    EXPECT_EQ(raised->traceText.rfind("injected fault in ", 0), 0u) << raised->traceText;
  } else {
    ASSERT_TRUE(raised);
    // The row's trace text is expected both as the trace and as the one insert.
    expectDiagnostic(*raised, {1, "kivnodeutils", "replaceWithNameValue()", 0xC000000D, c.raisedTrace, {c.raisedTrace}});
  }
  EXPECT_EQ(dumpMessage(message), c.treeAfter);
  // Injection ends before the cleanup call, so the cleanup is made after the fault layer is
  // stopped.
  cbtStop();
  int rc = 0;
  cniDeleteMessage(&rc, message);
}

// The argument order differs from the field order {operation, nth, returnCode, result, value}; nth
// defaults to the first call and the value to 0.
cbt::Fault fault(const char *operation, int returnCode, int nth = 1, CbtResult result = CBT_RESULT_NULL) {
  return {operation, nth, returnCode, result, 0};
}

// P holds one BLOB:NV child with value "x"; target {0, 0} is that BLOB.
const char *kNV = "P:N{BLOB:NV=\"x\"}";

// Examples: with two value children of N, only the first is renewed and "2" stays; an X:0 element
// with a child C becomes a bare _:V and C goes with the detached element; N without a value child
// gets a fresh _:V placed before A; when the left-sibling query fails, T is put first, so S, T
// becomes T, S; and when the temporary cannot be made, the call raises "Failed to detach target
// element" and leaves the tree unchanged.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Conditioning,
    ::testing::Values(
        ConditioningCase{"name_value_only_child", kNV, {0, 0}, {}, "BLOB:NV", "Root:N{P:N{BLOB:NV}}", nullptr},
        ConditioningCase{"name_value_after_left_sibling", "P:N{S:V,T:NV=\"x\",U:N}", {0, 1}, {}, "T:NV", "Root:N{P:N{S:V,T:NV,U:N}}", nullptr},
        ConditioningCase{"value_element", "P:N{A:N,_:V=\"x\"}", {0, 1}, {}, "_:V", "Root:N{P:N{A:N,_:V}}", nullptr},
        ConditioningCase{"other_type_becomes_value", "P:N{X:0=\"x\"{C:N}}", {0, 0}, {}, "_:V", "Root:N{P:N{_:V}}", nullptr},
        ConditioningCase{"name_element_renews_its_value_child", "N:N{A:N,_:V=\"x\",B:N}", {0}, {}, "_:V", "Root:N{N:N{A:N,_:V,B:N}}", nullptr},
        ConditioningCase{"name_element_without_value_child", "N:N{A:N}", {0}, {}, "_:V", "Root:N{N:N{_:V,A:N}}", nullptr},
        ConditioningCase{"name_element_two_value_children", "N:N{_:V=\"1\",_:V=\"2\"}", {0}, {}, "_:V", "Root:N{N:N{_:V,_:V=\"2\"}}", nullptr},
        // A failing left-sibling query is never an error: the element counts as a first child.
        ConditioningCase{"left_sibling_query_fails", "P:N{S:V,T:NV}", {0, 1}, {fault("cniPreviousSibling", CCI_FAILURE)}, "T:NV",
                         "Root:N{P:N{T:NV,S:V}}", nullptr},
        ConditioningCase{"left_sibling_query_64", "P:N{S:V,T:NV}", {0, 1}, {fault("cniPreviousSibling", CCI_EXCEPTION)}, "T:NV",
                         "Root:N{P:N{T:NV,S:V}}", nullptr},
        // The temporary element's two calls are not examined.
        ConditioningCase{"temporary_made_despite_codes", "N:N{A:N}", {0},
                         {fault("cniCreateElementAsFirstChild", CCI_FAILURE, 1, CBT_RESULT_REAL), fault("cniSetElementType", CCI_EXCEPTION, 1, CBT_RESULT_REAL)},
                         "_:V", "Root:N{N:N{_:V,A:N}}", nullptr},
        ConditioningCase{"value_child_search_fails_makes_temporary", "N:N{_:V=\"x\"}", {0}, {fault("cniSearchFirstChild", CCI_EXCEPTION)},
                         "_:V", "Root:N{N:N{_:V,_:V=\"x\"}}", nullptr},
        ConditioningCase{"no_temporary_nothing_to_detach", "N:N{A:N}", {0}, {fault("cniCreateElementAsFirstChild", CCI_EXCEPTION)},
                         nullptr, "Root:N{N:N{A:N}}", "Failed to detach target element"}),
    CaseName());

// treeAfter shows the stopping point: failures up to and including detach leave BLOB in place;
// failed creation leaves "P:N" with BLOB gone; a failed type leaves an unnamed, untyped "_:0"; a
// failed name leaves "_:NV". In detach_64_temporary_stays, the temporary _:V made for N stays in
// the tree. A too-small code on cniElementName counts as the name failure.
INSTANTIATE_TEST_SUITE_P(
    Failures, Conditioning,
    ::testing::Values(
        ConditioningCase{"parent", kNV, {0, 0}, {fault("cniParent", CCI_FAILURE)}, nullptr, "Root:N{P:N{BLOB:NV=\"x\"}}", "Failed to navigate to parent element"},
        ConditioningCase{"parent_64", kNV, {0, 0}, {fault("cniParent", CCI_EXCEPTION)}, nullptr, "Root:N{P:N{BLOB:NV=\"x\"}}", kPending},
        ConditioningCase{"name", kNV, {0, 0}, {fault("cniElementName", CCI_BUFFER_TOO_SMALL)}, nullptr, "Root:N{P:N{BLOB:NV=\"x\"}}", "Failed to determine name of element"},
        ConditioningCase{"name_64", kNV, {0, 0}, {fault("cniElementName", CCI_EXCEPTION)}, nullptr, "Root:N{P:N{BLOB:NV=\"x\"}}", kPending},
        ConditioningCase{"type", kNV, {0, 0}, {fault("cniElementType", CCI_FAILURE)}, nullptr, "Root:N{P:N{BLOB:NV=\"x\"}}", "Failed to determine type of element"},
        ConditioningCase{"type_64", kNV, {0, 0}, {fault("cniElementType", CCI_EXCEPTION)}, nullptr, "Root:N{P:N{BLOB:NV=\"x\"}}", kPending},
        ConditioningCase{"detach", kNV, {0, 0}, {fault("cniDetach", CCI_FAILURE)}, nullptr, "Root:N{P:N{BLOB:NV=\"x\"}}", "Failed to detach target element"},
        ConditioningCase{"detach_64_temporary_stays", "N:N{A:N}", {0}, {fault("cniDetach", CCI_EXCEPTION)}, nullptr, "Root:N{N:N{_:V,A:N}}", kPending},
        ConditioningCase{"create_first_child", kNV, {0, 0}, {fault("cniCreateElementAsFirstChild", CCI_FAILURE)}, nullptr, "Root:N{P:N}", "Failed to create child element"},
        ConditioningCase{"create_after_64", "P:N{S:V,T:NV}", {0, 1}, {fault("cniCreateElementAfter", CCI_EXCEPTION)}, nullptr, "Root:N{P:N{S:V}}", kPending},
        ConditioningCase{"set_type_fresh_stays", kNV, {0, 0}, {fault("cniSetElementType", CCI_FAILURE)}, nullptr, "Root:N{P:N{_:0}}", "Failed to set element type"},
        ConditioningCase{"set_type_64", kNV, {0, 0}, {fault("cniSetElementType", CCI_EXCEPTION)}, nullptr, "Root:N{P:N{_:0}}", kPending},
        ConditioningCase{"set_name", kNV, {0, 0}, {fault("cniSetElementName", CCI_FAILURE)}, nullptr, "Root:N{P:N{_:NV}}", "Failed to set element name"},
        ConditioningCase{"set_name_64", kNV, {0, 0}, {fault("cniSetElementName", CCI_EXCEPTION)}, nullptr, "Root:N{P:N{_:NV}}", kPending}),
    CaseName());

// First case: an NV target with a left sibling S is recreated after S. Second case: the
// value-child search of a name element finds nothing, so a temporary is made as first child,
// typed, queried for its left sibling and detached. The fresh element is then made as first child
// and typed, and no name is set.
TEST(ConditioningCalls, BrokerCallsInOrder) {
  struct Case {
    const char *tree;
    std::vector<int> target;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"P:N{S:V,T:NV}", {0, 1},
       {"cniParent(T)", "cniPreviousSibling(T)", "cniElementName(T, 1023)", "cniElementType(T)", "cniDetach(T)",
        "cniCreateElementAfter(S)", "cniSetElementType((unnamed), 0x03000000)", "cniSetElementName((unnamed), \"T\")"}},
      {"N:N{A:N}", {0},
       {"cniParent(N)", "cniPreviousSibling(N)", "cniElementName(N, 1023)", "cniElementType(N)",
        "cniSearchFirstChild(N, 2, 0x02000000, null)", "cniCreateElementAsFirstChild(N)",
        "cniSetElementType((unnamed), 0x02000000)", "cniPreviousSibling((unnamed))", "cniDetach((unnamed))",
        "cniCreateElementAsFirstChild(N)", "cniSetElementType((unnamed), 0x02000000)"}},
  };
  for (const Case &c : cases) {
    CciMessage *message = messageWith(c.tree);
    CciElement *target = at(root(message), c.target);
    // Reset after navigation, so the journal holds only the calls of replaceWithNameValue; its
    // return value is not needed here.
    cbtReset();
    replaceWithNameValue(target);
    std::vector<std::string> texts;
    for (const auto &call : cbt::journal()) texts.push_back(call.text());
    EXPECT_EQ(texts, c.calls) << c.tree;
    cbtStop();
    int rc = 0;
    cniDeleteMessage(&rc, message);
  }
}

// Afterwards the detached target has no parent and still holds its value "old". A 1023-unit name
// is copied into the fresh element, while a 1024-unit name raises the name error.
TEST(ConditioningCalls, DetachedElementKeepsItsValueAndNamesUpTo1023UnitsFit) {
  CciMessage *message = messageWith(std::string("P:N{") + std::string(1023, 'n') + ":NV=\"old\"}");
  CciElement *target = at(root(message), {0, 0});
  CciElement *fresh = replaceWithNameValue(target);
  int rc = 0;
  EXPECT_EQ(cniParent(&rc, target), nullptr) << "detached";
  EXPECT_EQ(bytesOf(target), "old");
  EXPECT_EQ(dump(fresh, true), std::string(1023, 'n') + ":NV");
  cniDeleteMessage(&rc, message);

  // Both kinds fail the same way because cniElementName comes before cniElementType in the call
  // order, before the type can choose a branch.
  for (const char *kind : {":NV", ":N"}) {
    message = messageWith(std::string("P:N{") + std::string(1024, 'n') + kind + "}");
    expectRaises([&] { replaceWithNameValue(at(root(message), {0, 0})); },
                 {1, "kivnodeutils", "replaceWithNameValue()", 0xC000000D, "Failed to determine name of element",
                  {"Failed to determine name of element"}});
    cniDeleteMessage(&rc, message);
  }
}

#ifdef KIV_FAILING_MALLOC
// Fails the first allocation made from libkivnodeutils, which is expected to be the name buffer.
// The result is a type-0 "Malloc failure" with no inserts and an unchanged tree.
TEST(ConditioningCalls, NoStorageForTheNameBuffer) {
  CciMessage *message = messageWith(kNV);
  failing_malloc::watch({"libkivnodeutils"});
  failing_malloc::failNth(1);
  const auto raised = raisedBy([&] { replaceWithNameValue(at(root(message), {0, 0})); });
  // Outstanding blocks are only checked when the allocator keeps accounts.
  if (failing_malloc::accounting()) {
    EXPECT_EQ(failing_malloc::outstanding(), 0);
  }
  // Disarmed before any assertion can return early.
  failing_malloc::failNth(0);
  ASSERT_TRUE(raised);
  expectDiagnostic(*raised, {0, "kivnodeutils", "replaceWithNameValue()", 0xC0000004, "Malloc failure", {}});
  EXPECT_EQ(dumpMessage(message), "Root:N{P:N{BLOB:NV=\"x\"}}");
  int rc = 0;
  cniDeleteMessage(&rc, message);
}
#endif

} // namespace

namespace {

// When creating the temporary fails there is nothing to detach, so the call raises without a
// single cniDetach.
TEST(ConditioningCalls, WithoutATemporaryElementDetachIsNotCalled) {
  CciMessage *message = messageWith("N:N{A:N}");
  CciElement *target = at(root(message), {0});
  cbtReset();
  cbt::fail("cniCreateElementAsFirstChild", CCI_FAILURE, CBT_RESULT_NULL);
  EXPECT_TRUE(raisedBy([&] { replaceWithNameValue(target); }));
  EXPECT_EQ(cbt::callCount("cniDetach"), 0);
  cbtStop();
  int rc = 0;
  cniDeleteMessage(&rc, message);
}

} // namespace
