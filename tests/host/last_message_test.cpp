// Large blocks given back are kept for a thread's next message, except while it evaluates the last one
// its source will give it: then what the libraries ask the host (kivKeepGivenBlocks) says not to keep
// them, so that the output written next finds their pages.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/commands.hpp"
#include "files/file_source.hpp"
#include "flow/flow_file.hpp"
#include "flow/plugins.hpp"
#include "running/last_message.hpp"
#include "running/runner.hpp"

namespace flowhost {
namespace {

namespace fs = std::filesystem;

class LastMessageTest : public ::testing::Test {
protected:
  void SetUp() override {
    work_ = fs::temp_directory_path() / ("flowhost_last_" + std::to_string(::getpid()));
    fs::remove_all(work_);
    fs::create_directories(work_ / "in" / "sub");
    for (const char *name : {"in/a.txt", "in/b.txt", "in/sub/c.txt", "d.txt"}) std::ofstream(work_ / name) << name;
    fs::create_directories(work_ / "in" / "sub" / "empty");
  }
  void TearDown() override { fs::remove_all(work_); }
  fs::path work_;
};

TEST_F(LastMessageTest, OnlyTheMessageAfterWhichTheSourceHasNothingIsMarkedLast) {
  struct Case {
    std::vector<std::string> given;
    std::vector<std::string> lastOnes; // labels' file names marked last
  };
  const Case cases[] = {
      {{"d.txt"}, {"d.txt"}},
      {{"in"}, {}}, // an empty folder after c.txt is still to be walked: c is not known to be last
      {{"in", "d.txt"}, {"d.txt"}},
      {{"d.txt", "missing.txt"}, {"missing.txt"}}, // a failed input still ends the source
  };
  for (const Case &c : cases) {
    std::vector<std::string> paths;
    for (const std::string &given : c.given) paths.push_back((work_ / given).string());
    InputSource inputs(paths);
    FileSource source(inputs, [](const fs::path &, size_t, size_t) {});
    std::vector<Envelope> batch;
    std::vector<std::string> last;
    size_t taken = 0;
    while (source.take(batch, 1, 0))
      for (const Envelope &envelope : batch) {
        ++taken;
        if (envelope.last) last.push_back(fs::path(envelope.label).filename().string());
      }
    EXPECT_GE(taken, c.given.size());
    EXPECT_EQ(last, c.lastOnes) << c.given.front();
  }
}

// A sink that notes what the libraries would be told at the moment it writes each message's outputs.
class NotingSink : public Sink {
public:
  NotingSink(std::unique_ptr<Sink> inner, std::vector<std::pair<std::string, int>> &noted) : inner_(std::move(inner)), noted_(noted) {}
  void capture(const Envelope &envelope, const FlowNode &node, const std::string &terminal, CciMessage *out) override {
    inner_->capture(envelope, node, terminal, out);
  }
  std::string put(Envelope &envelope) override {
    noted_.emplace_back(fs::path(envelope.label).filename().string(), kivKeepGivenBlocks());
    return inner_->put(envelope);
  }
  void discard() override { inner_->discard(); }
  Durable commit() override { return inner_->commit(); }

private:
  std::unique_ptr<Sink> inner_;
  std::vector<std::pair<std::string, int>> &noted_;
};

TEST_F(LastMessageTest, BlocksAreKeptThroughEveryMessageButTheLastAndAgainAfterIt) {
  FlowDescription described = readFlowFile(fs::path(SOURCE_DIR) / "examples" / "roundtrip.flow.json");
  described.plugins = {PACKNODE_PATH};
  Plugins plugins;
  Catalogues catalogues;
  Flow flow(described, plugins);
  registerKnownEnds();
  EndSettings from, to;
  from.addresses = {(work_ / "in" / "a.txt").string(), (work_ / "in" / "b.txt").string(), (work_ / "d.txt").string()};
  to.addresses = {(work_ / "out").string()};
  RunContext context;
  EndWorld world{context, catalogues};
  const SourcePlan source = endFor(from.addresses).openSource(from, world);
  SinkPlan sink = endFor(to.addresses).openSink(to, source, world);
  std::vector<std::pair<std::string, int>> noted;
  sink.make = [make = sink.make, &noted] { return std::make_unique<NotingSink>(make(), noted); };
  RunOptions options;
  options.quiet = true;
  EXPECT_EQ(runFlow(flow, catalogues, source, sink, options, context), 0);
  const std::vector<std::pair<std::string, int>> expected = {{"a.txt", 1}, {"b.txt", 1}, {"d.txt", 0}};
  EXPECT_EQ(noted, expected);
  EXPECT_EQ(kivKeepGivenBlocks(), 1) << "kept again once the run is over";
  {
    const LastMessage last(true);
    const LastMessage inner(false);
    EXPECT_EQ(kivKeepGivenBlocks(), 1);
  }
  EXPECT_EQ(kivKeepGivenBlocks(), 1) << "each scope gives back what it found";
}

} // namespace
} // namespace flowhost
