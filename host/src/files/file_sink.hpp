// Files (or standard output) as a sink: what leaves the flow is the bytes at the output path of the node
// it left, named after the input with the codec's extension added or taken off as the codec library
// says, or with --trees the whole tree; a message's files are written whole and renamed into place
// together, or none is. Synced (from a queue, or --sync), a commit makes what was written durable first.
#pragma once

#include "files/output_files.hpp"
#include "running/pipeline.hpp"

namespace flowhost {

class FileSink : public Sink {
public:
  // `outputs` is shared by the run's threads.
  FileSink(OutputFiles &outputs, bool trees);
  void capture(const Envelope &envelope, const FlowNode &node, const std::string &terminal, CciMessage *out) override;
  std::string put(Envelope &envelope) override;
  void discard() override { leaving_.clear(); }
  Durable commit() override;

private:
  OutputFiles &outputs_;
  bool trees_;
  std::vector<Leaving> leaving_; // of the message being evaluated
  Durable written_;              // since the last commit
  std::vector<std::filesystem::path> folders_; // written in since the last commit, to sync
};

} // namespace flowhost
