// What a relay does to each body in place of a flow: packs it with the codec library as PackNode does (one
// call per message into a block of the body's size, which the library grows when the result needs more;
// the thread's codec context reused from call to call). So a relay is the floor a packing run stands on.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "compression.h"

namespace relay {

struct Packed {
  std::shared_ptr<unsigned char> bytes; // released with free(), as the library's blocks are
  size_t size = 0;
  std::string_view view() const { return {reinterpret_cast<const char *>(bytes.get()), size}; }
};

class Packer {
public:
  explicit Packer(const std::string &special) : special_(special.begin(), special.end()) { special_.push_back(0); }

  Packed pack(std::string_view body) const {
    // The library reads the input where it is; the output block is the caller's, as a node's is.
    ByteArray in{reinterpret_cast<unsigned char *>(const_cast<char *>(body.data())), static_cast<int32_t>(body.size())};
    ByteArray out{static_cast<unsigned char *>(std::malloc(body.empty() ? 1 : body.size())), static_cast<int32_t>(body.size())};
    if (out.pointer == nullptr) throw std::bad_alloc();
    Packed packed;
    const int result = compressData(&in, &out, special_.data());
    packed.bytes.reset(out.pointer, std::free);
    if (result != COMPRESSION_OK) throw std::runtime_error(std::string("packing: ") + compressionLastError());
    packed.size = static_cast<size_t>(out.size);
    return packed;
  }

private:
  std::vector<CciChar> special_;
};

} // namespace relay
