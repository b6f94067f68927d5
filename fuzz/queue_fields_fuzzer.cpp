// Arbitrary bytes as the encoded properties of a delivery (what a server or a stranger's publisher sends):
// decoded by librabbitmq, mapped to fields, into a message tree and out again as a queue message, then
// encoded as properties; what is text, a whole number or bytes must come back unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mapping/message_files.hpp"
#include "queue_properties.hpp"
#include "running/messages/broker_message.hpp"

namespace {

[[noreturn]] void broken(const std::string &what) {
  std::fprintf(stderr, "property broken: %s\n", what.c_str());
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace flowhost;
  using fuzzing::describe;
  auto fields = fuzzing::decodedFields(data, size);
  if (!fields) return 0;
  BrokerMessage queued;
  queued.body = std::string("body");
  queued.fields = std::move(*fields);
  // Every name but the empty one comes through a tree byte for byte (what an element name cannot hold is
  // written %XX there), and properties and headers stay apart whatever the headers are named.
  bool named = true;
  for (const MessageField &f : queued.fields) named = named && !f.name.empty();

  FlowNode node;
  node.name = std::string("n"); // moved in: GCC 12 warns falsely (-Wrestrict) on assigning a literal at -O3
  node.className = std::string("Other");
  node.outputPath = parsePath("Root.BLOB.BLOB");
  BrokerMessage out;
  try {
    MessagePtr message{messageFromQueue(queued)};
    out = queueMessageFrom(message.get(), node);
  } catch (const InputError &) {
    return 0;
  }
  if (out.payload() != queued.body) broken("the body changed");
  // Fields with names a tree can hold come through the tree unchanged.
  if (named && describe(out.fields) != describe(queued.fields)) broken("fields changed on the way through the tree");

  if (!named) return 0;
  PropertiesOf properties(out.fields);
  std::vector<uint8_t> buffer(size * 2 + 65536);
  const int length = amqp_encode_properties(AMQP_BASIC_CLASS, &properties.properties, amqp_bytes_t{buffer.size(), buffer.data()});
  if (length < 0) return 0; // too large for the buffer: the publisher reports that as a failure
  const auto back = fuzzing::decodedFields(buffer.data(), static_cast<size_t>(length));
  if (!back) broken("what we encode does not decode");
  if (describe(*back) != describe(out.fields)) broken("fields changed through publishing");
  return 0;
}
