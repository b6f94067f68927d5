// Where a run's messages come from: the files and folders given, walked as the run goes (a folder's
// entries in name order, level by level), so that a run of any length holds only the folders it is in.
// Each input is opened once and read whole, up to what a byte array holds.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "imbdfplg.h"
#include "files/mapped_input.hpp"
#include "mapping/heap_bytes.hpp"

namespace flowhost {

struct Input {
  std::filesystem::path path;   // "-" for standard input
  std::string outputName;       // relative to the output folder, before a codec extension is added or removed
  std::string error;            // why this input cannot be read at all (missing, a loop...); empty if it can
  bool last = false;            // nothing is left to walk after it: next() will give nothing more
  bool standardInput() const { return path == "-"; }
};

// What was read from an input, and what its output carries over.
struct InputData {
  HeapBytes bytes;                     // read, or lent from `mapped`
  std::shared_ptr<MappedInput> mapped; // a large regular file's mapping
  bool regularFile = false;
  mode_t mode = 0;   // permission bits of a regular file
  timespec modified{};
};

class InputSource {
public:
  explicit InputSource(const std::vector<std::string> &paths);
  // The next input, or nothing once every path is done. Any thread may ask.
  std::optional<Input> next();
  // Whether a file is one of the given inputs or lies in a given folder: --force never replaces those.
  bool isInput(const std::filesystem::path &file) const;
  // A folder that walks pass over: the output folder, when it lies inside an input folder, so that what
  // the run writes is never read back as input.
  void skipFolder(const std::filesystem::path &folder);

private:
  struct Folder {
    std::filesystem::path path;
    std::string prefix; // output name of the folder, relative to the given one
    std::vector<std::string> names;
    size_t next = 0;
  };
  std::optional<Input> nextLocked();
  bool exhaustedLocked() const;
  std::mutex mutex_;
  std::vector<std::string> given_;
  size_t nextGiven_ = 0;
  std::vector<Folder> folders_; // the folders being walked, outermost first
  std::vector<std::pair<uint64_t, uint64_t>> givenFiles_; // device and inode (volume and index on Windows)
  std::vector<std::filesystem::path> givenFolders_; // canonical
  std::optional<std::pair<uint64_t, uint64_t>> skipped_;
};

// Reads an input through one open descriptor; a large regular file (not a tree file) is mapped instead,
// as it is when the descriptor is opened. A regular file's size is checked before anything is read; a
// stream (FIFO, device, standard input) is checked as it grows. `progress` gets the bytes read so far and
// the size when known (0 otherwise). Throws InputError with the reason.
InputData readInput(const Input &input, size_t limit, const std::function<void(size_t, size_t)> &progress);

} // namespace flowhost
