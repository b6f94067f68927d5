// Files as messages and messages as files: a plain file becomes Root -> Headers (FileName, Size) and
// BLOB -> BLOB with its bytes; a tree file (*.tree.json) gives any tree, byte arrays in base64.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "imbdfplg_host.h"

namespace flowhost {

struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string readBytes(const std::filesystem::path &path);
bool isTreeFile(const std::filesystem::path &path);
// A new message from the file; `payloadBytes` gets the size of its byte arrays. Throws InputError.
CciMessage *messageFromFile(const std::filesystem::path &path, size_t &payloadBytes);
// A dotted path taken apart once: "Body" first means the root's last child; then child names.
struct ElementPath {
  bool body = false;
  std::vector<std::vector<CciChar>> names;
};
ElementPath parsePath(const std::string &path);
// The element a path names, found, never created.
CciElement *locate(CciMessage *message, const ElementPath &path);
// The byte array of an element, if it holds one.
std::optional<std::string> bytesOf(CciElement *element);
nlohmann::json treeOf(CciMessage *message);
// ".zst", ".gz", ".lz4", ".xz", ".bz2" or ".zz" when the bytes start like that format, else "".
std::string formatExtension(const std::string &bytes);

} // namespace flowhost
