// Code page 1208 (UTF-8) to and from CciChar (UTF-16), on utfcpp. Rules: at most `capacity` units or
// bytes are written and a code point never straddles the end (the input is then cut: code 22); the
// terminator is added only where room is left; a malformed UTF-8 sequence (each byte of it that starts
// no valid sequence) and an unpaired surrogate are written as U+FFFD (code CCI_INVALID_DATA).
#include <cstring>

#include <utf8.h>

#include "call.hpp"

namespace broker {

// Counts units before the first zero unit; nothing bounds the scan, so text must be non-null and
// terminated.
size_t cciLength(const CciChar *text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// Sizes the string once from cciLength, then copies unit by unit.
std::u16string toU16(const CciChar *text) {
  std::u16string result(cciLength(text), u'\0'); // one allocation, at most
  for (size_t i = 0; i < result.size(); ++i) result[i] = static_cast<char16_t>(text[i]);
  return result;
}

std::string quoted(const std::string &text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  out += text;
  out += '"';
  return out;
}

// A lead surrogate followed by a trail one becomes one code point, e.g. D83D DE00 gives 0x10000 +
// (0x3D << 10) + 0x200 = 0x1F600; any other surrogate becomes U+FFFD.
std::string toUtf8(const std::u16string &text) {
  std::string result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = text[i];
    // The i + 1 bound keeps a lead surrogate in the last unit from pairing with anything past the
    // end.
    if (utf8::internal::is_lead_surrogate(cp) && i + 1 < text.size() && utf8::internal::is_trail_surrogate(text[i + 1])) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
      ++i;
    } else if (utf8::internal::is_surrogate(cp)) {
      cp = 0xFFFD;
    }
    utf8::unchecked::append(cp, std::back_inserter(result));
  }
  return result;
}

std::u16string fromUtf8(const std::string &text) {
  std::u16string result;
  auto it = text.begin();
  while (it != text.end()) {
    uint32_t cp = 0;
    // A sequence that fails validation yields one U+FFFD and the iterator is advanced by one, so
    // the loop never stalls.
    if (utf8::internal::validate_next(it, text.end(), cp) != utf8::internal::UTF8_OK) {
      cp = 0xFFFD;
      ++it;
    }
    // Above U+FFFF the point is split into a surrogate pair: 0x1F600 - 0x10000 = 0xF600, 0xF600 >>
    // 10 = 0x3D gives 0xD83D, and 0xF600 & 0x3FF = 0x200 gives 0xDE00.
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      result.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      result.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      result.push_back(static_cast<char16_t>(cp));
    }
  }
  return result;
}

namespace {

// What no conversion can serve; true when the caller must stop (an empty result where there is room).
template <class Unit> bool refused(int &code, const void *text, Unit *buffer, int capacity, int codepage) {
  if (text == nullptr || buffer == nullptr || capacity < 0) {
    code = CCI_INVALID_ARGUMENT;
    return true;
  }
  if (codepage != CCI_CODEPAGE_UTF8) {
    code = CCI_UNSUPPORTED_CODEPAGE;
    if (capacity > 0) buffer[0] = 0;
    return true;
  }
  return false;
}

int mbsToUcs(int &code, const char *text, CciChar *buffer, int capacity, int codepage) {
  if (refused(code, text, buffer, capacity, codepage)) return 0;
  const char *it = text;
  // The input ends at its first zero byte, found once so validate_next is never handed bytes past
  // it.
  const char *end = text + std::strlen(text);
  int written = 0;
  while (it != end) {
    if (static_cast<unsigned char>(*it) < 0x80) { // ASCII, the common case: one byte, one unit
      if (written == capacity) {
        code = CCI_BUFFER_TOO_SMALL;
        return written;
      }
      buffer[written++] = static_cast<CciChar>(*it++);
      continue;
    }
    const char *start = it;
    uint32_t cp = 0;
    bool invalid = false;
    if (utf8::internal::validate_next(it, end, cp) != utf8::internal::UTF8_OK) {
      cp = 0xFFFD;
      // Scanning resumes at the byte after the one that failed, so E2 82 41 gives U+FFFD for E2,
      // another for 82 (a lone continuation byte), then A.
      it = start + 1;
      invalid = true;
    }
    const int units = cp > 0xFFFF ? 2 : 1;
    // A pair is written whole or not at all: with capacity 5 and 4 units written, U+1F600 would
    // need 6, so the call stops at 4.
    if (written + units > capacity) {
      code = CCI_BUFFER_TOO_SMALL;
      return written;
    }
    if (units == 2) {
      cp -= 0x10000;
      buffer[written++] = static_cast<CciChar>(0xD800 + (cp >> 10));
      buffer[written++] = static_cast<CciChar>(0xDC00 + (cp & 0x3FF));
    } else {
      buffer[written++] = static_cast<CciChar>(cp);
    }
    // Set only while the code is still CCI_SUCCESS, so it never overwrites an earlier code.
    if (invalid && code == CCI_SUCCESS) code = CCI_INVALID_DATA;
  }
  // Input "abc" in a capacity of 3 fills it exactly and gets no terminator, so callers go by the
  // returned count.
  if (written < capacity) buffer[written] = 0;
  return written;
}

int ucsToMbs(int &code, const CciChar *text, char *buffer, int capacity, int codepage) {
  if (refused(code, text, buffer, capacity, codepage)) return 0;
  int written = 0;
  for (const CciChar *p = text; *p != 0; ++p) {
    uint32_t cp = *p;
    bool invalid = false;
    // p[1] is at worst the terminator, which is no trail surrogate, so the look-ahead stays inside
    // the string.
    if (utf8::internal::is_lead_surrogate(cp) && utf8::internal::is_trail_surrogate(p[1])) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (p[1] - 0xDC00u);
      ++p;
    } else if (utf8::internal::is_surrogate(cp)) {
      cp = 0xFFFD;
      invalid = true;
    }
    char encoded[4];
    // Encoding into a scratch buffer first gives the byte count before the room check, e.g. 3
    // bytes for U+FFFD.
    const int bytes = static_cast<int>(utf8::unchecked::append(cp, encoded) - encoded);
    if (written + bytes > capacity) {
      code = CCI_BUFFER_TOO_SMALL;
      return written;
    }
    std::memcpy(buffer + written, encoded, static_cast<size_t>(bytes));
    written += bytes;
    if (invalid && code == CCI_SUCCESS) code = CCI_INVALID_DATA;
  }
  if (written < capacity) buffer[written] = 0;
  return written;
}

} // namespace
} // namespace broker

// call receives the entry point's name and a lambda that describes its text (quoted, or null) and
// capacity.
extern "C" IMBDFPLG_API int cciMbsToUcs(int *returnCode, const char *text, CciChar *buffer, int capacity,
                                        int codepage) {
  return broker::call<int>(
      returnCode, "cciMbsToUcs",
      [&] { return (text ? broker::quoted(text) : std::string("null")) + ", " + std::to_string(capacity); },
      [&](int &code) { return broker::mbsToUcs(code, text, buffer, capacity, codepage); });
}

extern "C" IMBDFPLG_API int cciUcsToMbs(int *returnCode, const CciChar *text, char *buffer, int capacity,
                                        int codepage) {
  return broker::call<int>(
      returnCode, "cciUcsToMbs", [&] { return broker::describe(text) + ", " + std::to_string(capacity); },
      [&](int &code) { return broker::ucsToMbs(code, text, buffer, capacity, codepage); });
}
