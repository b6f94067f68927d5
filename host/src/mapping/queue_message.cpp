#include "mapping/queue_message.hpp"

#include "mapping/cci_text.hpp"
#include "files/input_source.hpp"
#include "mapping/message_files.hpp"
#include "queues/amqp_limits.hpp"

namespace flowhost {
namespace {

constexpr const char *kEncoding = "ContentEncoding";

} // namespace

CciMessage *messageFromQueue(const AmqpMessage &queued) {
  if (queued.body.size() > kByteArrayLimit) throw InputError("the body is larger than a byte array can hold");
  MessagePtr guard{cbhCreateMessage()};
  if (!guard) throw std::bad_alloc();
  int rc = 0;
  CciElement *root = cniRootElement(&rc, guard.get());
  CciElement *headers = child(root, "Headers", CCI_ELEMENT_TYPE_NAME);
  for (const AmqpField &field : queued.fields) {
    CciElement *e = child(headers, field.name.c_str(), CCI_ELEMENT_TYPE_NAME_VALUE);
    switch (field.value.kind) {
    case AmqpValue::Text: cniSetElementCharacterValue(&rc, e, toCci(field.value.text).data()); break;
    case AmqpValue::Integer: cniSetElementIntegerValue(&rc, e, field.value.integer); break;
    case AmqpValue::Bytes: setBytes(e, field.value.text); break;
    }
  }
  setBytes(child(child(root, "BLOB", CCI_ELEMENT_TYPE_NAME), "BLOB", CCI_ELEMENT_TYPE_NAME_VALUE), queued.body);
  return guard.release();
}

AmqpMessage queueMessageFrom(CciMessage *message, const FlowNode &node) {
  AmqpMessage out;
  CciElement *at = locate(message, node.outputPath);
  out.held = at != nullptr ? HeldBytes(at) : HeldBytes(); // published from where the message keeps it
  if (!out.held) throw InputError("no byte array at the output path of " + node.name + " to publish");
  int rc = 0;
  CciElement *headers = locate(message, parsePath("Root.Headers"));
  for (CciElement *e = headers != nullptr ? cniFirstChild(&rc, headers) : nullptr; e != nullptr; e = cniNextSibling(&rc, e)) {
    AmqpField field;
    field.name = nameOf(e);
    if (field.name.empty()) continue;
    switch (cniElementValueKind(&rc, e)) {
    case CCI_VALUE_CHARACTERS: field.value.text = textOf(e); break;
    case CCI_VALUE_INTEGER:
      field.value.kind = AmqpValue::Integer;
      field.value.integer = cniElementIntegerValue(&rc, e);
      break;
    case CCI_VALUE_BYTES:
      field.value.kind = AmqpValue::Bytes;
      field.value.text = bytesOf(e).value_or("");
      break;
    default: continue; // a folder or an element without a value has nothing to send
    }
    if (field.name == kEncoding && (node.className == "PackNode" || node.className == "DepackNode")) continue;
    out.fields.push_back(std::move(field));
  }
  if (node.className == "PackNode") out.fields.push_back({kEncoding, {AmqpValue::Text, node.codecName, 0}});
  return out;
}

AmqpMessage deadLetterOf(const AmqpMessage &original, const std::string &why, const cci::Diagnostic *diagnostic,
                         const std::string &catalogueText) {
  AmqpMessage out;
  out.body = original.body;
  for (const AmqpField &field : original.fields)
    if (field.name.rfind("x-flowhost-", 0) != 0) out.fields.push_back(field); // a second failure replaces the first's
  out.fields.push_back({"x-flowhost-error", {AmqpValue::Text, why, 0}});
  if (diagnostic != nullptr) {
    out.fields.push_back({"x-flowhost-message-number", {AmqpValue::Integer, "", static_cast<int64_t>(diagnostic->number)}});
    out.fields.push_back({"x-flowhost-catalogue-text", {AmqpValue::Text, catalogueText, 0}});
    out.fields.push_back({"x-flowhost-trace-text", {AmqpValue::Text, diagnostic->traceText, 0}});
    for (size_t i = 0; i < diagnostic->inserts.size(); ++i)
      out.fields.push_back({"x-flowhost-insert-" + std::to_string(i + 1), {AmqpValue::Text, diagnostic->inserts[i], 0}});
  }
  return out;
}

std::string trimToFit(AmqpMessage &letter) {
  if (unpublishable(letter).empty()) return "";
  size_t dropped = 0;
  std::vector<AmqpField> kept;
  for (AmqpField &field : letter.fields) {
    if (field.name.rfind("x-flowhost-", 0) != 0) {
      ++dropped;
      continue;
    }
    constexpr size_t kMostText = 4096;
    if (field.value.text.size() > kMostText) field.value.text.resize(kMostText);
    kept.push_back(std::move(field));
  }
  letter.fields = std::move(kept);
  letter.fields.push_back({"x-flowhost-trimmed", {AmqpValue::Integer, "", static_cast<int64_t>(dropped)}});
  return std::to_string(dropped) + " original properties and headers dropped";
}

} // namespace flowhost
