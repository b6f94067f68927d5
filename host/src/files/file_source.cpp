#include "files/file_source.hpp"

#include <new>

#include "mapping/codec_names.hpp"
#include "mapping/message_files.hpp"

namespace flowhost {

namespace {

// A mapped file's: whether its pages stayed while the flow read them.
struct MappedReceipt : Receipt {
  explicit MappedReceipt(std::shared_ptr<MappedInput> file) : mapped(std::move(file)) {}
  std::string damage() const override { return mapped->damaged() ? "cut short while it was read" : ""; }
  std::shared_ptr<MappedInput> mapped;
};

} // namespace

FileSource::FileSource(InputSource &inputs, Reading reading) : inputs_(inputs), reading_(std::move(reading)) {}

bool FileSource::take(std::vector<Envelope> &batch, size_t, int) {
  batch.clear();
  std::optional<Input> input;
  try {
    input = inputs_.next();
  } catch (const std::exception &e) { // a folder that cannot be listed fails as itself; the walk goes on
    Envelope listing;
    listing.label = "(listing inputs)";
    listing.failure = e.what();
    batch.push_back(std::move(listing));
    return true;
  }
  if (!input) return false;
  Envelope envelope;
  envelope.label = input->path.string();
  envelope.baseName = input->outputName;
  envelope.failure = input->error;
  envelope.last = input->last;
  if (envelope.failure.empty()) {
    try {
      InputData data = readInput(*input, kByteArrayLimit, [&](size_t done, size_t size) { reading_(input->path, done, size); });
      envelope.traits = {data.regularFile, static_cast<unsigned>(data.mode), data.modified};
      const bool tree = isTreeFile(input->path);
      if (tree) envelope.baseName.resize(envelope.baseName.size() - std::string(".tree.json").size());
      else envelope.inputFormat = formatExtension(data.bytes.view());
      if (data.mapped) envelope.receipt = std::make_unique<MappedReceipt>(data.mapped);
      envelope.message.reset(messageFromBytes(input->path, std::move(data.bytes), envelope.bytesIn)); // it takes the bytes over
      envelope.received = true;
    } catch (const InputError &e) {
      envelope.failure = e.what();
    } catch (const std::bad_alloc &) {
      envelope.failure = "out of memory";
    }
  }
  batch.push_back(std::move(envelope));
  return true;
}

Settled FileSource::settle(std::vector<Envelope> &batch) {
  Settled settled;
  for (const Envelope &envelope : batch)
    if (!envelope.failure.empty()) settled.lines.push_back(envelope.label + ": " + envelope.failure);
  return settled;
}

} // namespace flowhost
