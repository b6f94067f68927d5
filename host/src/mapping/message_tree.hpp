// A message's tree as the host walks it: elements made, found by a dotted path and read, and a message
// that is deleted however its evaluation ends.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "imbdfplg_host.h"

namespace flowhost {

// A message that cannot be made from what was given, or sent as it is: that message's own failure.
struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A new last child of `parent` with a name (none when null) and an element type.
CciElement *child(CciElement *parent, const char *name, int type);
CciElement *child(CciElement *parent, const CciChar *name, int type);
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
// A new message with a copy of the whole tree of `message`; throws std::bad_alloc when there is no room.
MessagePtr copyOf(CciMessage *message);
} // namespace flowhost
