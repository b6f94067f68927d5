// A run that ends when idle ends, whatever its ends meet: a hold lasts no longer than its bound, and
// messages of a lost link that the server has not given again are waited for, then named. Either way
// nothing is settled that was not made durable, and the run says so and exits 1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "cli/commands.hpp"
#include "flow/flow_file.hpp"
#include "flow/plugins.hpp"
#include "memory_end.hpp"
#include "running/runner.hpp"

namespace flowhost {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string said; // standard error
  long acknowledged = 0;
  long published = 0;
};

// The example round trip from memory://in to memory://out, ending when idle for 0.1 s, trying again
// for 0.5 s; `during` runs beside it.
Outcome runBatch(long messages, const std::function<void(MemoryBroker &)> &before, const std::function<void()> &during = {}) {
  const fs::path examples = fs::path(SOURCE_DIR) / "examples";
  FlowDescription described = readFlowFile(examples / "roundtrip.flow.json");
  described.plugins = {PACKNODE_PATH};
  Plugins plugins;
  Catalogues catalogues;
  Flow flow(described, plugins);
  registerKnownEnds();
  registerMemoryEnd();
  MemoryBroker &broker = memoryBroker();
  broker.clear();
  for (long i = 0; i < messages; ++i) {
    BrokerMessage delivery;
    delivery.body = "message " + std::to_string(i);
    delivery.fields = {{"FileName", {FieldValue::Text, "m" + std::to_string(i), 0}}};
    broker.queues["in"].ready.push_back(std::move(delivery));
  }
  broker.untilIdleSeconds = 0.1;
  before(broker);
  EndSettings source, sink;
  source.addresses = {"memory://in"};
  sink.addresses = {"memory://out"};
  RunOptions options;
  options.quiet = true;
  options.retrySeconds = 0.5;
  Outcome outcome;
  const fs::path said = fs::temp_directory_path() / ("flowhost_batch_end_" + std::to_string(::getpid()));
  {
    std::thread beside;
    if (during) beside = std::thread(during);
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    FILE *capture = std::fopen(said.c_str(), "w");
    ::dup2(::fileno(capture), STDERR_FILENO);
    RunContext context;
    EndWorld world{context, catalogues};
    const SourcePlan sourcePlan = endFor(source.addresses).openSource(source, world);
    const SinkPlan sinkPlan = endFor(sink.addresses).openSink(sink, sourcePlan, world);
    outcome.status = runFlow(flow, catalogues, sourcePlan, sinkPlan, options, context);
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::fclose(capture);
    if (beside.joinable()) beside.join();
  }
  std::ifstream in(said);
  outcome.said.assign(std::istreambuf_iterator<char>(in), {});
  fs::remove(said);
  std::lock_guard<std::mutex> lock(broker.mutex);
  outcome.acknowledged = broker.queues["in"].acknowledged;
  outcome.published = static_cast<long>(broker.queues["out"].published.size());
  return outcome;
}

TEST(BatchEnd, AHoldEndsAtItsBoundWithTheMessagesHandedBackUnsettled) {
  const Outcome outcome = runBatch(5, [](MemoryBroker &broker) { broker.queues["out"].refusing = true; });
  EXPECT_EQ(outcome.status, 1) << outcome.said;
  EXPECT_EQ(outcome.acknowledged, 0) << "a message settled though its output was never taken";
  EXPECT_EQ(outcome.published, 0); // the batch under way (3) goes back; the rest was never taken
  EXPECT_NE(outcome.said.find("memory queue out is full; held longer than the 0.5 s a run that ends when idle waits (--retry): "
                              "3 messages handed back unsettled"),
            std::string::npos)
      << outcome.said;
  EXPECT_NE(outcome.said.find("gave up after holding for"), std::string::npos) << outcome.said;
  EXPECT_EQ(outcome.said.find("taken again after holding"), std::string::npos) << "nothing was taken: " << outcome.said;
}

TEST(BatchEnd, MessagesOfALostLinkAreWaitedForThenNamedIfTheyDoNotComeBack) {
  const Outcome away = runBatch(3, [](MemoryBroker &broker) { broker.queues["in"].away = 2; });
  EXPECT_EQ(away.status, 1) << "a run reported success with deliveries of a lost link unsettled: " << away.said;
  EXPECT_EQ(away.acknowledged, 3);
  EXPECT_NE(away.said.find("2 messages under way when a link was lost did not come back from the server within --retry"), std::string::npos)
      << away.said;

  // They come back (here: the count goes to 0) before the bound: the run ends as it would have.
  const Outcome back = runBatch(3, [](MemoryBroker &broker) { broker.queues["in"].away = 2; },
                                [] {
                                  std::this_thread::sleep_for(std::chrono::milliseconds(200));
                                  MemoryBroker &broker = memoryBroker();
                                  std::lock_guard<std::mutex> lock(broker.mutex);
                                  broker.queues["in"].away = 0;
                                });
  EXPECT_EQ(back.status, 0) << back.said;
  EXPECT_EQ(back.published, 3);
}

} // namespace
} // namespace flowhost
