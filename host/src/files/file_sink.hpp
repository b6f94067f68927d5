// Files (or standard output) as a sink: what leaves the flow is the bytes at the output path of the node
// it left, named after the input with the codec's extension added or taken off as the codec library
// says, or with --trees the whole tree; a message's files are written whole and renamed into place
// together, or none is. Synced (from a queue, or --sync), they are written at once and put in place by
// the commit, after one flush of the disk for all of them.
#pragma once

#include "files/output_files.hpp"
#include "running/pipeline.hpp"

namespace flowhost {

class FileSink : public Sink {
public:
  // Messages whose files are synced with one flush of the file system (from a queue, no more than its
  // prefetch wait; between files, the runner commits when this many wait, or when it is idle).
  static constexpr size_t kSyncedTogether = 64;

  // `outputs` is shared by the run's threads.
  FileSink(OutputFiles &outputs, bool trees);
  void capture(const Envelope &envelope, const FlowNode &node, const std::string &terminal, CciMessage *out) override;
  std::string put(Envelope &envelope) override;
  void discard() override { leaving_.clear(); }
  Durable commit() override;
  // Not synced, every message is in place once put: settled at once. Synced, the files of many messages
  // are flushed to the disk together: a commit is due once enough wait.
  bool due() const override { return !outputs_.synced() || waiting_.size() >= kSyncedTogether; }
  void reset(bool forget) override;

private:
  OutputFiles &outputs_;
  bool trees_;
  std::vector<Leaving> leaving_; // of the message being evaluated
  Durable written_;              // since the last commit (not synced: in place as they were put)
  std::vector<OutputFiles::Waiting> waiting_; // synced: written, to be put in place by the next commit
  std::vector<std::pair<std::string, std::string>> refused_; // of a commit cut short, until it returns
};

} // namespace flowhost
