// Arbitrary bytes as the encoded properties of a delivery, read for their compression marks: whatever they
// say, reading them does not fail, and for a message without marks of its own, marking it in any
// convention for any codec it can name and taking the mark off again gives back every field exactly
// (a content encoding set aside included, text or bytes).
#include <amqp.h>
#include <amqp_framing.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "queues/amqp_fields.hpp"
#include "queues/compression_marks.hpp"

namespace {

std::string lowercase(std::string text) {
  for (char &c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

std::string describe(const std::vector<flowhost::AmqpField> &fields) {
  std::string out;
  for (const auto &f : fields)
    out += (f.property ? "p" : "h") + f.name + '\x01' + std::to_string(f.value.kind) + '\x01' + f.value.text + '\x01' + std::to_string(f.value.integer) + '\x02';
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace flowhost;
  amqp_pool_t pool;
  init_amqp_pool(&pool, 4096);
  struct Empty {
    amqp_pool_t *pool;
    ~Empty() { empty_amqp_pool(pool); }
  } empty{&pool};
  void *decoded = nullptr;
  amqp_bytes_t encoded{size, const_cast<uint8_t *>(data)};
  if (amqp_decode_properties(AMQP_BASIC_CLASS, &pool, encoded, &decoded) != AMQP_STATUS_OK || decoded == nullptr) return 0;
  const std::vector<AmqpField> fields = fieldsOf(*static_cast<amqp_basic_properties_t *>(decoded));
  (void)conventionOf(fields);
  (void)markMismatch(fields, std::string_view(reinterpret_cast<const char *>(data), size));
  std::vector<AmqpField> unmarked = fields;
  unmark(unmarked);

  bool plain = !compressionMarkOf(fields).has_value();
  for (const AmqpField &f : fields) // "identity" is no encoding: packing replaces it for good
    plain = plain && !(f.property && f.name == "ContentEncoding" && f.value.kind == AmqpValue::Text && lowercase(f.value.text) == "identity");
  for (const AmqpField &f : fields)
    plain = plain && (f.property || (f.name != "compression" && f.name != "spring_auto_decompress" && f.name != "x-flowhost-content-encoding"));
  if (!plain) return 0;
  for (const Convention convention : {Convention::Amqp, Convention::Kombu, Convention::Spring})
    for (const char *codec : {"zstd", "gzip", "zlib", "lz4", "xz", "bzip2"}) {
      if (!cannotName(convention, codec).empty()) continue;
      std::vector<AmqpField> marked = fields;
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
