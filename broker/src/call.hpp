// Every broker operation runs through `call`: it journals the call and applies an armed fault when the
// test switch is on, turns a failed allocation into CCI_OUT_OF_MEMORY, and writes the caller's code.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <type_traits>

#include "imbdfplg_testing.h"
#include "model.hpp"

namespace broker {

struct Injection {
  bool armed = false;
  int returnCode = CCI_SUCCESS;
  CbtResult result = CBT_RESULT_REAL;
  intptr_t value = 0;
};

bool testingActive();
// Journals the call and answers the fault armed for it, if any.
Injection onCall(const char *operation, std::string arguments);
// Makes this thread's pending exception one that names the faulted operation.
void setInjectedPending(const char *operation);

struct Unit {};

template <class R> R injectedResult(intptr_t value) {
  if constexpr (std::is_pointer_v<R>)
    return reinterpret_cast<R>(value);
  else if constexpr (std::is_same_v<R, Unit>)
    return Unit{};
  else
    return static_cast<R>(value);
}

template <class R, class Describe, class Body>
R call(int *returnCode, const char *operation, Describe &&describe, Body &&body) {
  Injection injection;
  if (testingActive()) injection = onCall(operation, describe());
  if (injection.armed && injection.result != CBT_RESULT_REAL) {
    if (returnCode != nullptr) *returnCode = injection.returnCode;
    if (injection.returnCode == CCI_EXCEPTION) setInjectedPending(operation);
    return injection.result == CBT_RESULT_NULL ? R{} : injectedResult<R>(injection.value);
  }
  int code = CCI_SUCCESS;
  R result{};
  try {
    result = body(code);
  } catch (const std::bad_alloc &) {
    code = CCI_OUT_OF_MEMORY;
    result = R{};
  }
  if (injection.armed) {
    code = injection.returnCode;
    if (code == CCI_EXCEPTION) setInjectedPending(operation);
  }
  if (returnCode != nullptr) *returnCode = code;
  return result;
}

// Key arguments as the journal shows them.
std::string describe(const CciElement *element);
std::string describe(const CciChar *text);
std::string describeHex(int value);

} // namespace broker
