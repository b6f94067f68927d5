// Message preparation on its own: defaults applied one by one when the chain lacks a key, the input only
// located in the message that arrived, the output created in the copy only, and the record's fields.
#include "test_support.hpp"

#include <cstdlib>

using namespace testing_support;

namespace {

struct Chain {
  ContextAttribute *head = static_cast<ContextAttribute *>(std::malloc(sizeof(ContextAttribute)));
  explicit Chain(const std::vector<std::pair<const char *, const char *>> &pairs) {
    initialiseContextAttribute(head);
    for (const auto &[key, value] : pairs) putContextAttribute(Text(key), Text(value), head, 1);
  }
  ~Chain() { freeContextAttribute(head); }
};

TEST(MessagePreparation, EachDefaultAppliesByItself) {
  struct Case {
    std::vector<std::pair<const char *, const char *>> attributes;
    const char *outputTree; // the copy after preparation
    const char *inputFound; // dump of the input element
  };
  const std::vector<Case> cases = {
      {{}, "Root:N{BLOB:N{BLOB:NV},In:N{X:NV=\"i\"}}", "BLOB:NV=\"b\""},
      {{{"outputSource", "Root.Out.Y"}}, "Root:N{BLOB:N{BLOB:NV=\"b\"},In:N{X:NV=\"i\"},Out:N{Y:NV}}", "BLOB:NV=\"b\""},
      {{{"inputSource", "Root.In.X"}}, "Root:N{BLOB:N{BLOB:NV},In:N{X:NV=\"i\"}}", "X:NV=\"i\""},
      {{{"specialString", "zstd"}, {"inputSource", "Root.In.X"}, {"outputSource", "Body.X"}},
       "Root:N{BLOB:N{BLOB:NV=\"b\"},In:N{X:NV}}", "X:NV=\"i\""},
  };
  for (const Case &c : cases) {
    CciMessage *message = messageWith("BLOB:N{BLOB:NV=\"b\"},In:N{X:NV=\"i\"}");
    const std::string before = dumpMessage(message);
    Chain chain(c.attributes);
    NodeContext context{chain.head, nullptr, nullptr};
    MessageElements elements{};
    prepareMessage(message, &context, &elements);
    ASSERT_NE(elements.outputMessage, nullptr);
    EXPECT_EQ(dumpMessage(elements.outputMessage), c.outputTree);
    EXPECT_EQ(dump(elements.inputElement, true), c.inputFound);
    EXPECT_EQ(dumpMessage(message), before) << "nothing is created in the message that arrived";
    int rc = 0;
    CciElement *inputRoot = root(message);
    CciElement *e = elements.inputElement;
    while (cniParent(&rc, e) != nullptr) e = cniParent(&rc, e);
    EXPECT_EQ(e, inputRoot) << "the input element belongs to the message that arrived";
    e = elements.outputElement;
    while (cniParent(&rc, e) != nullptr) e = cniParent(&rc, e);
    EXPECT_EQ(e, root(elements.outputMessage)) << "the output element is the fresh one in the copy";
    EXPECT_EQ(cniElementValueKind(&rc, elements.outputElement), CCI_VALUE_NONE) << "ready to take a value";
    cniDeleteMessage(&rc, elements.outputMessage);
    cniDeleteMessage(&rc, message);
  }
}

// A context without attributes, and no context at all, are read as an empty chain: the lookup raises
// before any output message exists.
TEST(MessagePreparation, NullAttributesOrNullContextRaiseFromTheLookup) {
  initMessageSourcePointer();
  NodeContext withoutAttributes{nullptr, nullptr, nullptr};
  for (NodeContext *context : {&withoutAttributes, static_cast<NodeContext *>(nullptr)}) {
    CciMessage *message = messageWith("BLOB:N{BLOB:NV=\"b\"}");
    MessageElements elements{};
    expectRaises([&] { prepareMessage(message, context, &elements); },
                 {1, "kivnodeutils", "getContextAttribute()", 0xC0000003, "Null context provided", {}});
    EXPECT_EQ(elements.outputMessage, nullptr) << "raised before the output message was made";
    int rc = 0;
    cniDeleteMessage(&rc, message);
    EXPECT_EQ(cbhLiveMessages(), 0);
  }
}

} // namespace
