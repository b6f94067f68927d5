// Messages and their element trees: a message owns every element made in it; elements are linked to
// parent, children and siblings; byte arrays are shared between copies and never changed in place.
#include <atomic>
#include <cstring>
#include <utility>

#include "call.hpp"

namespace broker {
namespace {

Pool<Context> &contextPool() {
  // Allocated once and never deleted, so the pools stay usable during static destruction.
  static auto *pool = new Pool<Context>;
  return *pool;
}
Pool<Message> &messagePool() {
  static auto *pool = new Pool<Message>;
  return *pool;
}

// Messages made by newMessage and not yet deleted through cniDeleteMessage; cbhLiveMessages reads
// it.
std::atomic<long> liveMessages{0};

// A thread's lists of released messages' elements (a node's input and its copy), and its list of the
// subtrees a copy has still to copy, kept for its next messages: each would otherwise be allocated again.
struct SpareLists {
  // A slot holding a vector of capacity 0 counts as free; otherwise it holds an emptied vector
  // kept for its capacity.
  std::vector<Element *> elements[2];
  std::vector<std::pair<const Element *, Element *>> work;
};
constexpr size_t kSpareMost = 256; // a list grown beyond this many entries is not kept

// The context and counters are updated only after the root exists, so a throw leaves them
// unchanged.
Message *newMessage(Context *context) {
  Message *message = messagePool().make();
  try {
    if (SpareLists *spare = kiv::threadObject<SpareLists>())
      for (std::vector<Element *> &kept : spare->elements)
        if (kept.capacity() != 0) {
          // The swap hands the kept capacity to the message; the slot receives the message's
          // former vector.
          message->elements.swap(kept);
          break;
        }
    if (message->elements.capacity() == 0) message->elements.reserve(16); // a typical message's elements without regrowing
    // The root is marked isRoot, which cniDetach refuses.
    Element *root = makeElement(*message);
    root->isRoot = true;
    root->type = CCI_ELEMENT_TYPE_NAME;
    root->name = u"Root";
    message->root = root;
  } catch (...) {
    releaseMessage(message);
    throw;
  }
  message->context = context;
  // The context counts its messages; releaseMessage frees it when the last one goes.
  context->messages.fetch_add(1);
  liveMessages.fetch_add(1);
  return message;
}

// Fixes the neighbours' links, or the parent's first or last child where e was at an end:
// unlinking B from A B C leaves A.next = C and C.previous = A. The element keeps its children and
// stays in its message's list.
void unlink(Element *e) {
  if (e->previous != nullptr) e->previous->next = e->next;
  else if (e->parent != nullptr) e->parent->firstChild = e->next;
  if (e->next != nullptr) e->next->previous = e->previous;
  else if (e->parent != nullptr) e->parent->lastChild = e->previous;
  e->parent = e->previous = e->next = nullptr;
}

// e must be detached: its old links are overwritten without touching its old neighbours. With left
// at the parent's last child, e becomes the new last child.
void linkAfter(Element *parent, Element *left, Element *e) { // left == null: as first child
  e->parent = parent;
  e->previous = left;
  e->next = left != nullptr ? left->next : parent->firstChild;
  if (e->next != nullptr) e->next->previous = e;
  else parent->lastChild = e;
  if (left != nullptr) left->next = e;
  else parent->firstChild = e;
}

// Copies the children of `from` (and their subtrees) to the end of `to`'s children; iterative, so that
// deep trees do not exhaust the stack.
void copyChildren(const Element *from, Element *to) {
  // The thread's spare work list keeps its capacity between copies; a local list serves when there
  // is none.
  SpareLists *spare = kiv::threadObject<SpareLists>();
  std::vector<std::pair<const Element *, Element *>> own;
  auto &work = spare != nullptr ? spare->work : own;
  work.clear(); // a copy that ran out of memory part way left its list behind
  work.emplace_back(from, to);
  while (!work.empty()) {
    // Copied out by value, since a reference to the entry would not survive the pop or a later
    // emplace_back.
    auto [source, target] = work.back();
    work.pop_back();
    // Each copy is appended as its target's last child, so sibling order is kept; deeper levels
    // are filled later from the stack.
    for (const Element *child = source->firstChild; child != nullptr; child = child->next) {
      // Copies belong to the target's message, which may differ from the source's.
      Element *copy = makeElement(*target->message);
      copy->type = child->type;
      copy->name = child->name;
      copy->value = child->value;
      linkAfter(target, target->lastChild, copy);
      // Childless elements are never pushed, so the list holds only subtrees still to fill.
      if (child->firstChild != nullptr) work.emplace_back(child, copy);
    }
  }
  // A list grown past kSpareMost is dropped to free its memory; a smaller one keeps its capacity.
  if (work.capacity() > kSpareMost) std::vector<std::pair<const Element *, Element *>>().swap(work);
}

// Equal only when wanted ends exactly at name's end: for name Root, Ro fails at index 2 on its
// terminator and Roots fails on the s after the loop.
bool sameName(const std::u16string &name, const CciChar *wanted) {
  size_t i = 0;
  for (; i < name.size(); ++i)
    if (wanted[i] == 0 || wanted[i] != name[i]) return false;
  return wanted[i] == 0;
}

// Walks from e up through its parents, e included, so within(x, x) is true.
bool within(const Element *ancestor, const Element *e) {
  for (; e != nullptr; e = e->parent)
    if (e == ancestor) return true;
  return false;
}

// Writes `text` and a terminator into a buffer of length + 1 units, or nothing when it is longer.
int writeName(int &code, const std::u16string &text, CciChar *buffer, int length) {
  if (buffer == nullptr || length < 0) {
    code = CCI_INVALID_ARGUMENT;
    return 0;
  }
  // length excludes the terminator: Root with length 3 gives CCI_BUFFER_TOO_SMALL and returns 4
  // with nothing written, so the caller can retry with 4; with length 4 the terminator goes into
  // buffer[4].
  if (text.size() > static_cast<size_t>(length)) {
    code = CCI_BUFFER_TOO_SMALL;
    return static_cast<int>(text.size());
  }
  for (size_t i = 0; i < text.size(); ++i) buffer[i] = static_cast<CciChar>(text[i]);
  buffer[text.size()] = 0;
  return static_cast<int>(text.size());
}

// An unknown handle sets CCI_INVALID_HANDLE and returns a value-initialized result: nullptr, 0 or
// Unit{}.
template <class Body> auto onElement(int &code, CciElement *handle, Body &&body) -> decltype(body(*live<Element>(handle))) {
  Element *e = live<Element>(handle);
  if (e == nullptr) {
    code = CCI_INVALID_HANDLE;
    return {};
  }
  return body(*e);
}

} // namespace

Pool<Element> &elementPool() {
  static auto *pool = new Pool<Element>;
  return *pool;
}

// Growing the list comes first, so if it throws no element has been taken from the pool yet.
Element *makeElement(Message &message) {
  growFor(message.elements, message.elements.size() + 1);
  Element *e = elementPool().make();
  e->message = &message;
  message.elements.push_back(e);
  return e;
}

// Every element the message ever made returns to the pool, detached ones included, as they never
// leave the message's list.
void releaseMessage(Message *message) {
  for (Element *e : message->elements) elementPool().release(e);
  // The cleared list is kept for this thread only when its capacity is at most kSpareMost and a
  // slot is free.
  if (SpareLists *spare = kiv::threadObject<SpareLists>(); spare != nullptr && message->elements.capacity() <= kSpareMost)
    for (std::vector<Element *> &kept : spare->elements)
      if (kept.capacity() == 0) {
        message->elements.clear();
        kept.swap(message->elements);
        break;
      }
  // The context is read before the message goes back to its pool.
  Context *context = message->context;
  messagePool().release(message);
  // fetch_sub returns the count before the decrement, so 1 means this was the context's last
  // message.
  if (context != nullptr && context->messages.fetch_sub(1) == 1) contextPool().release(context);
}

} // namespace broker

using namespace broker;

extern "C" IMBDFPLG_API CciMessage *cbhCreateMessage(void) {
  // Each message made here gets a context of its own; messages made later by cniCreateMessage can
  // share it.
  Context *context = contextPool().make();
  try {
    return reinterpret_cast<CciMessage *>(newMessage(context));
  } catch (...) {
    // newMessage has already released the message, so only the context is left to release; failure
    // is reported as null.
    contextPool().release(context);
    return nullptr;
  }
}

extern "C" IMBDFPLG_API long cbhLiveMessages(void) { return liveMessages.load(); }

namespace {

// The element's value becomes the `size` bytes at `data`: a C-heap block taken over, or lent bytes given
// back through `release`. When that cannot be done, the bytes are let go at once.
int takeOverBytes(CciElement *element, unsigned char *data, int32_t size, void (*release)(void *), void *lender) {
  const auto letGo = [&] {
    if (release != nullptr) release(lender);
    else std::free(data);
  };
  Element *e = live<Element>(element);
  // Either way ownership has passed: the caller must not touch the bytes again, even when an error
  // is returned.
  if (e == nullptr || size < 0 || (data == nullptr && size > 0)) {
    letGo();
    return e == nullptr ? CCI_INVALID_HANDLE : CCI_INVALID_ARGUMENT;
  }
  try {
    auto value = std::make_shared<ByteBlock>();
    value->data = data;
    value->size = static_cast<size_t>(size);
    value->release = release;
    value->lender = lender;
    // Assigning replaces any earlier value of the element.
    e->value = Bytes(std::move(value));
    return CCI_SUCCESS;
  } catch (const std::bad_alloc &) {
    letGo();
    return CCI_FAILURE;
  }
}

} // namespace

extern "C" IMBDFPLG_API int cbhAdoptByteArray(CciElement *element, unsigned char *block, int32_t size) {
  return takeOverBytes(element, block, size, nullptr, nullptr);
}

extern "C" IMBDFPLG_API int cbhLendByteArray(CciElement *element, const unsigned char *bytes, int32_t size,
                                             void (*release)(void *), void *context) {
  if (release == nullptr) return CCI_INVALID_ARGUMENT; // nothing could give the bytes back
  // Read only: lent bytes are never written.
  return takeOverBytes(element, const_cast<unsigned char *>(bytes), size, release, context);
}

extern "C" IMBDFPLG_API unsigned char *cbhByteArrayBlock(size_t size) {
  // A size of 0 gives null instead of a zero-size block.
  return size > 0 ? static_cast<unsigned char *>(kiv::takeBlock(size)) : nullptr;
}

// The held copy of Bytes shares the block, so the bytes stay readable even if the element gets a
// new value, until cbhReleaseByteArray deletes the holder.
struct CbhHeldBytes {
  Bytes value;
};

extern "C" IMBDFPLG_API CbhHeldBytes *cbhHoldByteArray(CciElement *element, const unsigned char **bytes, int32_t *size) {
  Element *e = live<Element>(element);
  const Bytes *value = e != nullptr ? std::get_if<Bytes>(&e->value) : nullptr;
  // Null comes back for an unknown handle, a value that is no byte array, null out-pointers or a
  // failed allocation; the out-pointers are then left alone.
  if (value == nullptr || bytes == nullptr || size == nullptr) return nullptr;
  auto *held = new (std::nothrow) CbhHeldBytes{*value};
  if (held == nullptr) return nullptr;
  *bytes = (*value)->data;
  *size = static_cast<int32_t>((*value)->size);
  return held;
}

extern "C" IMBDFPLG_API void cbhReleaseByteArray(CbhHeldBytes *held) { delete held; }

extern "C" IMBDFPLG_API CciMessageContext *cniGetMessageContext(int *rc, CciMessage *handle) {
  return call<CciMessageContext *>(rc, "cniGetMessageContext", [] { return std::string(); }, [&](int &code) -> CciMessageContext * {
    Message *m = live<Message>(handle);
    if (m == nullptr) {
      code = CCI_INVALID_HANDLE;
      return nullptr;
    }
    // The context handle is the Context pointer itself.
    return reinterpret_cast<CciMessageContext *>(m->context);
  });
}

extern "C" IMBDFPLG_API CciMessage *cniCreateMessage(int *rc, CciMessageContext *handle) {
  return call<CciMessage *>(rc, "cniCreateMessage", [] { return std::string(); }, [&](int &code) -> CciMessage * {
    Context *context = live<Context>(handle);
    if (context == nullptr) {
      code = CCI_INVALID_HANDLE;
      return nullptr;
    }
    // The new message joins the context's count, which keeps the context alive until its last
    // message is deleted.
    return reinterpret_cast<CciMessage *>(newMessage(context));
  });
}

extern "C" IMBDFPLG_API void cniDeleteMessage(int *rc, CciMessage *handle) {
  call<Unit>(rc, "cniDeleteMessage", [] { return std::string(); }, [&](int &code) {
    Message *m = live<Message>(handle);
    if (m == nullptr) {
      code = CCI_INVALID_HANDLE;
      return Unit{};
    }
    // The count is lowered here rather than in releaseMessage, which newMessage's failure path
    // also reaches before the count was raised.
    liveMessages.fetch_sub(1);
    releaseMessage(m);
    return Unit{};
  });
}

extern "C" IMBDFPLG_API CciElement *cniRootElement(int *rc, CciMessage *handle) {
  return call<CciElement *>(rc, "cniRootElement", [] { return std::string(); }, [&](int &code) -> CciElement * {
    Message *m = live<Message>(handle);
    if (m == nullptr) {
      code = CCI_INVALID_HANDLE;
      return nullptr;
    }
    return reinterpret_cast<CciElement *>(m->root);
  });
}

extern "C" IMBDFPLG_API void cniCopyElementTree(int *rc, CciElement *source, CciElement *target) {
  // Copies source's children, not source itself, after target's existing children.
  call<Unit>(rc, "cniCopyElementTree", [&] { return describe(source) + ", " + describe(target); }, [&](int &code) {
    Element *from = live<Element>(source);
    Element *to = live<Element>(target);
    // Refusing a target inside the source keeps the walk from reaching copies it just made: with
    // target equal to source, each appended copy would be found by the same loop.
    if (from == nullptr || to == nullptr) code = CCI_INVALID_HANDLE;
    else if (within(from, to)) code = CCI_INVALID_ARGUMENT; // a tree cannot be copied into itself
    else copyChildren(from, to);
    return Unit{};
  });
}

// Each generated entry point returns one link of the element, null where that link is unset.
#define NAVIGATION(NAME, FIELD)                                                                               \
  extern "C" IMBDFPLG_API CciElement *NAME(int *rc, CciElement *element) {                                   \
    return call<CciElement *>(rc, #NAME, [&] { return describe(element); }, [&](int &code) {                  \
      return onElement(code, element, [](Element &e) { return reinterpret_cast<CciElement *>(e.FIELD); }); \
    });                                                                                                       \
  }
NAVIGATION(cniParent, parent)
NAVIGATION(cniFirstChild, firstChild)
NAVIGATION(cniLastChild, lastChild)
NAVIGATION(cniPreviousSibling, previous)
NAVIGATION(cniNextSibling, next)
#undef NAVIGATION

extern "C" IMBDFPLG_API CciElement *cniSearchFirstChild(int *rc, CciElement *element, int mode, int type,
                                                        const CciChar *name) {
  return call<CciElement *>(
      rc, "cniSearchFirstChild",
      [&] { return describe(element) + ", " + std::to_string(mode) + ", " + describeHex(type) + ", " + describe(name); },
      [&](int &code) {
        return onElement(code, element, [&](Element &e) -> CciElement * {
          // By name, the whole name is compared with sameName; by type, the first child whose type
          // matches wins. Not found returns null with the code unchanged, unlike a bad mode or a
          // missing name.
          if (mode == CNI_SEARCH_BY_NAME) {
            if (name == nullptr) {
              code = CCI_INVALID_ARGUMENT;
              return nullptr;
            }
            for (Element *c = e.firstChild; c != nullptr; c = c->next)
              if (sameName(c->name, name)) return reinterpret_cast<CciElement *>(c);
            return nullptr;
          }
          if (mode == CNI_SEARCH_BY_TYPE) {
            for (Element *c = e.firstChild; c != nullptr; c = c->next)
              if (c->type == type) return reinterpret_cast<CciElement *>(c);
            return nullptr;
          }
          code = CCI_INVALID_ARGUMENT;
          return nullptr;
        });
      });
}

namespace {
// New element: as first child (left == null, asChild), as last child, or after a sibling.
enum class Where { First, Last, After };
CciElement *create(int &code, CciElement *handle, Where where) {
  return onElement(code, handle, [&](Element &anchor) -> CciElement * {
    if (where == Where::After && anchor.parent == nullptr) { // a root or detached element has no siblings
      code = CCI_FAILURE;
      return nullptr;
    }
    // The new element belongs to the anchor's message.
    Element *e = makeElement(*anchor.message);
    // With Where::After the anchor's parent receives e right after the anchor.
    if (where == Where::First) linkAfter(&anchor, nullptr, e);
    else if (where == Where::Last) linkAfter(&anchor, anchor.lastChild, e);
    else linkAfter(anchor.parent, &anchor, e);
    return reinterpret_cast<CciElement *>(e);
  });
}
} // namespace

extern "C" IMBDFPLG_API CciElement *cniCreateElementAsFirstChild(int *rc, CciElement *parent) {
  return call<CciElement *>(rc, "cniCreateElementAsFirstChild", [&] { return describe(parent); },
                            [&](int &code) { return create(code, parent, Where::First); });
}

extern "C" IMBDFPLG_API CciElement *cniCreateElementAsLastChild(int *rc, CciElement *parent) {
  return call<CciElement *>(rc, "cniCreateElementAsLastChild", [&] { return describe(parent); },
                            [&](int &code) { return create(code, parent, Where::Last); });
}

extern "C" IMBDFPLG_API CciElement *cniCreateElementAfter(int *rc, CciElement *sibling) {
  return call<CciElement *>(rc, "cniCreateElementAfter", [&] { return describe(sibling); },
                            [&](int &code) { return create(code, sibling, Where::After); });
}

extern "C" IMBDFPLG_API void cniDetach(int *rc, CciElement *element) {
  call<Unit>(rc, "cniDetach", [&] { return describe(element); }, [&](int &code) {
    return onElement(code, element, [&](Element &e) {
      // A detached element stays in its message's list and keeps its children; it is released with
      // the message.
      if (e.isRoot || e.parent == nullptr) code = CCI_FAILURE;
      else unlink(&e);
      return Unit{};
    });
  });
}

extern "C" IMBDFPLG_API int cniElementType(int *rc, CciElement *element) {
  return call<int>(rc, "cniElementType", [&] { return describe(element); },
                   [&](int &code) { return onElement(code, element, [](Element &e) { return e.type; }); });
}

extern "C" IMBDFPLG_API void cniSetElementType(int *rc, CciElement *element, int type) {
  call<Unit>(rc, "cniSetElementType", [&] { return describe(element) + ", " + describeHex(type); }, [&](int &code) {
    return onElement(code, element, [&](Element &e) {
      // Any int is accepted; the value is not checked.
      e.type = type;
      return Unit{};
    });
  });
}

extern "C" IMBDFPLG_API int cniElementName(int *rc, CciElement *element, CciChar *buffer, int length) {
  return call<int>(rc, "cniElementName", [&] { return describe(element) + ", " + std::to_string(length); }, [&](int &code) {
    // Returns the name's length in units whether or not it was written; see writeName.
    return onElement(code, element, [&](Element &e) { return writeName(code, e.name, buffer, length); });
  });
}

extern "C" IMBDFPLG_API void cniSetElementName(int *rc, CciElement *element, const CciChar *name) {
  call<Unit>(rc, "cniSetElementName", [&] { return describe(element) + ", " + describe(name); }, [&](int &code) {
    return onElement(code, element, [&](Element &e) {
      // The name is copied, so the caller's buffer can be reused.
      if (name == nullptr) code = CCI_INVALID_ARGUMENT;
      else e.name = toU16(name);
      return Unit{};
    });
  });
}

extern "C" IMBDFPLG_API int cniElementByteArrayValue(int *rc, CciElement *element, const ByteArray *value) {
  return call<int>(rc, "cniElementByteArrayValue",
                   [&] { return describe(element) + ", " + (value ? std::to_string(value->size) : std::string("null")); },
                   [&](int &code) {
                     // The length is returned on every path after the kind check, so a caller can
                     // size its buffer: a 10-byte value asked into size 4 gives
                     // CCI_BUFFER_TOO_SMALL, returns 10 and copies nothing.
                     return onElement(code, element, [&](Element &e) -> int {
                       const Bytes *bytes = std::get_if<Bytes>(&e.value);
                       if (bytes == nullptr) {
                         code = CCI_NOT_BYTE_ARRAY;
                         return 0;
                       }
                       const int length = static_cast<int>((*bytes)->size);
                       if (value == nullptr || value->size < 0 || (value->pointer == nullptr && value->size > 0)) {
                         code = CCI_INVALID_ARGUMENT;
                         return length;
                       }
                       if (value->size < length) code = CCI_BUFFER_TOO_SMALL;
                       else if (length > 0) std::memcpy(value->pointer, (*bytes)->data, static_cast<size_t>(length));
                       return length;
                     });
                   });
}

extern "C" IMBDFPLG_API void cniSetElementByteArrayValue(int *rc, CciElement *element, const ByteArray *value) {
  call<Unit>(rc, "cniSetElementByteArrayValue",
             [&] { return describe(element) + ", " + (value ? std::to_string(value->size) : std::string("null")); },
             [&](int &code) {
               return onElement(code, element, [&](Element &e) {
                 if (value == nullptr || value->size < 0 || (value->pointer == nullptr && value->size > 0)) {
                   code = CCI_INVALID_ARGUMENT;
                   return Unit{};
                 }
                 // The value is the broker's own copy, as the caller's block stays the caller's.
                 auto block = std::make_shared<ByteBlock>();
                 // Even for size 0 a new block replaces the old value, leaving an empty byte
                 // array.
                 if (value->size > 0) {
                   block->data = static_cast<unsigned char *>(kiv::takeBlock(static_cast<size_t>(value->size)));
                   // A failed takeBlock becomes std::bad_alloc before any field of e changes.
                   if (block->data == nullptr) throw std::bad_alloc();
                   std::memcpy(block->data, value->pointer, static_cast<size_t>(value->size));
                   block->size = static_cast<size_t>(value->size);
                 }
                 e.value = Bytes(std::move(block));
                 return Unit{};
               });
             });
}

extern "C" IMBDFPLG_API void cniSetElementCharacterValue(int *rc, CciElement *element, const CciChar *value) {
  call<Unit>(rc, "cniSetElementCharacterValue", [&] { return describe(element) + ", " + describe(value); }, [&](int &code) {
    return onElement(code, element, [&](Element &e) {
      // The text is copied up to its terminator.
      if (value == nullptr) code = CCI_INVALID_ARGUMENT;
      else e.value = toU16(value);
      return Unit{};
    });
  });
}

extern "C" IMBDFPLG_API int cniElementCharacterValue(int *rc, CciElement *element, CciChar *buffer, int length) {
  return call<int>(rc, "cniElementCharacterValue", [&] { return describe(element); }, [&](int &code) {
    return onElement(code, element, [&](Element &e) -> int {
      const std::u16string *text = std::get_if<std::u16string>(&e.value);
      if (text == nullptr) {
        // A value of another kind is reported as CCI_INVALID_ARGUMENT, and 0 is returned.
        code = CCI_INVALID_ARGUMENT;
        return 0;
      }
      // Same sizing rule as names: returns the length, and writes only when length leaves room for
      // text and terminator.
      return writeName(code, *text, buffer, length);
    });
  });
}

extern "C" IMBDFPLG_API void cniSetElementIntegerValue(int *rc, CciElement *element, int64_t value) {
  call<Unit>(rc, "cniSetElementIntegerValue", [&] { return describe(element) + ", " + std::to_string(value); }, [&](int &code) {
    return onElement(code, element, [&](Element &e) {
      e.value = value;
      return Unit{};
    });
  });
}

extern "C" IMBDFPLG_API int64_t cniElementIntegerValue(int *rc, CciElement *element) {
  return call<int64_t>(rc, "cniElementIntegerValue", [&] { return describe(element); }, [&](int &code) {
    return onElement(code, element, [&](Element &e) -> int64_t {
      const int64_t *number = std::get_if<int64_t>(&e.value);
      if (number == nullptr) {
        code = CCI_INVALID_ARGUMENT;
        // 0 is also a valid value, so callers must check the code to tell it from a wrong kind.
        return 0;
      }
      return *number;
    });
  });
}

extern "C" IMBDFPLG_API int cniElementValueKind(int *rc, CciElement *element) {
  return call<int>(rc, "cniElementValueKind", [&] { return describe(element); }, [&](int &code) {
    // The index of the alternative e.value holds, in the order its variant type lists them.
    return onElement(code, element, [](Element &e) { return static_cast<int>(e.value.index()); });
  });
}
