// Where a run's messages go: files in the output folder, each written to a temporary file beside its
// target and renamed into place only once it is whole, or standard output. An existing file is replaced
// only with --force, and then never when it is an input of the run or was written earlier in the run
// (told by its change time, so the run keeps nothing per message).
#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "files/input_source.hpp"
#include "mapping/heap_bytes.hpp"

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
  OutputFiles(std::filesystem::path folder, bool force, const InputSource &inputs);
  // Writes every output of one message, or none: on a failure nothing of this message is left, and the
  // reason is returned ("" when all were written). `from` gives the mode and time to carry over.
  std::string writeAll(const std::vector<Leaving> &outputs, const InputData &from);
  bool toStandardOutput() const { return folder_.empty(); }

private:
  struct Staged;
  std::string stage(const Leaving &output, const InputData &from, Staged &staged);
  std::string publish(Staged &staged);
  std::filesystem::path folder_;
  bool force_;
  const InputSource &inputs_;
  timespec started_{};
  mode_t umask_ = 022;
  std::mutex standardOutput_;
};

} // namespace flowhost
