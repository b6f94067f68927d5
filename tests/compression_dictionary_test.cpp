// zstd dictionaries from the folder COMPRESSION_DICTIONARIES names: compressing by name, decompressing by
// the ID each frame carries, the folder's configuration, hostile dictionary files, a dictionary added
// while the process runs, and the standard tool on the same frames and dictionaries.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif
#include <zdict.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "codec_call.hpp"
#include "sample_messages.hpp"
#include "test_support.hpp"
#include "trained_dictionary.hpp"
#ifdef KIV_FAILING_MALLOC
#include "failing_malloc.hpp"
#endif

namespace {

namespace fs = std::filesystem;
using testing_support::codecCall;
using testing_support::CodecResult;

// Compresses with an output capacity equal to the input's size.
CodecResult pack(const std::string &input, const char *special) { return codecCall(true, input, input.size(), special); }
// Decompresses with no special string, so the codec and dictionary must come from the frame
// itself. The capacity is the packed size.
CodecResult unpack(const std::string &input) { return codecCall(false, input, input.size()); }

// Trains a dictionary on samples that kind produces starting at index first. The tests pass
// distinct first values so that each dictionary has its own bytes.
std::string trained(std::string (*kind)(uint32_t), uint32_t first) {
  std::string dictionary = testing_support::trainedDictionary(kind, first);
  EXPECT_FALSE(dictionary.empty()) << "the trainer refused";
  return dictionary;
}

const std::string &eventsDictionary() {
  // Trained once per process and shared by every test; the fixture writes it into each new folder
  // as "events".
  static const std::string dictionary = trained(testing_support::jsonEvent, 100000);
  return dictionary;
}
const std::string &logDictionary() {
  // Trained on log lines; the fixture writes it into each folder as "logs".
  static const std::string dictionary = trained(testing_support::logLine, 200000);
  return dictionary;
}
// Reads the ID that a dictionary's header declares; tests compare it with the IDs in frames and in
// the library's reports.
unsigned idOf(const std::string &dictionary) { return ZDICT_getDictID(dictionary.data(), dictionary.size()); }

void writeFile(const fs::path &path, const std::string &bytes) { std::ofstream(path, std::ios::binary) << bytes; }
std::string readFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A private dictionary folder named by COMPRESSION_DICTIONARIES for one test.
class Dictionaries : public ::testing::Test {
protected:
  // The random number keeps concurrent runs from sharing a folder.
  fs::path folder = fs::temp_directory_path() / ("dictionaries_test_" + std::to_string(std::random_device{}()));
  void SetUp() override {
    fs::create_directories(folder);
    writeFile(folder / "events", eventsDictionary());
    writeFile(folder / "logs", logDictionary());
    // The variable is unset in TearDown before the folder is removed.
    testing_support::setVariable("COMPRESSION_DICTIONARIES", folder.string().c_str());
  }
  void TearDown() override {
    testing_support::setVariable("COMPRESSION_DICTIONARIES", nullptr);
    std::error_code ignored;
    // Removal errors are ignored so that a failed cleanup does not fail the test.
    fs::remove_all(folder, ignored);
  }
  // The full path as a string, in the form the library quotes in its reasons.
  std::string path(const char *name) const { return (folder / name).string(); }
};

TEST_F(Dictionaries, FramesCarryTheIdAndComeBackFromItAlone) {
  size_t plain = 0, withDictionary = 0, original = 0;
  for (uint32_t i = 0; i < 200; ++i) {
    const std::string event = testing_support::jsonEvent(i);
    const CodecResult packed = pack(event, "zstd:3:dict=events");
    ASSERT_EQ(packed.code, COMPRESSION_OK) << packed.reason;
    ASSERT_EQ(ZSTD_getDictID_fromFrame(packed.bytes.data(), packed.bytes.size()), idOf(eventsDictionary()));
    const CodecResult restored = unpack(packed.bytes);
    ASSERT_EQ(restored.code, COMPRESSION_OK) << restored.reason;
    ASSERT_EQ(restored.bytes, event);
    original += event.size();
    withDictionary += packed.bytes.size();
    // The same event at the same level without a dictionary, as the baseline for the ratio check.
    plain += pack(event, "zstd:3").bytes.size();
  }
  // Trained on other events of the kind, the dictionary at least doubles the ratio of plain zstd.
  EXPECT_LT(withDictionary * 2, plain) << original << " bytes: " << plain << " plain, " << withDictionary << " with";
}

TEST_F(Dictionaries, FramesOfDifferentDictionariesAndNoneDecodeAsOneInput) {
  const std::string a = testing_support::jsonEvent(1), b = testing_support::logLine(2), c = testing_support::logLine(3);
  // Four frames joined back to back: events, no dictionary, logs at level 19, then events again.
  // unpack must pick each frame's dictionary by that frame's ID.
  const std::string joined = pack(a, "zstd:3:dict=events").bytes + pack(b, "zstd:1").bytes +
                             pack(c, "zstd:19:dict=logs").bytes + pack(a, "zstd:3:dict=events").bytes;
  const CodecResult restored = unpack(joined);
  ASSERT_EQ(restored.code, COMPRESSION_OK) << restored.reason;
  EXPECT_EQ(restored.bytes, a + b + c + a);
}

TEST_F(Dictionaries, SpecialStringsNamingDictionaries) {
  struct Case {
    const char *special;
    int code;
    const char *reasonHas;
  };
  // Uppercase codec names and negative levels are accepted. Empty names, names with a leading dot,
  // separators, a space or a colon are refused; dict= is the only option; dictionaries are zstd
  // only; and a well-formed name with no file gives COMPRESSION_NO_DICTIONARY.
  const Case cases[] = {
      {"zstd:3:dict=events", COMPRESSION_OK, ""},
      {"ZSTD:-5:dict=logs", COMPRESSION_OK, ""},
      {"zstd:3:dict=", COMPRESSION_BAD_SPECIAL, "bad dictionary name"},
      {"zstd:3:dict=../events", COMPRESSION_BAD_SPECIAL, "bad dictionary name"},
      {"zstd:3:dict=sub/events", COMPRESSION_BAD_SPECIAL, "bad dictionary name"},
      {"zstd:3:dict=sub\\events", COMPRESSION_BAD_SPECIAL, "bad dictionary name"},
      {"zstd:3:dict=.events", COMPRESSION_BAD_SPECIAL, "bad dictionary name"},
      {"zstd:3:dict=ev ents", COMPRESSION_BAD_SPECIAL, "bad dictionary name"},
      {"zstd:3:dict=events:x", COMPRESSION_BAD_SPECIAL, "bad dictionary name"},
      {"zstd:3:dictionary=events", COMPRESSION_BAD_SPECIAL, "the one option is dict=NAME"},
      {"zstd::dict=events", COMPRESSION_BAD_SPECIAL, "bad level"},
      {"gzip:6:dict=events", COMPRESSION_BAD_SPECIAL, "zstd only"},
      {"zstd:99:dict=events", COMPRESSION_BAD_SPECIAL, "out of range"},
      {"zstd:3:dict=orders", COMPRESSION_NO_DICTIONARY, "no dictionary named \"orders\" in "},
  };
  for (const Case &c : cases) {
    const CodecResult r = pack("payload payload payload", c.special);
    EXPECT_EQ(r.code, c.code) << c.special << ": " << r.reason;
    EXPECT_NE(r.reason.find(c.reasonHas), std::string::npos) << c.special << ": " << r.reason;
    const testing_support::Text text(c.special);
    const char *refused = compressionSpecialError(text);
    // "orders" fails only because the folder lacks it, yet compressionSpecialError must refuse it
    // too. So that check consults the folder, not just the string's syntax.
    EXPECT_EQ(refused == nullptr, c.code == COMPRESSION_OK) << c.special;
  }
  // The reason for a missing name quotes the folder it searched.
  EXPECT_NE(pack("x", "zstd:3:dict=orders").reason.find(folder.string()), std::string::npos);
}

TEST_F(Dictionaries, AMissingDictionaryIsNamedByItsIdAndFolder) {
  const std::string packed = pack(testing_support::logLine(5), "zstd:3:dict=logs").bytes;
  fs::remove(folder / "logs");
  // Without the wait the store could still hold logs from an earlier read, and the unpack would
  // succeed.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // the folder is read again at most once a second
  const CodecResult r = unpack(packed);
  EXPECT_EQ(r.code, COMPRESSION_NO_DICTIONARY);
  EXPECT_NE(r.reason.find("dictionary ID " + std::to_string(idOf(logDictionary()))), std::string::npos) << r.reason;
  EXPECT_NE(r.reason.find(folder.string()), std::string::npos) << r.reason;
  // With the variable unset, a frame that needs a dictionary names the variable in its reason.
  testing_support::setVariable("COMPRESSION_DICTIONARIES", nullptr);
  const CodecResult unset = unpack(packed);
  EXPECT_EQ(unset.code, COMPRESSION_NO_DICTIONARY);
  EXPECT_NE(unset.reason.find("no dictionary folder is set (COMPRESSION_DICTIONARIES)"), std::string::npos) << unset.reason;
  EXPECT_EQ(unpack(pack("plain data, plain data", "zstd:3").bytes).code, COMPRESSION_OK) << "frames without one need no folder";
}

TEST_F(Dictionaries, ADictionaryAddedDuringTheRunIsFoundWithoutARestart) {
  const std::string event = testing_support::jsonEvent(9);
  const std::string packed = pack(event, "zstd:3:dict=events").bytes;
  const fs::path other = folder / "other";
  fs::create_directories(other);
  // Switches to an empty folder so that the frame's ID cannot be found. The file is then added as
  // events-v1: lookup on unpack goes by ID, not by name.
  testing_support::setVariable("COMPRESSION_DICTIONARIES", other.string().c_str());
  ASSERT_EQ(unpack(packed).code, COMPRESSION_NO_DICTIONARY);
  writeFile(other / "events-v1", eventsDictionary());
  // Found once the folder is read again (at most a second later); the wait ends at the first success.
  CodecResult r{};
  // Polls up to 100 times, 100 ms apart (about ten seconds in all), and stops at the first
  // success.
  for (int tries = 0; tries < 100; ++tries) {
    r = unpack(packed);
    if (r.code == COMPRESSION_OK) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(r.code, COMPRESSION_OK) << r.reason;
  EXPECT_EQ(r.bytes, event);
}

TEST_F(Dictionaries, HostileDictionaryFilesFailClearlyNamingTheFile) {
  // Made from a dictionary of its own, so that no copy shares an ID with the good ones.
  const std::string good = trained(testing_support::jsonEvent, 500000);
  std::string corrupt = good;
  for (size_t i = 8; i < 64; ++i) corrupt[i] = static_cast<char>(0xFF); // the entropy tables
  std::string zeroId = good;
  // Bytes 4 to 7 of a zstd dictionary hold its ID after the 4-byte magic number. Zeroing them
  // gives a header that declares ID 0.
  zeroId.replace(4, 4, std::string(4, '\0'));
  struct Case {
    const char *name;
    std::string bytes;
    const char *reasonHas;
  };
  // raw-content is two events without the dictionary magic number; zstd can use such bytes as a
  // dictionary, but they carry no ID.
  const std::vector<Case> cases = {
      {"empty", "", "it is empty"},
      {"truncated", good.substr(0, 100), "corrupt or truncated"},
      {"header-only", good.substr(0, 8), "corrupt or truncated"},
      {"corrupt", corrupt, "corrupt or truncated"},
      {"text", "this is not a dictionary at all, only text", "not a zstd dictionary"},
      {"raw-content", testing_support::jsonEvent(1) + testing_support::jsonEvent(2), "raw content has no ID"},
      {"zero-id", zeroId, "ID is 0"},
  };
  for (const Case &c : cases) writeFile(folder / c.name, c.bytes);
  {
    std::ofstream huge(folder / "huge", std::ios::binary);
    // The file starts with 8 header bytes and then a seek to 33<<20 = 34603008 bytes plus one
    // byte, so it is refused for its size before its content matters.
    huge << good.substr(0, 8);
    huge.seekp(33 << 20);
    huge << 'x';
  }
  for (const Case &c : cases) {
    const std::string special = std::string("zstd:3:dict=") + c.name;
    const CodecResult r = pack("some payload", special.c_str());
    // Each broken file gives COMPRESSION_NO_DICTIONARY, with its full path and its own reason.
    EXPECT_EQ(r.code, COMPRESSION_NO_DICTIONARY) << c.name << ": " << r.reason;
    EXPECT_NE(r.reason.find(path(c.name)), std::string::npos) << c.name << ": " << r.reason;
    EXPECT_NE(r.reason.find(c.reasonHas), std::string::npos) << c.name << ": " << r.reason;
  }
  const CodecResult huge = pack("some payload", "zstd:3:dict=huge");
  EXPECT_EQ(huge.code, COMPRESSION_NO_DICTIONARY);
  EXPECT_NE(huge.reason.find("a dictionary may have at most"), std::string::npos) << huge.reason;
  // The good dictionaries beside them still serve.
  EXPECT_EQ(unpack(pack(testing_support::jsonEvent(3), "zstd:3:dict=events").bytes).bytes, testing_support::jsonEvent(3));
}

TEST_F(Dictionaries, AFrameWhoseDictionaryIsMissingNamesItsIdOnceAndAnAddedOneServesIt) {
  // fresh exists only in elsewhere, so frames packed with it cannot be served once the variable
  // points back to folder.
  const std::string fresh = trained(testing_support::jsonEvent, 700000);
  const fs::path elsewhere = folder / "elsewhere";
  fs::create_directories(elsewhere);
  writeFile(elsewhere / "fresh", fresh);
  testing_support::setVariable("COMPRESSION_DICTIONARIES", elsewhere.string().c_str());
  const std::string event = testing_support::jsonEvent(77);
  const std::string packed = pack(event, "zstd:3:dict=fresh").bytes;
  testing_support::setVariable("COMPRESSION_DICTIONARIES", folder.string().c_str());

  ASSERT_EQ(unpack(packed).code, COMPRESSION_NO_DICTIONARY);
  // Reports the ID of the last frame that failed for lack of a dictionary, once; the second read
  // answers 0.
  EXPECT_EQ(compressionMissingDictionary(), idOf(fresh));
  EXPECT_EQ(compressionMissingDictionary(), 0u) << "reading it forgets it";
  ASSERT_EQ(unpack("not a frame at all").code, COMPRESSION_BAD_INPUT);
  EXPECT_EQ(compressionMissingDictionary(), 0u) << "other failures name no dictionary";

  unsigned id = 0;
  int written = 0;
  // Writes fresh into the current folder as fresh-1, reports its ID, and sets written to 1 because
  // a file was made.
  ASSERT_EQ(compressionAddDictionary(fresh.data(), fresh.size(), "fresh-1", &id, &written), COMPRESSION_OK) << compressionLastError();
  EXPECT_EQ(id, idOf(fresh));
  EXPECT_EQ(written, 1);
  const CodecResult r = unpack(packed);
  // No one-second wait is needed here, unlike when files appear from outside.
  ASSERT_EQ(r.code, COMPRESSION_OK) << r.reason << " (found at once: the store reads the folder it wrote)";
  EXPECT_EQ(r.bytes, event);
  // The same bytes again, by any name, change nothing.
  ASSERT_EQ(compressionAddDictionary(fresh.data(), fresh.size(), "fresh-2", &id, &written), COMPRESSION_OK) << compressionLastError();
  // written is 0 and no file is made, since the folder already holds these bytes.
  EXPECT_EQ(written, 0);
  EXPECT_FALSE(fs::exists(folder / "fresh-2"));
}

TEST_F(Dictionaries, AnAddedDictionaryIsCheckedAndNeverReplacesAnother) {
  std::string sameIdOtherBytes = logDictionary();
  // Flipping the last byte changes the content but not the header, so the ID stays that of logs.
  sameIdOtherBytes.back() = static_cast<char>(sameIdOtherBytes.back() ^ 0x55); // content, not header
  const std::string other = trained(testing_support::logLine, 800000);
  std::string corrupt = other;
  for (size_t i = 8; i < 64; ++i) corrupt[i] = static_cast<char>(0xFF);
  struct Case {
    const char *name;
    std::string bytes;
    const char *reasonHas;
  };
  // events is a name that already holds other bytes; logs-again has the ID of logs with different
  // bytes.
  const std::vector<Case> cases = {
      {"../outside", other, "bad dictionary name"},
      {".hidden", other, "bad dictionary name"},
      {"broken", corrupt, "corrupt or truncated"},
      {"text", "not a dictionary", "not a zstd dictionary"},
      {"events", other, "the name is taken by other bytes"},
      {"logs-again", sameIdOtherBytes, "its ID is taken by other bytes"},
  };
  for (const Case &c : cases) {
    // id and written start non-zero so that the checks show each failure resets them to 0.
    unsigned id = 1;
    int written = 1;
    EXPECT_EQ(compressionAddDictionary(c.bytes.data(), c.bytes.size(), c.name, &id, &written), COMPRESSION_NO_DICTIONARY) << c.name;
    EXPECT_NE(std::string(compressionLastError()).find(c.reasonHas), std::string::npos) << c.name << ": " << compressionLastError();
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(written, 0);
  }
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  // Failed additions leave only the two dictionaries the fixture wrote.
  EXPECT_EQ(names, (std::vector<std::string>{"events", "logs"})) << "nothing written, nothing staged left behind";
  EXPECT_EQ(readFile(folder / "events"), eventsDictionary());
  testing_support::setVariable("COMPRESSION_DICTIONARIES", nullptr);
  // With no folder set, adding is refused as a configuration error. null id and written pointers
  // are accepted here and in later calls.
  EXPECT_EQ(compressionAddDictionary(other.data(), other.size(), "other", nullptr, nullptr), COMPRESSION_BAD_CONFIGURATION);
}

#if !defined(_WIN32)
TEST_F(Dictionaries, AddingAndReplacingNeverWriteOutsideTheFolderWhateverIsPlantedInIt) {
  // Links at every name the library once wrote through (its staged names were easy to guess), and at the
  // name being added: nothing outside the folder is created or changed, and what can be done is done.
  const fs::path outside = folder.string() + "-outside";
  fs::create_directories(outside);
  writeFile(outside / "kept", "keep me");
  // Builds the staged names, each holding the process ID, that the comment above refers to, for
  // both fresh and events. Every one is planted as a link to outside/kept.
  const std::string pid = std::to_string(::getpid());
  for (const std::string &planted : {".fresh." + pid + ".adding", ".fresh." + pid + ".adding.whole", ".events." + pid + ".adding",
                                    ".events." + pid + ".adding.whole"})
    fs::create_symlink(outside / "kept", folder / planted);
  // taken links to outside/made, which does not exist yet; adding under taken must fail rather
  // than create that file.
  fs::create_symlink(outside / "made", folder / "taken");
  const std::string fresh = trained(testing_support::jsonEvent, 700000);
  unsigned id = 0;
  EXPECT_EQ(compressionAddDictionary(fresh.data(), fresh.size(), "fresh", &id, nullptr), COMPRESSION_OK) << compressionLastError();
  EXPECT_EQ(readFile(folder / "fresh"), fresh);
  const std::string next = trained(testing_support::jsonEvent, 750000);
  EXPECT_NE(compressionAddDictionary(next.data(), next.size(), "taken", &id, nullptr), COMPRESSION_OK) << "added through a link";
  // Replacing events must work with links planted at its staged names, and must write only inside
  // the folder.
  EXPECT_EQ(compressionReplaceDictionary(next.data(), next.size(), "events", &id), COMPRESSION_OK) << compressionLastError();
  EXPECT_EQ(readFile(folder / "events"), next);
  std::vector<std::string> left;
  for (const auto &entry : fs::directory_iterator(outside)) left.push_back(entry.path().filename().string());
  // Only kept remains outside, and its content is unchanged.
  EXPECT_EQ(left, std::vector<std::string>{"kept"}) << "a file was made outside the folder";
  EXPECT_EQ(readFile(outside / "kept"), "keep me");
  std::error_code ignored;
  fs::remove_all(outside, ignored);
}
#endif

TEST_F(Dictionaries, AReplacedDictionaryStaysUnderItsIdSoEveryFrameStillUnpacks) {
  const std::string event = testing_support::jsonEvent(5);
  const std::string before = pack(event, "zstd:3:dict=events").bytes;
  const std::string fresh = trained(testing_support::jsonEvent, 900000);
  unsigned id = 0;
  // Replacing events keeps the old bytes under events-<old ID>, so frames packed before the
  // replace still unpack by ID.
  ASSERT_EQ(compressionReplaceDictionary(fresh.data(), fresh.size(), "events", &id), COMPRESSION_OK) << compressionLastError();
  EXPECT_EQ(id, idOf(fresh));
  const std::string kept = "events-" + std::to_string(idOf(eventsDictionary()));
  EXPECT_EQ(readFile(folder / kept), eventsDictionary());
  EXPECT_EQ(readFile(folder / "events"), fresh);
  const std::string after = pack(event, "zstd:3:dict=events").bytes;
  // From now on, dict=events packs with the new dictionary.
  EXPECT_EQ(ZSTD_getDictID_fromFrame(after.data(), after.size()), idOf(fresh)) << "dict=NAME packs with the new one at once";
  EXPECT_EQ(unpack(before).bytes, event);
  EXPECT_EQ(unpack(after).bytes, event);
  // The same bytes again change nothing; an ID the folder has with other bytes is refused.
  ASSERT_EQ(compressionReplaceDictionary(fresh.data(), fresh.size(), "events", &id), COMPRESSION_OK) << compressionLastError();
  std::string otherLogs = logDictionary();
  otherLogs.back() = static_cast<char>(otherLogs.back() ^ 0x55);
  // otherLogs has the ID of logs with other bytes, so replacing with it is refused.
  EXPECT_EQ(compressionReplaceDictionary(otherLogs.data(), otherLogs.size(), "events", &id), COMPRESSION_NO_DICTIONARY);
  EXPECT_NE(std::string(compressionLastError()).find("its ID is taken by"), std::string::npos) << compressionLastError();
  // One added before under another name (to wait for its turn) is moved into place, not written twice.
  const std::string next = trained(testing_support::jsonEvent, 950000);
  // next is first added under events-<its own ID>. The replace then moves that file into events,
  // while fresh is kept as events-<fresh's ID>.
  const std::string waiting = "events-" + std::to_string(idOf(next));
  ASSERT_EQ(compressionAddDictionary(next.data(), next.size(), waiting.c_str(), &id, nullptr), COMPRESSION_OK) << compressionLastError();
  ASSERT_EQ(compressionReplaceDictionary(next.data(), next.size(), "events", &id), COMPRESSION_OK) << compressionLastError();
  const std::string keptFresh = "events-" + std::to_string(idOf(fresh));
  EXPECT_EQ(readFile(folder / keptFresh), fresh);
  EXPECT_EQ(readFile(folder / "events"), next);
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  // No events-<next's ID> is left, because that file became events.
  std::vector<std::string> expected{"events", kept, keptFresh, "logs"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  EXPECT_EQ(unpack(before).bytes, event);
  EXPECT_EQ(unpack(after).bytes, event);
}

TEST_F(Dictionaries, TwoFilesWithOneIdServeNeitherWay) {
  const std::string packed = pack(testing_support::jsonEvent(4), "zstd:3:dict=events").bytes;
  // events-copy has the same bytes, and so the same ID, as events.
  writeFile(folder / "events-copy", eventsDictionary());
  std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // the folder is read again
  // With two files for one ID, both unpack by ID and pack by name fail, naming both paths.
  for (const CodecResult &r : {unpack(packed), pack("payload", "zstd:3:dict=events")}) {
    EXPECT_EQ(r.code, COMPRESSION_NO_DICTIONARY) << r.reason;
    EXPECT_NE(r.reason.find(path("events")), std::string::npos) << r.reason;
    EXPECT_NE(r.reason.find(path("events-copy")), std::string::npos) << r.reason;
  }
}

TEST_F(Dictionaries, AFolderThatCannotBeReadFailsEveryCall) {
  writeFile(folder / "a-file", "x");
  const std::string plain = pack("plain data", "zstd:3").bytes;
  // A path that does not exist, a regular file, and, except on Windows, an empty value.
  std::vector<std::string> values = {(folder / "missing").string(), (folder / "a-file").string()};
#if !defined(_WIN32)
  values.push_back(""); // set but empty (Windows removes a variable set to nothing)
#endif
  for (const std::string &value : values) {
    testing_support::setVariable("COMPRESSION_DICTIONARIES", value.c_str());
    // Even gzip, and a zstd frame that needs no dictionary, fail while the variable names an
    // unreadable folder. An unset variable, by contrast, only affects frames that need a
    // dictionary.
    for (const CodecResult &r : {pack("plain data", "zstd:3"), pack("plain data", "gzip"), unpack(plain)}) {
      EXPECT_EQ(r.code, COMPRESSION_BAD_CONFIGURATION) << value << ": " << r.reason;
      EXPECT_NE(r.reason.find("COMPRESSION_DICTIONARIES"), std::string::npos) << r.reason;
    }
    const char *why = compressionConfigurationError();
    ASSERT_NE(why, nullptr) << value;
    // The reason quotes the value, or says "empty" for the empty one.
    EXPECT_NE(std::string(why).find(value.empty() ? "empty" : value), std::string::npos) << why;
  }
  testing_support::setVariable("COMPRESSION_DICTIONARIES", folder.string().c_str());
  // Pointing back to a readable folder clears the configuration error.
  EXPECT_EQ(compressionConfigurationError(), nullptr);
}

TEST_F(Dictionaries, TheListingShowsEachFileWithItsIdOrItsProblem) {
  // notes.txt is listed with a problem; .partial is hidden and is not listed.
  writeFile(folder / "notes.txt", "not a dictionary");
  writeFile(folder / ".partial", "a copy in progress");
  std::map<std::string, CompressionDictionary> seen;
  std::map<std::string, std::string> problems;
  struct Seen {
    std::map<std::string, CompressionDictionary> *records;
    std::map<std::string, std::string> *problems;
  } context{&seen, &problems};
  ASSERT_EQ(compressionListDictionaries(
                [](const CompressionDictionary *d, void *user) {
                  auto *s = static_cast<Seen *>(user);
                  (*s->records)[d->name] = *d;
                  (*s->problems)[d->name] = d->problem ? d->problem : "";
                },
                &context),
            COMPRESSION_OK);
  ASSERT_EQ(seen.size(), 3u) << "hidden files are not dictionaries";
  EXPECT_EQ(seen["events"].id, idOf(eventsDictionary()));
  EXPECT_EQ(seen["events"].size, static_cast<long long>(eventsDictionary().size()));
  EXPECT_EQ(problems["events"], "");
  EXPECT_EQ(seen["logs"].id, idOf(logDictionary()));
  // A file that is not a dictionary is listed with ID 0.
  EXPECT_EQ(seen["notes.txt"].id, 0u);
  EXPECT_NE(problems["notes.txt"].find("not a zstd dictionary"), std::string::npos);
  testing_support::setVariable("COMPRESSION_DICTIONARIES", nullptr);
  // With no folder set, listing fails before any callback, so a null callback is accepted.
  EXPECT_EQ(compressionListDictionaries(nullptr, nullptr), COMPRESSION_BAD_CONFIGURATION);
}

#ifdef KIV_FAILING_MALLOC
// Every allocation of a first use of a dictionary (the folder read, the file loaded and digested) and of
// later uses, failed in turn, both ways: a clean failure with a reason, or the right result; a store that
// failed to load is not left broken, and later uses keep nothing.
TEST_F(Dictionaries, EveryAllocationFailedInTurnFailsCleanlyAndLeavesTheStoreWorking) {
  // Only allocations made from these two libraries are watched.
  failing_malloc::watch({"libcompression", "libzstd"});
  const std::string event = testing_support::jsonEvent(11);
  const std::string packed = pack(event, "zstd:3:dict=events").bytes;
  for (bool compress : {true, false}) {
    for (bool firstUse : {true, false}) {
      SCOPED_TRACE(std::string(compress ? "compression" : "decompression") + (firstUse ? ", first use" : ", later use"));
      int trials = 0;
      for (long n = 1;; ++n) {
        // Each first-use trial gets a folder the process has never read, so the folder read and
        // the file load run again on every trial.
        if (firstUse) { // a folder the process has never read
          const fs::path fresh = folder / ("trial-" + std::to_string(compress) + "-" + std::to_string(n));
          fs::create_directories(fresh);
          writeFile(fresh / "events", eventsDictionary());
          testing_support::setVariable("COMPRESSION_DICTIONARIES", fresh.string().c_str());
        } else {
          // For later uses, one call succeeds first so that the store is loaded before the trial.
          EXPECT_EQ(compress ? pack(event, "zstd:3:dict=events").code : unpack(packed).code, COMPRESSION_OK);
        }
        failing_malloc::failNth(n);
        // n counts up from 1; the loop stops at the first n for which fired reports false, and
        // trials counts the n for which it reported true.
        const CodecResult r = compress ? pack(event, "zstd:3:dict=events") : unpack(packed);
        const bool fired = failing_malloc::fired();
        if (!firstUse && failing_malloc::accounting()) {
          // Once the dictionary is loaded, a failed or successful call must leave nothing
          // outstanding.
          EXPECT_EQ(failing_malloc::outstanding(), 0) << "allocation " << n;
        }
        failing_malloc::failNth(0);
        if (r.code != COMPRESSION_OK) {
          EXPECT_TRUE(r.code == COMPRESSION_NO_MEMORY || r.code == COMPRESSION_NO_DICTIONARY) << n << ": " << r.reason;
          EXPECT_FALSE(r.reason.empty());
        } else if (!compress) {
          EXPECT_EQ(r.bytes, event) << "allocation " << n;
        }
        // After any failure the next call must succeed, so a failed load cannot leave the store
        // broken.
        const CodecResult again = compress ? pack(event, "zstd:3:dict=events") : unpack(packed);
        EXPECT_EQ(again.code, COMPRESSION_OK) << "after allocation " << n << " failed: " << again.reason;
        if (!fired) break;
        ++trials;
      }
      if (compress && !firstUse) {
        // trials is 0 when fired is already false for n = 1.
        EXPECT_EQ(trials, 0) << "a later compression allocates nothing";
      } else {
        EXPECT_GT(trials, 0);
      }
    }
  }
}
#endif

#if !defined(_WIN32)
// Runs a command through std::system and returns its status; 0 is taken as success.
int shell(const std::string &command) { return std::system(command.c_str()); }

TEST_F(Dictionaries, TheStandardToolReadsAndWritesTheSameFramesAndTrainsDictionariesWeServe) {
  const fs::path work = folder / "work";
  fs::create_directories(work / "samples");
  for (uint32_t i = 0; i < 600; ++i) writeFile(work / "samples" / std::to_string(i), testing_support::logLine(300000 + i));
  // The zstd tool trains a dictionary on 600 log lines into the folder as by-tool, so the library
  // must serve a dictionary it did not make.
  ASSERT_EQ(shell("zstd -q --train -r " + (work / "samples").string() + " --maxdict=4096 -o " + path("by-tool")), 0);
  const std::string line = testing_support::logLine(77);
  for (const char *name : {"events", "by-tool"}) {
    SCOPED_TRACE(name);
    // Ours to the tool.
    const CodecResult packed = pack(line, (std::string("zstd:5:dict=") + name).c_str());
    ASSERT_EQ(packed.code, COMPRESSION_OK) << packed.reason;
    writeFile(work / "ours.zst", packed.bytes);
    // The tool decompresses the library's frame, given the dictionary file with -D.
    ASSERT_EQ(shell("zstd -q -d -D " + path(name) + " -c " + (work / "ours.zst").string() + " > " + (work / "out").string()), 0);
    EXPECT_EQ(readFile(work / "out"), line);
    // The tool's to us, found by the ID alone.
    writeFile(work / "line", line);
    // The tool compresses with the dictionary. The library unpacks the result with no name,
    // finding the dictionary by the frame's ID.
    ASSERT_EQ(shell("zstd -q -f -D " + path(name) + " " + (work / "line").string() + " -o " + (work / "tool.zst").string()), 0);
    const CodecResult restored = unpack(readFile(work / "tool.zst"));
    ASSERT_EQ(restored.code, COMPRESSION_OK) << restored.reason;
    EXPECT_EQ(restored.bytes, line);
  }
}
#endif

} // namespace
