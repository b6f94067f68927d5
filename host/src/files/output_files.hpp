// Where a run's messages go: files in the output folder, each written to a temporary file beside its
// target and renamed into place only once it is whole, or standard output. An existing file is replaced
// only with --force, and then never when it is an input of the run or was written earlier in the run
// (told by its change time, so the run keeps nothing per message). Synced, each file is flushed to the
// disk before its rename, and its folder after (syncFolders, once for many files): a power cut leaves
// either nothing or the whole file.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "files/input_source.hpp"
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
  // `folder` empty: standard output.
  // `hold`: a failure of the host's own resources is raised as CannotTakeNow (a queue's message is held
  // until the host has room) rather than failing the message (a file's, as the standard tools do: the
  // input stays where it is).
  OutputFiles(std::filesystem::path folder, bool force, const InputSource &inputs, bool sync = false, bool hold = false);
  // Writes every output of one message, or none: on a failure nothing of this message is left, and the
  // reason is returned ("" when all were written). `from` gives the mode and time to carry over. When the
  // host cannot take it now (descriptors, disk space or quota, memory, an I/O error) and failures are
  // held, throws CannotTakeNow instead, so that it is tried again later. The folders written in are
  // added to `folders`.
  std::string writeAll(const std::vector<Leaving> &outputs, const InputTraits &from, std::vector<std::filesystem::path> &folders);
  // Makes the renames into these folders durable (when synced); throws CannotTakeNow.
  void syncFolders(const std::vector<std::filesystem::path> &folders) const;
  bool toStandardOutput() const { return folder_.empty(); }

private:
  struct Staged;
  std::string stage(const Leaving &output, const InputTraits &from, Staged &staged);
  std::string publish(Staged &staged);
  std::string failure(std::string what, int error) const;
  std::filesystem::path folder_;
  bool force_;
  bool sync_;
  bool hold_;
  const InputSource &inputs_;
  timespec started_{};
  mode_t umask_ = 022;
  std::mutex standardOutput_;
};

} // namespace flowhost
