// The codec library: round trips in every codec, the special string rules, interoperability with the
// standard command-line tools both ways, bad input as a table, and the output bound.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <zstd.h>

#include "codec_call.hpp"
#include "compression.h"

namespace {

namespace fs = std::filesystem;

// Runs a routine under its calling contract: heap blocks in, output capacity = input size.
using Result = testing_support::CodecResult;
// Both the output block size and the input length come from input.size(), so every call in this
// file that goes through run offers exactly as much output room as there is input.
Result run(bool compress, const std::string &input, const char *special = nullptr) {
  return testing_support::codecCall(compress, input, input.size(), special);
}

// Builds repetitive XML-like order lines until the text reaches at least size bytes, then cuts it
// to exactly size. The first line, for i = 0, is 52 bytes long. Because sku repeats with i % 97,
// the text offers compressors many long matches.
std::string text(size_t size) {
  std::string s;
  for (size_t i = 0; s.size() < size; ++i)
    s += "<order id=\"" + std::to_string(i) + "\"><item sku=\"A-" + std::to_string(i % 97) + "\">widget</item></order>\n";
  s.resize(size);
  return s;
}

// Takes each byte from the low eight bits of a seeded mt19937, so the same seed always gives the
// same bytes. The result is close to incompressible.
std::string random(size_t size, unsigned seed = 7) {
  std::mt19937 generator(seed);
  std::string s(size, '\0');
  for (char &c : s) c = static_cast<char>(generator());
  return s;
}

const std::vector<std::string> &payloads() {
  // Four inputs: a single byte, 100000 bytes of compressible text, 65536 incompressible bytes and
  // a 300000-byte run of zeros. The static list is built once and shared by every test.
  static const std::vector<std::string> list = {"x", text(100000), random(65536), std::string(300000, '\0')};
  return list;
}

// Every entry here must round-trip. So the codec name is matched without regard to case ("ZSTD:1",
// "Lz4:12"), the empty string picks a default, and "zstd:-5" and "xz:0" are valid levels.
const char *kSpecials[] = {"", "zstd", "ZSTD:1", "zstd:19", "zstd:-5", "gzip:1", "gzip", "gzip:9", "zlib:1", "zlib:9", "lz4",
                           "lz4:3", "Lz4:12", "xz:0", "xz:6", "bzip2:1", "bzip2"};

TEST(Compression, RoundTripsEveryCodecAndLevel) {
  for (const char *special : kSpecials)
    for (const std::string &payload : payloads()) {
      const Result packed = run(true, payload, special);
      ASSERT_EQ(packed.code, COMPRESSION_OK) << special << ": " << packed.reason;
      // No special string is given, so the codec is found from the packed bytes themselves.
      const Result unpacked = run(false, packed.bytes);
      ASSERT_EQ(unpacked.code, COMPRESSION_OK) << special << ": " << unpacked.reason;
      // EXPECT_TRUE on == keeps a failure from printing whole payloads of up to 300000 bytes.
      EXPECT_TRUE(unpacked.bytes == payload) << special << " size " << payload.size();
    }
}

TEST(Compression, NullSpecialMeansZstd) {
  const Result packed = run(true, text(1000), nullptr);
  ASSERT_EQ(packed.code, 0);
  // These are the same four bytes the format table below lists for zstd.
  EXPECT_EQ(packed.bytes.substr(0, 4), "\x28\xB5\x2F\xFD");
}

TEST(Compression, BadSpecialStringsAreRefusedQuotingTheString) {
  // The list covers levels outside each codec's range (zstd:23, gzip:0 and gzip:10, lz4:13, xz:-1,
  // bzip2:10), malformed syntax (an empty level, an empty name, two levels, a plus sign, a
  // trailing letter), a leading space and a non-ASCII name.
  for (const char *special : {"snappy", "zstd:23", "zstd:-200000", "gzip:0", "gzip:10", "zstd:3x", "zstd:", ":3", "lz4:13",
                              "xz:-1", "bzip2:10", "zstd:3:4", "gzip:+5", " zstd", "zst\xC3\xA9"}) {
    const Result r = run(true, "payload", special);
    EXPECT_EQ(r.code, COMPRESSION_BAD_SPECIAL) << special;
    // The quoted-string check is made only for the strings made of ASCII bytes.
    if (std::strchr(special, '\xC3') == nullptr) {
      EXPECT_NE(r.reason.find(std::string("\"") + special + "\""), std::string::npos) << r.reason;
    }
    // A refused special string produces no output bytes at all.
    EXPECT_TRUE(r.bytes.empty());
  }
}

// ---- Interoperability with the standard tools --------------------------------------------------------
// These run the standard command-line tools through a POSIX shell (natively also under a user-mode
// emulator); Windows builds show their interoperability through files exchanged with a Linux build.
#if !defined(_WIN32)

std::vector<CciChar> cci(const std::string &text) {
  std::vector<CciChar> units(text.begin(), text.end());
  // The format lookups take a zero-terminated string of CciChar units, so the terminator is added
  // after the widened characters.
  units.push_back(0);
  return units;
}

struct TempDir {
  // The path depends only on the process id, so each TempDir in one process uses the same folder.
  fs::path path = fs::temp_directory_path() / ("compression_test_" + std::to_string(getpid()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
  fs::path write(const std::string &name, const std::string &bytes) const {
    // The temporary ofstream is flushed and closed at the end of this statement, before any shell
    // command reads the file.
    std::ofstream(path / name, std::ios::binary) << bytes;
    return path / name;
  }
};

std::string readFile(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  // Reads the whole file in binary. A file that cannot be opened yields an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns std::system's raw status, which is zero only when the shell command exits with status
// zero.
int shell(const std::string &command) { return std::system(command.c_str()); }

TEST(Formats, WhatWeWriteIsRecognisedAsItsCodecsFormat) {
  std::vector<std::string> names;
  // The format table ends at an entry whose name is null.
  for (const CompressionFormat *f = compressionFormats(); f->name != nullptr; ++f) names.push_back(f->name);
  // The order of the names is checked as well as the set.
  EXPECT_EQ(names, (std::vector<std::string>{"zstd", "gzip", "zlib", "lz4", "xz", "bzip2", "zip"})); // zip: read only
  for (const char *special : kSpecials) {
    const CompressionFormat *chosen = compressionFormatOfSpecial(cci(special).data());
    ASSERT_NE(chosen, nullptr) << special;
    const Result packed = run(true, text(1000), special);
    // The format detected from the written bytes must be the very table entry that the special
    // string selected, compared by pointer.
    EXPECT_EQ(compressionFormatOf(packed.bytes.data(), packed.bytes.size()), chosen) << special;
  }
  // An empty string and a null pointer both select zstd, and names are matched without regard to
  // case. An unknown codec, zip, or an out-of-range level selects nothing.
  EXPECT_STREQ(compressionFormatOfSpecial(cci("").data())->extension, ".zst");
  EXPECT_STREQ(compressionFormatOfSpecial(nullptr)->name, "zstd");
  EXPECT_STREQ(compressionFormatOfSpecial(cci("BZIP2:1").data())->extension, ".bz2");
  EXPECT_EQ(compressionFormatOfSpecial(cci("brotli").data()), nullptr);
  EXPECT_EQ(compressionFormatOfSpecial(cci("zip").data()), nullptr) << "no special string writes zip";
  EXPECT_EQ(compressionFormatOfSpecial(cci("zstd:99").data()), nullptr);
}

TEST(Formats, FirstBytesTellTheFormatSkippableFramesIncluded) {
  struct Case {
    std::string bytes;
    const char *format; // null: none
  };
  // A zstd stream may begin with a skippable frame, and detection must look past it. "BZh0" is
  // refused while "BZh9" is accepted, so the digit after the bzip2 prefix is checked too. Inputs
  // shorter than any magic give null.
  const std::vector<Case> cases = {
      {std::string("\x28\xB5\x2F\xFD", 4), "zstd"},
      {std::string("\x5A\x2A\x4D\x18\x00\x00\x00\x00", 8), "zstd"}, // a skippable frame first
      {std::string("\x1F\x8B\x08", 3), "gzip"},
      {std::string("\x78\x9C", 2), "zlib"},
      {std::string("\x04\x22\x4D\x18", 4), "lz4"},
      {std::string("\xFD" "7zXZ\x00", 6), "xz"},
      {"BZh9", "bzip2"},
      {"BZh0", nullptr},
      {"plain text", nullptr},
      {"", nullptr},
      {"x", nullptr},
  };
  for (const Case &c : cases) {
    const CompressionFormat *found = compressionFormatOf(c.bytes.data(), c.bytes.size());
    if (c.format == nullptr) {
      EXPECT_EQ(found, nullptr) << c.bytes;
    } else {
      ASSERT_NE(found, nullptr) << c.format;
      EXPECT_STREQ(found->name, c.format);
    }
  }
  // A null pointer gives no format even when a nonzero size is claimed.
  EXPECT_EQ(compressionFormatOf(nullptr, 4), nullptr);
}

TEST(Interoperability, StandardToolsReadWhatWeWrite) {
  TempDir dir;
  // Compressible text followed by a random tail exercises both matched and literal data in each
  // codec.
  const std::string payload = text(200000) + random(5000);
  const struct {
    const char *special;
    const char *tool;
  } cases[] = {{"zstd:1", "zstd -q -d -c"}, {"zstd:19", "zstd -q -d -c"},   {"gzip:1", "gzip -d -c"},
               {"gzip:9", "gzip -d -c"},    {"lz4:1", "lz4 -q -d -c"},      {"lz4:9", "lz4 -q -d -c"},
               {"xz:1", "xz -d -c"},        {"xz:9", "xz -d -c"},           {"bzip2:1", "bzip2 -d -c"},
               {"bzip2:9", "bzip2 -d -c"},  {"zlib:6", "python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read()))' <"}};
  for (const auto &c : cases) {
    const Result packed = run(true, payload, c.special);
    ASSERT_EQ(packed.code, 0) << c.special;
    const fs::path file = dir.write("packed", packed.bytes);
    const fs::path restored = dir.path / "restored";
    // Each tool decompresses to stdout, redirected to a file that is compared byte for byte with
    // the payload.
    ASSERT_EQ(shell(std::string(c.tool) + " " + file.string() + " > " + restored.string()), 0) << c.special;
    EXPECT_TRUE(readFile(restored) == payload) << c.special;
  }
}

TEST(Interoperability, WeReadWhatStandardToolsWriteConcatenationsIncluded) {
  TempDir dir;
  const std::string a = text(50000);
  const std::string b = random(3000, 11);
  dir.write("a", a);
  dir.write("b", b);
  // The trailing slash lets each command join file names directly onto p.
  const std::string p = dir.path.string() + "/";
  const struct {
    const char *name;
    std::string command; // writes p + "out"
    std::string expected;
  } cases[] = {
      {"zstd", "zstd -q -c " + p + "a > " + p + "out", a},
      {"zstd two frames", "zstd -q -c " + p + "a > " + p + "out && zstd -q -19 -c " + p + "b >> " + p + "out", a + b},
      {"zstd without content size", "cat " + p + "a | zstd -q -c > " + p + "out", a},
      {"gzip", "gzip -c " + p + "a > " + p + "out", a},
      {"gzip two members", "gzip -c " + p + "a > " + p + "out && gzip -9 -c " + p + "b >> " + p + "out", a + b},
      {"lz4", "lz4 -q -c " + p + "a > " + p + "out", a},
      {"lz4 two frames", "lz4 -q -c " + p + "a > " + p + "out && lz4 -q -c " + p + "b >> " + p + "out", a + b},
      {"xz", "xz -c " + p + "a > " + p + "out", a},
      {"xz two streams", "xz -c " + p + "a > " + p + "out && xz -c " + p + "b >> " + p + "out", a + b},
      {"bzip2", "bzip2 -c " + p + "a > " + p + "out", a},
      {"bzip2 two streams", "bzip2 -c " + p + "a > " + p + "out && bzip2 -c " + p + "b >> " + p + "out", a + b},
      {"zlib", "python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.compress(open(sys.argv[1],\"rb\").read(), 9))' " + p + "a > " + p + "out", a},
  };
  for (const auto &c : cases) {
    // Each command overwrites out with ">" before any append, so no case sees leftovers from the
    // one before.
    ASSERT_EQ(shell(c.command), 0) << c.name;
    // Concatenated frames, members or streams must all be decoded, giving a followed by b.
    const Result r = run(false, readFile(dir.path / "out"));
    ASSERT_EQ(r.code, 0) << c.name << ": " << r.reason;
    EXPECT_TRUE(r.bytes == c.expected) << c.name;
  }
}

// ---- Bad input ---------------------------------------------------------------------------------------

TEST(BadInput, UnknownTruncatedCorruptAndChecksumFailuresAreRefused) {
  const std::string payload = text(40000) + random(2000);
  for (const char *special : {"zstd", "gzip", "zlib", "lz4", "xz", "bzip2"}) {
    // One valid stream per codec, from which the corrupt variants are derived.
    const std::string good = run(true, payload, special).bytes;
    struct Case {
      std::string name;
      std::string input;
    };
    std::vector<Case> cases = {
        {"magic only", good.substr(0, std::string(special) == "xz" ? 6 : 4)},
        {"truncated to half", good.substr(0, good.size() / 2)},
        {"truncated by one byte", good.substr(0, good.size() - 1)},
        {"trailing junk", good + "junk!"},
    };
    // Flips bytes at a third, at half, and two before the end. XOR with 0x5A changes four bits of
    // the byte.
    for (size_t at : {good.size() / 3, good.size() / 2, good.size() - 2}) {
      std::string flipped = good;
      flipped[at] = static_cast<char>(flipped[at] ^ 0x5A);
      cases.push_back({"bit flips at " + std::to_string(at), flipped});
    }
    for (const Case &c : cases) {
      const Result r = run(false, c.input);
      // Corrupt or truncated data may fail with any non-OK code, but it must come with a reason.
      EXPECT_NE(r.code, COMPRESSION_OK) << special << ", " << c.name;
      EXPECT_FALSE(r.reason.empty()) << special << ", " << c.name;
    }
  }
  // None of these starts with a known format. "\x28\xB5" is only half of the zstd prefix, and "P"
  // is a single byte.
  for (const std::string &input : {std::string("plain text, not compressed"), random(1000, 3), std::string("\x28\xB5"), std::string("P")}) {
    const Result r = run(false, input);
    // Input whose format is not recognised must yield exactly COMPRESSION_BAD_INPUT.
    EXPECT_EQ(r.code, COMPRESSION_BAD_INPUT);
    EXPECT_FALSE(r.reason.empty());
  }
}

// zstd frames of every header shape, decoded into blocks of every size relative to the result: the declared
// size is read from the header to decode in one call where it fits, and a size that lies is refused.
TEST(Zstd, EveryHeaderShapeIsDecodedWhateverTheBlockAndALyingSizeIsRefused) {
  struct Shape {
    const char *name;
    size_t size;
    int windowLog;        // 0: the level's own (one segment when the content fits the window)
    bool withContentSize; // the size field at all
  };
  // The sizes sit on the zstd size-field boundaries. Two-byte fields store the size minus 256, so
  // they cover 256 through 65535 + 256 = 65791, and 65792 needs four bytes.
  const Shape shapes[] = {
      {"one-byte size", 200, 0, true},          {"two-byte size from 256", 256, 0, true},
      {"two-byte size at its top", 65791, 0, true}, {"four-byte size", 65792, 0, true},
      {"window descriptor before the size", 5000, 10, true}, {"no size", 3000, 0, false},
  };
  for (const Shape &shape : shapes) {
    const std::string payload = text(shape.size);
    ZSTD_CCtx *cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, shape.withContentSize ? 1 : 0);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    if (shape.windowLog != 0) ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, shape.windowLog);
    std::string frame(ZSTD_compressBound(payload.size()), '\0');
    // The buffer starts at ZSTD_compressBound and is cut down to the frame length that
    // ZSTD_compress2 returns.
    frame.resize(ZSTD_compress2(cctx, frame.data(), frame.size(), payload.data(), payload.size()));
    ZSTD_freeCCtx(cctx);
    // The output block sizes are one above, equal to and one below the payload size, the frame
    // size, and 1. Every one must still give the whole payload, whether or not the header declares
    // a size.
    for (size_t block : {payload.size() + 1, payload.size(), payload.size() - 1, frame.size(), size_t{1}}) {
      // The third argument sets the output block size directly, instead of the input length that
      // run uses.
      const Result r = testing_support::codecCall(false, frame, block);
      ASSERT_EQ(r.code, COMPRESSION_OK) << shape.name << ", block " << block << ": " << r.reason;
      EXPECT_TRUE(r.bytes == payload) << shape.name << ", block " << block;
    }
  }
  // A one-byte size field (single segment, content under 256) that says less, or more, than the frame holds.
  const std::string payload = text(200);
  const std::string frame = run(true, payload, "zstd").bytes;
  // Byte 4 is the zstd frame header descriptor. The mask checks for a single-segment frame with a
  // one-byte size field and no dictionary id.
  ASSERT_EQ(static_cast<unsigned char>(frame[4]) & 0xE3, 0x20) << "expected a single-segment frame with a one-byte size";
  for (int declared : {100, 250}) {
    std::string lying = frame;
    // Byte 5 holds that one-byte declared size. Setting it to 100 or 250 contradicts the 200 bytes
    // the frame actually decodes to.
    lying[5] = static_cast<char>(declared);
    for (size_t block : {size_t{300}, payload.size(), size_t{1}}) {
      const Result r = testing_support::codecCall(false, lying, block);
      // Whether the block is larger than, equal to or smaller than the true size, a size that lies
      // must be refused as bad input.
      EXPECT_EQ(r.code, COMPRESSION_BAD_INPUT) << "declared " << declared << ", block " << block;
    }
  }
}

TEST(Zip, AnArchiveOfOneEntryIsReadAndAnythingElseRefusedByName) {
  // As Python's zipfile writes them: stored with its sizes in the header; deflated with a data descriptor
  // (as java.util.zip writes, so Spring AMQP's ZipPostProcessor).
  const std::string stored("\x50\x4b\x03\x04\x14\x00\x00\x00\x00\x00\x00\x00\x21\x50\x86\xa6\x10\x36\x05\x00\x00\x00\x05\x00\x00\x00"
                           "\x01\x00\x00\x00\x61\x68\x65\x6c\x6c\x6f\x50\x4b\x01\x02\x14\x03\x14\x00\x00\x00\x00\x00\x00\x00\x21\x50"
                           "\x86\xa6\x10\x36\x05\x00\x00\x00\x05\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x80\x01"
                           "\x00\x00\x00\x00\x61\x50\x4b\x05\x06\x00\x00\x00\x00\x01\x00\x01\x00\x2f\x00\x00\x00\x24\x00\x00\x00\x00\x00",
                           105);
  const std::string described("\x50\x4b\x03\x04\x14\x00\x08\x00\x08\x00\x00\x00\x21\x50\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                              "\x00\x00\x01\x00\x00\x00\x61\xcb\x48\xcd\xc9\xc9\x57\xc8\x40\x27\x01\x50\x4b\x07\x08\xe3\x51\x3d"
                              "\x8d\x0a\x00\x00\x00\x17\x00\x00\x00\x50\x4b\x01\x02\x14\x03\x14\x00\x08\x00\x08\x00\x00\x00\x21"
                              "\x50\xe3\x51\x3d\x8d\x0a\x00\x00\x00\x17\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                              "\x00\x80\x01\x00\x00\x00\x00\x61\x50\x4b\x05\x06\x00\x00\x00\x00\x01\x00\x01\x00\x2f\x00\x00\x00"
                              "\x39\x00\x00\x00\x00\x00",
                              126);
  // The stored entry must come out as the five bytes of its name-independent content.
  EXPECT_EQ(run(false, stored).bytes, "hello");
  const Result deflated = run(false, described);
  EXPECT_EQ(deflated.code, COMPRESSION_OK) << deflated.reason;
  EXPECT_EQ(deflated.bytes, "hello hello hello hello");
  // Two entries: the second local header follows the first entry's data.
  const std::string two = stored.substr(0, 36) + stored.substr(0, 36) + stored.substr(36);
  // Each corruption below changes a single byte of the stored archive, and the refused table pairs
  // each one with the reason text it must produce.
  std::string badCrc = stored;
  badCrc[14] = static_cast<char>(badCrc[14] ^ 1);
  std::string encrypted = stored;
  encrypted[6] = 1;
  std::string method = stored;
  method[8] = 12; // bzip2 in a zip
  const struct {
    const char *name;
    std::string input;
    const char *reason;
  } refused[] = {{"two entries", two, "more than one entry"},   {"a wrong CRC", badCrc, "CRC-32 mismatch"},
                 {"encrypted", encrypted, "an encrypted entry"}, {"another method", method, "compression method 12"},
                 {"truncated", described.substr(0, 40), "truncated"}, {"header only", stored.substr(0, 20), "truncated local header"}};
  for (const auto &c : refused) {
    const Result r = run(false, c.input);
    EXPECT_EQ(r.code, COMPRESSION_BAD_INPUT) << c.name;
    // The reason must name the specific fault, not merely report failure.
    EXPECT_NE(r.reason.find(c.reason), std::string::npos) << c.name << ": " << r.reason;
  }
  // zip appears in the format list only for reading, so asking to write it is a bad special
  // string.
  EXPECT_EQ(run(true, "data", "zip").code, COMPRESSION_BAD_SPECIAL) << "zip is read, never written";
}

// A tiny input that claims (and would make) far more than the bound: refused, and the process's memory
// stays near the bound. Runs in a child so that its peak memory is its own.
TEST(BadInput, DecompressionBombStopsAtTheBound) {
  TempDir dir;
  const std::string p = dir.path.string() + "/";
  // Each command compresses hundreds of megabytes of zeros. The zstd one also records the 1500M
  // content size in the frame header.
  for (const char *make : {"head -c 1500M /dev/zero | zstd -q -1 --content-size --size-hint=1500M -c", "head -c 600M /dev/zero | gzip -1 -c"}) {
    ASSERT_EQ(shell(std::string(make) + " > " + p + "bomb"), 0);
    const std::string bomb = readFile(p + "bomb");
    // 4u << 20 is 4 MiB, so the input stays tiny compared with what it expands to.
    ASSERT_LT(bomb.size(), 4u << 20);
    // The child decodes the bomb, so its peak memory is measured apart from the parent's.
    const pid_t child = fork();
    if (child == 0) {
      // 16777216 is 16 MiB. Setting it only in the child leaves the parent's environment
      // untouched.
      setenv("COMPRESSION_MAX_OUTPUT", "16777216", 1);
      const Result r = run(false, bomb);
      // _exit skips destructors, so the child never removes the parent's TempDir and reports
      // success only on COMPRESSION_TOO_LARGE.
      _exit(r.code == COMPRESSION_TOO_LARGE ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    // wait4 returns the child's own resource usage together with its exit status.
    ASSERT_EQ(wait4(child, &status, 0, &usage), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << make;
#ifndef __SANITIZE_ADDRESS__ // the sanitizer's quarantine and shadow make its own peak
    // ru_maxrss is read in KiB here, so 200 * 1024 is a 200 MiB ceiling, far below the hundreds of
    // megabytes the bombs expand to.
    EXPECT_LT(usage.ru_maxrss, 200 * 1024) << make << ": peak " << usage.ru_maxrss << " KiB";
#endif
  }
}

#endif

} // namespace
