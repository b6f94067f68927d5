// The example round-trip flow through every source x sink pair of the one runner: files, standard input
// and a queue in; files, standard output and a queue out. An in-memory queue stands in for the server; it
// checks the at-least-once rule too: a delivery is settled only once the outputs made from it are durable.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>

#include "files/file_sink.hpp"
#include "files/file_source.hpp"
#include "flow/flow_file.hpp"
#include "flow/plugins.hpp"
#include "mapping/codec_names.hpp"
#include "mapping/message_files.hpp"
#include "queues/queue_message.hpp"
#include "running/runner.hpp"

namespace flowhost {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string nameField(const AmqpMessage &message) {
  for (const AmqpField &field : message.fields)
    if (field.name == "FileName") return field.value.text;
  return "";
}

// A queue in memory: deliveries waiting, what was acknowledged or dead-lettered, what was published and
// which deliveries' outputs were durable when they were settled.
struct MemoryQueue {
  std::mutex mutex;
  std::deque<AmqpMessage> ready;
  std::vector<AmqpMessage> published;
  std::set<std::string> durable;  // labels of envelopes whose outputs the memory sink made durable
  long acknowledged = 0;
  long settledEarly = 0;          // settled before their outputs were durable
  bool checkDurability = false;   // when the sink is this queue's
};

class MemorySource : public Source {
public:
  explicit MemorySource(MemoryQueue &queue) : queue_(queue) {}
  bool take(std::vector<Envelope> &batch, size_t most, int) override {
    batch.clear();
    std::lock_guard<std::mutex> lock(queue_.mutex);
    while (batch.size() < most && !queue_.ready.empty()) {
      Envelope envelope;
      const AmqpMessage delivery = std::move(queue_.ready.front());
      queue_.ready.pop_front();
      envelope.label = std::string("delivery ").append(std::to_string(++tag_)).append(" ").append(nameField(delivery));
      envelope.baseName = nameField(delivery);
      envelope.inputFormat = formatExtension(delivery.body);
      envelope.bytesIn = delivery.body.size();
      envelope.received = true;
      envelope.message.reset(messageFromQueue(delivery));
      batch.push_back(std::move(envelope));
    }
    return !batch.empty(); // drained: the run ends (as a queue with --until-idle would)
  }
  size_t mostUnsettled() const override { return 0; }
  Settled settle(std::vector<Envelope> &batch) override {
    std::lock_guard<std::mutex> lock(queue_.mutex);
    for (const Envelope &envelope : batch) {
      ++queue_.acknowledged;
      if (queue_.checkDurability && envelope.failure.empty() && queue_.durable.count(envelope.label) == 0) ++queue_.settledEarly;
    }
    return {};
  }

private:
  MemoryQueue &queue_;
  long tag_ = 0;
};

class MemorySink : public Sink {
public:
  explicit MemorySink(MemoryQueue &queue) : queue_(queue) {}
  void capture(const Envelope &envelope, const FlowNode &node, const std::string &, CciMessage *out) override {
    outgoing_.push_back(queueMessageFrom(out, node));
    label_ = envelope.label;
  }
  std::string put(Envelope &) override {
    for (AmqpMessage &message : outgoing_) pending_.emplace_back(label_, std::move(message));
    outgoing_.clear();
    return "";
  }
  void discard() override { outgoing_.clear(); }
  Durable commit() override {
    Durable durable;
    std::lock_guard<std::mutex> lock(queue_.mutex);
    for (auto &[label, message] : pending_) {
      ++durable.messages;
      durable.bytes += static_cast<long long>(message.payload().size());
      queue_.durable.insert(label);
      queue_.published.push_back(std::move(message));
    }
    pending_.clear();
    return durable;
  }

private:
  MemoryQueue &queue_;
  std::vector<AmqpMessage> outgoing_;
  std::vector<std::pair<std::string, AmqpMessage>> pending_;
  std::string label_;
};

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

  for (const char *from : {"files", "stdin", "queue"})
    for (const char *to : {"files", "stdout", "queue"}) {
      SCOPED_TRACE(std::string(from) + " to " + to);
      const fs::path out = work / (std::string(from) + "-" + to);
      MemoryQueue in, published;
      const bool queueIn = std::string(from) == "queue";
      std::map<std::string, std::string> expected = originals;
      if (std::string(from) == "stdin") expected = {{"stdin", originals[single]}};
      if (queueIn)
        for (const auto &[name, bytes] : originals) {
          AmqpMessage delivery;
          delivery.body = bytes;
          delivery.fields = {{"FileName", {AmqpValue::Text, name, 0}}};
          in.ready.push_back(delivery);
        }

      InputSource inputs(queueIn ? std::vector<std::string>{} : std::vector<std::string>{std::string(from) == "files" ? messages.string() : "-"});
      SourceFactory makeSource = [&](Progress &) -> std::unique_ptr<Source> {
        if (queueIn) return std::make_unique<MemorySource>(in);
        return std::make_unique<FileSource>(inputs, [](const fs::path &, size_t, size_t) {});
      };
      RunOptions options;
      options.quiet = true;
      options.threads = 2;
      options.batch = queueIn ? 3 : 1;
      std::optional<OutputFiles> outputs;
      SinkFactory makeSink;
      if (std::string(to) == "queue") {
        published.checkDurability = true;
        in.checkDurability = true;
        makeSink = [&]() -> std::unique_ptr<Sink> { return std::make_unique<MemorySink>(queueIn ? in : published); };
      } else {
        const bool toStandardOutput = std::string(to) == "stdout";
        if (toStandardOutput) options.threads = 1;
        else fs::create_directories(out);
        outputs.emplace(toStandardOutput ? fs::path() : out, false, inputs);
        makeSink = [&]() -> std::unique_ptr<Sink> { return std::make_unique<FileSink>(*outputs, false); };
      }
      int status = -1;
      {
        std::optional<Redirect> standardInput, standardOutput;
        if (std::string(from) == "stdin") standardInput.emplace(STDIN_FILENO, work / "stdin", O_RDONLY);
        if (std::string(to) == "stdout") standardOutput.emplace(STDOUT_FILENO, work / (std::string(from) + ".stdout"), O_WRONLY | O_CREAT | O_TRUNC);
        Totals totals;
        Health health;
        status = runFlow(flow, catalogues, makeSource, makeSink, options, totals, health);
        EXPECT_EQ(totals.failed.load(), 0);
        EXPECT_EQ(health.notReady(), "") << "every thread connected";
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
        const MemoryQueue &sink = queueIn ? in : published;
        for (const AmqpMessage &message : sink.published) got[nameField(message).empty() ? "stdin" : nameField(message)] = std::string(message.payload());
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
        EXPECT_EQ(in.settledEarly, 0) << "a delivery was acknowledged before its outputs were durable";
      }
      if (queueIn) {
        EXPECT_EQ(in.acknowledged, static_cast<long>(originals.size()));
      }
    }
  fs::remove_all(work);
}

} // namespace
} // namespace flowhost
