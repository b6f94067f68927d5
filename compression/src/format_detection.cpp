// Recognising compressed data by its first bytes: zstd (and skippable frames), gzip, lz4 frame, xz, bzip2
// and a zip archive by their magic numbers, zlib only by its two-byte header check.
#include <cstring>

#include "codec.hpp"

namespace compression {

std::optional<Codec> recogniseFormat(const unsigned char *in, size_t size) {
  auto starts = [&](const char *magic, size_t n) { return size >= n && std::memcmp(in, magic, n) == 0; };
  if (starts("\x28\xB5\x2F\xFD", 4)) return Codec::Zstd;
  if (size >= 4 && (in[0] & 0xF0) == 0x50 && in[1] == 0x2A && in[2] == 0x4D && in[3] == 0x18)
    return Codec::Zstd; // a skippable frame, which zstd's decoder passes over
  if (starts("\x04\x22\x4D\x18", 4)) return Codec::Lz4;
  if (starts("\x1F\x8B", 2)) return Codec::Gzip;
  if (starts("\xFD" "7zXZ\x00", 6)) return Codec::Xz;
  if (starts("BZh", 3) && size >= 4 && in[3] >= '1' && in[3] <= '9') return Codec::Bzip2;
  if (starts("PK\x03\x04", 4)) return Codec::Zip;
  if (size >= 2 && (in[0] & 0x0F) == 8 && (in[0] >> 4) <= 7 && ((in[0] << 8) | in[1]) % 31 == 0) return Codec::Zlib;
  return std::nullopt;
}

Codec detectFormat(const unsigned char *in, size_t size) {
  if (const std::optional<Codec> codec = recogniseFormat(in, size)) return *codec;
  throw Failure(COMPRESSION_BAD_INPUT, size < 2 ? "input too short to be compressed data"
                                                : "unknown format: no zstd, gzip, zlib, lz4, xz, bzip2 or zip header");
}

} // namespace compression
