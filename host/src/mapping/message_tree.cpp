#include "mapping/message_tree.hpp"

#include <iterator>
#include <new>

#include "mapping/cci_text.hpp"

namespace flowhost {

CciElement *child(CciElement *parent, const CciChar *name, int type) {
  int rc = 0;
  CciElement *e = cniCreateElementAsLastChild(&rc, parent);
  cniSetElementType(&rc, e, type);
  if (name != nullptr) cniSetElementName(&rc, e, name);
  return e;
}

CciElement *child(CciElement *parent, const char *name, int type) {
  return name != nullptr ? child(parent, toCci(name).data(), type) : child(parent, static_cast<const CciChar *>(nullptr), type);
}

void setBytes(CciElement *e, const std::string &bytes) {
  int rc = 0;
  ByteArray value{reinterpret_cast<unsigned char *>(const_cast<char *>(bytes.data())), static_cast<int32_t>(bytes.size())};
  cniSetElementByteArrayValue(&rc, e, &value);
}

ElementPath parsePath(const std::string &path) {
  ElementPath parsed;
  bool first = true;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t dot = path.find('.', start);
    const std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!part.empty()) {
      if (first) parsed.body = part == "Body"; // the first component stands for the root itself
      else parsed.names.push_back(toCci(part).vector());
      first = false;
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parsed;
}

CciElement *locate(CciMessage *message, const ElementPath &path) {
  int rc = 0;
  CciElement *e = cniRootElement(&rc, message);
  if (path.body) e = cniLastChild(&rc, e);
  for (size_t i = 0; i < path.names.size() && e != nullptr; ++i)
    e = cniSearchFirstChild(&rc, e, CNI_SEARCH_BY_NAME, CCI_ELEMENT_TYPE_NAME, path.names[i].data());
  return e;
}

std::optional<std::string> bytesOf(CciElement *element) {
  int rc = 0;
  ByteArray probe{nullptr, 0};
  const int length = cniElementByteArrayValue(&rc, element, &probe);
  if (rc != CCI_SUCCESS && rc != CCI_BUFFER_TOO_SMALL) return std::nullopt;
  std::string bytes(static_cast<size_t>(length), '\0');
  ByteArray value{reinterpret_cast<unsigned char *>(bytes.data()), length};
  cniElementByteArrayValue(&rc, element, &value);
  return bytes;
}

namespace {

// A name or character value of any length: asked again with room for what the broker says it holds.
template <class Read> std::string grownText(Read read) {
  CciChar local[64]; // most names and header values fit: read without a buffer of their own
  std::vector<CciChar> grown;
  CciChar *buffer = local;
  size_t room = std::size(local);
  for (;;) {
    int rc = 0;
    const int length = read(&rc, buffer, static_cast<int>(room - 1));
    if (rc != CCI_BUFFER_TOO_SMALL) return rc == CCI_SUCCESS ? fromCci(buffer) : std::string();
    if (length < 0 || static_cast<size_t>(length) + 1 <= room) return std::string();
    grown.assign(static_cast<size_t>(length) + 1, 0);
    buffer = grown.data();
    room = grown.size();
  }
}

} // namespace

std::string nameOf(CciElement *e) {
  return grownText([&](int *code, CciChar *buffer, int length) { return cniElementName(code, e, buffer, length); });
}

std::string textOf(CciElement *e) {
  return grownText([&](int *code, CciChar *buffer, int length) { return cniElementCharacterValue(code, e, buffer, length); });
}

MessagePtr copyOf(CciMessage *message) {
  MessagePtr copy(cbhCreateMessage());
  if (!copy) throw std::bad_alloc();
  int rc = 0;
  CciElement *from = cniRootElement(&rc, message);
  CciElement *to = cniRootElement(&rc, copy.get());
  if (rc == CCI_SUCCESS) cniCopyElementTree(&rc, from, to);
  if (rc != CCI_SUCCESS) throw std::bad_alloc(); // the one way a copy of a sound tree fails
  return copy;
}

} // namespace flowhost
