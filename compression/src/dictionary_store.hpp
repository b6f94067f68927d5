// The zstd dictionaries of the folder that COMPRESSION_DICTIONARIES names, in zstd's own format (what
// `zstd --train` writes), found by file name when compressing and by the ID a frame carries when
// decompressing. Digested forms are made once per dictionary (and per level) and shared by every thread.
// The folder is read again at most once a second, so a dictionary added or replaced during a long run is
// found without a restart.
#pragma once

#define ZSTD_STATIC_LINKING_ONLY // ZSTD_initStaticCDict: see Dictionary::forLevel
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "codec.hpp"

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
  // Every file, each one read whole and checked (for listing), in name order.
  std::vector<DictionaryFile> survey();
  // Changes whenever a reading of the folder finds something changed: what a thread took from the store
  // under the same number is still what the store would give.
  uint64_t reading() const { return reading_.load(std::memory_order_acquire); }

private:
  using Clock = std::chrono::steady_clock;
  // Re-reads the folder when a second has passed since the last reading (or `force` and never read).
  void refresh(std::unique_lock<std::mutex> &lock);
  void throwUnreadable() const;
  std::shared_ptr<Dictionary> load(const DictionaryFile &file);
  const DictionaryFile *otherWithId(const DictionaryFile &file) const;
  std::string pathOf(const std::string &name) const;

  const std::filesystem::path folder_;
  std::mutex mutex_;
  std::atomic<int64_t> nextReading_{0}; // steady-clock ticks; 0: never read
  std::atomic<bool> readable_{false};
  std::atomic<uint64_t> reading_{1};
  std::string unreadable_;
  std::vector<DictionaryFile> files_; // in name order
  std::map<std::string, std::shared_ptr<Dictionary>> loaded_;
};

// The store of COMPRESSION_DICTIONARIES as it is now: null when the variable is unset. When it is set to
// something that is not a readable folder, throws COMPRESSION_BAD_CONFIGURATION.
DictionaryStore *dictionaryStore();

// The largest dictionary file taken: zstd's trainer writes 110 KiB by default.
constexpr uint64_t kLargestDictionary = 32u << 20;

} // namespace compression
