// Small messages of two kinds as a broker carries them, the same for a given number on every run: JSON
// order events of about 500 bytes and log lines of about 200 bytes. Dictionaries are trained on some and
// measured on others.
#pragma once

#include <cstdint>
#include <string>

namespace testing_support {

// Alternating xor-shifts and odd multiplications, each invertible modulo 2^32, scramble n. Nearby
// numbers give unrelated values, and a number always gives the same one.
inline uint32_t mixed(uint32_t n) {
  n ^= n >> 16;
  n *= 0x7FEB352Du;
  n ^= n >> 15;
  n *= 0x846CA68Bu;
  return n ^ (n >> 16);
}

inline std::string jsonEvent(uint32_t i) {
  static const char *const kStatus[] = {"created", "paid", "packed", "shipped", "delivered", "cancelled"};
  static const char *const kCity[] = {"Lisbon", "Utrecht", "Kraków", "Tampere", "Lyon", "Graz", "Cork", "Brno"};
  static const char *const kItem[] = {"widget", "gear", "bracket", "sensor", "cable", "housing", "valve"};
  // Remainders and shifted bits of one hash r choose the fields: status r % 6, city (r >> 4) % 8,
  // tier from (r >> 7) % 3.
  const uint32_t r = mixed(i);
  std::string s = "{\"type\":\"order." + std::string(kStatus[r % 6]) + "\",\"id\":\"ord-" + std::to_string(100000 + i) +
                  "\",\"time\":\"2026-12-" + std::to_string(10 + r % 19) + "T" + std::to_string(10 + r % 13) + ":" +
                  std::to_string(10 + r % 49) + ":" + std::to_string(10 + (r >> 8) % 49) + "Z\",\"customer\":{\"id\":\"c-" +
                  std::to_string(r % 9973) + "\",\"city\":\"" + kCity[(r >> 4) % 8] + "\",\"tier\":\"" +
                  ((r >> 7) % 3 == 0 ? "gold" : "standard") + "\"},\"lines\":[";
  // Each event has 2 to 4 lines, since (r >> 12) % 3 is 0, 1 or 2.
  for (uint32_t line = 0; line < 2 + (r >> 12) % 3; ++line) {
    // Each line gets its own hash from the event number and line index.
    const uint32_t q = mixed(i * 31 + line);
    // The price's whole part is q % 20000 / 100, from 0 to 199. Its fraction is 10 + q % 90,
    // always two digits.
    s += std::string(line > 0 ? "," : "") + "{\"sku\":\"" + kItem[q % 7] + "-" + std::to_string(q % 500) +
         "\",\"quantity\":" + std::to_string(1 + q % 9) + ",\"price\":" + std::to_string(q % 20000 / 100) + "." +
         std::to_string(10 + q % 90) + ",\"currency\":\"EUR\"}";
  }
  return s + "],\"shipping\":{\"method\":\"" + ((r >> 13) % 3 == 0 ? "express" : "standard") +
         "\",\"address\":{\"street\":\"" + std::to_string(1 + r % 200) + " Harbour Road\",\"postcode\":\"" +
         std::to_string(1000 + (r >> 3) % 9000) + "\",\"country\":\"EU\"}},\"channel\":\"" +
         ((r >> 9) % 2 == 0 ? "web" : "store") + "\",\"version\":3}";
}

inline std::string logLine(uint32_t i) {
  static const char *const kLevel[] = {"INFO", "INFO", "INFO", "WARN", "DEBUG", "ERROR"};
  static const char *const kPath[] = {"/api/orders", "/api/customers", "/health", "/api/stock", "/api/invoices"};
  // The offset of 7 keeps a log line from sharing its hash with the event of the same number.
  const uint32_t r = mixed(i + 7);
  // The trace id joins r and the hash of r, giving two runs of digits.
  return "2026-12-13T04:" + std::to_string(10 + r % 50) + ":" + std::to_string(10 + (r >> 6) % 50) + "." +
         std::to_string(100 + r % 900) + "Z " + kLevel[r % 6] + " gateway-" + std::to_string(r % 4) +
         " request method=" + ((r >> 3) % 4 == 0 ? "POST" : "GET") + " path=" + kPath[(r >> 5) % 5] +
         " status=" + std::to_string((r >> 11) % 10 == 0 ? 500 : 200) + " duration_ms=" + std::to_string(r % 900) +
         " trace_id=" + std::to_string(r) + std::to_string(mixed(r)) + " bytes=" + std::to_string(r % 65536) + " remote=10." + std::to_string(r % 256) + "." +
         std::to_string((r >> 8) % 256) + "." + std::to_string((r >> 16) % 256) + " user_agent=\"client/4.2\"";
}

} // namespace testing_support
