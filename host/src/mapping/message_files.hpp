// Files as messages and messages as files: a plain file becomes Root -> Headers (FileName, Size) and
// BLOB -> BLOB with its bytes; a tree file (*.tree.json) gives any tree, byte arrays in base64.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "imbdfplg_host.h"
#include "mapping/heap_bytes.hpp"
#include "mapping/message_tree.hpp"

namespace flowhost {

bool isTreeFile(const std::filesystem::path &path);
// A new message from what was read from `path` (a tree file when its name says so), whose byte array
// takes over the block of a plain file's bytes; `payloadBytes` gets the size of its byte arrays. Throws
// InputError.
CciMessage *messageFromBytes(const std::filesystem::path &path, HeapBytes bytes, size_t &payloadBytes);
// The whole tree as the JSON of a tree file, written without recursion at any depth.
std::string treeText(CciMessage *message);

} // namespace flowhost
