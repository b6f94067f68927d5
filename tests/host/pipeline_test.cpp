// The example round-trip flow through every source x sink pair of the one runner, each end found by the
// scheme of its address in the registry: files, standard input and a queue in; files, standard output
// and a queue out. A test end of queues in memory stands in for the server (added as any end is); it
// checks the at-least-once rule too: a delivery is settled only once the outputs made from it are durable.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "cli/commands.hpp"
#include "flow/flow_file.hpp"
#include "flow/plugins.hpp"
#include "memory_end.hpp"
#include "running/runner.hpp"

namespace flowhost {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One of the process's standard streams pointed at a file for a while.
class Redirect {
public:
  Redirect(int fd, const fs::path &file, int flags) : fd_(fd), saved_(::dup(fd)) {
    std::fflush(nullptr);
    const int opened = ::open(file.c_str(), flags, 0600);
    ::dup2(opened, fd_);
    ::close(opened);
  }
  ~Redirect() {
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

private:
  int fd_;
  int saved_;
};

TEST(Pipeline, TheExampleFlowThroughEverySourceAndSink) {
  const fs::path examples = fs::path(SOURCE_DIR) / "examples";
  const fs::path messages = examples / "messages";
  std::map<std::string, std::string> originals;
  for (const auto &entry : fs::directory_iterator(messages)) originals[entry.path().filename().string()] = readFile(entry.path());
  const std::string single = "orders.xml"; // what standard input carries

  FlowDescription described = readFlowFile(examples / "roundtrip.flow.json");
  described.plugins = {PACKNODE_PATH};
  Plugins plugins;
  Catalogues catalogues;
  Flow flow(described, plugins);

  const fs::path work = fs::temp_directory_path() / std::string("flowhost_pipeline_").append(std::to_string(::getpid()));
  fs::remove_all(work);
  fs::create_directories(work);
  std::ofstream(work / "stdin", std::ios::binary) << originals[single];

  registerKnownEnds();
  registerMemoryEnd();
  for (const char *from : {"files", "stdin", "queue"})
    for (const char *to : {"files", "stdout", "queue"}) {
      SCOPED_TRACE(std::string(from) + " to " + to);
      const fs::path out = work / (std::string(from) + "-" + to);
      MemoryBroker &broker = memoryBroker();
      broker.clear();
      const bool queueIn = std::string(from) == "queue";
      std::map<std::string, std::string> expected = originals;
      if (std::string(from) == "stdin") expected = {{"stdin", originals[single]}};
      if (queueIn)
        for (const auto &[name, bytes] : originals) {
          BrokerMessage delivery;
          delivery.body = bytes;
          delivery.fields = {{"FileName", {FieldValue::Text, name, 0}}};
          broker.queues["in"].ready.push_back(std::move(delivery));
        }
      EndSettings source, sink;
      source.addresses = {queueIn ? "memory://in" : std::string(from) == "files" ? messages.string() : "-"};
      sink.addresses = {std::string(to) == "queue" ? "memory://out" : std::string(to) == "stdout" ? "-" : out.string()};
      RunOptions options;
      options.quiet = true;
      options.threads = 2;
      int status = -1;
      {
        std::optional<Redirect> standardInput, standardOutput;
        if (std::string(from) == "stdin") standardInput.emplace(STDIN_FILENO, work / "stdin", O_RDONLY);
        if (std::string(to) == "stdout") standardOutput.emplace(STDOUT_FILENO, work / (std::string(from) + ".stdout"), O_WRONLY | O_CREAT | O_TRUNC);
        RunContext context;
        EndWorld world{context, catalogues};
        const SourcePlan sourcePlan = endFor(source.addresses).openSource(source, world);
        const SinkPlan sinkPlan = endFor(sink.addresses).openSink(sink, sourcePlan, world);
        status = runFlow(flow, catalogues, sourcePlan, sinkPlan, options, context);
        EXPECT_EQ(context.totals.failed.load(), 0);
        EXPECT_EQ(context.health.notReady(), "") << "every thread connected";
      }
      EXPECT_EQ(status, 0);

      std::map<std::string, std::string> got;
      if (std::string(to) == "files") {
        for (const auto &entry : fs::recursive_directory_iterator(out)) got[entry.path().filename().string()] = readFile(entry.path());
        EXPECT_EQ(got, expected);
      } else if (std::string(to) == "stdout") {
        std::string all;
        for (const auto &[name, bytes] : expected) all += bytes; // one thread, in name order
        EXPECT_TRUE(readFile(work / (std::string(from) + ".stdout")) == all);
      } else {
        for (const BrokerMessage &message : broker.queues["out"].published)
          got[nameField(message).empty() ? "stdin" : nameField(message)] = std::string(message.payload());
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
        EXPECT_EQ(broker.queues["in"].settledEarly, 0) << "a delivery was acknowledged before its outputs were durable";
      }
      if (queueIn) {
        EXPECT_EQ(broker.queues["in"].acknowledged, static_cast<long>(originals.size()));
      }
    }
  fs::remove_all(work);
}

} // namespace
} // namespace flowhost
