// The stand-in broker's objects behind the opaque handles, and the pool that keeps a deleted object's
// storage, so that a stale handle reads a dead marker instead of freed memory.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <variant>
#include <vector>

#include "imbdfplg.h"
#include "imbdfplg_host.h"

namespace broker {

// Room for `size` entries, grown geometrically, so that a later push_back cannot throw.
template <class V> void growFor(V &vector, size_t size) {
  if (vector.capacity() < size) vector.reserve(std::max<size_t>(size, 2 * vector.capacity()));
}

// Objects of one kind come from one pool; their storage is only given back at exit.
template <class T> class Pool {
public:
  template <class... Args> T *make(Args &&...args) {
    void *storage = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        storage = free_.back();
        free_.pop_back();
      } else {
        growFor(all_, all_.size() + 1);
        growFor(free_, all_.size() + 1); // so that release never allocates
        storage = ::operator new(sizeof(T));
        all_.push_back(storage);
      }
    }
    try {
      return new (storage) T(std::forward<Args>(args)...);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      free_.push_back(storage);
      throw;
    }
  }
  void release(T *object) {
    object->~T();
    object->magic = 0; // the storage stays ours: a stale handle now reads a dead marker
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(object);
  }
  ~Pool() {
    for (void *storage : all_) ::operator delete(storage);
  }

private:
  std::mutex mutex_;
  std::vector<void *> free_;
  std::vector<void *> all_;
};

// A live object of type T behind a handle, or null when the handle is null or deleted.
template <class T, class H> T *live(H *handle) {
  T *object = reinterpret_cast<T *>(handle);
  return object != nullptr && object->magic == T::kMagic ? object : nullptr;
}

using Bytes = std::shared_ptr<const std::vector<unsigned char>>; // shared between copies, never changed
using Value = std::variant<std::monostate, Bytes, std::u16string, int64_t>;

struct Message;

struct Element {
  static constexpr uint32_t kMagic = 0x454C454Du;
  uint32_t magic = kMagic;
  Message *message = nullptr;
  Element *parent = nullptr;
  Element *firstChild = nullptr;
  Element *lastChild = nullptr;
  Element *previous = nullptr;
  Element *next = nullptr;
  int32_t type = 0;
  bool isRoot = false;
  std::u16string name;
  Value value;
};

struct Context {
  static constexpr uint32_t kMagic = 0x43545854u;
  uint32_t magic = kMagic;
  std::atomic<long> messages{0};
};

struct Message {
  static constexpr uint32_t kMagic = 0x4D534721u;
  uint32_t magic = kMagic;
  Context *context = nullptr;
  Element *root = nullptr;
  std::vector<Element *> elements; // every element made in the message, detached ones included
};

struct Node;

struct Terminal {
  static constexpr uint32_t kMagic = 0x5445524Du;
  uint32_t magic = kMagic;
  Node *node = nullptr;
  std::string name;
  bool output = false;
  CbhSink sink = nullptr;
  void *user = nullptr;
};

struct Node {
  static constexpr uint32_t kMagic = 0x4E4F4445u;
  uint32_t magic = kMagic;
  std::string name;
  std::vector<Terminal *> terminals;
};

struct NodeClass {
  std::string name;
  std::u16string name16;
  CniNodeVft *vft = nullptr;
};

struct Factory {
  static constexpr uint32_t kMagic = 0x46414354u;
  uint32_t magic = kMagic;
  std::string name;
  std::vector<NodeClass> classes;
};

// Messages and elements are made and deleted on every evaluation; everything else is rare.
Pool<Element> &elementPool();
Element *makeElement(Message &message);
void releaseMessage(Message *message);

// CciChar strings in and out of the broker's own strings.
std::u16string toU16(const CciChar *text);
std::string toUtf8(const std::u16string &text);
std::u16string fromUtf8(const std::string &text);
size_t cciLength(const CciChar *text);

} // namespace broker
