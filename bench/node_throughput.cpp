// What our code adds around the codec, measured in one run. For each codec, payload size and direction:
//   library   the codec library called directly, as fast as it allows: reused context, no copies, the
//             same frame parameters as ours, and an output block allocated and released per call as the
//             routine's caller pays for its own;
//   routine   compressData / decompressData with an output block allocated and released per call: the
//             input's size when packing (as PackNode passes it), the result's when unpacking (the same
//             block the library's call gets);
//   node      one whole evaluation of PackNode or DepackNode through our broker.
// Prints throughput and the two ratios (routine / library, node / library) per row, writes them as JSON
// (--json=FILE, default node_throughput.json), and the nodes' messages per second on 2 threads over 1.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#define LZ4F_STATIC_LINKING_ONLY // LZ4F_compressFrame_usingCDict: one frame with a reused context
#include <lz4frame.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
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
const size_t kSizes[] = {256, 1024, 4096, 64 * 1024, 1024 * 1024};

std::vector<CciChar> units(const char *text) { return std::vector<CciChar>(text, text + std::strlen(text) + 1); }

std::string compressed(const std::string &data, const char *special) {
  ByteArray in{static_cast<unsigned char *>(std::malloc(data.size())), static_cast<int32_t>(data.size())};
  std::memcpy(in.pointer, data.data(), data.size());
  ByteArray out{static_cast<unsigned char *>(std::malloc(data.size())), in.size};
  compressData(&in, &out, units(special).data());
  std::string result(reinterpret_cast<char *>(out.pointer), static_cast<size_t>(out.size));
  std::free(in.pointer);
  std::free(out.pointer);
  return result;
}

int levelOf(const char *special) { return std::atoi(std::strchr(special, ':') + 1); }

// ---- The codec libraries called directly ------------------------------------------------------------

// The output block each call pays for, as the routine's caller pays for its own: allocated and released
// per call (never touched before the codec writes it), so that both sides pay the same buffers.
struct CallBlock {
  explicit CallBlock(size_t size) : bytes(static_cast<char *>(std::malloc(size))), length(size) {
    if (bytes == nullptr) throw std::bad_alloc();
  }
  ~CallBlock() { std::free(bytes); }
  CallBlock(const CallBlock &) = delete;
  CallBlock &operator=(const CallBlock &) = delete;
  char *data() { return bytes; }
  size_t size() const { return length; }
  char *bytes;
  size_t length;
};

void libraryZstd(benchmark::State &state, const std::string &input, size_t outputSize, int level, bool packing) {
  ZSTD_CCtx *cctx = ZSTD_createCCtx();
  ZSTD_DCtx *dctx = ZSTD_createDCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  for (auto _ : state) {
    CallBlock output(outputSize);
    const size_t n = packing ? ZSTD_compress2(cctx, output.data(), output.size(), input.data(), input.size())
                             : ZSTD_decompressDCtx(dctx, output.data(), output.size(), input.data(), input.size());
    if (ZSTD_isError(n)) state.SkipWithError(ZSTD_getErrorName(n));
    benchmark::DoNotOptimize(n);
  }
  ZSTD_freeCCtx(cctx);
  ZSTD_freeDCtx(dctx);
}

void libraryLz4(benchmark::State &state, const std::string &input, size_t outputSize, int level, bool packing) {
  LZ4F_cctx *cctx = nullptr;
  LZ4F_dctx *dctx = nullptr;
  LZ4F_createCompressionContext(&cctx, LZ4F_VERSION);
  LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION);
  LZ4F_preferences_t prefs{};
  prefs.compressionLevel = level;
  prefs.autoFlush = 1;
  prefs.frameInfo.blockMode = LZ4F_blockIndependent;
  prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  prefs.frameInfo.contentSize = input.size();
  const size_t size = packing ? input.size() : outputSize;
  prefs.frameInfo.blockSizeID = size <= (64u << 10) ? LZ4F_max64KB : size <= (256u << 10) ? LZ4F_max256KB : size <= (1u << 20) ? LZ4F_max1MB : LZ4F_max4MB;
  for (auto _ : state) {
    CallBlock output(outputSize + (64 << 10));
    size_t n = 0;
    if (packing) {
      n = LZ4F_compressFrame_usingCDict(cctx, output.data(), output.size(), input.data(), input.size(), nullptr, &prefs);
    } else {
      size_t produced = output.size();
      size_t consumed = input.size();
      n = LZ4F_decompress(dctx, output.data(), &produced, input.data(), &consumed, nullptr);
      n = LZ4F_isError(n) ? n : produced;
    }
    if (LZ4F_isError(n)) state.SkipWithError(LZ4F_getErrorName(n));
    benchmark::DoNotOptimize(n);
  }
  LZ4F_freeCompressionContext(cctx);
  LZ4F_freeDecompressionContext(dctx);
}

void libraryGzip(benchmark::State &state, const std::string &input, size_t outputSize, int level, bool packing) {
  z_stream deflater{};
  z_stream inflater{};
  deflateInit2(&deflater, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  inflateInit2(&inflater, 15 + 16);
  for (auto _ : state) {
    CallBlock output(outputSize + 1024);
    z_stream &z = packing ? deflater : inflater;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(input.data()));
    z.avail_in = static_cast<uInt>(input.size());
    z.next_out = reinterpret_cast<Bytef *>(output.data());
    z.avail_out = static_cast<uInt>(output.size());
    const int rc = packing ? deflate(&z, Z_FINISH) : inflate(&z, Z_FINISH);
    if (rc != Z_STREAM_END) state.SkipWithError("zlib did not finish");
    benchmark::DoNotOptimize(z.total_out);
    packing ? deflateReset(&z) : inflateReset(&z);
  }
  deflateEnd(&deflater);
  inflateEnd(&inflater);
}

// gzip through libdeflate, the candidate for a faster gzip: one-shot only, with the same level.
void libdeflateGzip(benchmark::State &state, const char *special, bool packing) {
  const std::string data = payload(static_cast<size_t>(state.range(0)));
  const std::string input = packing ? data : compressed(data, special);
  libdeflate_compressor *compressor = libdeflate_alloc_compressor(levelOf(special));
  libdeflate_decompressor *decompressor = libdeflate_alloc_decompressor();
  std::string output(packing ? libdeflate_gzip_compress_bound(compressor, data.size()) : data.size(), '\0');
  for (auto _ : state) {
    size_t n = 0;
    if (packing) {
      n = libdeflate_gzip_compress(compressor, input.data(), input.size(), output.data(), output.size());
      if (n == 0) state.SkipWithError("libdeflate could not compress");
    } else if (libdeflate_gzip_decompress(decompressor, input.data(), input.size(), output.data(), output.size(), &n) != LIBDEFLATE_SUCCESS) {
      state.SkipWithError("libdeflate could not decompress");
    }
    benchmark::DoNotOptimize(n);
  }
  libdeflate_free_compressor(compressor);
  libdeflate_free_decompressor(decompressor);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void library(benchmark::State &state, const char *special, bool packing) {
  const std::string data = payload(static_cast<size_t>(state.range(0)));
  const std::string input = packing ? data : compressed(data, special);
  const size_t outputSize = packing ? ZSTD_compressBound(data.size()) + 1024 : data.size();
  const int level = levelOf(special);
  if (std::strncmp(special, "zstd", 4) == 0) libraryZstd(state, input, outputSize, level, packing);
  else if (std::strncmp(special, "lz4", 3) == 0) libraryLz4(state, input, outputSize, level, packing);
  else libraryGzip(state, input, outputSize, level, packing);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// ---- compressData / decompressData under the evaluation's contract ----------------------------------

void routine(benchmark::State &state, const char *special, bool packing) {
  const std::string data = payload(static_cast<size_t>(state.range(0)));
  const std::string input = packing ? data : compressed(data, special);
  const std::vector<CciChar> text = units(special);
  ByteArray in{static_cast<unsigned char *>(std::malloc(input.size())), static_cast<int32_t>(input.size())};
  std::memcpy(in.pointer, input.data(), input.size());
  // The block each call is given: the input's size (what PackNode passes), or for unpacking the result's,
  // as the library's own call above gets it, so that both pay the same buffers.
  const size_t block = packing ? input.size() : data.size();
  for (auto _ : state) {
    ByteArray out{static_cast<unsigned char *>(std::malloc(block)), static_cast<int32_t>(block)};
    const int result = packing ? compressData(&in, &out, text.data()) : decompressData(&in, &out, nullptr);
    if (result != 0) state.SkipWithError(compressionLastError());
    benchmark::DoNotOptimize(out.pointer);
    std::free(out.pointer);
  }
  std::free(in.pointer);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// ---- One whole evaluation --------------------------------------------------------------------------

struct Loaded {
  Plugin plugin;
  std::map<std::string, std::unique_ptr<Node>> nodes;
  Loaded() { plugin.callEntry(); }
  Node &node(const char *special, bool packing) {
    const std::string key = std::string(packing ? "pack " : "depack ") + special;
    auto &slot = nodes[key];
    if (!slot) {
      slot = std::make_unique<Node>(packing ? "PackNode" : "DepackNode");
      slot->set("specialString", special);
    }
    return *slot;
  }
};

Loaded &loaded() {
  static Loaded *instance = new Loaded;
  return *instance;
}

// A message with Headers and the payload at Root.BLOB.BLOB, into the node; a thread each its own message.
void node(benchmark::State &state, const char *special, bool packing) {
  const std::string data = payload(static_cast<size_t>(state.range(0)));
  const std::string input = packing ? data : compressed(data, special);
  static std::mutex setup;
  Node *n = nullptr;
  CciMessage *message = nullptr;
  {
    std::lock_guard<std::mutex> lock(setup);
    n = &loaded().node(special, packing);
    message = messageWith("Headers:N{FileName:NV,Size:NV},BLOB:N{BLOB:NV}");
  }
  int rc = 0;
  setBytes(cniLastChild(&rc, cniLastChild(&rc, root(message))), input);
  for (auto _ : state) n->vft->evaluate(n->context, nullptr, nullptr, message);
  cniDeleteMessage(&rc, message);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Prints the table of throughputs and ratios after the usual output, and writes it as JSON.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  explicit RatioReporter(std::string json) : json_(std::move(json)) {}
  // With --benchmark_repetitions (best with --benchmark_enable_random_interleaving, so that the library and
  // the routine take turns on a noisy machine) each row counts by the median of its repetitions.
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      const bool repeated = run.repetitions > 1;
      if (repeated && (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median")) continue;
      const auto bytes = run.counters.find("bytes_per_second");
      const auto items = run.counters.find("items_per_second");
      rates_[run.run_name.str()] = {bytes != run.counters.end() ? bytes->second.value : 0.0,
                                    items != run.counters.end() ? items->second.value : 0.0};
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::ofstream json(json_);
    json << "{\n  \"rows\": [";
    std::printf("\nthroughput in MiB/s; ratios over the codec library called directly (1.00 = no overhead)\n");
    std::printf("  %-24s %9s %9s %9s %8s %8s\n", "row", "library", "routine", "node", "routine/", "node/");
    const char *separator = "\n";
    for (const auto &[name, rate] : rates_) {
      if (name.rfind("library/", 0) != 0) continue;
      std::string row = name.substr(8);
      const double lib = rate.bytes / (1 << 20);
      const double ours = rates_["routine/" + row].bytes / (1 << 20);
      const double whole = rates_["node/" + row].bytes / (1 << 20);
      const std::string shown = row.substr(0, row.find("/min_time"));
      std::printf("  %-24s %9.1f %9.1f %9.1f %8.2f %8.2f\n", shown.c_str(), lib, ours, whole, ours / lib, whole / lib);
      json << separator << "    {\"row\": \"" << shown << "\", \"library_mib_s\": " << lib << ", \"routine_mib_s\": " << ours
           << ", \"node_mib_s\": " << whole << ", \"routine_ratio\": " << ours / lib << ", \"node_ratio\": " << whole / lib << "}";
      separator = ",\n";
    }
    std::printf("\ngzip:6 through libdeflate over zlib (library calls, same data)\n");
    for (const auto &[name, rate] : rates_) {
      if (name.rfind("libdeflate/", 0) != 0) continue;
      const std::string row = name.substr(11, name.find("/min_time") - 11);
      const double zlib = rates_["library/" + name.substr(11)].bytes;
      std::printf("  %-24s %9.1f %9.1f %6.2f\n", row.c_str(), zlib / (1 << 20), rate.bytes / (1 << 20), rate.bytes / zlib);
    }
    json << "\n  ],\n  \"threads\": [";
    std::printf("\nmessages per second through the nodes, 2 threads over 1\n");
    separator = "\n";
    for (const auto &[name, rate] : rates_) {
      const size_t at = name.find("/threads:1");
      if (name.rfind("threads/", 0) != 0 || at == std::string::npos) continue;
      const std::string row = name.substr(8, name.find("/min_time") - 8);
      const double one = rate.items;
      const double two = rates_[name.substr(0, at) + "/threads:2"].items;
      std::printf("  %-32s %10.0f %10.0f %6.2f\n", row.c_str(), one, two, two / one);
      json << separator << "    {\"row\": \"" << row << "\", \"one_thread\": " << one << ", \"two_threads\": " << two
           << ", \"ratio\": " << two / one << "}";
      separator = ",\n";
    }
    json << "\n  ]\n}\n";
    std::printf("\nwritten to %s\n", json_.c_str());
  }

private:
  struct Rate {
    double bytes;
    double items;
  };
  std::string json_;
  std::map<std::string, Rate> rates_;
};

} // namespace

int main(int argc, char **argv) {
  // The allocator as a broker leaves it: the codec library must not need a host's tuning.
  std::string json = "node_throughput.json";
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--json=", 7) == 0) json = argv[i] + 7;
  for (const char *codec : kCodecs)
    for (bool packing : {true, false})
      for (size_t size : kSizes) {
        char suffix[64];
        std::snprintf(suffix, sizeof suffix, "%s/%s", packing ? "pack" : "unpack", codec);
        benchmark::RegisterBenchmark((std::string("library/") + suffix).c_str(), library, codec, packing)->Arg(static_cast<int64_t>(size))->MinTime(0.2);
        benchmark::RegisterBenchmark((std::string("routine/") + suffix).c_str(), routine, codec, packing)->Arg(static_cast<int64_t>(size))->MinTime(0.2);
        benchmark::RegisterBenchmark((std::string("node/") + suffix).c_str(), node, codec, packing)->Arg(static_cast<int64_t>(size))->MinTime(0.2);
        if (std::strncmp(codec, "gzip", 4) == 0)
          benchmark::RegisterBenchmark((std::string("libdeflate/") + suffix).c_str(), libdeflateGzip, codec, packing)->Arg(static_cast<int64_t>(size))->MinTime(0.2);
      }
  for (const char *codec : {"zstd:3", "lz4:1"})
    for (bool packing : {true, false}) {
      const std::string name = std::string("threads/") + (packing ? "pack/" : "unpack/") + codec;
      benchmark::RegisterBenchmark(name.c_str(), node, codec, packing)->Arg(4096)->Threads(1)->Threads(2)->UseRealTime()->MinTime(0.3);
    }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(json);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
