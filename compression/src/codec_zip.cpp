// A zip archive of one entry, read only (as Spring AMQP's ZipPostProcessor and others send a body): the
// entry stored or deflated, its sizes in the local header or in the data descriptor that follows it, its
// CRC-32 checked, and then the central directory and nothing else. More entries, encryption, zip64 and
// other methods are refused by name. Every field is read byte by byte, little-endian on any machine.
#include <zlib.h>

#include <climits>
#include <cstring>

#include "codec.hpp"
#include "thread_object.hpp"

namespace compression {
namespace {

constexpr uint32_t kLocalHeader = 0x04034B50;
constexpr uint32_t kDescriptor = 0x08074B50;
constexpr uint32_t kCentralHeader = 0x02014B50;

uint32_t le16(const unsigned char *p) { return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8; }
uint32_t le32(const unsigned char *p) { return le16(p) | le16(p + 2) << 16; }

[[noreturn]] void refuse(const std::string &why) { throw Failure(COMPRESSION_BAD_INPUT, "zip: " + why); }

// A raw deflate stream per thread.
struct RawInflater {
  z_stream stream{};
  bool ready = false;
  ~RawInflater() {
    if (ready) inflateEnd(&stream);
  }
  z_stream &get() {
    if (ready && inflateReset(&stream) == Z_OK) return stream;
    if (ready) inflateEnd(&stream);
    ready = false;
    std::memset(&stream, 0, sizeof stream);
    if (inflateInit2(&stream, -15) != Z_OK) throw Failure(COMPRESSION_NO_MEMORY, "zip: cannot start inflate");
    ready = true;
    return stream;
  }
};

// Inflates the entry's data from `in`; returns how many input bytes it took.
size_t inflateEntry(const unsigned char *in, size_t size, Output &out) {
  RawInflater *inflater = kiv::threadObject<RawInflater>();
  if (inflater == nullptr) throw Failure(COMPRESSION_NO_MEMORY, "zip: out of memory for an inflate stream");
  z_stream &z = inflater->get();
  z.next_in = const_cast<Bytef *>(in);
  z.avail_in = static_cast<uInt>(std::min<size_t>(size, UINT_MAX));
  out.reserve(scaled(size, 4, 1024));
  for (;;) {
    out.ensureRoom(scaled(size, 2));
    z.next_out = out.end();
    z.avail_out = static_cast<uInt>(std::min<size_t>(out.room(), UINT_MAX));
    const uInt roomBefore = z.avail_out;
    const int rc = inflate(&z, Z_NO_FLUSH);
    out.advance(roomBefore - z.avail_out);
    if (rc == Z_STREAM_END) return size - z.avail_in;
    if (rc == Z_DATA_ERROR) refuse(std::string("corrupt entry") + (z.msg ? std::string(": ") + z.msg : ""));
    if (rc == Z_MEM_ERROR) throw Failure(COMPRESSION_NO_MEMORY, "zip: out of memory");
    if ((rc == Z_BUF_ERROR || rc == Z_OK) && z.avail_in == 0 && z.avail_out > 0) refuse("truncated entry");
    if (rc != Z_OK && rc != Z_BUF_ERROR) throw Failure(COMPRESSION_CODEC_ERROR, "zip: inflate failed");
  }
}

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
    at += inflateEntry(in + at, size - at, out);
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
