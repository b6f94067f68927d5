#include "running/messages/broker_message.hpp"

#include <utf8.h>

#include <algorithm>
#include <cctype>

#include "mapping/cci_text.hpp"
#include "mapping/heap_bytes.hpp"
#include "mapping/message_tree.hpp"

namespace flowhost {
namespace {

// A header name as an element name: bytes an element name cannot hold (NUL, what is not UTF-8) and "%"
// are written %XX, so that every name comes back byte for byte.
std::string elementNameOf(const std::string &header) {
  std::string out;
  out.reserve(header.size());
  for (size_t i = 0; i < header.size();) {
    const auto byte = static_cast<unsigned char>(header[i]);
    size_t length = byte < 0x80 ? 1 : (byte >> 5) == 6 ? 2 : (byte >> 4) == 14 ? 3 : (byte >> 3) == 30 ? 4 : 0;
    if (length > 1 && (i + length > header.size() || !utf8::is_valid(header.begin() + static_cast<long>(i), header.begin() + static_cast<long>(i + length))))
      length = 0;
    if (length == 0 || byte == 0 || byte == '%') {
      static const char hex[] = "0123456789ABCDEF";
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 15];
      ++i;
      continue;
    }
    out.append(header, i, length);
    i += length;
  }
  return out;
}

// Whether a header name goes as an element name unchanged (printable ASCII without "%"), as most do.
bool plainName(const std::string &header) {
  return std::all_of(header.begin(), header.end(), [](char c) { return c > 0x20 && c < 0x7f && c != '%'; });
}

std::string headerNameOf(std::string element) {
  if (element.find('%') == std::string::npos) return element;
  std::string out;
  out.reserve(element.size());
  const auto hex = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::toupper(static_cast<unsigned char>(c)) - 'A' + 10) & 15; };
  for (size_t i = 0; i < element.size(); ++i) {
    if (element[i] == '%' && i + 2 < element.size() && std::isxdigit(static_cast<unsigned char>(element[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(element[i + 2]))) {
      out += static_cast<char>(hex(element[i + 1]) * 16 + hex(element[i + 2]));
      i += 2;
    } else {
      out += element[i];
    }
  }
  return out;
}

// The fields under one folder of the tree.
void readFields(CciElement *folder, bool property, std::vector<MessageField> &fields) {
  int rc = 0;
  for (CciElement *e = folder != nullptr ? cniFirstChild(&rc, folder) : nullptr; e != nullptr; e = cniNextSibling(&rc, e)) {
    MessageField field;
    field.property = property;
    field.name = property ? nameOf(e) : headerNameOf(nameOf(e));
    if (field.name.empty()) continue;
    switch (cniElementValueKind(&rc, e)) {
    case CCI_VALUE_CHARACTERS: field.value.text = textOf(e); break;
    case CCI_VALUE_INTEGER:
      field.value.kind = FieldValue::Integer;
      field.value.integer = cniElementIntegerValue(&rc, e);
      break;
    case CCI_VALUE_BYTES:
      field.value.kind = FieldValue::Bytes;
      field.value.text = bytesOf(e).value_or("");
      break;
    default: continue; // a folder or an element without a value has nothing to send
    }
    fields.push_back(std::move(field));
  }
}

} // namespace

CciMessage *messageFromQueue(const BrokerMessage &queued) {
  if (queued.body.size() > kByteArrayLimit) throw InputError("the body is larger than a byte array can hold");
  MessagePtr guard{cbhCreateMessage()};
  if (!guard) throw std::bad_alloc();
  int rc = 0;
  CciElement *root = cniRootElement(&rc, guard.get());
  static constexpr CciName kProperties("Properties");
  static constexpr CciName kHeaders("Headers");
  static constexpr CciName kBlob("BLOB");
  CciElement *properties = child(root, kProperties.data(), CCI_ELEMENT_TYPE_NAME);
  CciElement *headers = child(root, kHeaders.data(), CCI_ELEMENT_TYPE_NAME);
  for (const MessageField &field : queued.fields) {
    std::string escaped;
    const std::string &name = field.property || plainName(field.name) ? field.name : (escaped = elementNameOf(field.name));
    CciElement *e = child(field.property ? properties : headers, name.c_str(), CCI_ELEMENT_TYPE_NAME_VALUE);
    switch (field.value.kind) {
    case FieldValue::Text: cniSetElementCharacterValue(&rc, e, toCci(field.value.text).data()); break;
    case FieldValue::Integer:
    case FieldValue::Boolean: cniSetElementIntegerValue(&rc, e, field.value.integer); break;
    case FieldValue::Bytes: setBytes(e, field.value.text); break;
    }
  }
  // The body is lent to the message as it is: the delivery keeps it unchanged until it is settled.
  HeapBytes body = HeapBytes::lent(queued.body.view(), queued.body.keeper());
  if (!body.handTo(child(child(root, kBlob.data(), CCI_ELEMENT_TYPE_NAME), kBlob.data(), CCI_ELEMENT_TYPE_NAME_VALUE))) throw std::bad_alloc();
  return guard.release();
}

BrokerMessage queueMessageFrom(CciMessage *message, const FlowNode &node, std::optional<Convention> convention) {
  BrokerMessage out;
  CciElement *at = locate(message, node.outputPath);
  out.held = at != nullptr ? HeldBytes(at) : HeldBytes(); // published from where the message keeps it
  if (!out.held) throw InputError("no byte array at the output path of " + node.name + " to publish");
  static const ElementPath properties = parsePath("Root.Properties"), headers = parsePath("Root.Headers");
  out.fields.reserve(8); // a message's few properties and headers and the mark, in one block
  readFields(locate(message, properties), true, out.fields);
  readFields(locate(message, headers), false, out.fields);
  // The compression mark: the one undone goes, or the sink's convention's (by default the message's own).
  if (node.coding == Coding::Unpacks) unmark(out.fields);
  if (node.coding == Coding::Packs) mark(out.fields, node.codecName, convention ? *convention : conventionOf(out.fields).value_or(Convention::Amqp));
  return out;
}

BrokerMessage deadLetterOf(const BrokerMessage &original, const std::string &why, const cci::Diagnostic *diagnostic,
                         const std::string &catalogueText) {
  BrokerMessage out;
  out.body = original.body;
  for (const MessageField &field : original.fields)
    if (field.property || field.name.rfind("x-flowhost-", 0) != 0) out.fields.push_back(field); // a second failure replaces the first's
  out.fields.push_back({"x-flowhost-error", {FieldValue::Text, why, 0}});
  if (diagnostic != nullptr) {
    out.fields.push_back({"x-flowhost-message-number", {FieldValue::Integer, "", static_cast<int64_t>(diagnostic->number)}});
    out.fields.push_back({"x-flowhost-catalogue-text", {FieldValue::Text, catalogueText, 0}});
    out.fields.push_back({"x-flowhost-trace-text", {FieldValue::Text, diagnostic->traceText, 0}});
    for (size_t i = 0; i < diagnostic->inserts.size(); ++i)
      out.fields.push_back({"x-flowhost-insert-" + std::to_string(i + 1), {FieldValue::Text, diagnostic->inserts[i], 0}});
  }
  return out;
}


} // namespace flowhost
