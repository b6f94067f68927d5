// The per-node context and the attribute callbacks shared by both classes: terminals "out" and "in",
// the three attributes with their defaults, listing, reading and setting them, and deletion.
#include "callbacks.hpp"
#include "raise.hpp"

namespace {

constexpr const char *kSourceFile = "kivnode";

// Copies `text` into a CciChar buffer of `bufferSize` bytes: the byte size halved, rounded down. A
// buffer under 2 bytes has no room even for the terminator and is left untouched.
void copyOut(CciChar *buffer, uint32_t bufferSize, const CciChar *text) {
  CciCharNCpy(buffer, text, static_cast<int32_t>(bufferSize >> 1));
}

// Releases what creation has made so far when an exception ends it.
struct ContextUnderConstruction {
  NodeContext *context = nullptr;
  ~ContextUnderConstruction() {
    if (context == nullptr) return;
    if (context->attributes != nullptr) freeContextAttribute(context->attributes);
    std::free(context);
  }
};

} // namespace

extern "C" CciContext *CompDecompCreateNodeContext(CciFactory *, const CciChar *, CciNode *nodeObject) {
  static constexpr const char *kFunction = "CompDecompCreateNodeContext()";
  kiv::Trace trace(kFunction);
  kiv::HeapPtr<CciChar> inputSource(CciString("inputSource"));
  kiv::HeapPtr<CciChar> outputSource(CciString("outputSource"));
  kiv::HeapPtr<CciChar> defaultPath(CciString("Root.BLOB.BLOB"));
  kiv::HeapPtr<CciChar> in(CciString("in"));
  kiv::HeapPtr<CciChar> out(CciString("out"));
  kiv::HeapPtr<CciChar> specialString(CciString("specialString"));
  kiv::HeapPtr<CciChar> empty(CciString(""));

  int rc = 0;
  ContextUnderConstruction made;
  made.context = kiv::heapAlloc<NodeContext>(sizeof(NodeContext));
  if (made.context == nullptr) KIV_RAISE_MALLOC_FAILURE(&rc);
  NodeContext *context = made.context;
  context->attributes = nullptr;

  int outputRc = 0;
  int inputRc = 0;
  context->outputTerminal = cniCreateOutputTerminal(&outputRc, nodeObject, out.get());
  context->inputTerminal = cniCreateInputTerminal(&inputRc, nodeObject, in.get());
  // A code of 64 gets no special treatment here: it is a terminal failure like any other.
  if (context->outputTerminal == nullptr || context->inputTerminal == nullptr || outputRc != 0 || inputRc != 0)
    KIV_RAISE(&outputRc, kiv::kPluginFailure, 2, "Failed to create one or more node terminals");

  context->attributes = kiv::heapAlloc<ContextAttribute>(sizeof(ContextAttribute));
  if (context->attributes == nullptr) KIV_RAISE_MALLOC_FAILURE(&rc);
  initialiseContextAttribute(context->attributes);
  putContextAttribute(inputSource.get(), defaultPath.get(), context->attributes, 1);
  putContextAttribute(outputSource.get(), defaultPath.get(), context->attributes, 1);
  putContextAttribute(specialString.get(), empty.get(), context->attributes, 1);

  made.context = nullptr; // the broker owns it now
  return context;
}

extern "C" void CompDecompDeleteNodeContext(CciContext *handle) {
  static constexpr const char *kFunction = "CompDecompDeleteNodeContext()";
  kiv::Trace trace(kFunction);
  int rc = 0;
  auto *context = static_cast<NodeContext *>(handle);
  if (context == nullptr) KIV_RAISE(&rc, kiv::kPluginFailure, 3, "Function passed null context");
  freeContextAttribute(context->attributes);
  std::free(context);
}

extern "C" int32_t CompDecompGetAttributeName(CciContext *handle, int32_t index, CciChar *buffer, uint32_t bufferSize) {
  static constexpr const char *kFunction = "CompDecompGetAttributeName()";
  kiv::Trace trace(kFunction);
  int rc = 0;
  auto *context = static_cast<NodeContext *>(handle);
  if (context == nullptr) KIV_RAISE(&rc, kiv::kPluginFailure, 3, "Function passed null context");
  const CciChar *key = getContextAttributeIndex(context->attributes, index);
  if (key == nullptr) return 1;
  copyOut(buffer, bufferSize, key);
  return 0;
}

extern "C" int32_t CompDecompSetAttribute(CciContext *handle, const CciChar *name, const CciChar *value) {
  static constexpr const char *kFunction = "CompDecompSetAttribute()";
  kiv::Trace trace(kFunction);
  int rc = 0;
  auto *context = static_cast<NodeContext *>(handle);
  if (context == nullptr) KIV_RAISE(&rc, kiv::kPluginFailure, 3, "Function passed null context");
  return putContextAttribute(name, value, context->attributes, 0);
}

extern "C" int32_t CompDecompGetAttribute(CciContext *handle, const CciChar *name, CciChar *buffer, uint32_t bufferSize) {
  static constexpr const char *kFunction = "CompDecompGetAttribute()";
  kiv::Trace trace(kFunction);
  int rc = 0;
  auto *context = static_cast<NodeContext *>(handle);
  if (context == nullptr) KIV_RAISE(&rc, kiv::kPluginFailure, 3, "Function passed null context attribute");
  const CciChar *value = getContextAttribute(name, context->attributes);
  if (value == nullptr) return 1;
  copyOut(buffer, bufferSize, value);
  return 0;
}
