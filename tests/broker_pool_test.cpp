// The broker's object pools at the ends of threads and of the process: a message released after the
// releasing thread's own free slots are gone goes back to the shared lists, and nothing is written into
// freed memory (the sanitizer flavour sees every such write).
#include "test_support.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

using namespace testing_support;

namespace {

// A message with a few elements, so that both the message and the element pools are used.
CciMessage *messageWithElements(int count) {
  CciMessage *message = cbhCreateMessage();
  int rc = 0;
  CciElement *root = cniRootElement(&rc, message);
  for (int i = 0; i < count; ++i) cniCreateElementAsLastChild(&rc, root);
  return message;
}

void deleteMessage(CciMessage *message) {
  int rc = 0;
  cniDeleteMessage(&rc, message);
}

// Deletes its message when destroyed: at exit as a static, at thread exit as a thread_local.
struct Releaser {
  CciMessage *message = nullptr;
  ~Releaser() {
    if (message == nullptr) return;
    deleteMessage(message);
    std::fprintf(stderr, "released; live messages %ld\n", cbhLiveMessages());
  }
};

TEST(PoolAtExit, MessageDeletedFromAStaticDestructor) {
  // exit() destroys the main thread's thread-local slots before it runs static destructors.
  EXPECT_EXIT(
      {
        static Releaser releaser;
        releaser.message = messageWithElements(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "released; live messages 0");
}

Releaser &threadReleaser() {
  thread_local Releaser releaser;
  return releaser;
}

TEST(PoolAtExit, ThreadLocalDestructorOnAWorkerReleasesMessages) {
  const long before = cbhLiveMessages();
  std::thread worker([] {
    Releaser &releaser = threadReleaser(); // made before the pools' slots, so destroyed after them
    releaser.message = messageWithElements(40);
    deleteMessage(messageWithElements(100)); // fills this thread's slots
  });
  worker.join();
  EXPECT_EQ(cbhLiveMessages(), before);
  // The storage it gave back serves the next messages.
  for (int i = 0; i < 50; ++i) deleteMessage(messageWithElements(10));
  EXPECT_EQ(cbhLiveMessages(), before);
}

TEST(PoolAtExit, MessagesMadeOnExitedThreadsAreReleasedOnOthers) {
  const long before = cbhLiveMessages();
  std::mutex mutex;
  std::vector<CciMessage *> made;
  std::vector<std::thread> makers;
  for (int t = 0; t < 4; ++t)
    makers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        CciMessage *message = messageWithElements(5);
        std::lock_guard<std::mutex> lock(mutex);
        made.push_back(message);
      }
    });
  for (std::thread &maker : makers) maker.join();
  EXPECT_EQ(cbhLiveMessages(), before + 200);
  // Half released here, half on another thread that then ends.
  for (size_t i = 0; i < made.size() / 2; ++i) deleteMessage(made[i]);
  std::thread releaser([&] {
    for (size_t i = made.size() / 2; i < made.size(); ++i) deleteMessage(made[i]);
  });
  releaser.join();
  EXPECT_EQ(cbhLiveMessages(), before);
  int rc = 0;
  EXPECT_EQ(cniRootElement(&rc, made.front()), nullptr) << "a deleted message's handle reads as dead";
}

} // namespace
