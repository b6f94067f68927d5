#include "files/file_sink.hpp"

#include "mapping/message_files.hpp"
#include "files/output_naming.hpp"

namespace flowhost {

FileSink::FileSink(OutputFiles &outputs, bool trees) : outputs_(outputs), trees_(trees) {}

void FileSink::capture(const Envelope &envelope, const FlowNode &node, const std::string &terminal, CciMessage *out) {
  if (trees_) {
    leaving_.push_back({exitName(envelope.baseName, node, terminal, leaving_) + ".tree.json", treeText(out), {}});
    return;
  }
  CciElement *element = locate(out, node.outputPath);
  // Held where the message keeps them, written from there once the message is gone: no copy.
  HeldBytes bytes = element != nullptr ? HeldBytes(element) : HeldBytes();
  if (!bytes) throw InputError("no byte array at the output path of " + node.name + "." + terminal + " (--trees writes whole trees)");
  std::string name = leavingName(envelope.baseName, node, terminal, bytes.view(), envelope.inputFormat, leaving_);
  leaving_.push_back({std::move(name), {}, std::move(bytes)});
}

std::string FileSink::put(Envelope &envelope) {
  // Kept when the host cannot take it now (CannotTakeNow passes through): put is asked again.
  const size_t before = waiting_.size();
  const std::string why = outputs_.writeAll(leaving_, envelope.traits, waiting_, envelope.label);
  std::vector<Leaving> leaving = std::move(leaving_);
  leaving_.clear();
  if (!why.empty() || waiting_.size() > before) return why; // failed, or in place at the next commit
  for (const Leaving &out : leaving) {
    ++written_.messages;
    written_.bytes += static_cast<long long>(out.content().size());
  }
  return "";
}

Durable FileSink::commit() {
  const auto [files, bytes] = outputs_.putInPlace(waiting_, refused_); // CannotTakeNow: asked again
  Durable written = written_;
  written.messages += files;
  written.bytes += bytes;
  written.refused = std::move(refused_);
  written_ = {};
  refused_.clear();
  return written;
}

void FileSink::reset(bool forget) {
  if (forget) outputs_.forget(waiting_);
}

} // namespace flowhost
