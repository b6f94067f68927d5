// A zip archive of one entry, read only (as Spring AMQP's ZipPostProcessor and others send a body): the
// entry stored or deflated, its sizes in the local header or in the data descriptor that follows it, its
// CRC-32 checked, and then the central directory and nothing else. More entries, encryption, zip64 and
// other methods are refused by name. Every field is read byte by byte, little-endian on any machine.
#include <zlib.h>

#include "codec.hpp"

namespace compression {
namespace {

constexpr uint32_t kLocalHeader = 0x04034B50;
constexpr uint32_t kDescriptor = 0x08074B50;
constexpr uint32_t kCentralHeader = 0x02014B50;

uint32_t le16(const unsigned char *p) { return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8; }
uint32_t le32(const unsigned char *p) { return le16(p) | le16(p + 2) << 16; }

[[noreturn]] void refuse(const std::string &why) { throw Failure(COMPRESSION_BAD_INPUT, "zip: " + why); }

} // namespace

void decompressZip(const unsigned char *in, size_t size, Output &out) {
  if (size < 30 || le32(in) != kLocalHeader) refuse("truncated local header");
  const uint32_t flags = le16(in + 6), method = le16(in + 8);
  uint32_t crc = le32(in + 14);
  uint64_t compressed = le32(in + 18), original = le32(in + 22);
  const size_t header = 30 + static_cast<size_t>(le16(in + 26)) + le16(in + 28);
  if ((flags & 1) != 0) refuse("an encrypted entry");
  if (compressed == 0xFFFFFFFF || original == 0xFFFFFFFF) refuse("a zip64 entry");
  if (method != 0 && method != 8) refuse("compression method " + std::to_string(method) + " (only stored and deflated are read)");
  if (header > size) refuse("truncated local header");
  const bool described = (flags & 8) != 0; // sizes and CRC follow the data
  size_t at = header;
  if (method == 8) {
    at += inflateStream(-15, in + at, size - at, out, "zip");
  } else {
    if (described) refuse("a stored entry whose size follows it");
    if (compressed > size - at) refuse("truncated entry");
    out.append(in + at, static_cast<size_t>(compressed));
    at += static_cast<size_t>(compressed);
  }
  if (described) {
    if (size - at >= 4 && le32(in + at) == kDescriptor) at += 4;
    if (size - at < 12) refuse("truncated data descriptor");
    crc = le32(in + at);
    original = le32(in + at + 8);
    at += 12;
  }
  if (out.used() != original) refuse("the entry's size is not what the archive says");
  if (static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), out.end() - out.used(), static_cast<uInt>(out.used()))) != crc) refuse("CRC-32 mismatch");
  if (size - at < 4) refuse("no central directory");
  if (le32(in + at) == kLocalHeader) refuse("more than one entry (one is read)");
  if (le32(in + at) != kCentralHeader) refuse("unexpected data after the entry");
}

} // namespace compression
