// Many threads compressing and decompressing at once, each with its own data, through the per-thread
// codec contexts: every result is right (and ThreadSanitizer finds no race).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "codec_call.hpp"
#include "compression.h"
#include "sample_messages.hpp"
#include "test_support.hpp"
#include "trained_dictionary.hpp"

namespace {

namespace fs = std::filesystem;

TEST(CompressionThreads, ConcurrentRoundTripsAreCorrect) {
  const char *specials[] = {"zstd:3", "gzip:6", "zlib:1", "lz4:1", "lz4:9", "xz:1", "bzip2:1"};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        std::string payload = "thread " + std::to_string(t) + " message " + std::to_string(i) + " ";
        while (payload.size() < static_cast<size_t>(2000 + 97 * i)) payload += payload.substr(0, 17) + std::to_string(payload.size());
        // With seven specials and index (t + i) % 7, every thread cycles through all of them, each
        // starting at a different one.
        const char *special = specials[(t + i) % 7];
        // The copy includes the terminating zero that compressData expects.
        std::vector<CciChar> units(special, special + std::strlen(special) + 1);
        ByteArray in{static_cast<unsigned char *>(std::malloc(payload.size())), static_cast<int32_t>(payload.size())};
        std::memcpy(in.pointer, payload.data(), payload.size());
        // The output block is as large as the input, matching the calling contract.
        ByteArray packed{static_cast<unsigned char *>(std::malloc(payload.size())), in.size};
        if (compressData(&in, &packed, units.data()) != 0) ++wrong;
        // This block is only as large as the compressed data, smaller than the payload. After the
        // call, unpacked.size must equal the payload size and unpacked.pointer must hold the
        // result that is freed below.
        ByteArray unpacked{static_cast<unsigned char *>(std::malloc(static_cast<size_t>(packed.size))), packed.size};
        if (decompressData(&packed, &unpacked, nullptr) != 0 || unpacked.size != in.size ||
            std::memcmp(unpacked.pointer, payload.data(), payload.size()) != 0)
          ++wrong;
        std::free(in.pointer);
        std::free(packed.pointer);
        std::free(unpacked.pointer);
      }
    });
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Threads share the digested dictionaries of one folder, made by whichever thread needs one first.
TEST(CompressionThreads, DictionariesServeEveryThreadAtOnce) {
  // A random suffix keeps this folder apart from those of other runs.
  const fs::path folder = fs::temp_directory_path() / ("dictionary_threads_" + std::to_string(std::random_device{}()));
  fs::create_directories(folder);
  // The file names events and logs are the names that dict= in the special strings refers to.
  std::ofstream(folder / "events", std::ios::binary) << testing_support::trainedDictionary(testing_support::jsonEvent, 9000);
  std::ofstream(folder / "logs", std::ios::binary) << testing_support::trainedDictionary(testing_support::logLine, 9000);
  // The variable is set before any thread starts and cleared only after all of them have joined.
  testing_support::setVariable("COMPRESSION_DICTIONARIES", folder.string().c_str());
  const char *specials[] = {"zstd:3:dict=events", "zstd:1:dict=logs", "zstd:9:dict=events", "zstd:3"};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < 200; ++i) {
        const uint32_t choice = (t + i) % 4;
        // Choice 1 sends log lines through the logs dictionary. The other choices send JSON
        // events, and choice 3 uses no dictionary at all.
        const std::string message = choice == 1 ? testing_support::logLine(i) : testing_support::jsonEvent(t * 1000 + i);
        const testing_support::CodecResult packed = testing_support::codecCall(true, message, message.size(), specials[choice]);
        // Decompression gets no special string, so a frame made with a dictionary must still be
        // decoded without naming it.
        const testing_support::CodecResult restored = testing_support::codecCall(false, packed.bytes, packed.bytes.size());
        if (packed.code != 0 || restored.code != 0 || restored.bytes != message) ++wrong;
      }
    });
  for (auto &thread : threads) thread.join();
  testing_support::setVariable("COMPRESSION_DICTIONARIES", nullptr);
  fs::remove_all(folder);
  EXPECT_EQ(wrong.load(), 0);
}

} // namespace
