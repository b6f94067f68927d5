// Arbitrary bytes as the encoded properties of a delivery, read for their compression marks: whatever they
// say, reading them does not fail, and for a message without marks of its own, marking it in any
// convention for any codec it can name and taking the mark off again gives back every field exactly
// (a content encoding set aside included, text or bytes).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "queue_properties.hpp"
#include "running/messages/compression_marks.hpp"

namespace {

std::string lowercase(std::string text) {
  for (char &c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace flowhost;
  using fuzzing::describe;
  const auto decoded = fuzzing::decodedFields(data, size);
  if (!decoded) return 0;
  const std::vector<MessageField> &fields = *decoded;
  (void)conventionOf(fields);
  (void)markMismatch(fields, std::string_view(reinterpret_cast<const char *>(data), size));
  std::vector<MessageField> unmarked = fields;
  unmark(unmarked);

  bool plain = !compressionMarkOf(fields).has_value();
  for (const MessageField &f : fields) // "identity" is no encoding: packing replaces it for good
    plain = plain && !(f.property && f.name == "ContentEncoding" && f.value.kind == FieldValue::Text && lowercase(f.value.text) == "identity");
  for (const MessageField &f : fields)
    plain = plain && (f.property || (f.name != "compression" && f.name != "spring_auto_decompress" && f.name != "x-flowhost-content-encoding"));
  if (!plain) return 0;
  for (const Convention convention : {Convention::Amqp, Convention::Kombu, Convention::Spring})
    for (const char *codec : {"zstd", "gzip", "zlib", "lz4", "xz", "bzip2"}) {
      if (!cannotName(convention, codec).empty()) continue;
      std::vector<MessageField> marked = fields;
      mark(marked, codec, convention);
      const auto found = compressionMarkOf(marked);
      if (!found || found->codec != codec) {
        std::fprintf(stderr, "property broken: marked %s in %s, read as %s\n", codec, nameOf(convention), found ? found->codec.c_str() : "none");
        std::abort();
      }
      unmark(marked);
      if (describe(marked) != describe(fields)) {
        std::fprintf(stderr, "property broken: marked %s in %s and unmarked, the fields changed\n", codec, nameOf(convention));
        std::abort();
      }
    }
  return 0;
}
