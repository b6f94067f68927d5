// Where a run's messages go: files in the output folder, each written to a temporary file beside its
// target and renamed into place only once it is whole, or standard output. An existing file is replaced
// only with --force, and then never when it is an input of the run or was written earlier in the run
// (told by its change time, so the run keeps nothing per message). Synced, the files of many messages
// are written first, flushed to the disk together (one sync of their file system, not one per file),
// then renamed into place and their folders synced: a power cut leaves either nothing or the whole file.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mapping/heap_bytes.hpp"
#include "running/pipeline.hpp"

namespace flowhost {

// One output of a message, ready to be written.
struct Leaving {
  std::string name; // relative to the output folder
  std::string text; // a tree file's text, or
  HeldBytes bytes;  // the bytes at a node's output path, where the message kept them
  std::string_view content() const { return bytes ? bytes.view() : std::string_view(text); }
};

class OutputFiles {
public:
  // A file written to its temporary name beside its target, or without a name (still open); removed
  // unless it was put in place.
  struct Staged {
    std::filesystem::path target;
    std::string temporary;
    int unnamed = -1; // the descriptor of a file written without a name
    size_t size = 0;  // bytes written
    int slot = -1;    // tracked for removal on an interruption
    bool published = false;
    Staged() = default;
    Staged(Staged &&other) noexcept;
    Staged &operator=(Staged &&) = delete;
    ~Staged();
  };
  // One message's files, written and waiting to be put in place together (synced runs).
  struct Waiting {
    std::string origin; // the message's label
    std::vector<Staged> files;
  };

  // `folder` empty: standard output.
  // `hold`: a failure of the host's own resources is raised as CannotTakeNow (a queue's message is held
  // until the host has room) rather than failing the message (a file's, as the standard tools do: the
  // input stays where it is).
  // `isInput`: whether a file is an input of this run, never replaced (null: none is).
  using IsInput = std::function<bool(const std::filesystem::path &)>;
  OutputFiles(std::filesystem::path folder, bool force, IsInput isInput, bool sync = false, bool hold = false);
  // Writes every output of one message, or none: on a failure nothing of this message is left, and the
  // reason is returned ("" when all were written). `from` gives the mode and time to carry over. When the
  // host cannot take it now (descriptors, disk space or quota, memory, an I/O error) and failures are
  // held, throws CannotTakeNow instead, so that it is tried again later. Synced, the files are only
  // written: they are added to `waiting`, for putInPlace.
  std::string writeAll(const std::vector<Leaving> &outputs, const InputTraits &from, std::vector<Waiting> &waiting,
                       const std::string &origin);
  // Synced runs: flushes the waiting files to the disk, puts each message's files in place (all or none)
  // and syncs their folders. What is in place stays marked so in `waiting` until the end, so that a
  // call cut short by CannotTakeNow goes on where it stopped; the messages whose files could not be put
  // in place are added to `refused` with the reason (and their files go). Returns the files and bytes
  // put in place; `waiting` is then empty.
  std::pair<long, long long> putInPlace(std::vector<Waiting> &waiting, std::vector<std::pair<std::string, std::string>> &refused);
  // Drops waiting messages whose source gives them again: their files go, also those already in place.
  void forget(std::vector<Waiting> &waiting);
  bool synced() const { return sync_; }
  bool toStandardOutput() const { return folder_.empty(); }

private:
  // `unnamed`: without a name where the file system can, to be put in place by publish at once.
  std::string stage(const Leaving &output, const InputTraits &from, Staged &staged, bool unnamed);
  // Gives `staged` a hidden temporary name beside its target, made by `make` (a descriptor, or 0 for
  // done; negative with errno on failure); the descriptor, or -1 with errno (EEXIST: every name taken).
  template <class Make> int temporaryName(Staged &staged, Make &&make);
  std::string publish(Staged &staged);
  // Puts one message's files in place, all or none; "" or why not. `heldAgain`: when the host cannot
  // take them now, what is in place stays so, to be gone on from by the next call.
  std::string publishAll(std::vector<Staged> &staged, bool heldAgain);
  void syncData(const std::vector<Waiting> &waiting) const;
  void syncFolders(const std::vector<Waiting> &waiting) const;
  std::string failure(std::string what, int error) const;
  std::filesystem::path folder_;
  bool force_;
  bool sync_;
  bool hold_;
  IsInput isInput_;
  timespec started_{};
  mode_t umask_ = 022;
  std::mutex standardOutput_;
};

} // namespace flowhost
