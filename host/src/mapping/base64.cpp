/*
 * Encodes bytes as standard base64 with '=' padding and decodes it back, both through the one
 * 64-character alphabet. Encoding packs three bytes into 24 bits and writes four 6-bit indices.
 * Decoding gathers 6 bits per character and writes a byte whenever 8 are held.
 */
#include "mapping/base64.hpp"

#include <array>

namespace flowhost {
namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string toBase64(const std::string &bytes) {
  std::string out;
  // Four characters for each three bytes, rounded up: 5 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Whole three-byte groups only; the one or two bytes left are padded below.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    // One byte left gives two characters and two '=': "M" gives "TQ==".
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

std::optional<std::string> fromBase64(const std::string &text) {
  std::array<int, 256> value{};
  value.fill(-1);
  // The reverse table is rebuilt on each call; every byte outside the alphabet stays -1 and is
  // refused.
  for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = i;
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  size_t padding = 0;
  for (char c : text) {
    if (c == '=') {
      ++padding;
      continue;
    }
    // Line breaks and spaces are skipped, so wrapped text decodes.
    if (c == '\n' || c == '\r' || c == ' ') continue;
    // Any character after an '=' fails the whole decoding.
    if (padding > 0 || value[static_cast<unsigned char>(c)] < 0) return std::nullopt;
    buffer = buffer << 6 | static_cast<unsigned>(value[static_cast<unsigned char>(c)]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  // Leftover bits under 8 are dropped: "TQ==" gives 12 bits, one byte 'M', and 4 bits discarded.
  if (padding > 2) return std::nullopt;
  return out;
}

} // namespace flowhost
