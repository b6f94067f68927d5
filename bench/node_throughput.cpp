// How much a message through PackNode or DepackNode costs beside the codec itself: for each codec and
// payload size, the raw compressData/decompressData call and a whole evaluation through the stand-in
// broker (tree copy, path search, conditioning, byte copies, propagation), then the ratio of the two.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "compression.h"
#include "test_support.hpp"

using namespace testing_support;

namespace {

std::string payload(size_t size) {
  std::string s;
  for (size_t i = 0; s.size() < size; ++i)
    s += "2026-12-12T13:" + std::to_string(i % 60) + " INFO gateway request id=" + std::to_string(i * 7919 % 100000) + " ok\n";
  s.resize(size);
  return s;
}

const char *kCodecs[] = {"zstd:1", "zstd:3", "lz4:1", "gzip:6"};
const size_t kSizes[] = {1024, 64 * 1024, 1024 * 1024};

std::string compressed(const std::string &data, const char *special) {
  std::vector<CciChar> units(special, special + std::strlen(special) + 1);
  ByteArray in{static_cast<unsigned char *>(std::malloc(data.size())), static_cast<int32_t>(data.size())};
  std::memcpy(in.pointer, data.data(), data.size());
  ByteArray out{static_cast<unsigned char *>(std::malloc(data.size())), in.size};
  compressData(&in, &out, units.data());
  std::string result(reinterpret_cast<char *>(out.pointer), static_cast<size_t>(out.size));
  std::free(in.pointer);
  std::free(out.pointer);
  return result;
}

// The codec alone, under the same calling contract the node uses (heap blocks in, one out).
void raw(benchmark::State &state, const char *special, bool packing) {
  const std::string data = payload(static_cast<size_t>(state.range(0)));
  const std::string input = packing ? data : compressed(data, special);
  std::vector<CciChar> units(special, special + std::strlen(special) + 1);
  for (auto _ : state) {
    ByteArray in{static_cast<unsigned char *>(std::malloc(input.size())), static_cast<int32_t>(input.size())};
    std::memcpy(in.pointer, input.data(), input.size());
    ByteArray out{static_cast<unsigned char *>(std::malloc(input.size())), in.size};
    const int result = packing ? compressData(&in, &out, units.data()) : decompressData(&in, &out, nullptr);
    benchmark::DoNotOptimize(result);
    std::free(in.pointer);
    std::free(out.pointer);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

struct Loaded {
  Plugin plugin;
  std::unique_ptr<Node> pack;
  std::unique_ptr<Node> depack;
  Loaded() {
    plugin.callEntry();
    pack = std::make_unique<Node>("PackNode");
    depack = std::make_unique<Node>("DepackNode");
  }
};

Loaded &loaded() {
  static Loaded *instance = new Loaded;
  return *instance;
}

// A whole evaluation: a message with Headers and the payload at Root.BLOB.BLOB, into the node.
void node(benchmark::State &state, const char *special, bool packing) {
  const std::string data = payload(static_cast<size_t>(state.range(0)));
  const std::string input = packing ? data : compressed(data, special);
  Node &n = packing ? *loaded().pack : *loaded().depack;
  n.set("specialString", special);
  CciMessage *message = messageWith("Headers:N{FileName:NV,Size:NV},BLOB:N{BLOB:NV}");
  int rc = 0;
  setBytes(cniLastChild(&rc, cniLastChild(&rc, root(message))), input);
  for (auto _ : state) n.vft->evaluate(n.context, nullptr, nullptr, message);
  cniDeleteMessage(&rc, message);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Prints, after the usual table, the node's time over the raw codec's for each pair.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nnode time / raw codec time (1.00 = no overhead)\n");
    for (const auto &[name, nodeTime] : times_) {
      if (name.rfind("node/", 0) != 0) continue;
      const auto rawTime = times_.find("raw/" + name.substr(5));
      if (rawTime != times_.end()) std::printf("  %-32s %6.2f\n", name.substr(5).c_str(), nodeTime / rawTime->second);
    }
  }

private:
  std::map<std::string, double> times_;
};

} // namespace

int main(int argc, char **argv) {
  for (const char *codec : kCodecs)
    for (bool packing : {true, false})
      for (size_t size : kSizes) {
        const std::string suffix = std::string(packing ? "pack/" : "depack/") + codec;
        benchmark::RegisterBenchmark(("raw/" + suffix).c_str(), raw, codec, packing)->Arg(static_cast<int64_t>(size));
        benchmark::RegisterBenchmark(("node/" + suffix).c_str(), node, codec, packing)->Arg(static_cast<int64_t>(size));
      }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
