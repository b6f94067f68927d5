// Conditioning of the output element: the value-carrying element at the target's place is detached and
// a fresh element of the right kind, with no value and no children, is put in its place.
#include "raise.hpp"

namespace {

constexpr const char *kSourceFile = "kivnodeutils";
constexpr const char *kFunction = "replaceWithNameValue()";
constexpr size_t kNameBufferBytes = 2048; // 1024 units; the name query is given one less
constexpr int kNameLength = 1023;
constexpr int kCodeElementOperation = 13;

// The left sibling, or null: a failed query only means the element counts as a first child.
CciElement *leftSibling(CciElement *element) {
  int rc = 0;
  CciElement *left = cniPreviousSibling(&rc, element);
  return rc == 0 ? left : nullptr;
}

} // namespace

#define FAIL_ON_CODE(trace) \
  if (rc != 0) KIV_PASS_ON_OR_RAISE(&rc, ::kiv::kUtilityFailure, kCodeElementOperation, trace, trace)

extern "C" KIVNODEUTILS_API CciElement *replaceWithNameValue(CciElement *target) {
  kiv::Trace trace(kFunction);
  int rc = 0;
  kiv::HeapPtr<CciChar> name(kiv::heapAlloc<CciChar>(kNameBufferBytes));
  if (!name) KIV_RAISE_MALLOC_FAILURE(&rc);

  CciElement *parent = cniParent(&rc, target);
  FAIL_ON_CODE("Failed to navigate to parent element");
  CciElement *left = leftSibling(target);
  cniElementName(&rc, target, name.get(), kNameLength);
  FAIL_ON_CODE("Failed to determine name of element");
  const int type = cniElementType(&rc, target);
  FAIL_ON_CODE("Failed to determine type of element");

  CciElement *takenOut = target;
  if (type == CCI_ELEMENT_TYPE_NAME) { // renew the first value child among the target's children
    parent = target;
    takenOut = cniSearchFirstChild(&rc, target, CNI_SEARCH_BY_TYPE, CCI_ELEMENT_TYPE_VALUE, nullptr);
    if (rc != 0 || takenOut == nullptr) {
      takenOut = cniCreateElementAsFirstChild(&rc, target); // codes of these two calls are not examined
      cniSetElementType(&rc, takenOut, CCI_ELEMENT_TYPE_VALUE);
    }
    left = leftSibling(takenOut);
  }
  if (takenOut == nullptr) // no temporary element came into being: nothing to detach
    KIV_RAISE(&rc, kiv::kUtilityFailure, kCodeElementOperation, "Failed to detach target element",
              "Failed to detach target element");
  cniDetach(&rc, takenOut);
  FAIL_ON_CODE("Failed to detach target element");

  CciElement *fresh = left != nullptr ? cniCreateElementAfter(&rc, left) : cniCreateElementAsFirstChild(&rc, parent);
  FAIL_ON_CODE("Failed to create child element");
  const bool nameValue = type == CCI_ELEMENT_TYPE_NAME_VALUE;
  cniSetElementType(&rc, fresh, nameValue ? CCI_ELEMENT_TYPE_NAME_VALUE : CCI_ELEMENT_TYPE_VALUE);
  FAIL_ON_CODE("Failed to set element type");
  if (nameValue) {
    cniSetElementName(&rc, fresh, name.get());
    FAIL_ON_CODE("Failed to set element name");
  }
  return fresh;
}
