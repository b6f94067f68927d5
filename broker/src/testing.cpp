// The test switch: armed faults by operation name and call count, the journal of calls, and the log
// entries and last exception kept while recording. Off (and free) until a test calls cbtReset.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "call.hpp"
#include "recording.hpp"

namespace broker {
namespace {

struct ArmedFault {
  std::string operation;
  int atCall = 0; // fires when the operation's count reaches this
  int returnCode = CCI_FAILURE;
  CbtResult result = CBT_RESULT_NULL;
  intptr_t value = 0;
};

struct State {
  std::mutex mutex;
  std::vector<ArmedFault> faults;
  std::vector<cbt::Call> journal;
  std::unordered_map<std::string, int> counts;
  std::vector<cci::Diagnostic> logEntries;
  std::optional<cci::Diagnostic> lastException;

  void clear() {
    faults.clear();
    journal.clear();
    counts.clear();
    logEntries.clear();
    lastException.reset();
  }
};

std::atomic<bool> active{false};

State &state() {
  static State *instance = new State; // never destroyed: operations may run during exit
  return *instance;
}

} // namespace

bool testingActive() { return active.load(std::memory_order_relaxed); }

Injection onCall(const char *operation, std::string arguments) {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.journal.push_back(cbt::Call{operation, std::move(arguments)});
  const int count = ++s.counts[operation];
  for (auto it = s.faults.begin(); it != s.faults.end(); ++it) {
    if (it->operation == operation && it->atCall == count) {
      Injection injection{true, it->returnCode, it->result, it->value};
      s.faults.erase(it);
      return injection;
    }
  }
  return {};
}

bool recordLogEntry(const cci::Diagnostic &entry) {
  if (!testingActive()) return false;
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.logEntries.push_back(entry);
  return true;
}

void recordException(const cci::Diagnostic &exception) {
  if (!testingActive()) return;
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.lastException = exception;
}

std::string describe(const CciElement *handle) {
  if (handle == nullptr) return "null";
  const Element *element = live<const Element>(handle);
  if (element == nullptr) return "dead";
  return element->name.empty() ? "(unnamed)" : toUtf8(element->name);
}

std::string describe(const CciChar *text) { return text == nullptr ? "null" : quoted(toUtf8(toU16(text))); }

std::string describeHex(int value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08X", static_cast<unsigned>(value));
  return buffer;
}

} // namespace broker

using broker::state;

extern "C" IMBDFPLG_API void cbtReset(void) {
  auto &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.clear();
  broker::active.store(true);
}

extern "C" IMBDFPLG_API void cbtStop(void) {
  auto &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.clear();
  broker::active.store(false);
}

extern "C" IMBDFPLG_API void cbtFail(const char *operation, int nth, int returnCode, CbtResult result,
                                     intptr_t value) {
  auto &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  broker::active.store(true);
  const int already = s.counts[operation];
  s.faults.push_back(broker::ArmedFault{operation, already + std::max(nth, 1), returnCode, result, value});
}

namespace cbt {

std::vector<Call> journal() {
  auto &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.journal;
}

std::vector<std::string> calls() {
  std::vector<std::string> names;
  for (const Call &c : journal()) names.push_back(c.operation);
  return names;
}

std::vector<std::string> calls(const std::vector<std::string> &only) {
  std::vector<std::string> names;
  for (const Call &c : journal())
    if (std::find(only.begin(), only.end(), c.operation) != only.end()) names.push_back(c.operation);
  return names;
}

std::vector<cci::Diagnostic> logEntries() {
  auto &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.logEntries;
}

std::optional<cci::Diagnostic> lastException() {
  auto &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.lastException;
}

int callCount(const std::string &operation) {
  auto &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.counts.find(operation);
  return it == s.counts.end() ? 0 : it->second;
}

} // namespace cbt
