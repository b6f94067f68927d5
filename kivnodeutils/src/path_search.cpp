// The tree search by dotted path: the first component stands for the start element ("Body" for its
// last child), each further one names the first child of that name; missing elements are created on
// request. A failed search writes its reason to the broker's log and answers null.
#include "raise.hpp"

namespace {

constexpr const char *kSourceFile = "kivnodeutils";
constexpr const char *kFunction = "searchParseTree()";
constexpr CciChar kBody[] = {'B', 'o', 'd', 'y', 0};

enum : int32_t { kLocateOnly = 0, kCreateMissing = 1 };

// A log entry whose insert is the component; the converted string is released right after the call.
void logWithComponent(int *rc, int line, const char *trace, const CciChar *component) {
  kiv::HeapPtr<char> insert(mbString(component));
  kiv::log(rc, kSourceFile, line, kFunction, kiv::kCodeElementNotFound, trace, insert.get());
}

struct ChainGuard {
  ParseChain *chain;
  ~ChainGuard() { deleteParseChain(chain); }
};

} // namespace

extern "C" KIVNODEUTILS_API CciElement *searchParseTree(CciElement *start, const CciChar *path, int32_t searchFlags) {
  kiv::Trace trace(kFunction);
  ChainGuard chain{splitString(path)};
  int rc = 0;
  CciElement *current = start;
  if (chain.chain->element != nullptr && CciCharCmp(chain.chain->element, kBody) == 0) {
    current = cniLastChild(&rc, start);
    if (rc != 0 || current == nullptr) {
      KIV_LOG(&rc, kiv::kCodeElementNotFound, "Failed to locate last child of root!", "Last child of root");
      return nullptr;
    }
  }
  for (const ParseChain *record = chain.chain->next; record != nullptr; record = record->next) {
    CciElement *child = cniSearchFirstChild(&rc, current, CNI_SEARCH_BY_NAME, CCI_ELEMENT_TYPE_NAME, record->element);
    if (rc != 0) {
      logWithComponent(&rc, __LINE__, "Failed to find required element as child of current element.", record->element);
      return nullptr;
    }
    if (child != nullptr) {
      current = child;
      continue;
    }
    if (searchFlags == kLocateOnly) {
      logWithComponent(&rc, __LINE__, "Missing syntax element and seach flags to not permit dynamic creation", record->element);
      return nullptr;
    }
    if (searchFlags != kCreateMissing) return nullptr; // fails without a log entry
    CciElement *created = cniCreateElementAsLastChild(&rc, current);
    if (rc != 0) {
      KIV_LOG(&rc, 7, "Failed to create an element as last child");
      return nullptr;
    }
    cniSetElementType(&rc, created, record->next != nullptr ? CCI_ELEMENT_TYPE_NAME : CCI_ELEMENT_TYPE_NAME_VALUE);
    if (rc != 0) {
      KIV_LOG(&rc, 8, "Failed to set type of newly created element");
      return nullptr;
    }
    cniSetElementName(&rc, created, record->element);
    if (rc != 0) {
      KIV_LOG(&rc, 20, "Failed to set element name");
      return nullptr;
    }
    current = created;
  }
  return current;
}
