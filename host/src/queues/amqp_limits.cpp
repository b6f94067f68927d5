#include "queues/amqp_limits.hpp"

namespace flowhost {
namespace {

// Encoded sizes, as AMQP lays properties out in a content header frame.
size_t fieldSize(const AmqpValue &value) { return value.kind == AmqpValue::Integer ? 1 + 8 : 1 + 4 + value.text.size(); }

} // namespace

std::string unpublishable(const AmqpMessage &message, size_t frameMax) {
  if (message.payload().size() > kServerMessageBytes)
    return "a message of " + std::to_string(message.payload().size()) + " bytes is larger than the server takes (" +
           std::to_string(kServerMessageBytes) + " bytes)";
  size_t header = 8 + 14 + 1; // the frame, the content header and the delivery mode
  size_t table = 0;
  for (const AmqpField &field : message.fields) {
    const bool shortProperty =
        field.property && (field.name == "ContentType" || field.name == "ContentEncoding" || field.name == "MessageId" || field.name == "CorrelationId");
    if (shortProperty) {
      const size_t size = field.value.kind == AmqpValue::Integer ? std::to_string(field.value.integer).size() : field.value.text.size();
      if (size > 255) return "property " + field.name + " has " + std::to_string(size) + " bytes; AMQP takes at most 255";
      header += 1 + size;
    } else if (field.property) {
      if (field.name == "Timestamp" && field.value.kind == AmqpValue::Integer) header += 8;
    } else {
      if (field.name.empty() || field.name.size() > 255) return "a header name of " + std::to_string(field.name.size()) + " bytes (AMQP takes 1 to 255)";
      table += 1 + field.name.size() + fieldSize(field.value);
    }
  }
  if (table > 0) header += 4 + table;
  if (header > frameMax)
    return "its properties and headers take " + std::to_string(header) + " bytes, more than one frame holds (" + std::to_string(frameMax) + ")";
  return "";
}

void leaveOutServerHeaders(std::vector<AmqpField> &fields) {
  std::erase_if(fields, [](const AmqpField &field) {
    if (field.property) return false;
    const std::string &name = field.name;
    return name == "x-death" || name == "x-delivery-count" || name == "x-received-from" || name.rfind("x-first-death-", 0) == 0 ||
           name.rfind("x-last-death-", 0) == 0;
  });
}

} // namespace flowhost
