// Message preparation, the first step of every evaluation: the output message as a full copy of the
// message that arrived, the input element located in the message that arrived, and the output element
// found or created in the copy and then conditioned to take a value.
#include "raise.hpp"

namespace {

constexpr const char *kSourceFile = "kivnodeutils";
constexpr const char *kFunction = "prepareMessage()";

} // namespace

#define FAIL_ON_CODE(code, trace) \
  if (rc != 0) KIV_PASS_ON_OR_RAISE(&rc, ::kiv::kUtilityFailure, code, trace)

extern "C" KIVNODEUTILS_API void prepareMessage(CciMessage *message, NodeContext *context, MessageElements *elements) {
  kiv::Trace trace(kFunction);
  kiv::HeapPtr<CciChar> defaultPath(CciString("Root.BLOB.BLOB"));
  kiv::HeapPtr<CciChar> inputKey(CciString("inputSource"));
  kiv::HeapPtr<CciChar> outputKey(CciString("outputSource"));
  int rc = 0;

  CciMessageContext *messageContext = cniGetMessageContext(&rc, message);
  FAIL_ON_CODE(9, "Failed to get message context");
  ContextAttribute *attributes = context != nullptr ? context->attributes : nullptr;
  const CciChar *inputPath = getContextAttribute(inputKey.get(), attributes);
  if (inputPath == nullptr) inputPath = defaultPath.get();
  const CciChar *outputPath = getContextAttribute(outputKey.get(), attributes);
  if (outputPath == nullptr) outputPath = defaultPath.get();

  elements->outputMessage = cniCreateMessage(&rc, messageContext); // stored before its code is tested
  FAIL_ON_CODE(10, "Failed to create output message");
  CciElement *inputRoot = cniRootElement(&rc, message);
  FAIL_ON_CODE(12, "Failed to locate root element of input message tree");
  CciElement *outputRoot = cniRootElement(&rc, elements->outputMessage);
  FAIL_ON_CODE(12, "Failed to locate root of output message tree.");
  cniCopyElementTree(&rc, inputRoot, outputRoot);
  FAIL_ON_CODE(11, "Failed to copy input tree to output tree");

  elements->inputElement = searchParseTree(inputRoot, inputPath, 0);
  if (elements->inputElement == nullptr)
    KIV_RAISE(&rc, kiv::kUtilityFailure, kiv::kCodeElementNotFound, "Failed to locate input element in message tree",
              "Input element");
  elements->outputElement = searchParseTree(outputRoot, outputPath, 1);
  if (elements->outputElement == nullptr)
    KIV_RAISE(&rc, kiv::kUtilityFailure, kiv::kCodeElementNotFound, "Failed to locate output element", "Output element");
  elements->outputElement = replaceWithNameValue(elements->outputElement);
}
