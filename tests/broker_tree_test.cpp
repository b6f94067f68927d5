// The stand-in broker's messages and trees: ownership, navigation, search modes, values, copies,
// detaching, stale handles and propagation with a pending exception.
#include "test_support.hpp"

using namespace testing_support;

namespace {

// Fixture for the broker tree tests. Each test gets a fresh message when the fixture is
// constructed. TearDown deletes that message and then requires cbhLiveMessages to be zero, so any
// other message a test creates (copy, other) must be deleted by the test itself.
class BrokerTree : public ::testing::Test {
protected:
  // This runs before each test body but after the member initializer, so message already exists
  // when cbtStop is called.
  void SetUp() override { cbtStop(); }
  void TearDown() override {
    int rc = 0;
    if (message != nullptr) cniDeleteMessage(&rc, message);
    // The count covers every message still alive, not only message, which is why the tests delete
    // their own copies.
    EXPECT_EQ(cbhLiveMessages(), 0);
  }
  // Created during fixture construction; TearDown deletes it only when it is non-null.
  CciMessage *message = newMessage();
};

TEST_F(BrokerTree, NewMessageHasAnEmptyRootNamedRoot) {
  // With its default second argument dumpMessage adds a suffix after each name, as in Root:N.
  // Passing false, as in later tests, drops the suffix and shows children in braces.
  EXPECT_EQ(dumpMessage(message), "Root:N");
  int rc = -1;
  // A root has no parent: the call answers null yet leaves rc at success, so a null result on its
  // own is not an error here.
  EXPECT_EQ(cniParent(&rc, root(message)), nullptr);
  EXPECT_EQ(rc, CCI_SUCCESS);
}

TEST_F(BrokerTree, CreationPlacesElementsFirstLastAndAfter) {
  int rc = 0;
  // add appends B as the last child. A then goes in front of B, C after B, and AB after A, which
  // gives A,AB,B,C.
  CciElement *b = add(root(message), "B", CCI_ELEMENT_TYPE_NAME);
  CciElement *a = cniCreateElementAsFirstChild(&rc, root(message));
  cniSetElementName(&rc, a, Text("A"));
  CciElement *c = cniCreateElementAfter(&rc, b);
  cniSetElementName(&rc, c, Text("C"));
  CciElement *ab = cniCreateElementAfter(&rc, a);
  cniSetElementName(&rc, ab, Text("AB"));
  EXPECT_EQ(dumpMessage(message, false), "Root{A,AB,B,C}");
  // The last child is the one created after B, so cniCreateElementAfter on the current last child
  // moves the end of the list.
  EXPECT_EQ(cniLastChild(&rc, root(message)), c);
  EXPECT_EQ(cniPreviousSibling(&rc, ab), a);
  // The first child has no previous sibling; like the root's parent, this is null with rc at
  // success.
  EXPECT_EQ(cniPreviousSibling(&rc, a), nullptr);
  EXPECT_EQ(rc, CCI_SUCCESS);
  EXPECT_EQ(cniParent(&rc, ab), root(message));
  EXPECT_EQ(cniCreateElementAfter(&rc, root(message)), nullptr) << "a root has no siblings";
  EXPECT_NE(rc, CCI_SUCCESS);
}

// Search by name ignores the type argument, and search by type ignores the name. Children are
// scanned in order, so the first match wins.
TEST_F(BrokerTree, SearchByNameMatchesAnyTypeAndByTypeAnyName) {
  CciElement *r = root(message);
  add(r, "X", CCI_ELEMENT_TYPE_NAME_VALUE);
  CciElement *firstValue = add(r, nullptr, CCI_ELEMENT_TYPE_VALUE);
  CciElement *y = add(r, "Y", CCI_ELEMENT_TYPE_NAME);
  add(r, "Y", CCI_ELEMENT_TYPE_NAME_VALUE);
  add(r, "Z", CCI_ELEMENT_TYPE_VALUE);
  int rc = -1;
  // Two children are named Y; the earlier one, y of type NAME, is returned.
  EXPECT_EQ(cniSearchFirstChild(&rc, r, CNI_SEARCH_BY_NAME, CCI_ELEMENT_TYPE_NAME, Text("Y")), y);
  // Z is a VALUE element, yet asking for it by name with type NAME still finds it, so the type is
  // not compared in this mode.
  EXPECT_NE(cniSearchFirstChild(&rc, r, CNI_SEARCH_BY_NAME, CCI_ELEMENT_TYPE_NAME, Text("Z")), nullptr);
  // Names compare case-sensitively: "y" does not match Y.
  EXPECT_EQ(cniSearchFirstChild(&rc, r, CNI_SEARCH_BY_NAME, CCI_ELEMENT_TYPE_NAME, Text("y")), nullptr);
  EXPECT_EQ(rc, CCI_SUCCESS) << "a missing child is no failure";
  // The first VALUE element is the unnamed one, which comes before Z.
  EXPECT_EQ(cniSearchFirstChild(&rc, r, CNI_SEARCH_BY_TYPE, CCI_ELEMENT_TYPE_VALUE, nullptr), firstValue);
  // y has no children, so the search answers null with success.
  EXPECT_EQ(cniSearchFirstChild(&rc, y, CNI_SEARCH_BY_TYPE, CCI_ELEMENT_TYPE_VALUE, nullptr), nullptr);
  EXPECT_EQ(rc, CCI_SUCCESS);
  // A mode value other than the two named ones is refused with CCI_INVALID_ARGUMENT, unlike a
  // search that merely finds nothing.
  EXPECT_EQ(cniSearchFirstChild(&rc, r, 7, 0, nullptr), nullptr);
  EXPECT_EQ(rc, CCI_INVALID_ARGUMENT);
}

TEST_F(BrokerTree, ByteArrayQueryAnswersTheFullLengthEvenWhenItDoesNotFit) {
  CciElement *e = add(root(message), "B", CCI_ELEMENT_TYPE_NAME_VALUE);
  setBytes(e, "0123456789abc");
  unsigned char small[10] = {};
  ByteArray probe{small, 10};
  int rc = 0;
  // Thirteen bytes do not fit in the 10-byte probe. The call still returns 13, so a caller can
  // size a buffer from the return and call again.
  EXPECT_EQ(cniElementByteArrayValue(&rc, e, &probe), 13);
  EXPECT_EQ(rc, CCI_BUFFER_TOO_SMALL);
  EXPECT_EQ(small[0], 0) << "nothing is copied when the bytes do not fit";
  EXPECT_EQ(bytesOf(e), "0123456789abc");

  CciElement *none = add(root(message), "N", CCI_ELEMENT_TYPE_NAME_VALUE);
  // An element never given bytes returns 0 with CCI_NOT_BYTE_ARRAY, while an empty byte array also
  // returns 0 but with success. Only rc tells the two apart.
  EXPECT_EQ(cniElementByteArrayValue(&rc, none, &probe), 0);
  EXPECT_EQ(rc, CCI_NOT_BYTE_ARRAY);
  setBytes(none, "");
  EXPECT_EQ(cniElementByteArrayValue(&rc, none, &probe), 0);
  EXPECT_EQ(rc, CCI_SUCCESS) << "an empty byte array is a byte array";
}

TEST_F(BrokerTree, NameLongerThanTheGivenLengthFails) {
  CciElement *e = add(root(message), "ABCDE", CCI_ELEMENT_TYPE_NAME);
  CciChar buffer[8];
  int rc = 0;
  // The length is counted in characters: 5 is enough for the five-character name ABCDE, while 4
  // fails.
  EXPECT_EQ(cniElementName(&rc, e, buffer, 5), 5);
  EXPECT_EQ(rc, CCI_SUCCESS);
  EXPECT_EQ(utf8(buffer), "ABCDE");
  // Marks the buffer so that the failing call below can be seen to leave it untouched.
  buffer[0] = 'z';
  cniElementName(&rc, e, buffer, 4);
  EXPECT_EQ(rc, CCI_BUFFER_TOO_SMALL);
  EXPECT_EQ(buffer[0], 'z') << "nothing written";
}

TEST_F(BrokerTree, CopySharesNoStructureAndDetachKeepsTheSubtreeOwned) {
  CciElement *blob = add(root(message), "BLOB", CCI_ELEMENT_TYPE_NAME);
  CciElement *inner = add(blob, "BLOB", CCI_ELEMENT_TYPE_NAME_VALUE);
  setBytes(inner, "payload");
  add(root(message), "Tail", CCI_ELEMENT_TYPE_VALUE);

  int rc = 0;
  // The copy shares the source's context. It is deleted at the end of the test because TearDown
  // counts live messages.
  CciMessage *copy = cniCreateMessage(&rc, cniGetMessageContext(&rc, message));
  // Copies the children of the source root under the copy's root. The full dumps, with types and
  // bytes, must then match.
  cniCopyElementTree(&rc, root(message), root(copy));
  ASSERT_EQ(rc, CCI_SUCCESS);
  EXPECT_EQ(dumpMessage(copy), dumpMessage(message));

  // The first child of the copy's first child is the copy of inner, which holds "payload".
  CciElement *copiedInner = cniFirstChild(&rc, cniFirstChild(&rc, root(copy)));
  cniDetach(&rc, copiedInner);
  EXPECT_EQ(rc, CCI_SUCCESS);
  // The detached element can still be written. The copy no longer lists it and the source keeps
  // its own bytes, which shows that the two trees share no nodes.
  setBytes(copiedInner, "changed");
  EXPECT_EQ(dumpMessage(copy, false), "Root{BLOB,Tail}");
  EXPECT_EQ(dumpMessage(message, false), "Root{BLOB{BLOB=\"payload\"},Tail}") << "the source is untouched";
  cniDetach(&rc, copiedInner);
  EXPECT_EQ(rc, CCI_FAILURE) << "already detached";
  cniDetach(&rc, root(copy));
  EXPECT_EQ(rc, CCI_FAILURE) << "a root cannot be detached";
  // blob lies inside root(message), so this copy would nest a tree inside itself.
  cniCopyElementTree(&rc, root(message), blob);
  EXPECT_EQ(rc, CCI_INVALID_ARGUMENT) << "a tree cannot be copied into itself";

  cniDeleteMessage(&rc, copy);
  EXPECT_EQ(rc, CCI_SUCCESS);
}

TEST_F(BrokerTree, NullAndDeletedHandlesAnswerACodeNotACrash) {
  int rc = 0;
  CciMessage *other = newMessage();
  CciElement *stale = add(root(other), "X", CCI_ELEMENT_TYPE_NAME);
  // Deleting other makes stale point into a freed message; every operation below must then answer
  // with a code.
  cniDeleteMessage(&rc, other);
  ASSERT_EQ(rc, CCI_SUCCESS);
  unsigned char buffer[4];
  ByteArray value{buffer, 4};
  const std::vector<std::function<void(CciElement *)>> operations = {
      [&](CciElement *e) { cniParent(&rc, e); },
      [&](CciElement *e) { cniLastChild(&rc, e); },
      [&](CciElement *e) { cniPreviousSibling(&rc, e); },
      [&](CciElement *e) { cniSearchFirstChild(&rc, e, CNI_SEARCH_BY_NAME, CCI_ELEMENT_TYPE_NAME, Text("X")); },
      [&](CciElement *e) { cniCreateElementAsFirstChild(&rc, e); },
      [&](CciElement *e) { cniCreateElementAfter(&rc, e); },
      [&](CciElement *e) { cniDetach(&rc, e); },
      [&](CciElement *e) { cniElementType(&rc, e); },
      [&](CciElement *e) { cniSetElementName(&rc, e, Text("n")); },
      [&](CciElement *e) { cniElementByteArrayValue(&rc, e, &value); },
      [&](CciElement *e) { cniSetElementByteArrayValue(&rc, e, &value); },
  };
  // Every operation runs with null and then with stale. rc is reset to 0 first, so a call that
  // never sets rc fails the check.
  for (CciElement *handle : {static_cast<CciElement *>(nullptr), stale})
    for (size_t i = 0; i < operations.size(); ++i) {
      rc = 0;
      operations[i](handle);
      EXPECT_EQ(rc, CCI_INVALID_HANDLE) << "operation " << i;
    }
  // other was already deleted above.
  cniDeleteMessage(&rc, other);
  EXPECT_EQ(rc, CCI_INVALID_HANDLE) << "deleting twice";
  cniRootElement(&rc, nullptr);
  EXPECT_EQ(rc, CCI_INVALID_HANDLE);
}

// A sink that raises as a node downstream would.
void raisingSink(void *, CciTerminal *, CciMessage *, CciMessage *, CciMessage *) {
  int rc = 0;
  // The trace text, number, inserts and file given here are what the propagation test reads back
  // through cciRethrowLastException.
  cciThrowException(&rc, 1, "downstream", 7, "sink()", nullptr, 0xC0000042u, "raised downstream", "one", nullptr);
}

// Counts deliveries in the int that user points to; the test passes &delivered through cbhConnect.
void countingSink(void *user, CciTerminal *, CciMessage *, CciMessage *, CciMessage *) { ++*static_cast<int *>(user); }

TEST_F(BrokerTree, PropagationRunsTheConnectedSinkAndReturnsItsExceptionAsPending) {
  CciNode *node = cbhCreateNodeObject("n");
  int rc = 0;
  CciTerminal *out = cniCreateOutputTerminal(&rc, node, Text("out"));
  ASSERT_NE(out, nullptr);
  // An output terminal with nothing connected propagates as a no-op that returns 0.
  EXPECT_EQ(cniPropagate(&rc, out, nullptr, nullptr, message), 0) << "connected to nothing";
  EXPECT_EQ(rc, CCI_SUCCESS);

  int delivered = 0;
  cbhConnect(out, countingSink, &delivered);
  EXPECT_EQ(cniPropagate(&rc, out, nullptr, nullptr, message), 0);
  EXPECT_EQ(delivered, 1);

  cbhConnect(out, raisingSink, nullptr);
  // The sink's exception does not escape cniPropagate. Instead the call returns non-zero, sets rc
  // to CCI_EXCEPTION, and keeps the exception pending until cciRethrowLastException raises it for
  // raisedBy to capture.
  EXPECT_NE(cniPropagate(&rc, out, nullptr, nullptr, message), 0);
  EXPECT_EQ(rc, CCI_EXCEPTION);
  const auto passedOn = raisedBy([&] { cciRethrowLastException(&rc); });
  ASSERT_TRUE(passedOn);
  EXPECT_EQ(passedOn->traceText, "raised downstream");
  EXPECT_EQ(passedOn->number, 0xC0000042u);
  EXPECT_EQ(passedOn->inserts, std::vector<std::string>{"one"});
  EXPECT_EQ(passedOn->file, "downstream");

  CciTerminal *in = cniCreateInputTerminal(&rc, node, Text("in"));
  // Only output terminals propagate.
  EXPECT_NE(cniPropagate(&rc, in, nullptr, nullptr, message), 0) << "an input terminal does not propagate";
  EXPECT_NE(rc, CCI_SUCCESS);
  // "out" already exists on this node from earlier in the test.
  cniCreateOutputTerminal(&rc, node, Text("out"));
  EXPECT_EQ(rc, CCI_FAILURE) << "a terminal name is made once";
  cbhDeleteNodeObject(node);
}

TEST_F(BrokerTree, DeepTreesCopyAndDeleteWithoutRecursion) {
  CciElement *e = root(message);
  // Each new element is added under the previous one, giving a chain 200000 levels deep. Copy and
  // delete must finish at that depth.
  for (int i = 0; i < 200000; ++i) e = add(e, "d", CCI_ELEMENT_TYPE_NAME);
  int rc = 0;
  CciMessage *copy = cniCreateMessage(&rc, cniGetMessageContext(&rc, message));
  cniCopyElementTree(&rc, root(message), root(copy));
  EXPECT_EQ(rc, CCI_SUCCESS);
  cniDeleteMessage(&rc, copy);
  EXPECT_EQ(rc, CCI_SUCCESS);
}

} // namespace
