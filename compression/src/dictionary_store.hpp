// The zstd dictionaries of the folder that COMPRESSION_DICTIONARIES names, in zstd's own format (what
// `zstd --train` writes), found by file name when compressing and by the ID a frame carries when
// decompressing. Digested forms are made once per dictionary (and per level) and shared by every thread.
// What changed in the folder is taken in at most once a second (by name, from the kernel's notifications,
// however many other files the folder holds), so a dictionary added or replaced during a long run is found
// without a restart.
#pragma once

#define ZSTD_STATIC_LINKING_ONLY // ZSTD_initStaticCDict: see Dictionary::forLevel
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "codec.hpp"
#include "folder_watch.hpp"

namespace compression {

// One dictionary file, read whole and checked. The digested forms live as long as the object; threads
// that compress or decompress with it hold it by a shared pointer.
class Dictionary {
public:
  Dictionary(std::string path, uint32_t id, std::vector<unsigned char> bytes);
  ~Dictionary();
  Dictionary(const Dictionary &) = delete;
  Dictionary &operator=(const Dictionary &) = delete;

  uint32_t id() const { return id_; }
  // Throws COMPRESSION_NO_MEMORY when zstd cannot make it.
  const ZSTD_DDict *forDecoding();
  const ZSTD_CDict *forLevel(int level);

private:
  std::string path_;
  uint32_t id_;
  std::vector<unsigned char> bytes_;
  std::mutex mutex_;
  ZSTD_DDict *decoding_ = nullptr;
  struct Digested {
    void *workspace = nullptr; // ours, holding the digested form
    const ZSTD_CDict *cdict = nullptr;
  };
  std::map<int, Digested> encoding_; // by level
};

// Why `size` bytes would not serve as a dictionary file ("" when they would, with their ID in `id`): the
// checks a file of the folder passes before a frame may use it.
std::string dictionaryProblem(const unsigned char *bytes, size_t size, uint32_t &id);

// What a look at one file of the folder found.
struct DictionaryFile {
  std::string name;
  uint32_t id = 0;        // 0: not a usable dictionary (`problem` says why)
  uint64_t size = 0;
  std::filesystem::file_time_type modified{};
  std::string problem;
};

class DictionaryStore {
public:
  explicit DictionaryStore(std::filesystem::path folder);

  // Throws COMPRESSION_BAD_CONFIGURATION while the folder cannot be read.
  void check();
  // Throw COMPRESSION_NO_DICTIONARY (or COMPRESSION_BAD_CONFIGURATION) with a reason naming the file or
  // the ID and the folder.
  std::shared_ptr<Dictionary> byName(const std::string &name);
  std::shared_ptr<Dictionary> byId(uint32_t id);
  // Writes a dictionary into the folder as file `name`, whole or not at all, after the checks every file
  // passes; true when written, false when the folder has these bytes under that ID already. Throws
  // COMPRESSION_NO_DICTIONARY when they are no dictionary, the name is not one a dictionary may have, or
  // the ID or the name is taken by other bytes; COMPRESSION_BAD_CONFIGURATION when the folder cannot take
  // the file (unreadable, full).
  bool add(const std::string &name, const unsigned char *bytes, size_t size, uint32_t &id);
  // Puts a dictionary in the folder as file `name` in place of the one there (if any), which stays under
  // the name "NAME-ID" (its ID), so that every frame written with it still unpacks; checked as add checks.
  // These bytes in the folder under another name already are moved into place rather than written again.
  // Returns the name the former one keeps ("" when there was none). Readers of this store never see the
  // folder without a file `name`.
  std::string replace(const std::string &name, const unsigned char *bytes, size_t size, uint32_t &id);
  // From now on no frame or special string is served by dictionary ID `id`: why says (its ID came with
  // two different contents, so neither can be trusted).
  void refuseId(uint32_t id, const std::string &why);
  // Every file, each one read whole and checked (for listing), in name order.
  std::vector<DictionaryFile> survey();
  // Changes whenever a reading of the folder finds something changed: what a thread took from the store
  // under the same number is still what the store would give.
  uint64_t reading() const { return reading_.load(std::memory_order_acquire); }

private:
  using Clock = std::chrono::steady_clock;
  // Takes in what changed in the folder when a second has passed since the last reading: the names the
  // kernel reported, or the whole folder listed where it reports nothing. `missed`: a name or ID was not
  // found, so the folder is listed whole (at most once a second).
  void refresh(std::unique_lock<std::mutex> &lock, bool missed = false);
  // One file as the folder shows it (nothing for hidden files and what is not a regular file).
  std::optional<DictionaryFile> examine(const std::filesystem::directory_entry &entry) const;
  // The first file `wanted` takes, looked for again in the whole folder when the last reading has none.
  const DictionaryFile *find(std::unique_lock<std::mutex> &lock, const std::function<bool(const DictionaryFile &)> &wanted);
  void throwUnreadable() const;
  std::shared_ptr<Dictionary> load(const DictionaryFile &file);
  const DictionaryFile *otherWithId(const DictionaryFile &file) const;
  // Throws COMPRESSION_NO_DICTIONARY unless `name` may name a dictionary and the bytes are one (its ID in `id`).
  void checkIncoming(const std::string &name, const unsigned char *bytes, size_t size, uint32_t &id) const;
  // Reads the folder as it is now, whatever the last reading found; throws while it cannot be read.
  void listNow(std::unique_lock<std::mutex> &lock);
  // Drops what is known of a file's name (its entry and its loaded dictionary).
  void forget(const std::string &name);
  std::string pathOf(const std::string &name) const;

  const std::filesystem::path folder_;
  std::mutex mutex_;
  std::atomic<int64_t> nextReading_{0}; // steady-clock ticks; 0: never read
  FolderWatch watch_;
  Clock::time_point nextListing_{};     // when the folder is listed whole even without a change reported
  Clock::time_point nextMissListing_{}; // the earliest a name or ID not found lists it whole again
  std::atomic<bool> readable_{false};
  std::atomic<uint64_t> reading_{1};
  std::string unreadable_;
  std::vector<DictionaryFile> files_; // in name order
  std::map<std::string, std::shared_ptr<Dictionary>> loaded_;
  std::map<uint32_t, std::string> refused_; // IDs not to be used, and why
};

// The store of COMPRESSION_DICTIONARIES as it is now: null when the variable is unset. When it is set to
// something that is not a readable folder, throws COMPRESSION_BAD_CONFIGURATION.
DictionaryStore *dictionaryStore();
// The same from the variable's text as the environment holds it (null: unset).
DictionaryStore *dictionaryStore(const char *text);

// The largest dictionary file taken: zstd's trainer writes 110 KiB by default.
constexpr uint64_t kLargestDictionary = 32u << 20;

} // namespace compression
