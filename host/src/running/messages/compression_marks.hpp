// How a message says that its body is compressed, and with what: the conventions of the clients on either
// side of a queue, as data, and the one place that reads and writes them in a message's properties.
//   amqp   the AMQP content encoding (content_encoding, as HTTP's Content-Encoding): the codec's name; a
//          content encoding it replaces (a character set, an inner layer's codec) is set aside in
//          x-flowhost-content-encoding, the latest first, comma-separated (',' and '%' as %2C and %25)
//   kombu  Kombu's (and Celery's) `compression` header, a MIME type; content_encoding keeps the character
//          set of the serialized body
//   spring Spring AMQP's content encodings `gzip` and `deflate` (a zlib stream), `ENCODING:BEFORE` where the
//          body had an encoding before, and the header spring_auto_decompress
// Marks stack: a layer packed over a marked message sets aside what its mark replaces (an inner Kombu
// header in x-flowhost-compression, an inner Spring header counted in x-flowhost-spring-layers), so the
// outermost mark is the one read. Unpacking recognises any of them and removes exactly the mark it undid,
// restoring what that mark hid; packing writes the mark of the convention the sink chose (by default the
// one the message came in).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "running/messages/message_fields.hpp"

namespace flowhost {

enum class Convention { Amqp, Kombu, Spring };

// "amqp", "kombu" or "spring"; nullopt for any other text.
std::optional<Convention> conventionNamed(const std::string &name);
const char *nameOf(Convention convention);

// A compression mark found in a message's fields.
struct CompressionMark {
  Convention convention;
  std::string codec;  // as the codec library names it ("zlib" for Kombu's application/x-gzip), "" when unknown to it
  std::string named;  // the mark as the message says it
};
std::optional<CompressionMark> compressionMarkOf(const std::vector<MessageField> &fields);

// The convention a message follows: its mark's, else Kombu's when its properties are a Kombu or Celery
// message's; nullopt when nothing tells.
std::optional<Convention> conventionOf(const std::vector<MessageField> &fields);

// Why a convention cannot name what a codec writes as its clients read it ("" when it can).
std::string cannotName(Convention convention, const std::string &codec);

// After unpacking: the mark that was undone is removed and what it hid restored.
void unmark(std::vector<MessageField> &fields);
// After packing with `codec`: the mark of `convention`.
void mark(std::vector<MessageField> &fields, const std::string &codec, Convention convention);

// Why a message's mark does not fit its bytes (the mark names another codec than the bytes are), or "".
std::string markMismatch(const std::vector<MessageField> &fields, std::string_view body);

} // namespace flowhost
