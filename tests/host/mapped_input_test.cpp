// Large files are mapped, not read: the bytes are the file's, and a file cut short while it is mapped
// ends neither the process nor in an output: its lost pages read as zeros and the message fails.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "cli/commands.hpp"
#include "files/input_source.hpp"
#include "flow/flow_file.hpp"
#include "flow/plugins.hpp"
#include "running/runner.hpp"

namespace flowhost {
namespace {

namespace fs = std::filesystem;

class MappedInputTest : public ::testing::Test {
protected:
  void SetUp() override {
    work_ = fs::temp_directory_path() / ("flowhost_mapped_" + std::to_string(::getpid()));
    fs::remove_all(work_);
    fs::create_directories(work_ / "in");
    std::mt19937 random(7);
    content_.resize(kMappedInputMinimum + (1 << 20));
    for (char &c : content_) c = static_cast<char>('a' + random() % 16);
    std::ofstream(file(), std::ios::binary) << content_;
  }
  void TearDown() override { fs::remove_all(work_); }
  fs::path file() const { return work_ / "in" / "big.log"; }

  fs::path work_;
  std::string content_;
};

TEST_F(MappedInputTest, ALargeFileIsMappedAndASmallOneRead) {
  InputData data = readInput({file(), "big.log", ""}, kByteArrayLimit, nullptr);
  ASSERT_TRUE(data.mapped);
  EXPECT_TRUE(data.bytes.view() == content_);
  EXPECT_FALSE(data.mapped->damaged());

  fs::resize_file(file(), kMappedInputMinimum - 1);
  InputData small = readInput({file(), "big.log", ""}, kByteArrayLimit, nullptr);
  EXPECT_FALSE(small.mapped);
  EXPECT_EQ(small.bytes.size(), kMappedInputMinimum - 1);
}

TEST_F(MappedInputTest, PagesLostToACutReadAsZerosAndMarkTheMapping) {
  InputData data = readInput({file(), "big.log", ""}, kByteArrayLimit, nullptr);
  ASSERT_TRUE(data.mapped);
  fs::resize_file(file(), 1 << 20);
  const std::string_view bytes = data.bytes.view();
  EXPECT_EQ(bytes[bytes.size() - 1], '\0') << "a lost page reads as zeros";
  EXPECT_EQ(bytes[1000], content_[1000]) << "what is still in the file stays";
  EXPECT_TRUE(data.mapped->damaged());
}

TEST_F(MappedInputTest, ABusErrorElsewhereStillEndsTheProcess) {
  InputData data = readInput({file(), "big.log", ""}, kByteArrayLimit, nullptr); // the guard is in place
  ASSERT_TRUE(data.mapped);
  // Ended as it would have been without the guard: by the signal, or by a sanitizer's own handler.
  const auto ended = [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); };
  EXPECT_EXIT({ ::raise(SIGBUS); std::exit(0); }, ended, "");
}

// The file source's own source, cutting each file short once it has been taken: what the flow then
// reads of it is lost.
class CuttingSource : public Source {
public:
  CuttingSource(std::unique_ptr<Source> inner, fs::path file) : inner_(std::move(inner)), file_(std::move(file)) {}
  bool take(std::vector<Envelope> &batch, size_t most, int wait) override {
    const bool more = inner_->take(batch, most, wait);
    fs::resize_file(file_, 4096);
    return more;
  }
  size_t mostUnsettled() const override { return inner_->mostUnsettled(); }
  Settled settle(std::vector<Envelope> &batch) override { return inner_->settle(batch); }

private:
  std::unique_ptr<Source> inner_;
  fs::path file_;
};

TEST_F(MappedInputTest, AFileCutShortWhileTheFlowReadsItFailsAndWritesNothing) {
  FlowDescription described = readFlowFile(fs::path(SOURCE_DIR) / "examples" / "roundtrip.flow.json");
  described.plugins = {PACKNODE_PATH};
  Plugins plugins;
  Catalogues catalogues;
  Flow flow(described, plugins);
  registerKnownEnds();
  EndSettings from, to;
  from.addresses = {(work_ / "in").string()};
  to.addresses = {(work_ / "out").string()};
  RunContext context;
  EndWorld world{context, catalogues};
  SourcePlan source = endFor(from.addresses).openSource(from, world);
  const SinkPlan sink = endFor(to.addresses).openSink(to, source, world);
  source.make = [make = source.make, cut = file()](Progress &progress) {
    return std::make_unique<CuttingSource>(make(progress), cut);
  };
  RunOptions options;
  options.quiet = true;
  // Its lines go to standard error: into a file for the while.
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  const int lines = ::open((work_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(lines, STDERR_FILENO);
  const int status = runFlow(flow, catalogues, source, sink, options, context);
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(lines);
  std::ifstream in(work_ / "stderr");
  const std::string failures((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(context.totals.failed.load(), 1);
  EXPECT_NE(failures.find("big.log: cut short while it was read"), std::string::npos) << failures;
  EXPECT_TRUE(!fs::exists(work_ / "out") || fs::is_empty(work_ / "out")) << "no output made from a cut file";
}

} // namespace
} // namespace flowhost
