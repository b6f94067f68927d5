// Small messages compressed one by one, with and without a zstd dictionary trained on other messages of
// the same kind: JSON order events of about 500 bytes and log lines of about 200 bytes. Each call goes
// through compressData / decompressData under the evaluation's calling contract (heap blocks in, an output
// block of the input's size), in a process with the allocator as a broker leaves it. Prints the ratios and
// the pack and unpack throughput of both, with the dictionary's gain over plain zstd, and writes them as
// JSON (--json=FILE, default dictionary_throughput.json).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "compression.h"
#include "sample_messages.hpp"
#include "trained_dictionary.hpp"

namespace {

namespace fs = std::filesystem;

// Each kind has 5000 messages, and both timed loops take them in turn by index modulo this count,
// wrapping back to the first after the last.
constexpr uint32_t kMessages = 5000;
constexpr uint32_t kTrainingSamples = 2000;
constexpr size_t kDictionaryBytes = 16384;

// A message kind: its generator, the messages it made and their total size, which is the numerator
// of every ratio printed.
struct Kind {
  const char *name;
  std::string (*make)(uint32_t);
  std::vector<std::string> messages;
  size_t bytes = 0;
};

// Built once by the lambda on the first call and returned from then on, so pack, unpack, packedOf
// and main all see the same messages; index 0 is events and index 1 is logs, which is how main's k
// selects a kind.
std::vector<Kind> &kinds() {
  static std::vector<Kind> list = [] {
    std::vector<Kind> made = {{"events", testing_support::jsonEvent, {}}, {"logs", testing_support::logLine, {}}};
    for (Kind &kind : made)
      for (uint32_t i = 0; i < kMessages; ++i) {
        kind.messages.push_back(kind.make(i));
        kind.bytes += kind.messages.back().size();
      }
    return made;
  }();
  return list;
}

// One unit per character plus one more for the terminator, so the special string reaches
// compressData null-terminated.
std::vector<CciChar> units(const std::string &text) { return std::vector<CciChar>(text.begin(), text.end() + 1); }

// One call under the calling contract; the result's bytes (empty when it failed).
std::string call(bool packing, const std::string &input, const CciChar *special) {
  // The input is copied into its own heap block and the output block is given the input's size, as
  // the calling contract has it; a nonzero result gives an empty string, which unpack then reports
  // as a message that did not come back.
  ByteArray in{static_cast<unsigned char *>(std::malloc(input.size())), static_cast<int32_t>(input.size())};
  std::memcpy(in.pointer, input.data(), input.size());
  ByteArray out{static_cast<unsigned char *>(std::malloc(input.size())), in.size};
  const int result = packing ? compressData(&in, &out, special) : decompressData(&in, &out, nullptr);
  std::string bytes = result == 0 ? std::string(reinterpret_cast<char *>(out.pointer), static_cast<size_t>(out.size)) : std::string();
  std::free(in.pointer);
  std::free(out.pointer);
  return bytes;
}

// All frames of one kind under one special string; bytes is the sum of their sizes and is the
// denominator of the ratio.
struct Packed {
  std::vector<std::string> frames;
  size_t bytes = 0;
};
// Cached by kind and special string, for example "logs/zstd:3:dict=logs", so each set is packed
// only once per process.
std::map<std::string, Packed> &packedSets() {
  static std::map<std::string, Packed> sets;
  return sets;
}

// For events with a dictionary this gives "zstd:3:dict=events"; the name after dict= is the file
// name main writes into the dictionaries folder.
std::string specialOf(const Kind &kind, bool dictionary) { return dictionary ? std::string("zstd:3:dict=") + kind.name : "zstd:3"; }

// The first call packs every message of the kind and keeps the frames; later calls return the same
// set, so unpack decodes exactly what pack produced.
const Packed &packedOf(const Kind &kind, bool dictionary) {
  const std::string special = specialOf(kind, dictionary);
  Packed &set = packedSets()[std::string(kind.name) + "/" + special];
  if (set.frames.empty()) {
    const std::vector<CciChar> text = units(special);
    for (const std::string &message : kind.messages) {
      set.frames.push_back(call(true, message, text.data()));
      set.bytes += set.frames.back().size();
    }
  }
  return set;
}

// Bytes processed are the messages' own bytes, both ways, so that pack and unpack rates compare.
void pack(benchmark::State &state, size_t kindIndex, bool dictionary) {
  const Kind &kind = kinds()[kindIndex];
  const std::vector<CciChar> special = units(specialOf(kind, dictionary));
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string &message = kind.messages[i++ % kMessages];
    benchmark::DoNotOptimize(call(true, message, special.data()));
    bytes += message.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // Taken after the timed loop, so packing the whole set is never timed; if the messages total
  // 2,500,000 bytes and their frames 500,000, the ratio is 5.0.
  state.counters["ratio"] = static_cast<double>(kind.bytes) / static_cast<double>(packedOf(kind, dictionary).bytes);
}

void unpack(benchmark::State &state, size_t kindIndex, bool dictionary) {
  const Kind &kind = kinds()[kindIndex];
  // Fetched before the loop, so the one-time packing stays outside the measured time.
  const Packed &set = packedOf(kind, dictionary);
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const size_t at = i++ % kMessages;
    const std::string restored = call(false, set.frames[at], nullptr);
    if (restored.size() != kind.messages[at].size()) state.SkipWithError("a message did not come back");
    bytes += restored.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["ratio"] = static_cast<double>(kind.bytes) / static_cast<double>(set.bytes);
}

class TableReporter : public benchmark::ConsoleReporter {
public:
  explicit TableReporter(std::string json) : json_(std::move(json)) {}
  // The rate is stored in MiB/s and keyed by the name without its "/min_time" suffix, so
  // "pack/logs/plain/min_time:0.500" becomes "pack/logs/plain", the key Finalize looks up.
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      const std::string full = run.benchmark_name();
      const std::string name = full.substr(0, full.find("/min_time"));
      const auto rate = run.counters.find("bytes_per_second"), ratio = run.counters.find("ratio");
      if (rate != run.counters.end() && ratio != run.counters.end()) rows_[name] = {rate->second.value / (1 << 20), ratio->second.value};
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Each gain is the value with the dictionary over the value without: a plain ratio of 3.0 and a
  // dictionary ratio of 4.5 give 1.50.
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::ofstream json(json_);
    json << "{\n  \"rows\": [";
    std::printf("\n%u messages of each kind, one by one at zstd:3; dictionary of %zu bytes trained on %u others;\n"
                "throughput in MiB/s of message bytes; gain = with / without\n",
                kMessages, kDictionaryBytes, kTrainingSamples);
    std::printf("  %-8s %8s %8s %6s | %9s %9s %6s | %9s %9s %6s\n", "kind", "ratio", "w/dict", "gain", "pack", "w/dict", "gain",
                "unpack", "w/dict", "gain");
    // The first row is preceded by a bare newline and every later one by ",\n", so the JSON array
    // has no trailing comma.
    const char *separator = "\n";
    for (const Kind &kind : kinds()) {
      const std::string k = kind.name;
      const Row packPlain = rows_["pack/" + k + "/plain"], packDict = rows_["pack/" + k + "/dictionary"];
      const Row unpackPlain = rows_["unpack/" + k + "/plain"], unpackDict = rows_["unpack/" + k + "/dictionary"];
      std::printf("  %-8s %8.2f %8.2f %6.2f | %9.1f %9.1f %6.2f | %9.1f %9.1f %6.2f\n", kind.name, packPlain.ratio, packDict.ratio,
                  packDict.ratio / packPlain.ratio, packPlain.rate, packDict.rate, packDict.rate / packPlain.rate, unpackPlain.rate,
                  unpackDict.rate, unpackDict.rate / unpackPlain.rate);
      json << separator << "    {\"kind\": \"" << k << "\", \"ratio\": " << packPlain.ratio << ", \"ratio_dictionary\": " << packDict.ratio
           << ", \"pack_mib_s\": " << packPlain.rate << ", \"pack_dictionary_mib_s\": " << packDict.rate
           << ", \"unpack_mib_s\": " << unpackPlain.rate << ", \"unpack_dictionary_mib_s\": " << unpackDict.rate << "}";
      separator = ",\n";
    }
    json << "\n  ]\n}\n";
    std::printf("\nwritten to %s\n", json_.c_str());
  }

private:
  struct Row {
    double rate = 0;
    double ratio = 0;
  };
  std::string json_;
  std::map<std::string, Row> rows_;
};

} // namespace

int main(int argc, char **argv) {
  std::string json = "dictionary_throughput.json";
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--json=", 7) == 0) json = argv[i] + 7;
  // The random suffix keeps concurrent runs from sharing a folder; the folder is removed after the
  // benchmarks finish.
  const fs::path folder = fs::temp_directory_path() / ("dictionary_bench_" + std::to_string(std::random_device{}()));
  fs::create_directories(folder);
  for (const Kind &kind : kinds()) {
    // Trained on samples from the kind's own generator; an empty result stops the run before any
    // benchmark is registered.
    const std::string dictionary = testing_support::trainedDictionary(kind.make, 1000000, kTrainingSamples, kDictionaryBytes);
    if (dictionary.empty()) {
      std::fprintf(stderr, "the trainer refused the %s samples\n", kind.name);
      return 1;
    }
    std::ofstream(folder / kind.name, std::ios::binary) << dictionary;
  }
#if defined(_WIN32)
  // Set before any benchmark runs, so every dictionary call can find the files written above.
  _putenv_s("COMPRESSION_DICTIONARIES", folder.string().c_str());
#else
  setenv("COMPRESSION_DICTIONARIES", folder.string().c_str(), 1);
#endif
  // For each kind this registers plain and then dictionary, each as pack and unpack, with names
  // such as "unpack/events/dictionary" that match the keys Finalize reads.
  for (size_t k = 0; k < kinds().size(); ++k)
    for (bool dictionary : {false, true}) {
      const std::string suffix = std::string(kinds()[k].name) + (dictionary ? "/dictionary" : "/plain");
      benchmark::RegisterBenchmark(("pack/" + suffix).c_str(), pack, k, dictionary)->MinTime(0.5);
      benchmark::RegisterBenchmark(("unpack/" + suffix).c_str(), unpack, k, dictionary)->MinTime(0.5);
    }
  benchmark::Initialize(&argc, argv);
  TableReporter reporter(json);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  fs::remove_all(folder);
  return 0;
}
