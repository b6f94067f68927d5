// The CciChar string kit: copy, bounded copy, length, comparison, and the conversions between UTF-8
// byte strings and CciChar strings through the broker (code page 1208 only).
#include <cstring>

#include "raise.hpp"

namespace {
constexpr const char *kSourceFile = "kivnodeutils";
}

extern "C" KIVNODEUTILS_API void CciCharCpy(CciChar *destination, const CciChar *source) {
  kiv::Trace trace("CciCharCpy()");
  while ((*destination++ = *source++) != 0) {
  }
}

extern "C" KIVNODEUTILS_API void CciCharNCpy(CciChar *destination, const CciChar *source, int32_t count) {
  kiv::Trace trace("CciCharNCpy()");
  if (count < 1) return; // no room even for the terminator: nothing may be written
  for (int32_t i = 0; i < count - 1; ++i) {
    destination[i] = *source;
    if (*source != 0) ++source;
  }
  destination[count - 1] = 0;
}

extern "C" KIVNODEUTILS_API int32_t CciCharLen(const CciChar *string) {
  kiv::Trace trace("CciCharLen()");
  int32_t length = 0;
  while (string[length] != 0) ++length;
  return length;
}

extern "C" KIVNODEUTILS_API int32_t CciCharCmp(const CciChar *first, const CciChar *second) {
  kiv::Trace trace("CciCharCmp()");
  int32_t a = 0;
  int32_t b = 0;
  do {
    a = *first++;
    b = *second++;
  } while (a != 0 && a == b);
  return a - b;
}

extern "C" KIVNODEUTILS_API CciChar *CciString(const char *text) {
  static constexpr const char *kFunction = "CciString()";
  kiv::Trace trace(kFunction);
  int rc = 0;
  const size_t units = std::strlen(text) + 1;
  CciChar *buffer = kiv::heapAlloc<CciChar>(2 * units);
  if (buffer == nullptr) KIV_RAISE_MALLOC_FAILURE(&rc);
  std::memset(buffer, 0, 2 * units);
  cciMbsToUcs(&rc, text, buffer, static_cast<int>(units), CCI_CODEPAGE_UTF8);
  compLog(0, "conversion return code %d", rc);
  return buffer;
}

extern "C" KIVNODEUTILS_API CciChar *CciNString(const char *bytes, int32_t count) {
  static constexpr const char *kFunction = "CciNString()";
  kiv::Trace trace(kFunction);
  int rc = 0;
  if (count < 0) count = 0; // a negative count converts nothing
  const size_t n = static_cast<size_t>(count);
  kiv::HeapPtr<CciChar> result(kiv::heapAlloc<CciChar>(2 * n + 2));
  if (!result) KIV_RAISE_MALLOC_FAILURE(&rc);
  kiv::HeapPtr<char> scratch(kiv::heapAlloc<char>(n + 1));
  if (!scratch) KIV_RAISE_MALLOC_FAILURE(&rc);
  std::memset(scratch.get(), 0, n + 1);
  if (n > 0) std::memcpy(scratch.get(), bytes, n);
  std::memset(result.get(), 0, 2 * n + 2);
  // Capacity count, not count + 1: the last unit always stays the terminator.
  cciMbsToUcs(&rc, scratch.get(), result.get(), count, CCI_CODEPAGE_UTF8);
  compLog(0, "conversion return code %d", rc);
  return result.release();
}

extern "C" KIVNODEUTILS_API char *mbString(const CciChar *string) {
  static constexpr const char *kFunction = "mbString()";
  kiv::Trace trace(kFunction);
  int rc = 0;
  const size_t capacity = 9 * (static_cast<size_t>(CciCharLen(string)) + 1);
  char *buffer = kiv::heapAlloc<char>(capacity);
  if (buffer == nullptr) KIV_RAISE_MALLOC_FAILURE(&rc);
  // Not cleared; only bounded, so that a conversion that writes nothing still leaves a terminated string.
  buffer[0] = 0;
  buffer[capacity - 1] = 0;
  cciUcsToMbs(&rc, string, buffer, static_cast<int>(capacity), CCI_CODEPAGE_UTF8);
  compLog(0, "conversion return code %d", rc);
  return buffer;
}

extern "C" KIVNODEUTILS_API char *DmbString(const CciChar *) { return nullptr; }

extern "C" KIVNODEUTILS_API void compLog(int, const char *, ...) {}
