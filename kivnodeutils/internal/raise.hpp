// How both node libraries raise: message numbers in the flavour of the build, the raise and pass-on
// helpers, the trace scope, and the guard that releases a C-heap block as an exception leaves.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "imbdfplg.h"
#include "kivnodeutils.h"

namespace kiv {

// Exception types.
enum : int { kMemoryExhausted = 0, kUtilityFailure = 1, kPluginFailure = 2 };

// Message codes and their numbers: both top bits for an error, only the top bit for the one warning
// (code 6); a bare-code build passes the code itself.
constexpr int kCodeElementNotFound = 6;
constexpr uint32_t messageNumber(int code) {
#ifdef KIV_BARE_MESSAGE_CODES
  return static_cast<uint32_t>(code);
#else
  return (code == kCodeElementNotFound ? 0x80000000u : 0xC0000000u) | static_cast<uint32_t>(code);
#endif
}

template <class... Inserts>
[[noreturn]] inline void raise(int *returnCode, int type, const char *file, int line, const char *function, int code,
                               const char *trace, Inserts... inserts) {
  cciThrowException(returnCode, type, file, line, function, messageSourcePointer, messageNumber(code), trace, inserts...,
                    static_cast<const char *>(nullptr));
}

// After a failed broker call: passes a pending exception on (code 64), or raises the step's own.
template <class... Inserts>
[[noreturn]] inline void passOnOrRaise(int *returnCode, int type, const char *file, int line, const char *function,
                                       int code, const char *trace, Inserts... inserts) {
  if (*returnCode == CCI_EXCEPTION) cciRethrowLastException(returnCode);
  raise(returnCode, type, file, line, function, code, trace, inserts...);
}

template <class... Inserts>
inline void log(int *returnCode, const char *file, int line, const char *function, int code, const char *trace,
                Inserts... inserts) {
  cciLog(returnCode, 0, file, line, function, messageSourcePointer, messageNumber(code), trace, inserts...,
         static_cast<const char *>(nullptr));
}

// compLog on entry (level 1) and on exit (level -1).
class Trace {
public:
  explicit Trace(const char *function) : function_(function) { compLog(1, function_); }
  ~Trace() { compLog(-1, function_); }
  Trace(const Trace &) = delete;
  Trace &operator=(const Trace &) = delete;

private:
  const char *function_;
};

struct FreeDeleter {
  void operator()(void *block) const noexcept { std::free(block); }
};
// A C-heap block released as its scope ends, an exception included.
template <class T> using HeapPtr = std::unique_ptr<T, FreeDeleter>;

template <class T> inline T *heapAlloc(size_t bytes) { return static_cast<T *>(std::malloc(bytes)); }

} // namespace kiv

// Raise from the current function: each source file defines kSourceFile, each function kFunction.
#define KIV_RAISE(rc, type, code, trace, ...) \
  ::kiv::raise(rc, type, kSourceFile, __LINE__, kFunction, code, trace __VA_OPT__(, ) __VA_ARGS__)
#define KIV_PASS_ON_OR_RAISE(rc, type, code, trace, ...) \
  ::kiv::passOnOrRaise(rc, type, kSourceFile, __LINE__, kFunction, code, trace __VA_OPT__(, ) __VA_ARGS__)
#define KIV_LOG(rc, code, trace, ...) ::kiv::log(rc, kSourceFile, __LINE__, kFunction, code, trace __VA_OPT__(, ) __VA_ARGS__)
#define KIV_RAISE_MALLOC_FAILURE(rc) KIV_RAISE(rc, ::kiv::kMemoryExhausted, 4, "Malloc failure")
