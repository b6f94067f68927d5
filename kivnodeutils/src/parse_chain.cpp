// The parse chain: a dotted path split into its non-empty components, one record per component, in
// path order. Walks along `next` are loops, so paths of any number of components are safe.
#include "raise.hpp"

namespace {
constexpr const char *kSourceFile = "kivnodeutils";
constexpr CciChar kPeriod = 0x002E;
} // namespace

extern "C" KIVNODEUTILS_API void initialiseParseChain(ParseChain *record) {
  static constexpr const char *kFunction = "initialiseParseChain()";
  kiv::Trace trace(kFunction);
  int rc = 0;
  if (record == nullptr)
    KIV_RAISE(&rc, kiv::kUtilityFailure, 19, "Null pointer for parse chain", "Null pointer for parse chain");
  record->element = nullptr;
  record->next = nullptr;
}

extern "C" KIVNODEUTILS_API CciChar *getNextSyntaxElement(const CciChar **cursor) {
  static constexpr const char *kFunction = "getNextSyntaxElement()";
  kiv::Trace trace(kFunction);
  int rc = 0;
  if (cursor == nullptr || *cursor == nullptr)
    KIV_RAISE(&rc, kiv::kUtilityFailure, 19, "Null pointer for syntax element", "Null pointer for syntax element");
  const CciChar *at = *cursor;
  CciChar *component = kiv::heapAlloc<CciChar>(2 * (static_cast<size_t>(CciCharLen(at)) + 1));
  if (component == nullptr) KIV_RAISE_MALLOC_FAILURE(&rc);
  size_t length = 0;
  while (*at != 0 && *at != kPeriod) component[length++] = *at++;
  if (*at == kPeriod) ++at; // past one period; a second one stays for the next call
  component[length] = 0;
  *cursor = at;
  return component;
}

extern "C" KIVNODEUTILS_API void putParseChainElement(ParseChain *record, CciChar *value) {
  static constexpr const char *kFunction = "putParseChainElement()";
  kiv::Trace trace(kFunction);
  int rc = 0;
  if (record == nullptr)
    KIV_RAISE(&rc, kiv::kUtilityFailure, 19, "Null pointer for parse chain", "Null pointer for parse chain");
  if (value == nullptr || value[0] == 0) return; // not stored: stays the caller's
  for (;;) {
    if (record->element == nullptr) {
      record->element = value;
      return;
    }
    if (record->next == nullptr) {
      ParseChain *added = kiv::heapAlloc<ParseChain>(sizeof(ParseChain));
      if (added == nullptr) KIV_RAISE_MALLOC_FAILURE(&rc);
      initialiseParseChain(added);
      record->next = added;
      added->element = value;
      return;
    }
    record = record->next;
  }
}

extern "C" KIVNODEUTILS_API ParseChain *splitString(const CciChar *path) {
  static constexpr const char *kFunction = "splitString()";
  kiv::Trace trace(kFunction);
  int rc = 0;
  if (path == nullptr)
    KIV_RAISE(&rc, kiv::kUtilityFailure, 19, "Null pointer provided to string to be parsed",
              "Null pointer provided to string to be parsed");
  ParseChain *head = kiv::heapAlloc<ParseChain>(sizeof(ParseChain));
  if (head == nullptr) KIV_RAISE_MALLOC_FAILURE(&rc);
  initialiseParseChain(head);
  // Released as an exception leaves: the chain built so far and the component in hand.
  struct ChainGuard {
    ParseChain *head;
    ~ChainGuard() {
      if (head != nullptr) deleteParseChain(head);
    }
  } chain{head};
  // Components go in at the end of the chain; starting the walk from the last record rather than the
  // head lands them in the same place without walking the whole chain each time.
  ParseChain *tail = head;
  const CciChar *cursor = path;
  while (*cursor != 0) {
    kiv::HeapPtr<CciChar> component(getNextSyntaxElement(&cursor));
    const bool stored = component.get()[0] != 0;
    putParseChainElement(tail, component.get());
    if (stored) component.release(); // the chain owns it now
    if (tail->next != nullptr) tail = tail->next;
  }
  chain.head = nullptr;
  return head;
}

extern "C" KIVNODEUTILS_API void deleteParseChain(ParseChain *record) {
  static constexpr const char *kFunction = "deleteParseChain()";
  kiv::Trace trace(kFunction);
  int rc = 0;
  if (record == nullptr)
    KIV_RAISE(&rc, kiv::kUtilityFailure, 19, "Null parse chain provided", "Null pointer provided for a parse chain");
  while (record != nullptr) {
    ParseChain *next = record->next;
    std::free(record->element);
    std::free(record);
    record = next;
  }
}
