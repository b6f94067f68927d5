// The plug-in's one export: sets the message source, creates the factory "CompressionFactory" and
// defines the classes "PackNode" and "DepackNode" with their static six-slot callback tables.
#include <cstring>

#include "callbacks.hpp"
#include "raise.hpp"

namespace {

constexpr const char *kSourceFile = "kivnode";

// The broker keeps the addresses of these tables while the library is loaded.
CniNodeVft packNodeTable;
CniNodeVft depackNodeTable;

void fillTable(CniNodeVft &table, CniEvaluate evaluate) {
  std::memset(&table, 0, sizeof table);
  table.createContext = CompDecompCreateNodeContext;
  table.deleteContext = CompDecompDeleteNodeContext;
  table.getAttributeName = CompDecompGetAttributeName;
  table.setAttribute = CompDecompSetAttribute;
  table.getAttribute = CompDecompGetAttribute;
  table.evaluate = evaluate;
}

} // namespace

// The plug-in's one export.
extern "C" KIV_EXPORT CciFactory *bipGetMessageflowNodeFactory(void) {
  static constexpr const char *kFunction = "bipGetMessageflowNodeFactory()";
  kiv::Trace trace(kFunction);
  initMessageSourcePointer();
  kiv::HeapPtr<CciChar> factoryName(CciString("CompressionFactory"));
  kiv::HeapPtr<CciChar> packName(CciString("PackNode"));
  kiv::HeapPtr<CciChar> depackName(CciString("DepackNode"));
  fillTable(packNodeTable, CompressorEvaluate);
  fillTable(depackNodeTable, DeompressorEvaluate);

  int rc = 0;
  CciFactory *factory = cniCreateNodeFactory(&rc, factoryName.get());
  if (factory == nullptr) {
    if (rc == CCI_EXCEPTION) cciRethrowLastException(&rc);
    KIV_RAISE(&rc, kiv::kPluginFailure, 5, "Null pointer exception");
  }
  int packRc = 0;
  int depackRc = 0;
  cniDefineNodeClass(&packRc, factory, packName.get(), &packNodeTable);
  cniDefineNodeClass(&depackRc, factory, depackName.get(), &depackNodeTable);
  if (packRc != 0 || depackRc != 0) {
    if (packRc == CCI_EXCEPTION || depackRc == CCI_EXCEPTION) cciRethrowLastException(&packRc);
    KIV_RAISE(&packRc, kiv::kPluginFailure, 1, "Failed to create one of both of compressor and decompressor nodes");
  }
  return factory;
}
