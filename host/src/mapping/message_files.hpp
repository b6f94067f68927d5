// Files as messages and messages as files: a plain file becomes Root -> Headers (FileName, Size) and
// BLOB -> BLOB with its bytes; a tree file (*.tree.json) gives any tree, byte arrays in base64.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "imbdfplg_host.h"
#include "mapping/heap_bytes.hpp"

namespace flowhost {

struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool isTreeFile(const std::filesystem::path &path);
// A new message from what was read from `path` (a tree file when its name says so), whose byte array
// takes over the block of a plain file's bytes; `payloadBytes` gets the size of its byte arrays. Throws
// InputError.
CciMessage *messageFromBytes(const std::filesystem::path &path, HeapBytes bytes, size_t &payloadBytes);
// A new last child of `parent` with a name (none when null) and an element type.
CciElement *child(CciElement *parent, const char *name, int type);
// Sets an element's byte array value (the broker copies it).
void setBytes(CciElement *e, const std::string &bytes);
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
// An element's name and its character value, of any length ("" when it has none).
std::string nameOf(CciElement *element);
std::string textOf(CciElement *element);
// A message in flight is deleted however its evaluation ends.
struct MessageDeleter {
  void operator()(CciMessage *message) const {
    int rc = 0;
    cniDeleteMessage(&rc, message);
  }
};
using MessagePtr = std::unique_ptr<CciMessage, MessageDeleter>;
// The whole tree as the JSON of a tree file, written without recursion at any depth.
std::string treeText(CciMessage *message);

} // namespace flowhost
