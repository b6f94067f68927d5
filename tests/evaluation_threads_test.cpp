// One PackNode and one DepackNode evaluated on several threads at once, thousands of messages: every
// message comes out right (and ThreadSanitizer finds no race).
#include "test_support.hpp"

#include <atomic>
#include <mutex>
#include <thread>

using namespace testing_support;

namespace {

struct Check {
  std::atomic<int> right{0};
  std::atomic<int> wrong{0};
};

thread_local std::string expected;

void toNode(void *user, CciTerminal *, CciMessage *destinationList, CciMessage *exceptionList, CciMessage *message) {
  auto *node = static_cast<Node *>(user);
  node->vft->evaluate(node->context, destinationList, exceptionList, message);
}

void verify(void *user, CciTerminal *, CciMessage *, CciMessage *, CciMessage *message) {
  auto *check = static_cast<Check *>(user);
  int rc = 0;
  CciElement *blob = cniFirstChild(&rc, cniLastChild(&rc, root(message)));
  (bytesOf(blob) == expected ? check->right : check->wrong)++;
}

TEST(EvaluationThreads, ManyThreadsThroughTheSameNodes) {
  Plugin plugin;
  plugin.callEntry();
  Node pack("PackNode");
  Node depack("DepackNode");
  pack.set("specialString", "zstd:1");
  Check check;
  cbhConnect(pack.out(), toNode, &depack);
  cbhConnect(depack.out(), verify, &check);
  std::atomic<int> raised{0};
  constexpr int kThreads = 4;
  constexpr int kMessages = 750;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kMessages; ++i) {
        expected = "thread " + std::to_string(t) + " message " + std::to_string(i) + std::string(static_cast<size_t>(i % 300), 'x');
        CciMessage *message = messageWith("BLOB:N{BLOB:NV=\"\"}");
        int rc = 0;
        setBytes(cniFirstChild(&rc, cniFirstChild(&rc, root(message))), expected);
        if (raisedBy([&] { pack.vft->evaluate(pack.context, nullptr, nullptr, message); })) ++raised;
        cniDeleteMessage(&rc, message);
      }
    });
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(raised.load(), 0);
  EXPECT_EQ(check.wrong.load(), 0);
  EXPECT_EQ(check.right.load(), kThreads * kMessages);
  EXPECT_EQ(cbhLiveMessages(), 0);
}

} // namespace
