// The attribute chain: a node's configuration as a singly linked chain of key and value records. Walks
// are loops, so a long chain cannot exhaust the stack; a request on any record covers the rest of the
// chain from there.
#include "raise.hpp"

namespace {

constexpr const char *kSourceFile = "kivnodeutils";

// A copy of the string in new C-heap storage, or null when there is no storage.
CciChar *copyOf(const CciChar *text) {
  CciChar *copy = kiv::heapAlloc<CciChar>(2 * (static_cast<size_t>(CciCharLen(text)) + 1));
  if (copy != nullptr) CciCharCpy(copy, text);
  return copy;
}

} // namespace

extern "C" KIVNODEUTILS_API void initialiseContextAttribute(ContextAttribute *record) {
  kiv::Trace trace("initialiseContextAttribute()");
  record->next = nullptr;
  record->key = nullptr;
  record->value = nullptr;
}

extern "C" KIVNODEUTILS_API int32_t putContextAttribute(const CciChar *key, const CciChar *value,
                                                        ContextAttribute *record, int32_t create) {
  static constexpr const char *kFunction = "putContextAttribute()";
  kiv::Trace trace(kFunction);
  int rc = 0;
  if (record == nullptr) KIV_RAISE(&rc, kiv::kUtilityFailure, 3, "Null context attribute provided");
  for (;;) {
    if (record->key == nullptr && create != 0) { // an empty record, creating: store here, only once both copies exist
      kiv::HeapPtr<CciChar> keyCopy(copyOf(key));
      if (!keyCopy) KIV_RAISE_MALLOC_FAILURE(&rc);
      CciChar *valueCopy = copyOf(value);
      if (valueCopy == nullptr) KIV_RAISE_MALLOC_FAILURE(&rc);
      record->key = keyCopy.release();
      record->value = valueCopy;
      return 0;
    }
    if (record->key != nullptr && CciCharCmp(record->key, key) == 0) { // the key is here: replace the value
      // The old value is released only once the new copy exists, so a failed copy leaves the record
      // holding its old value rather than a pointer to released storage.
      CciChar *valueCopy = copyOf(value);
      if (valueCopy == nullptr) KIV_RAISE_MALLOC_FAILURE(&rc);
      std::free(record->value);
      record->value = valueCopy;
      return 0;
    }
    if (record->next != nullptr) { // not this record: on to the next
      record = record->next;
      continue;
    }
    if (create == 0) return 1; // the end, not creating: refused
    // the end, creating: a new record, filled as an empty record on the next turn
    ContextAttribute *added = kiv::heapAlloc<ContextAttribute>(sizeof(ContextAttribute));
    if (added == nullptr) KIV_RAISE_MALLOC_FAILURE(&rc);
    initialiseContextAttribute(added);
    record->next = added;
    record = added;
  }
}

extern "C" KIVNODEUTILS_API CciChar *getContextAttribute(const CciChar *key, ContextAttribute *record) {
  static constexpr const char *kFunction = "getContextAttribute()";
  kiv::Trace trace(kFunction);
  int rc = 0;
  if (record == nullptr) KIV_RAISE(&rc, kiv::kUtilityFailure, 3, "Null context provided");
  for (; record != nullptr; record = record->next)
    if (record->key != nullptr && CciCharCmp(record->key, key) == 0) return record->value;
  return nullptr;
}

extern "C" KIVNODEUTILS_API CciChar *getContextAttributeIndex(ContextAttribute *record, int32_t index) {
  static constexpr const char *kFunction = "getContextAttributeIndex()";
  kiv::Trace trace(kFunction);
  int rc = 0;
  if (record == nullptr) KIV_RAISE(&rc, kiv::kUtilityFailure, 3, "Null context provided");
  if (index < 0) return nullptr;
  for (; record != nullptr; record = record->next, --index)
    if (index == 0) return record->key;
  return nullptr;
}

extern "C" KIVNODEUTILS_API void freeContextAttribute(ContextAttribute *record) {
  static constexpr const char *kFunction = "freeContextAttribute()";
  kiv::Trace trace(kFunction);
  int rc = 0;
  if (record == nullptr) KIV_RAISE(&rc, kiv::kUtilityFailure, 3, "Null context provided");
  while (record != nullptr) {
    ContextAttribute *next = record->next;
    std::free(record->key);
    std::free(record->value);
    std::free(record);
    record = next;
  }
}
