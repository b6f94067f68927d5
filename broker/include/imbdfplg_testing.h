/*
 * imbdfplg_testing: the stand-in broker's fault switch and call journal, for tests.
 *
 * A fault makes the n-th call (counted from the arming) of a named operation answer a chosen return code
 * and, apart from it, a chosen result: the real one (the operation is carried out, then its code is
 * overwritten), null or 0 (the operation is not carried out), or a given value (not carried out either).
 * A fault with CCI_EXCEPTION leaves a pending exception whose trace text names the operation, so a test
 * sees whether the caller passed it on. The journal lists every broker call in order with its key
 * arguments; log entries and raised exceptions are kept with all their fields. None of this costs
 * anything until a test turns it on.
 */
#ifndef IMBDFPLG_TESTING_H
#define IMBDFPLG_TESTING_H

#include "imbdfplg.h"

#ifdef __cplusplus
#include <optional>
#include <string>
#include <vector>

#include "cci_exception.hpp"
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum CbtResult {
  CBT_RESULT_REAL = 0,  /* carry the operation out, then answer the chosen code */
  CBT_RESULT_NULL = 1,  /* answer null (or 0) without carrying it out */
  CBT_RESULT_VALUE = 2  /* answer the given value without carrying it out */
} CbtResult;

/* Clears faults, journal, log entries and the last exception, and starts recording. */
IMBDFPLG_API void cbtReset(void);
/* Stops recording and clears everything, as at load. */
IMBDFPLG_API void cbtStop(void);
/* Arms a fault on the `nth` call (1 = the next one) of `operation`. Several faults may be armed. */
IMBDFPLG_API void cbtFail(const char *operation, int nth, int returnCode, CbtResult result, intptr_t value);

#ifdef __cplusplus
}

/* C++ helpers: one line to arm a fault, one to read the journal. */
namespace cbt {

struct Fault {
  std::string operation;
  int nth = 1;
  int returnCode = CCI_FAILURE;
  CbtResult result = CBT_RESULT_NULL;
  intptr_t value = 0;
};

inline void fail(const std::string &operation, int returnCode = CCI_FAILURE, CbtResult result = CBT_RESULT_NULL,
                 int nth = 1, intptr_t value = 0) {
  cbtFail(operation.c_str(), nth, returnCode, result, value);
}

struct Call {
  std::string operation;
  std::string arguments; // key arguments, comma separated; elements by name, strings quoted
  std::string text() const { return operation + "(" + arguments + ")"; }
};

IMBDFPLG_API std::vector<Call> journal();
/* Just the operation names, in order. */
IMBDFPLG_API std::vector<std::string> calls();
/* The operation names in order, only those among `names`. */
IMBDFPLG_API std::vector<std::string> calls(const std::vector<std::string> &names);
IMBDFPLG_API std::vector<cci::Diagnostic> logEntries();
IMBDFPLG_API std::optional<cci::Diagnostic> lastException();
/* How often `operation` has been called since the last reset. */
IMBDFPLG_API int callCount(const std::string &operation);

} // namespace cbt
#endif

#endif /* IMBDFPLG_TESTING_H */
