// The calling thread's own object of a type, made on first use and destroyed when the thread ends; null
// when there is none (it cannot be made, or it is already destroyed). Elsewhere this is a thread_local. On Windows a thread_local object with a destructor in a DLL is not
// safe: with mingw-w64's emulated TLS the storage of a DLL's thread_local objects can be freed before
// their destructors run at thread exit. There the thread keeps only a fiber-local pointer to a heap
// object, which the system's own per-thread clean-up deletes; the slot is given back when the library
// is unloaded, so no clean-up ever calls into an unloaded library.
#pragma once

#include <new>

#include "windows_headers.hpp"

namespace kiv {

#if defined(_WIN32)
template <class T> VOID WINAPI destroyThreadObject(PVOID object) { delete static_cast<T *>(object); }

template <class T> struct ThreadObjectSlot {
  DWORD index = FlsAlloc(&destroyThreadObject<T>);
  ~ThreadObjectSlot() {
    if (index != FLS_OUT_OF_INDEXES) FlsFree(index); // deletes what live threads still hold
  }
};

// Null when the object cannot be made (no memory, no slot).
template <class T> T *threadObject() noexcept {
  static ThreadObjectSlot<T> slot;
  if (slot.index == FLS_OUT_OF_INDEXES) return nullptr;
  if (auto *object = static_cast<T *>(FlsGetValue(slot.index))) return object;
  T *object = new (std::nothrow) T();
  if (object != nullptr && !FlsSetValue(slot.index, object)) {
    delete object;
    object = nullptr;
  }
  return object;
}
#else
// The thread's slot: constant-initialised and trivially destructible, so the common case (the object is
// there) reads one thread-local word with no guard and no wrapper call; a codec call looks up several.
template <class T> struct ThreadObjectSlot {
  T *object = nullptr;
  bool gone = false; // the object was destroyed with its thread: not made again
};

// Owns the object and destroys it when the thread ends. Once destroyed (the thread is ending, or exit() has
// destroyed the main thread's objects before static destructors and atexit handlers run) it is not made
// again: null from then on, also to the object's own destructor.
template <class T> struct ThreadObjectOwner {
  ThreadObjectSlot<T> *slot = nullptr;
  ~ThreadObjectOwner() {
    if (slot == nullptr) return;
    T *object = slot->object;
    slot->object = nullptr;
    slot->gone = true;
    delete object;
  }
};

template <class T> T *makeThreadObject(ThreadObjectSlot<T> &slot) noexcept {
  if (slot.gone) return nullptr;
  thread_local ThreadObjectOwner<T> owner;
  T *object = new (std::nothrow) T();
  if (object == nullptr) return nullptr; // tried again on the next call
  owner.slot = &slot;
  slot.object = object;
  return object;
}

template <class T> T *threadObject() noexcept {
  static thread_local ThreadObjectSlot<T> slot;
  if (T *object = slot.object) [[likely]] return object;
  return makeThreadObject(slot);
}
#endif

} // namespace kiv
