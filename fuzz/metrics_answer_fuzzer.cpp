// Arbitrary bytes as what a metrics endpoint answers to flowhost top (an HTTP response carrying the
// Prometheus text format, or anything else): read, looked at twice (so that rates are made), shown plain
// and as JSON (bytes that are not UTF-8 replaced) with no control character an endpoint sent reaching the
// terminal, never a crash; a process whose answer is not a flowhost's is shown as not answering.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "top/process_view.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace flowhost;
  const std::string text(reinterpret_cast<const char *>(data), size);
  HttpAnswer metrics, ready;
  if (!parseHttpResponse(text, metrics.status, metrics.body)) {
    metrics.status = 200; // the bytes as a body
    metrics.body = text;
  }
  ready.status = 503;
  ready.body = text.substr(0, 64);
  ProcessView view;
  view.address = "127.0.0.1:1";
  takeLook(view, metrics, ready, 1.0);
  takeLook(view, metrics, ready, 2.0);
  if (!view.answering && view.state != "not answering") {
    std::fprintf(stderr, "property broken: a process that did not answer is shown as %s\n", view.state.c_str());
    std::abort();
  }
  for (const std::string &shownText : {plainSnapshot({view}), jsonSnapshot({view})})
    for (const char c : shownText)
      if (static_cast<unsigned char>(c) < 0x20 && c != '\n') {
        std::fprintf(stderr, "property broken: a control character reaches the terminal\n");
        std::abort();
      }
  return 0;
}
