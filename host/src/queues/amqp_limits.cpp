/*
 * Checks that a message fits what a server takes before it is published, and trims it when it does
 * not. unpublishable estimates the content-header size field by field and returns a reason, or ""
 * when the message fits. trimToFit calls it first and only trims when it reports a problem.
 * leaveOutServerHeaders drops the dead-letter and delivery-count headers a server adds.
 */
#include "queues/amqp_limits.hpp"

namespace flowhost {
namespace {

// Encoded sizes, as AMQP lays properties out in a content header frame.
size_t fieldSize(const FieldValue &value) { return value.kind == FieldValue::Integer ? 1 + 8 : 1 + 4 + value.text.size(); }

} // namespace

// For example, ContentType "text/plain" gives 23 + 11 = 34. A header "a" holding Text "xyz" adds 4
// + (1 + 1 + 1 + 4 + 3) = 14, for 48 bytes in all.
std::string unpublishable(const BrokerMessage &message, size_t frameMax) {
  if (message.payload().size() > kServerMessageBytes)
    return "a message of " + std::to_string(message.payload().size()) + " bytes is larger than the server takes (" +
           std::to_string(kServerMessageBytes) + " bytes)";
  size_t header = 8 + 14 + 1; // the frame, the content header and the delivery mode
  size_t table = 0;
  for (const MessageField &field : message.fields) {
    const bool shortProperty =
        field.property && (field.name == "ContentType" || field.name == "ContentEncoding" || field.name == "MessageId" || field.name == "CorrelationId");
    if (shortProperty) {
      const size_t size = field.value.kind == FieldValue::Integer ? std::to_string(field.value.integer).size() : field.value.text.size();
      if (size > 255) return "property " + field.name + " has " + std::to_string(size) + " bytes; AMQP takes at most 255";
      header += 1 + size;
    } else if (field.property) {
      if (field.name == "Timestamp" && field.value.kind == FieldValue::Integer) header += 8;
    } else {
      // Header names are short strings: a length byte and 1 to 255 bytes.
      if (field.name.empty() || field.name.size() > 255) return "a header name of " + std::to_string(field.name.size()) + " bytes (AMQP takes 1 to 255)";
      table += 1 + field.name.size() + fieldSize(field.value);
    }
  }
  if (table > 0) header += 4 + table;
  if (header > frameMax)
    return "its properties and headers take " + std::to_string(header) + " bytes, more than one frame holds (" + std::to_string(frameMax) + ")";
  return "";
}

void leaveOutServerHeaders(std::vector<MessageField> &fields) {
  std::erase_if(fields, [](const MessageField &field) {
    // A property is kept even if it bears one of these names; only headers are removed.
    if (field.property) return false;
    const std::string &name = field.name;
    return name == "x-death" || name == "x-delivery-count" || name == "x-received-from" || name.rfind("x-first-death-", 0) == 0 ||
           name.rfind("x-last-death-", 0) == 0;
  });
}

std::string trimToFit(BrokerMessage &letter) {
  // A message that already fits is returned unchanged with "".
  if (unpublishable(letter).empty()) return "";
  size_t dropped = 0;
  std::vector<MessageField> kept;
  for (MessageField &field : letter.fields) {
    if (field.property) { // at most 255 bytes each: they always fit
      kept.push_back(std::move(field));
      continue;
    }
    // Only headers starting "x-flowhost-" survive, with text cut to 4096 bytes. For example, three
    // ordinary headers plus one of 10000 bytes leave that one at 4096 and give "3 original headers
    // dropped".
    if (field.name.rfind("x-flowhost-", 0) != 0) {
      ++dropped;
      continue;
    }
    constexpr size_t kMostText = 4096;
    if (field.value.text.size() > kMostText) field.value.text.resize(kMostText);
    kept.push_back(std::move(field));
  }
  letter.fields = std::move(kept);
  // The count is appended after the kept headers, so it comes last even when it is 0.
  letter.fields.push_back({"x-flowhost-trimmed", {FieldValue::Integer, "", static_cast<int64_t>(dropped)}});
  std::string said = std::to_string(dropped);
  said += " original headers dropped";
  return said;
}

} // namespace flowhost
