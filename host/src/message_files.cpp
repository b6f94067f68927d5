#include "message_files.hpp"

#include <cstring>
#include <fstream>
#include <vector>

#include "base64.hpp"
#include "cci_text.hpp"

namespace flowhost {
namespace {

using nlohmann::json;

CciElement *child(CciElement *parent, const char *name, int type) {
  int rc = 0;
  CciElement *e = cniCreateElementAsLastChild(&rc, parent);
  cniSetElementType(&rc, e, type);
  if (name != nullptr) cniSetElementName(&rc, e, toCci(name).data());
  return e;
}

void setBytes(CciElement *e, const std::string &bytes) {
  int rc = 0;
  ByteArray value{reinterpret_cast<unsigned char *>(const_cast<char *>(bytes.data())), static_cast<int32_t>(bytes.size())};
  cniSetElementByteArrayValue(&rc, e, &value);
}

int typeFrom(const json &element) {
  if (!element.contains("type")) return element.contains("children") ? CCI_ELEMENT_TYPE_NAME : CCI_ELEMENT_TYPE_NAME_VALUE;
  const json &type = element["type"];
  if (type.is_number_integer()) return type.get<int>();
  const std::string name = type.is_string() ? type.get<std::string>() : "";
  if (name == "name") return CCI_ELEMENT_TYPE_NAME;
  if (name == "value") return CCI_ELEMENT_TYPE_VALUE;
  if (name == "name-value") return CCI_ELEMENT_TYPE_NAME_VALUE;
  throw InputError("element type must be name, value, name-value or a number, not " + type.dump());
}

const char *typeName(int type) {
  switch (type) {
  case CCI_ELEMENT_TYPE_NAME: return "name";
  case CCI_ELEMENT_TYPE_VALUE: return "value";
  case CCI_ELEMENT_TYPE_NAME_VALUE: return "name-value";
  default: return nullptr;
  }
}

// Builds the children of `parent` from a JSON list, iteratively.
size_t buildChildren(CciElement *parent, const json &children) {
  size_t bytes = 0;
  std::vector<std::pair<CciElement *, const json *>> work{{parent, &children}};
  while (!work.empty()) {
    auto [into, list] = work.back();
    work.pop_back();
    if (!list->is_array()) throw InputError("\"children\" must be a list");
    for (const json &element : *list) {
      if (!element.is_object()) throw InputError("every element must be an object");
      const std::string name = element.value("name", "");
      CciElement *e = child(into, name.empty() ? nullptr : name.c_str(), typeFrom(element));
      int rc = 0;
      if (element.contains("bytes")) {
        const auto decoded = fromBase64(element["bytes"].get<std::string>());
        if (!decoded) throw InputError("element \"" + name + "\": \"bytes\" is not base64");
        setBytes(e, *decoded);
        bytes += decoded->size();
      } else if (element.contains("string")) {
        cniSetElementCharacterValue(&rc, e, toCci(element["string"].get<std::string>()).data());
      } else if (element.contains("integer")) {
        cniSetElementIntegerValue(&rc, e, element["integer"].get<int64_t>());
      }
      if (element.contains("children")) work.emplace_back(e, &element["children"]);
    }
  }
  return bytes;
}

} // namespace

std::string readBytes(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool isTreeFile(const std::filesystem::path &path) {
  const std::string name = path.filename().string();
  return name.size() > 10 && name.compare(name.size() - 10, 10, ".tree.json") == 0;
}

CciMessage *messageFromFile(const std::filesystem::path &path, size_t &payloadBytes) {
  const std::string bytes = readBytes(path);
  if (bytes.size() > 0x7FFFFFFFu) throw InputError(path.string() + " is larger than a byte array can hold");
  CciMessage *message = cbhCreateMessage();
  if (message == nullptr) throw InputError("out of memory for a message");
  int rc = 0;
  CciElement *root = cniRootElement(&rc, message);
  try {
    if (isTreeFile(path)) {
      const json tree = json::parse(bytes);
      if (!tree.is_object() || !tree.contains("children")) throw InputError("a tree file is an object with \"children\"");
      payloadBytes = buildChildren(root, tree["children"]);
      return message;
    }
    CciElement *headers = child(root, "Headers", CCI_ELEMENT_TYPE_NAME);
    cniSetElementCharacterValue(&rc, child(headers, "FileName", CCI_ELEMENT_TYPE_NAME_VALUE), toCci(path.filename().string()).data());
    cniSetElementIntegerValue(&rc, child(headers, "Size", CCI_ELEMENT_TYPE_NAME_VALUE), static_cast<int64_t>(bytes.size()));
    setBytes(child(child(root, "BLOB", CCI_ELEMENT_TYPE_NAME), "BLOB", CCI_ELEMENT_TYPE_NAME_VALUE), bytes);
    payloadBytes = bytes.size();
    return message;
  } catch (const json::exception &e) {
    cniDeleteMessage(&rc, message);
    throw InputError(path.string() + " is not a valid tree file: " + e.what());
  } catch (const InputError &e) {
    cniDeleteMessage(&rc, message);
    throw InputError(path.string() + ": " + e.what());
  }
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
      else parsed.names.push_back(toCci(part));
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

json treeOf(CciMessage *message) {
  int rc = 0;
  json document = {{"children", json::array()}};
  std::vector<std::pair<CciElement *, json *>> work{{cniRootElement(&rc, message), &document["children"]}};
  while (!work.empty()) {
    auto [parent, list] = work.back();
    work.pop_back();
    std::vector<std::pair<size_t, CciElement *>> withChildren; // queued once this list is complete
    for (CciElement *e = cniFirstChild(&rc, parent); e != nullptr; e = cniNextSibling(&rc, e)) {
      json element = json::object();
      std::vector<CciChar> name(4096, 0);
      cniElementName(&rc, e, name.data(), 4095);
      if (name[0] != 0) element["name"] = fromCci(name.data());
      const int type = cniElementType(&rc, e);
      if (const char *text = typeName(type)) element["type"] = text;
      else element["type"] = type;
      switch (cniElementValueKind(&rc, e)) {
      case CCI_VALUE_BYTES: element["bytes"] = toBase64(*bytesOf(e)); break;
      case CCI_VALUE_INTEGER: element["integer"] = cniElementIntegerValue(&rc, e); break;
      case CCI_VALUE_CHARACTERS: {
        std::vector<CciChar> text(1 << 16, 0);
        cniElementCharacterValue(&rc, e, text.data(), static_cast<int>(text.size() - 1));
        element["string"] = fromCci(text.data());
        break;
      }
      default: break;
      }
      if (cniFirstChild(&rc, e) != nullptr) {
        element["children"] = json::array();
        withChildren.emplace_back(list->size(), e);
      }
      list->push_back(std::move(element));
    }
    for (auto [index, e] : withChildren) work.emplace_back(e, &(*list)[index]["children"]);
  }
  return document;
}

std::string formatExtension(const std::string &b) {
  auto starts = [&](const char *magic, size_t n) { return b.size() >= n && std::memcmp(b.data(), magic, n) == 0; };
  if (starts("\x28\xB5\x2F\xFD", 4)) return ".zst";
  if (starts("\x1F\x8B", 2)) return ".gz";
  if (starts("\x04\x22\x4D\x18", 4)) return ".lz4";
  if (starts("\xFD" "7zXZ\x00", 6)) return ".xz";
  if (starts("BZh", 3) && b.size() >= 4 && b[3] >= '1' && b[3] <= '9') return ".bz2";
  const auto c0 = static_cast<unsigned char>(b.size() >= 2 ? b[0] : 0);
  const auto c1 = static_cast<unsigned char>(b.size() >= 2 ? b[1] : 0);
  if (b.size() >= 2 && (c0 & 0x0F) == 8 && (c0 >> 4) <= 7 && ((c0 << 8) | c1) % 31 == 0) return ".zz";
  return "";
}

} // namespace flowhost
