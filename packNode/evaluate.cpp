// The evaluate callbacks of "PackNode" and "DepackNode": one road for both, with the differences
// (texts, numbers, the special string, what decides after propagation) held in a flavour record.
#include <cstring>

#include "callbacks.hpp"
#include "compression.h"
#include "raise.hpp"
#include "reused_blocks.hpp"

namespace {

constexpr const char *kSourceFile = "kivnode";
constexpr int kCodeNullContext = 3;
constexpr int kCodeElementOperation = 13;
constexpr int kCodeUnreadableInput = 14;
constexpr int kCodeCopyFailed = 16;
constexpr int kCodeCodecFailed = 17;
constexpr int kSizeQueryBytes = 10;

struct Flavour {
  const char *function;
  bool packing; // looks the special string up, tests the code after propagation, passes 64 on at deletion
  const char *nullContext;
  const char *sizeQuery;
  int copyCode;
  const char *copy;
  const char *store;
  const char *storeInsert;
  const char *propagate;
  const char *remove;
  const char *codec;
};

constexpr Flavour kPacking{
    "CompressorEvaluate()",
    true,
    "Function passed null context",
    "Failed to determine size of input byte array; Check that the input location contains a byte array.",
    kCodeCopyFailed,
    "Failed to copy input byte array into buffer",
    "CompressorEvaluate failed to set outbound message value",
    "Failed to set output data into output message.",
    "Error propagating message",
    "Failed to delete output message",
    "Failed to compress input byte array",
};

constexpr Flavour kUnpacking{
    "DeompressorEvaluate()",
    false,
    "Null context provided",
    "Failed to determine size of input element. This is probably caused by target syntax element not being a byte-array",
    kCodeUnreadableInput,
    "Failed to copy data into a buffer. This is probably caused by target syntax element not being a byte-array",
    "Failed to set output data into message tree",
    "Failed to set output data into message tree",
    "Failed to propagate message to output terminal",
    "Failed to delete output message object",
    "Failed to decompress input byte array",
};

// A ByteArray whose block is released as the scope ends, an exception included. Large blocks go back to
// the thread's kept blocks, for the next large message (see reused_blocks.hpp).
struct OwnedBytes {
  ByteArray array{nullptr, 0};
  ~OwnedBytes() { reset(); }
  void reset() {
    kiv::giveBlock(array.pointer, array.size > 0 ? static_cast<size_t>(array.size) : 0);
    array.pointer = nullptr;
  }
};

// The output message, deleted if the evaluation ends before its own deletion step. It is never deleted
// when it was never stored (null).
struct OutputMessageGuard {
  const MessageElements *record;
  bool armed = true;
  ~OutputMessageGuard() {
    if (armed && record->outputMessage != nullptr) {
      int rc = 0;
      cniDeleteMessage(&rc, record->outputMessage);
    }
  }
};

void evaluate(const Flavour &flavour, CciContext *handle, CciMessage *destinationList, CciMessage *exceptionList,
              CciMessage *message) {
  const char *kFunction = flavour.function;
  kiv::Trace trace(kFunction);
  int rc = 0;
  auto *context = static_cast<NodeContext *>(handle);
  if (context == nullptr) KIV_RAISE(&rc, kiv::kUtilityFailure, kCodeNullContext, flavour.nullContext);

  kiv::HeapPtr<CciChar> key;
  const CciChar *special = nullptr;
  if (flavour.packing) {
    key.reset(CciString("specialString"));
    special = getContextAttribute(key.get(), context->attributes);
  }

  kiv::HeapPtr<MessageElements> record(kiv::heapAlloc<MessageElements>(sizeof(MessageElements)));
  if (!record) KIV_RAISE_MALLOC_FAILURE(&rc);
  std::memset(record.get(), 0, sizeof(MessageElements));
  OutputMessageGuard outputMessage{record.get()};
  prepareMessage(message, context, record.get());
  CciTerminal *terminal = context->outputTerminal;

  // The length, through a small scratch buffer: 22 (longer than the buffer) is an answer too.
  OwnedBytes input;
  input.array.pointer = kiv::heapAlloc<unsigned char>(kSizeQueryBytes);
  if (input.array.pointer == nullptr) KIV_RAISE_MALLOC_FAILURE(&rc);
  input.array.size = kSizeQueryBytes;
  const int length = cniElementByteArrayValue(&rc, record->inputElement, &input.array);
  if (rc != CCI_SUCCESS && rc != CCI_BUFFER_TOO_SMALL)
    KIV_PASS_ON_OR_RAISE(&rc, kiv::kUtilityFailure, kCodeUnreadableInput, flavour.sizeQuery);
  input.reset();
  input.array.size = length;
  if (length > 0) {
    input.array.pointer = static_cast<unsigned char *>(kiv::takeBlock(static_cast<size_t>(length)));
    if (input.array.pointer == nullptr) KIV_RAISE_MALLOC_FAILURE(&rc);
  }
  cniElementByteArrayValue(&rc, record->inputElement, &input.array);
  if (rc != CCI_SUCCESS) KIV_PASS_ON_OR_RAISE(&rc, kiv::kUtilityFailure, flavour.copyCode, flavour.copy);

  OwnedBytes output;
  output.array.size = length;
  if (length > 0) {
    output.array.pointer = static_cast<unsigned char *>(kiv::takeBlock(static_cast<size_t>(length)));
    if (output.array.pointer == nullptr) KIV_RAISE_MALLOC_FAILURE(&rc);
  }
  if (input.array.size > 0) {
    const int result = flavour.packing ? compressData(&input.array, &output.array, special)
                                       : decompressData(&input.array, &output.array, nullptr);
    // A failing codec must not let its output pass as the result.
    if (result != 0) KIV_RAISE(&rc, kiv::kUtilityFailure, kCodeCodecFailed, flavour.codec, compressionLastError());
  } else {
    output.array.size = 0;
  }
  if (output.array.size > 0) {
    void *trimmed = std::realloc(output.array.pointer, static_cast<size_t>(output.array.size));
    if (trimmed == nullptr) KIV_RAISE_MALLOC_FAILURE(&rc);
    output.array.pointer = static_cast<unsigned char *>(trimmed);
  } else { // an empty result: no block at all rather than realloc(p, 0)
    output.reset();
    output.array.size = 0;
  }

  cniSetElementByteArrayValue(&rc, record->outputElement, &output.array);
  if (rc != CCI_SUCCESS)
    KIV_PASS_ON_OR_RAISE(&rc, kiv::kUtilityFailure, kCodeElementOperation, flavour.store, flavour.storeInsert);
  const int propagated = cniPropagate(&rc, terminal, destinationList, exceptionList, record->outputMessage);
  if (flavour.packing ? rc != CCI_SUCCESS : propagated != 0)
    KIV_PASS_ON_OR_RAISE(&rc, kiv::kUtilityFailure, kCodeElementOperation, flavour.propagate, flavour.propagate);
  input.reset();
  output.reset();

  outputMessage.armed = false;
  cniDeleteMessage(&rc, record->outputMessage);
  if (rc != CCI_SUCCESS) {
    if (flavour.packing)
      KIV_PASS_ON_OR_RAISE(&rc, kiv::kUtilityFailure, kCodeElementOperation, flavour.remove, flavour.remove);
    KIV_RAISE(&rc, kiv::kUtilityFailure, kCodeElementOperation, flavour.remove, flavour.remove);
  }
}

} // namespace

extern "C" void CompressorEvaluate(CciContext *context, CciMessage *destinationList, CciMessage *exceptionList,
                                   CciMessage *message) {
  evaluate(kPacking, context, destinationList, exceptionList, message);
}

extern "C" void DeompressorEvaluate(CciContext *context, CciMessage *destinationList, CciMessage *exceptionList,
                                    CciMessage *message) {
  evaluate(kUnpacking, context, destinationList, exceptionList, message);
}
