// The attribute chain: the store rules, lookups returning the chain's own strings, positions, release,
// null records, and allocation failures that leave no record pointing at released storage.
#include "test_support.hpp"
#ifdef KIV_FAILING_MALLOC
#include "failing_malloc.hpp"
#endif

#include <cstdlib>

using namespace testing_support;

namespace {

// A chain whose head is allocated as the node context does; released at the end of the test.
struct Chain {
  ContextAttribute *head = static_cast<ContextAttribute *>(std::malloc(sizeof(ContextAttribute)));
  Chain() { initialiseContextAttribute(head); }
  ~Chain() { freeContextAttribute(head); }
  int32_t put(const char *key, const char *value, int32_t create) { return putContextAttribute(Text(key), Text(value), head, create); }
  std::string get(const char *key) { return utf8(getContextAttribute(Text(key), head)); }
  std::vector<std::string> keys() {
    std::vector<std::string> list;
    for (ContextAttribute *r = head; r != nullptr; r = r->next) list.push_back(r->key ? utf8(r->key) : "(empty)");
    return list;
  }
};

TEST(AttributeChain, StoresDefaultsInOrderAndReplacesWithoutCreating) {
  Chain chain;
  EXPECT_EQ(chain.put("inputSource", "Root.BLOB.BLOB", 1), 0);
  EXPECT_EQ(chain.keys(), std::vector<std::string>{"inputSource"}) << "stored in the fresh head";
  EXPECT_EQ(chain.put("outputSource", "Root.BLOB.BLOB", 1), 0);
  EXPECT_EQ(chain.put("specialString", "", 7), 0) << "any non-zero create flag counts";
  EXPECT_EQ(chain.keys(), (std::vector<std::string>{"inputSource", "outputSource", "specialString"}));

  EXPECT_EQ(chain.put("outputSource", "Body.Out", 0), 0);
  EXPECT_EQ(chain.get("outputSource"), "Body.Out");
  EXPECT_EQ(chain.put("outputsource", "x", 0), 1) << "keys are case-sensitive";
  EXPECT_EQ(chain.put("unknown", "x", 0), 1);
  EXPECT_EQ(chain.put("inputSource", "A.B", 1), 0) << "a known key is replaced, never added twice";
  EXPECT_EQ(chain.keys(), (std::vector<std::string>{"inputSource", "outputSource", "specialString"}));

  CciChar *empty = getContextAttribute(Text("specialString"), chain.head);
  ASSERT_NE(empty, nullptr) << "a stored empty value is a string, not null";
  EXPECT_EQ(empty[0], 0);
  EXPECT_EQ(getContextAttribute(Text("InputSource"), chain.head), nullptr);
  EXPECT_EQ(getContextAttribute(Text("inputSource"), chain.head->next), nullptr) << "the search starts at the given record";
  EXPECT_EQ(getContextAttribute(Text("inputSource"), chain.head), chain.head->value) << "the chain's own string";
}

TEST(AttributeChain, PositionsCountFromTheGivenRecord) {
  Chain chain;
  chain.put("inputSource", "a", 1);
  chain.put("outputSource", "b", 1);
  chain.put("specialString", "c", 1);
  const struct {
    int32_t index;
    const char *key;
  } cases[] = {{0, "inputSource"}, {1, "outputSource"}, {2, "specialString"}, {3, nullptr}, {-1, nullptr}, {1 << 30, nullptr}};
  for (const auto &c : cases) {
    CciChar *key = getContextAttributeIndex(chain.head, c.index);
    if (c.key == nullptr) EXPECT_EQ(key, nullptr) << c.index;
    else EXPECT_EQ(utf8(key), c.key) << c.index;
  }
  EXPECT_EQ(utf8(getContextAttributeIndex(chain.head->next, 1)), "specialString");
}

TEST(AttributeChain, EmptyHeadIsPassedOverWithoutCreate) {
  Chain chain;
  EXPECT_EQ(chain.put("k", "v", 0), 1);
  EXPECT_EQ(chain.head->key, nullptr);
  EXPECT_EQ(chain.head->next, nullptr);
  EXPECT_EQ(getContextAttribute(Text("k"), chain.head), nullptr);
  EXPECT_EQ(getContextAttributeIndex(chain.head, 0), nullptr) << "an empty record has no key";
}

TEST(AttributeChain, NullRecordsRaise) {
  struct Case {
    const char *function;
    const char *trace;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"getContextAttribute()", "Null context provided", [] { getContextAttribute(Text("k"), nullptr); }},
      {"putContextAttribute()", "Null context attribute provided", [] { putContextAttribute(Text("k"), Text("v"), nullptr, 1); }},
      {"freeContextAttribute()", "Null context provided", [] { freeContextAttribute(nullptr); }},
      {"getContextAttributeIndex()", "Null context provided", [] { getContextAttributeIndex(nullptr, 0); }},
  };
  for (const Case &c : cases) expectRaises(c.call, {1, "kivnodeutils", c.function, 0xC0000003, c.trace, {}});
}

#ifdef KIV_FAILING_MALLOC
TEST(AttributeChain, FailedAllocationsLeaveNoRecordPointingAtReleasedStorage) {
  failing_malloc::watch({"libkivnodeutils"});
  const Expected mallocFailure{0, "kivnodeutils", "putContextAttribute()", 0xC0000004, "Malloc failure", {}};
  {
    Chain chain; // storing into an empty record: key copy, then value copy
    for (long n : {1, 2}) {
      failing_malloc::failNth(n);
      expectRaises([&] { chain.put("k", "v", 1); }, mallocFailure);
      failing_malloc::failNth(0);
      EXPECT_EQ(chain.head->key, nullptr) << "the record stays empty, allocation " << n;
      EXPECT_EQ(chain.head->value, nullptr);
    }
  }
  {
    Chain chain; // replacing a value: the old value stays when the new copy fails
    chain.put("k", "old", 1);
    failing_malloc::failNth(1);
    expectRaises([&] { chain.put("k", "new", 0); }, mallocFailure);
    failing_malloc::failNth(0);
    EXPECT_EQ(chain.get("k"), "old");
  }
  {
    Chain chain; // appending a record: the new record, then its copies
    chain.put("a", "1", 1);
    failing_malloc::failNth(1);
    expectRaises([&] { chain.put("b", "2", 1); }, mallocFailure);
    EXPECT_EQ(chain.head->next, nullptr) << "a record that could not be allocated is not linked";
    failing_malloc::failNth(2);
    expectRaises([&] { chain.put("b", "2", 1); }, mallocFailure);
    failing_malloc::failNth(0);
    ASSERT_NE(chain.head->next, nullptr) << "the new record stays linked and empty";
    EXPECT_EQ(chain.head->next->key, nullptr);
    EXPECT_EQ(getContextAttributeIndex(chain.head, 1), nullptr);
    EXPECT_EQ(chain.put("b", "2", 1), 0) << "and is filled by the next store";
    EXPECT_EQ(chain.keys(), (std::vector<std::string>{"a", "b"}));
  }
}
#endif

} // namespace
