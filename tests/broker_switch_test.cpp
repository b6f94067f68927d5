// The stand-in's fault switch and journal: the n-th call, the code apart from the result, a pending
// exception with 64, and the journal of calls in order.
#include "test_support.hpp"

using namespace testing_support;

namespace {

class Switch : public ::testing::Test {
protected:
  void SetUp() override { cbtReset(); }
  void TearDown() override {
    int rc = 0;
    cniDeleteMessage(&rc, message);
    cbtStop();
  }
  CciMessage *message = newMessage();
};

TEST_F(Switch, FailsOnlyTheNthCallAndSeparatesCodeFromResult) {
  CciElement *r = root(message);
  CciElement *a = add(r, "A", CCI_ELEMENT_TYPE_NAME);
  int rc = 0;
  cbt::fail("cniLastChild", CCI_FAILURE, CBT_RESULT_REAL, 2);
  EXPECT_EQ(cniLastChild(&rc, r), a);
  EXPECT_EQ(rc, CCI_SUCCESS);
  EXPECT_EQ(cniLastChild(&rc, r), a) << "the real result, with the chosen code";
  EXPECT_EQ(rc, CCI_FAILURE);
  EXPECT_EQ(cniLastChild(&rc, r), a);
  EXPECT_EQ(rc, CCI_SUCCESS) << "a fault fires once";

  cbt::fail("cniLastChild", CCI_SUCCESS, CBT_RESULT_NULL);
  EXPECT_EQ(cniLastChild(&rc, r), nullptr) << "null with code 0";
  EXPECT_EQ(rc, CCI_SUCCESS);

  cbt::fail("cniElementType", CCI_FAILURE, CBT_RESULT_VALUE, 1, 0x7);
  EXPECT_EQ(cniElementType(&rc, a), 7);
  EXPECT_EQ(rc, CCI_FAILURE);

  cbt::fail("cniCreateElementAsLastChild", CCI_FAILURE, CBT_RESULT_NULL);
  EXPECT_EQ(cniCreateElementAsLastChild(&rc, r), nullptr);
  EXPECT_EQ(dumpMessage(message, false), "Root{A}") << "a null result carries nothing out";
}

TEST_F(Switch, CodeSixtyFourLeavesAPendingExceptionNamingTheOperation) {
  int rc = 0;
  cbt::fail("cniParent", CCI_EXCEPTION);
  EXPECT_EQ(cniParent(&rc, root(message)), nullptr);
  EXPECT_EQ(rc, CCI_EXCEPTION);
  const auto pending = raisedBy([&] { cciRethrowLastException(&rc); });
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->traceText, "injected fault in cniParent");
  EXPECT_EQ(pending->function, "cniParent()");
  const auto nothingPending = raisedBy([&] { cciRethrowLastException(&rc); });
  ASSERT_TRUE(nothingPending);
  EXPECT_EQ(nothingPending->traceText, "No exception is pending");
}

TEST_F(Switch, JournalListsCallsInOrderWithKeyArguments) {
  int rc = 0;
  const Text blob("BLOB");
  cbtReset();
  CciElement *r = root(message);
  cniSearchFirstChild(&rc, r, CNI_SEARCH_BY_NAME, CCI_ELEMENT_TYPE_NAME, blob);
  const auto journal = cbt::journal();
  ASSERT_GE(journal.size(), 2u);
  EXPECT_EQ(journal[0].text(), "cniRootElement()");
  EXPECT_EQ(journal[1].text(), "cniSearchFirstChild(Root, 4, 0x01000000, \"BLOB\")");
}

TEST_F(Switch, LogAndExceptionKeepEveryField) {
  int rc = 0;
  Text source("Catalogue");
  cciLog(&rc, 0, "file", 12, "fn()", source, 0x80000006u, "trace", "i1", "i2", nullptr);
  const auto entries = cbt::logEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].type, 0);
  EXPECT_EQ(entries[0].file, "file");
  EXPECT_EQ(entries[0].line, 12);
  EXPECT_EQ(entries[0].function, "fn()");
  EXPECT_EQ(entries[0].messageSourcePointer, source.get());
  EXPECT_EQ(entries[0].messageSourceUtf8(), "Catalogue");
  EXPECT_EQ(entries[0].number, 0x80000006u);
  EXPECT_EQ(entries[0].traceText, "trace");
  EXPECT_EQ(entries[0].inserts, (std::vector<std::string>{"i1", "i2"}));

  raisedBy([&] { cciThrowException(&rc, 2, "f", 3, "g()", nullptr, 5u, "t", nullptr); });
  const auto last = cbt::lastException();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->type, 2);
  EXPECT_EQ(last->messageSourcePointer, nullptr);
  EXPECT_TRUE(last->inserts.empty());
  EXPECT_EQ(cbt::calls({"cciLog", "cciThrowException"}), (std::vector<std::string>{"cciLog", "cciThrowException"}));
}

} // namespace
