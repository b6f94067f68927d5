// The codec library at its edges: the output bound against every capacity a caller may hand in, the
// bound's configuration, results as large as a byte array holds, and every allocation failed in turn.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "compression.h"
#include "codec_call.hpp"
#include "test_support.hpp"
#ifdef KIV_FAILING_MALLOC
#include "failing_malloc.hpp"
#endif

namespace {

constexpr const char *kCodecs[] = {"zstd", "gzip", "zlib", "lz4", "xz", "bzip2"};

// Sets COMPRESSION_MAX_OUTPUT for one scope (null: unset).
class BoundVariable {
public:
  explicit BoundVariable(const char *value) {
    testing_support::setVariable("COMPRESSION_MAX_OUTPUT", value);
  }
  explicit BoundVariable(size_t bytes) : BoundVariable(std::to_string(bytes).c_str()) {}
  ~BoundVariable() { testing_support::setVariable("COMPRESSION_MAX_OUTPUT", nullptr); }
};

using Result = testing_support::CodecResult;

// One call with the caller's output capacity chosen freely (the evaluation hands in the input's size).
Result call(bool compress, const std::string &input, size_t capacity, const char *special = nullptr) {
  return testing_support::codecCall(compress, input, capacity, special);
}

// Text that compresses to about three quarters of its size: base64 of random bytes.
std::string base64Noise(size_t size, unsigned seed = 5) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 generator(seed);
  std::string s(size, 'A');
  for (char &c : s) c = alphabet[generator() % 64];
  return s;
}

// The compressed input is larger than the bound, as large, or smaller; the caller's capacity (the
// input's size) is then above, at or below it. The result is exact or a clean failure naming the bound.
TEST(OutputBound, HoldsWhateverCapacityTheCallerHandsIn) {
  const std::string payload = base64Noise(300000);
  for (const char *codec : kCodecs) {
    const Result packed = call(true, payload, payload.size(), codec);
    ASSERT_EQ(packed.code, COMPRESSION_OK) << codec << ": " << packed.reason;
    const size_t n = payload.size();
    const size_t p = packed.bytes.size();
    ASSERT_GT(p, 1000u);
    const struct {
      const char *name;
      size_t bound;
      size_t capacity;
    } rows[] = {
        {"bound of 1 byte", 1, p},
        {"bound below the input, capacity above it", p / 3, p},
        {"bound equal to the capacity", p, p},
        {"bound one below the result", n - 1, p},
        {"bound equal to the result", n, p},
        {"bound equal to the result, capacity far above", n, 3 * n},
        {"bound one above the result", n + 1, p},
        {"largest bound", 0x7FFFFFFF, p},
        {"largest bound, capacity 0", 0x7FFFFFFF, 0},
    };
    for (const auto &row : rows) {
      BoundVariable bound(row.bound);
      const Result r = call(false, packed.bytes, row.capacity);
      if (row.bound >= n) {
        EXPECT_EQ(r.code, COMPRESSION_OK) << codec << ", " << row.name << ": " << r.reason;
        EXPECT_TRUE(r.bytes == payload) << codec << ", " << row.name;
      } else {
        EXPECT_EQ(r.code, COMPRESSION_TOO_LARGE) << codec << ", " << row.name << ": " << r.reason;
        EXPECT_TRUE(r.bytes.empty()) << codec << ", " << row.name;
        EXPECT_NE(r.reason.find("COMPRESSION_MAX_OUTPUT) of " + std::to_string(row.bound) + " bytes"), std::string::npos)
            << codec << ", " << row.name << ": " << r.reason;
      }
    }
  }
}

TEST(OutputBound, MisconfiguredBoundFailsEveryDecompressionQuotingTheValue) {
  const std::string packed = call(true, std::string(5000, 'a'), 5000, "gzip").bytes;
  for (const char *value : {"abc", "0", "64M", "1e6", "-1", "+5", " 5", "5 ", "", "2147483648", "99999999999999999999999", "0x10"}) {
#if defined(_WIN32)
    if (*value == 0) continue; // Windows has no empty environment variables: setting one removes it
#endif
    BoundVariable bound(value);
    const Result r = call(false, packed, packed.size());
    EXPECT_EQ(r.code, COMPRESSION_BAD_CONFIGURATION) << '"' << value << '"';
    EXPECT_NE(r.reason.find(std::string("COMPRESSION_MAX_OUTPUT=\"") + value + "\""), std::string::npos) << r.reason;
    EXPECT_TRUE(r.bytes.empty());
    ASSERT_NE(compressionConfigurationError(), nullptr) << '"' << value << '"';
    EXPECT_EQ(call(true, "abc", 3).code, COMPRESSION_OK) << "compression has no bound to read";
  }
  for (const char *value : {"1", "5000", "0005000", "2147483647"}) {
    BoundVariable bound(value);
    EXPECT_EQ(compressionConfigurationError(), nullptr) << value;
    const Result r = call(false, packed, packed.size());
    EXPECT_EQ(r.code, std::strtoul(value, nullptr, 10) >= 5000 ? COMPRESSION_OK : COMPRESSION_TOO_LARGE) << value;
  }
  BoundVariable unset(nullptr);
  EXPECT_EQ(compressionConfigurationError(), nullptr);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A result that fits is compressed whatever the worst case of the input: 2^31 - 1 bytes of zeros (the
// largest byte array) under the evaluation's contract, and back.
TEST(OutputBound, LargestByteArrayIsCompressedAndRestored) {
  constexpr size_t kLargest = 0x7FFFFFFF;
  ByteArray in{static_cast<unsigned char *>(std::calloc(kLargest, 1)), static_cast<int32_t>(kLargest)};
  ASSERT_NE(in.pointer, nullptr);
  for (const char *codec : {"zstd:1", "lz4"}) {
    ByteArray out{static_cast<unsigned char *>(std::malloc(kLargest)), static_cast<int32_t>(kLargest)};
    ASSERT_NE(out.pointer, nullptr);
    std::vector<CciChar> units(codec, codec + std::strlen(codec) + 1);
    ASSERT_EQ(compressData(&in, &out, units.data()), COMPRESSION_OK) << codec << ": " << compressionLastError();
    ASSERT_GT(out.size, 0);
    ASSERT_LT(out.size, 64 << 20);
    ByteArray back{static_cast<unsigned char *>(std::malloc(static_cast<size_t>(out.size))), out.size};
    {
      BoundVariable bound(kLargest);
      ASSERT_EQ(decompressData(&out, &back, nullptr), COMPRESSION_OK) << codec << ": " << compressionLastError();
    }
    EXPECT_EQ(static_cast<size_t>(back.size), kLargest);
    EXPECT_TRUE(back.pointer[0] == 0 && back.pointer[kLargest - 1] == 0 &&
                std::memcmp(back.pointer, back.pointer + 1, 4096) == 0);
    std::free(back.pointer);
    std::free(out.pointer);
  }
  std::free(in.pointer);
}
#endif

#ifdef KIV_FAILING_MALLOC
// Every allocation of one compression and one decompression, in the codec library and in the codec
// libraries under it, failed in turn, with the result below, at and above the bound: either the right
// result or a clean failure with a reason, the caller's block still valid, nothing left allocated but the
// thread's own state.
TEST(OutputBound, EveryAllocationOfEachCodecFailedInTurn) {
  failing_malloc::watch({"libcompression", "libzstd", "libz.so", "liblz4", "liblzma", "libbz2"});
  const std::string payload = base64Noise(20000, 9) + std::string(40000, 'z');
  for (const char *codec : kCodecs) {
    const std::string packed = call(true, payload, payload.size(), codec).bytes;
    // Compressing into the input's block, whose room the result fits, and into a block of 16 bytes, which
    // must grow.
    const struct {
      const char *name;
      bool compress;
      size_t bound;
      size_t capacity; // 0: the input's size
    } steps[] = {{"compression", true, 0, 0},
                 {"compression into a small block", true, 0, 16},
                 {"decompression below the bound", false, payload.size() + 1, 0},
                 {"decompression at the bound", false, payload.size(), 0},
                 {"decompression above the bound", false, payload.size() - 1, 0}};
    for (const auto &step : steps) {
      BoundVariable bound(step.bound == 0 ? 0x7FFFFFFF : step.bound);
      const std::string &input = step.compress ? payload : packed;
      const int expected = step.bound != 0 && step.bound < payload.size() ? COMPRESSION_TOO_LARGE : COMPRESSION_OK;
      int trials = 0;
      const size_t capacity = step.capacity != 0 ? step.capacity : input.size();
      // What a call that goes through leaves held: the thread's own state made afresh (xz's stream keeps
      // its small parts from one message to the next), nothing else.
      call(step.compress, input, capacity, codec);
      failing_malloc::record();
      call(step.compress, input, capacity, codec);
      const long kept = failing_malloc::outstanding();
      failing_malloc::failNth(0);
      const bool streamsInPlace = std::string(codec) != "bzip2" && std::string(codec) != "xz";
      if (streamsInPlace && failing_malloc::accounting()) { // frees are seen: nothing is kept
        EXPECT_EQ(kept, 0) << codec << ", " << step.name;
      }
      for (long n = 1;; ++n) {
        call(step.compress, input, capacity, codec); // the thread's contexts exist before the trial
        failing_malloc::failNth(n);
        const Result r = call(step.compress, input, capacity, codec);
        const bool fired = failing_malloc::fired();
        if (failing_malloc::accounting()) {
          EXPECT_LE(failing_malloc::outstanding(), kept) << codec << ", " << step.name << ", allocation " << n;
        }
        failing_malloc::failNth(0);
        if (r.code == COMPRESSION_OK) {
          EXPECT_EQ(expected, COMPRESSION_OK) << codec << ", " << step.name << ", allocation " << n;
          if (!step.compress) {
            EXPECT_TRUE(r.bytes == payload) << codec << ", " << step.name << ", allocation " << n;
          }
        } else {
          EXPECT_TRUE(r.code == expected || r.code == COMPRESSION_NO_MEMORY)
              << codec << ", " << step.name << ", allocation " << n << ": " << r.code << " " << r.reason;
          EXPECT_FALSE(r.reason.empty());
          EXPECT_TRUE(r.bytes.empty());
        }
        if (!fired) break;
        ++trials;
      }
      // With its contexts made, a codec that streams compresses a result that fits into the caller's block
      // with no allocation at all (bzip2 and xz make their own state per message).
      if (step.compress && step.capacity == 0 && streamsInPlace) {
        EXPECT_EQ(trials, 0) << codec << ", " << step.name;
      } else {
        EXPECT_GT(trials, 0) << codec << ", " << step.name;
      }
    }
  }
}
#endif

} // namespace
