// The stand-in broker's objects behind the opaque handles, and the pool that keeps a deleted object's
// storage, so that a stale handle reads a dead marker instead of freed memory.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <variant>
#include <vector>

#include "imbdfplg.h"
#include "imbdfplg_host.h"
#include "reused_blocks.hpp"
#include "thread_object.hpp"

namespace broker {

// Room for `size` entries, grown geometrically, so that a later push_back cannot throw.
template <class V> void growFor(V &vector, size_t size) {
  if (vector.capacity() < size) vector.reserve(std::max<size_t>(size, 2 * vector.capacity()));
}

// Objects of one kind come from one pool; their storage is only given back at exit. Each thread keeps a
// few free slots of its own, so that evaluations on several threads do not queue for the shared lists
// on every element; the shared lists are touched to refill or spill a thread's slots in batches. A
// thread without slots (none could be made, or they are already destroyed because the thread or the
// process is ending) takes and gives back storage through the shared lists, one at a time.
template <class T> class Pool {
public:
  template <class... Args> T *make(Args &&...args) {
    Local *local = localSlots();
    void *storage = local != nullptr ? takeLocal(*local) : takeShared();
    try {
      return new (storage) T(std::forward<Args>(args)...);
    } catch (...) {
      giveBack(local, storage);
      throw;
    }
  }
  void release(T *object) {
    object->~T();
    object->magic = 0; // the storage stays ours: a stale handle now reads a dead marker
    giveBack(localSlots(), object);
  }
  ~Pool() {
    for (void *storage : all_) ::operator delete(storage);
  }

private:
  static constexpr size_t kBatch = 32;
  struct Local {
    Pool *pool = nullptr;
    std::vector<void *> free; // capacity 2 * kBatch, fixed once made
    ~Local() {
      if (pool != nullptr) pool->spill(*this, free.size()); // a thread that ends gives its slots back
    }
  };
  // The thread's own slots, or null when it has none.
  Local *localSlots() {
    Local *local = kiv::threadObject<Local>();
    if (local == nullptr) return nullptr;
    if (local->pool == nullptr) {
      try {
        local->free.reserve(2 * kBatch);
        local->pool = this;
      } catch (const std::bad_alloc &) {
        return nullptr; // tried again on the next call
      }
    }
    return local;
  }
  void *takeLocal(Local &local) {
    if (local.free.empty()) refill(local);
    void *storage = local.free.back();
    local.free.pop_back();
    return storage;
  }
  // Storage for one object from the shared list, or new storage when none is free.
  void *takeShared() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!free_.empty()) {
      void *storage = free_.back();
      free_.pop_back();
      return storage;
    }
    return makeStorage();
  }
  // Storage back into the thread's slots, or the shared list when they are full or absent.
  void giveBack(Local *local, void *storage) {
    if (local != nullptr) {
      if (local->free.size() == local->free.capacity()) spill(*local, local->free.size() / 2);
      local->free.push_back(storage); // never allocates: there is room after the spill
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(storage); // never allocates: free_ has room for every storage
  }
  // Moves up to a batch from the shared list into the thread's slots, making new storage if none is free.
  void refill(Local &local) {
    std::lock_guard<std::mutex> lock(mutex_);
    while (local.free.size() < kBatch && !free_.empty()) {
      local.free.push_back(free_.back());
      free_.pop_back();
    }
    if (local.free.empty()) local.free.push_back(makeStorage());
  }
  // New storage, counted in all_ and with room kept for it in free_ (the caller holds the lock).
  void *makeStorage() {
    growFor(all_, all_.size() + 1);
    growFor(free_, all_.size() + 1); // so that giving back never allocates
    void *storage = ::operator new(sizeof(T));
    all_.push_back(storage);
    return storage;
  }
  void spill(Local &local, size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < count && !local.free.empty(); ++i) {
      free_.push_back(local.free.back());
      local.free.pop_back();
    }
  }
  std::mutex mutex_;
  std::vector<void *> free_;
  std::vector<void *> all_;
};

// A live object of type T behind a handle, or null when the handle is null or deleted.
template <class T, class H> T *live(H *handle) {
  T *object = reinterpret_cast<T *>(handle);
  return object != nullptr && object->magic == T::kMagic ? object : nullptr;
}

// A byte array's value: a C-heap block (made by a copy, or taken over from a host), shared between copies
// of a tree and never changed.
struct ByteBlock {
  unsigned char *data = nullptr;
  size_t size = 0;
  ByteBlock() = default;
  ByteBlock(const ByteBlock &) = delete;
  ByteBlock &operator=(const ByteBlock &) = delete;
  void (*release)(void *) = nullptr; // set for lent bytes, which are not a C-heap block
  void *lender = nullptr;
  ~ByteBlock() {
    if (release != nullptr) release(lender);
    else kiv::giveBlock(data, size); // large blocks stay with the thread for its next message
  }
};
using Bytes = std::shared_ptr<const ByteBlock>;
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
// The text between double quotes, for the call journal. Built by appending: GCC 12 warns falsely
// (-Wrestrict) about a literal + a temporary std::string at -O3.
std::string quoted(const std::string &text);
std::u16string fromUtf8(const std::string &text);
size_t cciLength(const CciChar *text);

} // namespace broker
