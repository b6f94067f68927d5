#include "streams/nats_message.hpp"

#include <algorithm>
#include <cstring>
#include <cstddef>
#include <string_view>

namespace flowhost {
namespace {

constexpr struct {
  const char *header;
  const char *property;
} kPropertyHeaders[] = {{"Content-Type", "ContentType"}, {"Content-Encoding", "ContentEncoding"}};

bool serverHeader(std::string_view name) { return name.size() >= 5 && strncasecmp(name.data(), "Nats-", 5) == 0; }

// The header name a field goes out under, whole (a NUL in it is refused, not cut); it lives as long as the
// field, and is followed by a NUL.
std::string_view headerName(const MessageField &field) {
  if (field.property)
    for (const auto &pair : kPropertyHeaders)
      if (field.name == pair.property) return pair.header;
  return field.name;
}

std::string valueText(const FieldValue &value) {
  switch (value.kind) {
  case FieldValue::Integer: return std::to_string(value.integer);
  case FieldValue::Boolean: return value.integer != 0 ? "true" : "false";
  default: return value.text;
  }
}

size_t valueSize(const FieldValue &value) { return value.kind == FieldValue::Text ? value.text.size() : valueText(value).size(); }

// What would end a header's line (CR, LF, NUL).
bool isLineBreak(char c) { return c == '\r' || c == '\n' || c == '\0'; }

// Whether a header value holds a line break. A plain loop: find_first_of with a set looks each byte up in
// the set by a call of its own, which costs more than a message's headers.
bool hasLineBreak(std::string_view text) { return std::any_of(text.begin(), text.end(), isLineBreak); }

} // namespace

bool openNatsLibrary() {
  static const bool opened = nats_Open(-1) == NATS_OK;
  return opened;
}

BrokerMessage messageOfNats(natsMsg *message, std::shared_ptr<const void> owner) {
  BrokerMessage out;
  const char *data = natsMsg_GetData(message);
  const int size = natsMsg_GetDataLength(message);
  out.body = MessageBody::held(std::string_view(data != nullptr ? data : "", data != nullptr ? static_cast<size_t>(size) : 0), std::move(owner));
  const char **keys = nullptr;
  int count = 0;
  if (natsMsgHeader_Keys(message, &keys, &count) != NATS_OK) return out; // none
  out.fields.reserve(static_cast<size_t>(count)); // one field a header, mostly
  size_t properties = 0; // the properties come first, the headers after them
  for (int i = 0; i < count; ++i) {
    if (serverHeader(keys[i])) continue;
    const char **values = nullptr;
    int many = 0;
    if (natsMsgHeader_Values(message, keys[i], &values, &many) != NATS_OK) continue;
    const char *property = nullptr;
    for (const auto &pair : kPropertyHeaders)
      if (strcasecmp(keys[i], pair.header) == 0) property = pair.property;
    for (int j = 0; j < many; ++j) {
      if (property != nullptr && j == 0) out.fields.insert(out.fields.begin() + static_cast<std::ptrdiff_t>(properties++), {property, {FieldValue::Text, values[j], 0}, true});
      else out.fields.push_back({keys[i], {FieldValue::Text, values[j], 0}, false});
    }
    free(static_cast<void *>(values));
  }
  free(static_cast<void *>(keys));
  return out;
}

namespace {

// Why a field cannot go as a NATS header ("" when it can); a line break is counted only by the strict rule.
std::string fieldProblem(std::string_view name, const MessageField &field, bool strict) {
  bool nameFits = !name.empty() && name.size() <= 1024;
  for (const char c : name) nameFits = nameFits && static_cast<unsigned char>(c) > 0x20 && c != 0x7f && c != ':';
  if (!nameFits) return "the header name \"" + std::string(name.substr(0, 64)) + "\" cannot be a NATS header (empty, a space, a colon or a control character)";
  if (field.value.kind == FieldValue::Bytes) return "the header " + std::string(name) + " holds bytes, which a NATS header cannot";
  if (strict && field.value.kind == FieldValue::Text && hasLineBreak(field.value.text))
    return "the header " + std::string(name) + " holds a line break, which a NATS header cannot";
  return "";
}

} // namespace

std::string natsHeaderProblem(const std::vector<MessageField> &fields) {
  for (const MessageField &field : fields)
    if (serverHeader(headerName(field))) continue;
    else if (std::string why = fieldProblem(headerName(field), field, true); !why.empty()) return why;
  return "";
}

std::string addNatsHeaders(natsMsg *out, const std::vector<MessageField> &fields, HeaderRule rule) {
  for (const MessageField &field : fields) {
    const std::string_view name = headerName(field);
    if (serverHeader(name)) continue; // the server's, whoever wrote it on the message
    const bool checked = rule == HeaderRule::Checked; // text has no line break then
    if (std::string why = checked ? std::string() : fieldProblem(name, field, rule == HeaderRule::Strict); !why.empty()) {
      if (rule == HeaderRule::Lenient) continue;
      return why;
    }
    std::string value; // made only for a value that is not text as it stands
    const bool asItStands = field.value.kind == FieldValue::Text && (checked || !hasLineBreak(field.value.text));
    if (!asItStands) {
      value = valueText(field.value);
      std::replace_if(value.begin(), value.end(), isLineBreak, ' '); // only a dead letter has any left
    }
    if (natsMsgHeader_Add(out, name.data(), asItStands ? field.value.text.c_str() : value.c_str()) != NATS_OK)
      return "the header " + std::string(name) + " could not be added";
  }
  return "";
}

size_t natsSize(const BrokerMessage &message) {
  size_t size = message.payload().size() + 16; // "NATS/1.0\r\n" and the blank line
  for (const MessageField &field : message.fields) size += field.name.size() + valueSize(field.value) + 4 + 10;
  return size;
}

} // namespace flowhost
