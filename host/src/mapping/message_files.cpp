#include "mapping/message_files.hpp"
#include "mapping/message_tree.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "mapping/base64.hpp"
#include "mapping/cci_text.hpp"
#include "mapping/heap_bytes.hpp"

namespace flowhost {
namespace {

using nlohmann::json;

int typeFrom(const json &element) {
  if (!element.contains("type")) return element.contains("children") ? CCI_ELEMENT_TYPE_NAME : CCI_ELEMENT_TYPE_NAME_VALUE;
  const json &type = element["type"];
  if (type.is_number_integer()) return type.get<int>();
  const std::string name = type.is_string() ? type.get<std::string>() : "";
  if (name == "name") return CCI_ELEMENT_TYPE_NAME;
  if (name == "value") return CCI_ELEMENT_TYPE_VALUE;
  if (name == "name-value") return CCI_ELEMENT_TYPE_NAME_VALUE;
  // Only a scalar is quoted: dumping a nested value recurses as deep as the file nests.
  throw InputError("element type must be name, value, name-value or a number, not " +
                   (type.is_primitive() ? type.dump() : std::string("a JSON ") + type.type_name()));
}

const char *typeName(int type) {
  switch (type) {
  case CCI_ELEMENT_TYPE_NAME: return "name";
  case CCI_ELEMENT_TYPE_VALUE: return "value";
  case CCI_ELEMENT_TYPE_NAME_VALUE: return "name-value";
  default: return nullptr;
  }
}

// A name or text as a CciChar string, which ends at a zero unit: taken whole or refused, never cut.
const std::string &whole(const json &value, const std::string &what) {
  if (!value.is_string()) throw InputError(what + " must be a string");
  const std::string &text = value.get_ref<const std::string &>();
  if (text.find('\0') != std::string::npos) throw InputError(what + " holds a NUL character, which a broker string cannot");
  return text;
}

// A whole number that an integer element holds (64-bit signed): never a float or a wrapped value.
int64_t integerOf(const json &value, const std::string &what) {
  if (value.is_number_unsigned() && value.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) return value.get<int64_t>();
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  throw InputError(what + " must be a whole number from -9223372036854775808 to 9223372036854775807, not " +
                   (value.is_primitive() ? value.dump() : std::string("a JSON ") + value.type_name()));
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
      const std::string name = element.contains("name") ? whole(element["name"], "an element's \"name\"") : "";
      const std::string where = "element \"" + name + "\": ";
      CciElement *e = child(into, name.empty() ? nullptr : name.c_str(), typeFrom(element));
      int rc = 0;
      if (element.contains("bytes")) {
        const auto decoded = fromBase64(whole(element["bytes"], where + "\"bytes\""));
        if (!decoded) throw InputError(where + "\"bytes\" is not base64");
        setBytes(e, *decoded);
        bytes += decoded->size();
      } else if (element.contains("string")) {
        cniSetElementCharacterValue(&rc, e, toCci(whole(element["string"], where + "\"string\"")).data());
      } else if (element.contains("integer")) {
        cniSetElementIntegerValue(&rc, e, integerOf(element["integer"], where + "\"integer\""));
      }
      if (element.contains("children")) work.emplace_back(e, &element["children"]);
    }
  }
  return bytes;
}

} // namespace



bool isTreeFile(const std::filesystem::path &path) {
  const std::string name = path.filename().string();
  return name.size() > 10 && name.compare(name.size() - 10, 10, ".tree.json") == 0;
}

CciMessage *messageFromBytes(const std::filesystem::path &path, HeapBytes bytes, size_t &payloadBytes) {
  if (bytes.size() > kByteArrayLimit) throw InputError("larger than a byte array can hold");
  CciMessage *message = cbhCreateMessage();
  if (message == nullptr) throw InputError("out of memory for a message");
  int rc = 0;
  CciElement *root = cniRootElement(&rc, message);
  try {
    if (isTreeFile(path)) {
      const json tree = json::parse(bytes.view());
      if (!tree.is_object() || !tree.contains("children")) throw InputError("a tree file is an object with \"children\"");
      payloadBytes = buildChildren(root, tree["children"]);
      return message;
    }
    static constexpr CciName kHeaders("Headers");
    static constexpr CciName kFileName("FileName");
    static constexpr CciName kSize("Size");
    static constexpr CciName kBlob("BLOB");
    CciElement *headers = child(root, kHeaders.data(), CCI_ELEMENT_TYPE_NAME);
    const std::string fileName = path == "-" ? "stdin" : path.filename().string();
    cniSetElementCharacterValue(&rc, child(headers, kFileName.data(), CCI_ELEMENT_TYPE_NAME_VALUE), toCci(fileName).data());
    cniSetElementIntegerValue(&rc, child(headers, kSize.data(), CCI_ELEMENT_TYPE_NAME_VALUE), static_cast<int64_t>(bytes.size()));
    payloadBytes = bytes.size();
    CciElement *blob = child(child(root, kBlob.data(), CCI_ELEMENT_TYPE_NAME), kBlob.data(), CCI_ELEMENT_TYPE_NAME_VALUE);
    if (!bytes.handTo(blob)) throw InputError("out of memory for a message");
    return message;
  } catch (const json::exception &e) {
    cniDeleteMessage(&rc, message);
    throw InputError(std::string("not a valid tree file: ") + e.what());
  } catch (const InputError &e) {
    cniDeleteMessage(&rc, message);
    throw;
  }
}

namespace {

std::string quoted(const std::string &text) { return json(text).dump(-1, ' ', false, json::error_handler_t::replace); }

// One element's own fields, without its children.
void writeFields(std::string &out, CciElement *e) {
  int rc = 0;
  const std::string name = nameOf(e);
  if (!name.empty()) out += "\"name\": " + quoted(name) + ", ";
  const int type = cniElementType(&rc, e);
  if (const char *text = typeName(type)) out += "\"type\": \"" + std::string(text) + "\"";
  else out += "\"type\": " + std::to_string(type);
  switch (cniElementValueKind(&rc, e)) {
  case CCI_VALUE_BYTES: out += ", \"bytes\": \"" + toBase64(*bytesOf(e)) + "\""; break;
  case CCI_VALUE_INTEGER: out += ", \"integer\": " + std::to_string(cniElementIntegerValue(&rc, e)); break;
  case CCI_VALUE_CHARACTERS:
    out += ", \"string\": " + quoted(textOf(e));
    break;
  default: break;
  }
}

} // namespace

std::string treeText(CciMessage *message) {
  // Depth first without recursion; one element a line, indented by its depth up to a bound, so the text
  // grows with the elements, not with their depth.
  constexpr size_t kMostIndent = 16;
  int rc = 0;
  std::string out = "{\"children\": [";
  struct Level {
    CciElement *next;
    bool first;
  };
  std::vector<Level> levels{{cniFirstChild(&rc, cniRootElement(&rc, message)), true}};
  while (!levels.empty()) {
    Level &level = levels.back();
    if (level.next == nullptr) {
      levels.pop_back();
      out += levels.empty() ? "\n]" : "]}";
      continue;
    }
    CciElement *e = level.next;
    level.next = cniNextSibling(&rc, e);
    if (!level.first) out += ",";
    level.first = false;
    out += '\n';
    out.append(std::min(levels.size(), kMostIndent), ' ');
    out += '{';
    writeFields(out, e);
    if (CciElement *child = cniFirstChild(&rc, e)) {
      out += ", \"children\": [";
      levels.push_back({child, true});
    } else {
      out += "}";
    }
  }
  return out + "}\n";
}

} // namespace flowhost
