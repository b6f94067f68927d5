// Exceptions and the log: cciThrowException raises a cci::Exception carrying every field it was given,
// cniPropagate keeps what is raised downstream as the thread's pending exception, and
// cciRethrowLastException raises that one again, unchanged.
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

#include "call.hpp"
#include "pending.hpp"
#include "thread_object.hpp"
#include "recording.hpp"

namespace cci {

// Converts the stored copy of the message source with toUtf8, so unpaired surrogates come out as
// U+FFFD.
std::string Diagnostic::messageSourceUtf8() const { return broker::toUtf8(messageSource); }

std::string Diagnostic::describe() const {
  // 16 bytes hold "0x", eight hex digits and a terminator; 42 prints as 0x0000002A.
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(number));
  // Gives, e.g., 0x0000002A fn [f.cpp:12] trace | first insert | second insert.
  std::string line_ = std::string(text) + " " + function + " [" + file + ":" + std::to_string(line) + "] " + traceText;
  for (const std::string &insert : inserts) line_ += " | " + insert;
  return line_;
}

// what_ is built from diagnostic_ after the move, which works only because diagnostic_ is
// initialized first, that is, declared before what_.
Exception::Exception(Diagnostic diagnostic) : diagnostic_(std::move(diagnostic)), what_(diagnostic_.describe()) {}
Exception::~Exception() = default;
const char *Exception::what() const noexcept { return what_.c_str(); }

} // namespace cci

namespace broker {
namespace {

// This thread's pending exception (see thread_object.hpp for why it is no plain thread_local).
std::unique_ptr<cci::Exception> &pendingSlot() {
  auto *slot = kiv::threadObject<std::unique_ptr<cci::Exception>>();
  // A missing thread slot is reported as out of memory rather than returned as a null reference.
  if (slot == nullptr) throw std::bad_alloc();
  return *slot;
}

// One handler and user pointer for the whole process, set by cbhSetLogHandler and read by cciLog.
CbhLogHandler logHandler = nullptr;
void *logHandlerUser = nullptr;

cci::Diagnostic collect(int type, const char *file, int line, const char *function, const CciChar *source,
                        uint32_t number, const char *trace, va_list inserts) {
  cci::Diagnostic d;
  d.type = type;
  d.file = file != nullptr ? file : "";
  d.line = line;
  d.function = function != nullptr ? function : "";
  d.messageSourcePointer = source;
  if (source != nullptr) d.messageSource = toU16(source);
  d.number = number;
  d.traceText = trace != nullptr ? trace : "";
  // Inserts are read until a null pointer, so the variadic list must end with one; with no inserts
  // it is just that null.
  for (const char *insert = va_arg(inserts, const char *); insert != nullptr; insert = va_arg(inserts, const char *))
    d.inserts.emplace_back(insert);
  return d;
}

} // namespace

// Replaces any exception already pending on this thread; the earlier one is destroyed.
void setPending(const cci::Exception &exception) { pendingSlot() = std::make_unique<cci::Exception>(exception); }
void setPending(cci::Diagnostic diagnostic) { pendingSlot() = std::make_unique<cci::Exception>(std::move(diagnostic)); }

void setInjectedPending(const char *operation) {
  cci::Diagnostic d;
  d.type = 1;
  d.file = "imbdfplg";
  // For operation cniCreateMessage the function reads cniCreateMessage() and the trace injected
  // fault in cniCreateMessage.
  d.function = std::string(operation) + "()";
  d.traceText = std::string("injected fault in ") + operation;
  setPending(std::move(d));
}

} // namespace broker

extern "C" IMBDFPLG_API void cciThrowException(int *returnCode, int type, const char *file, int line,
                                               const char *function, const CciChar *messageSource,
                                               uint32_t messageNumber, const char *traceText, ...) {
  va_list inserts;
  va_start(inserts, traceText);
  cci::Diagnostic d = broker::collect(type, file, line, function, messageSource, messageNumber, traceText, inserts);
  va_end(inserts);
  if (broker::testingActive()) broker::onCall("cciThrowException", d.traceText);
  // The exception is recorded and returnCode set before the throw, because nothing after it runs;
  // this function never returns normally.
  broker::recordException(d);
  if (returnCode != nullptr) *returnCode = CCI_EXCEPTION;
  throw cci::Exception(std::move(d));
}

extern "C" IMBDFPLG_API void cciLog(int *returnCode, int logType, const char *file, int line, const char *function,
                                    const CciChar *messageSource, uint32_t messageNumber, const char *traceText, ...) {
  va_list inserts;
  va_start(inserts, traceText);
  cci::Diagnostic d = broker::collect(logType, file, line, function, messageSource, messageNumber, traceText, inserts);
  va_end(inserts);
  if (broker::testingActive()) broker::onCall("cciLog", d.traceText);
  if (returnCode != nullptr) *returnCode = CCI_SUCCESS;
  // A recorder that takes the entry ends it here; otherwise the handler gets it, and with neither
  // it goes to stderr.
  if (broker::recordLogEntry(d)) return;
  if (broker::logHandler != nullptr) {
    broker::logHandler(broker::logHandlerUser, &d);
    return;
  }
  std::fprintf(stderr, "log: %s\n", d.describe().c_str());
}

extern "C" IMBDFPLG_API void cciRethrowLastException(int *returnCode) {
  if (broker::testingActive()) broker::onCall("cciRethrowLastException", "");
  if (returnCode != nullptr) *returnCode = CCI_EXCEPTION;
  // Reads the slot directly, unlike pendingSlot, so a missing slot counts as nothing pending
  // instead of throwing bad_alloc.
  if (auto *slot = kiv::threadObject<std::unique_ptr<cci::Exception>>(); slot != nullptr && *slot) {
    cci::Exception exception = std::move(**slot);
    // Emptying the slot means a second call without a new pending exception reaches the fallback
    // below.
    slot->reset();
    throw exception;
  }
  cci::Diagnostic d;
  d.type = 1;
  d.file = "imbdfplg";
  d.function = "cciRethrowLastException()";
  d.traceText = "No exception is pending";
  throw cci::Exception(std::move(d));
}

extern "C" IMBDFPLG_API void cbhSetLogHandler(CbhLogHandler handler, void *user) {
  // A null handler sends later entries back to stderr.
  broker::logHandler = handler;
  broker::logHandlerUser = user;
}
