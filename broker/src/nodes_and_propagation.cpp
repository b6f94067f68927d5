// Node factories and classes, node objects with their terminals, and propagation: the part of the
// broker that hosts plug-ins and moves messages between nodes.
#include <mutex>

#include "call.hpp"
#include "pending.hpp"

namespace broker {
namespace {

std::mutex registryMutex;
std::vector<Factory *> &factories() {
  static auto *list = new std::vector<Factory *>;
  return *list;
}
Pool<Factory> &factoryPool() {
  static auto *pool = new Pool<Factory>;
  return *pool;
}
Pool<Node> &nodePool() {
  static auto *pool = new Pool<Node>;
  return *pool;
}
Pool<Terminal> &terminalPool() {
  static auto *pool = new Pool<Terminal>;
  return *pool;
}

CciTerminal *createTerminal(int &code, CciNode *handle, const CciChar *name, bool output) {
  Node *node = live<Node>(handle);
  if (node == nullptr) {
    code = CCI_INVALID_HANDLE;
    return nullptr;
  }
  if (name == nullptr) {
    code = CCI_INVALID_ARGUMENT;
    return nullptr;
  }
  const std::string utf8 = toUtf8(toU16(name));
  for (Terminal *t : node->terminals)
    if (t->name == utf8 && t->output == output) {
      code = CCI_FAILURE; // a terminal name is made once per direction
      return nullptr;
    }
  growFor(node->terminals, node->terminals.size() + 1);
  Terminal *t = terminalPool().make();
  t->node = node;
  t->name = utf8;
  t->output = output;
  node->terminals.push_back(t);
  return reinterpret_cast<CciTerminal *>(t);
}

// What a downstream failure that is no broker exception becomes, so that it can be pending.
cci::Diagnostic downstreamFailure(const std::string &what) {
  cci::Diagnostic d;
  d.type = 1;
  d.file = "imbdfplg";
  d.function = "cniPropagate()";
  d.traceText = "Unexpected failure downstream: " + what;
  return d;
}

} // namespace
} // namespace broker

using namespace broker;

extern "C" IMBDFPLG_API CciFactory *cniCreateNodeFactory(int *rc, const CciChar *name) {
  return call<CciFactory *>(rc, "cniCreateNodeFactory", [&] { return describe(name); }, [&](int &code) -> CciFactory * {
    if (name == nullptr) {
      code = CCI_INVALID_ARGUMENT;
      return nullptr;
    }
    std::lock_guard<std::mutex> lock(registryMutex);
    growFor(factories(), factories().size() + 1);
    Factory *f = factoryPool().make();
    f->name = toUtf8(toU16(name));
    factories().push_back(f);
    return reinterpret_cast<CciFactory *>(f);
  });
}

extern "C" IMBDFPLG_API void cniDefineNodeClass(int *rc, CciFactory *factory, const CciChar *className, CniNodeVft *vft) {
  call<Unit>(rc, "cniDefineNodeClass", [&] { return describe(className); }, [&](int &code) {
    Factory *f = live<Factory>(factory);
    if (f == nullptr) {
      code = CCI_INVALID_HANDLE;
      return Unit{};
    }
    if (className == nullptr || vft == nullptr) {
      code = CCI_INVALID_ARGUMENT;
      return Unit{};
    }
    NodeClass c{toUtf8(toU16(className)), toU16(className), vft};
    std::lock_guard<std::mutex> lock(registryMutex);
    for (const NodeClass &existing : f->classes)
      if (existing.name16 == c.name16) {
        code = CCI_FAILURE;
        return Unit{};
      }
    f->classes.push_back(std::move(c));
    return Unit{};
  });
}

extern "C" IMBDFPLG_API CciTerminal *cniCreateInputTerminal(int *rc, CciNode *node, const CciChar *name) {
  return call<CciTerminal *>(rc, "cniCreateInputTerminal", [&] { return describe(name); },
                             [&](int &code) { return createTerminal(code, node, name, false); });
}

extern "C" IMBDFPLG_API CciTerminal *cniCreateOutputTerminal(int *rc, CciNode *node, const CciChar *name) {
  return call<CciTerminal *>(rc, "cniCreateOutputTerminal", [&] { return describe(name); },
                             [&](int &code) { return createTerminal(code, node, name, true); });
}

extern "C" IMBDFPLG_API int cniPropagate(int *rc, CciTerminal *terminal, CciMessage *destinationList,
                                         CciMessage *exceptionList, CciMessage *message) {
  return call<int>(
      rc, "cniPropagate", [&] { return live<Terminal>(terminal) ? live<Terminal>(terminal)->name : std::string("dead"); },
      [&](int &code) -> int {
        Terminal *t = live<Terminal>(terminal);
        if (t == nullptr || !t->output || live<Message>(message) == nullptr) {
          code = CCI_INVALID_HANDLE;
          return 1;
        }
        if (t->sink == nullptr) return 0; // connected to nothing: the message goes nowhere
        try {
          t->sink(t->user, terminal, destinationList, exceptionList, message);
          return 0;
        } catch (const cci::Exception &e) {
          setPending(e);
        } catch (const std::exception &e) {
          setPending(downstreamFailure(e.what()));
        } catch (...) {
          setPending(downstreamFailure("not a broker exception"));
        }
        code = CCI_EXCEPTION;
        return 1;
      });
}

// ---- Host side -------------------------------------------------------------------------------------

extern "C" IMBDFPLG_API int cbhFactoryCount(void) {
  std::lock_guard<std::mutex> lock(registryMutex);
  return static_cast<int>(factories().size());
}

extern "C" IMBDFPLG_API CciFactory *cbhFactory(int index) {
  std::lock_guard<std::mutex> lock(registryMutex);
  if (index < 0 || static_cast<size_t>(index) >= factories().size()) return nullptr;
  return reinterpret_cast<CciFactory *>(factories()[static_cast<size_t>(index)]);
}

extern "C" IMBDFPLG_API const char *cbhFactoryName(CciFactory *factory) {
  Factory *f = live<Factory>(factory);
  return f ? f->name.c_str() : nullptr;
}

extern "C" IMBDFPLG_API int cbhClassCount(CciFactory *factory) {
  Factory *f = live<Factory>(factory);
  return f ? static_cast<int>(f->classes.size()) : 0;
}

extern "C" IMBDFPLG_API const char *cbhClassName(CciFactory *factory, int index) {
  Factory *f = live<Factory>(factory);
  if (f == nullptr || index < 0 || static_cast<size_t>(index) >= f->classes.size()) return nullptr;
  return f->classes[static_cast<size_t>(index)].name.c_str();
}

extern "C" IMBDFPLG_API const CniNodeVft *cbhClassVft(CciFactory *factory, int index) {
  Factory *f = live<Factory>(factory);
  if (f == nullptr || index < 0 || static_cast<size_t>(index) >= f->classes.size()) return nullptr;
  return f->classes[static_cast<size_t>(index)].vft;
}

extern "C" IMBDFPLG_API const CniNodeVft *cbhFindClass(const char *className, CciFactory **factory) {
  std::lock_guard<std::mutex> lock(registryMutex);
  for (Factory *f : factories())
    for (const NodeClass &c : f->classes)
      if (c.name == className) {
        if (factory != nullptr) *factory = reinterpret_cast<CciFactory *>(f);
        return c.vft;
      }
  return nullptr;
}

extern "C" IMBDFPLG_API void cbhForgetFactories(void) {
  std::lock_guard<std::mutex> lock(registryMutex);
  for (Factory *f : factories()) factoryPool().release(f);
  factories().clear();
}

extern "C" IMBDFPLG_API CciNode *cbhCreateNodeObject(const char *name) {
  try {
    Node *node = nodePool().make();
    node->name = name != nullptr ? name : "";
    return reinterpret_cast<CciNode *>(node);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

extern "C" IMBDFPLG_API void cbhDeleteNodeObject(CciNode *handle) {
  Node *node = live<Node>(handle);
  if (node == nullptr) return;
  for (Terminal *t : node->terminals) terminalPool().release(t);
  nodePool().release(node);
}

extern "C" IMBDFPLG_API int cbhTerminalCount(CciNode *handle) {
  Node *node = live<Node>(handle);
  return node ? static_cast<int>(node->terminals.size()) : 0;
}

extern "C" IMBDFPLG_API CciTerminal *cbhTerminal(CciNode *handle, int index) {
  Node *node = live<Node>(handle);
  if (node == nullptr || index < 0 || static_cast<size_t>(index) >= node->terminals.size()) return nullptr;
  return reinterpret_cast<CciTerminal *>(node->terminals[static_cast<size_t>(index)]);
}

extern "C" IMBDFPLG_API const char *cbhTerminalName(CciTerminal *terminal) {
  Terminal *t = live<Terminal>(terminal);
  return t ? t->name.c_str() : nullptr;
}

extern "C" IMBDFPLG_API int cbhTerminalIsOutput(CciTerminal *terminal) {
  Terminal *t = live<Terminal>(terminal);
  return t && t->output ? 1 : 0;
}

extern "C" IMBDFPLG_API CciTerminal *cbhFindTerminal(CciNode *handle, const char *name, int output) {
  Node *node = live<Node>(handle);
  if (node == nullptr || name == nullptr) return nullptr;
  for (Terminal *t : node->terminals)
    if (t->name == name && t->output == (output != 0)) return reinterpret_cast<CciTerminal *>(t);
  return nullptr;
}

extern "C" IMBDFPLG_API void cbhConnect(CciTerminal *terminal, CbhSink sink, void *user) {
  Terminal *t = live<Terminal>(terminal);
  if (t == nullptr) return;
  t->sink = sink;
  t->user = user;
}
