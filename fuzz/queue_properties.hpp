// What the fuzz targets of queue deliveries share: arbitrary bytes read as a delivery's encoded properties
// (as a server or a stranger's publisher sends them), and fields shown whole for comparing.
#pragma once

#include <amqp.h>
#include <amqp_framing.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "queues/amqp_fields.hpp"

namespace fuzzing {

// The fields of the properties the bytes encode, or nothing when librabbitmq cannot decode them.
inline std::optional<std::vector<flowhost::MessageField>> decodedFields(const uint8_t *data, size_t size) {
  amqp_pool_t pool;
  init_amqp_pool(&pool, 4096);
  struct Empty {
    amqp_pool_t *pool;
    ~Empty() { empty_amqp_pool(pool); }
  } empty{&pool};
  void *decoded = nullptr;
  amqp_bytes_t encoded{size, const_cast<uint8_t *>(data)};
  if (amqp_decode_properties(AMQP_BASIC_CLASS, &pool, encoded, &decoded) != AMQP_STATUS_OK || decoded == nullptr) return std::nullopt;
  return flowhost::fieldsOf(*static_cast<amqp_basic_properties_t *>(decoded)); // copies out of the pool
}

inline std::string describe(const std::vector<flowhost::MessageField> &fields) {
  std::string out;
  for (const auto &f : fields)
    out += (f.property ? "p" : "h") + f.name + '\x01' + std::to_string(f.value.kind) + '\x01' + f.value.text + '\x01' + std::to_string(f.value.integer) + '\x02';
  return out;
}

} // namespace fuzzing
