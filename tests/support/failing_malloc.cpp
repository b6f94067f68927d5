// The interposed allocator of the test binaries: passes every call on to the next allocator (libc's,
// or the sanitizer's), and fails the chosen one among those made from watched libraries.
#include "failing_malloc.hpp"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using MallocFn = void *(*)(size_t);
using CallocFn = void *(*)(size_t, size_t);
using ReallocFn = void *(*)(void *, size_t);
using FreeFn = void (*)(void *);

struct Range {
  uintptr_t low;
  uintptr_t high;
};
constexpr int kMaxRanges = 32;
Range ranges[kMaxRanges];
std::atomic<int> rangeCount{0};
std::atomic<long> target{0};
std::atomic<long> count{0};
std::atomic<bool> hasFired{false};

// The blocks watched libraries hold: an open-addressing set that never allocates, under a spin lock.
constexpr size_t kSlots = size_t{1} << 16;
constexpr uintptr_t kEmpty = 0;
constexpr uintptr_t kGone = 1;
uintptr_t held[kSlots];
size_t heldSizes[kSlots]; // the size of each held block
std::atomic<long> heldCount{0};
std::atomic<bool> tracking{false};
std::atomic_flag heldLock = ATOMIC_FLAG_INIT;

struct HeldLock {
  HeldLock() {
    while (heldLock.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~HeldLock() { heldLock.clear(std::memory_order_release); }
};

size_t slotOf(uintptr_t p) { return (p >> 4) * 0x9E3779B97F4A7C15ull >> 48; }

void remember(void *block, size_t size) {
  if (block == nullptr || !tracking.load(std::memory_order_relaxed)) return;
  HeldLock lock;
  const auto p = reinterpret_cast<uintptr_t>(block);
  for (size_t i = slotOf(p), n = 0; n < kSlots; i = (i + 1) % kSlots, ++n)
    if (held[i] == kEmpty || held[i] == kGone) {
      held[i] = p;
      heldSizes[i] = size;
      heldCount.fetch_add(1);
      return;
    }
}

// Forgets the block; true when it was held (its size then in *size).
bool forget(void *block, size_t *size = nullptr) {
  if (block == nullptr || !tracking.load(std::memory_order_relaxed)) return false;
  HeldLock lock;
  const auto p = reinterpret_cast<uintptr_t>(block);
  for (size_t i = slotOf(p), n = 0; n < kSlots && held[i] != kEmpty; i = (i + 1) % kSlots, ++n)
    if (held[i] == p) {
      held[i] = kGone;
      heldCount.fetch_sub(1);
      if (size != nullptr) *size = heldSizes[i];
      return true;
    }
  return false;
}

// The size of a held block, or 0.
size_t heldSize(const void *block) {
  HeldLock lock;
  const auto p = reinterpret_cast<uintptr_t>(block);
  for (size_t i = slotOf(p), n = 0; n < kSlots && held[i] != kEmpty; i = (i + 1) % kSlots, ++n)
    if (held[i] == p) return heldSizes[i];
  return 0;
}

// dlsym may allocate before the real allocator is known: serve that from a small arena.
alignas(16) char bootstrap[4096];
size_t bootstrapUsed = 0;
thread_local bool resolving = false;

template <class Fn> Fn next(const char *name) {
  resolving = true;
  Fn fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
  resolving = false;
  return fn;
}

void *fromBootstrap(size_t n) {
  n = (n + 15) & ~size_t{15};
  if (bootstrapUsed + n > sizeof bootstrap) return nullptr;
  void *p = bootstrap + bootstrapUsed;
  bootstrapUsed += n;
  return p;
}

bool watched(void *caller) {
  const auto address = reinterpret_cast<uintptr_t>(caller);
  const int n = rangeCount.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i)
    if (address >= ranges[i].low && address < ranges[i].high) return true;
  return false;
}

// The sizes of the counted allocations, in order.
std::atomic<size_t> sizesAsked[failing_malloc::kMaxSizes];

// True when this allocation is the one to fail.
bool shouldFail(void *caller, size_t size) {
  if (target.load(std::memory_order_relaxed) == 0 || !watched(caller)) return false;
  const long n = count.fetch_add(1) + 1;
  if (n <= static_cast<long>(failing_malloc::kMaxSizes)) sizesAsked[n - 1].store(size);
  if (n != target.load()) return false;
  hasFired = true;
  return true;
}

} // namespace

// Exported whatever the build's default visibility: the libraries' calls must reach these.
#define KIV_INTERPOSED __attribute__((visibility("default")))

extern "C" KIV_INTERPOSED void *malloc(size_t n) {
  static MallocFn real = nullptr;
  if (real == nullptr) {
    if (resolving) return fromBootstrap(n);
    real = next<MallocFn>("malloc");
  }
  void *caller = __builtin_return_address(0);
  if (shouldFail(caller, n)) return nullptr;
  void *block = real(n);
  if (watched(caller)) remember(block, n);
  return block;
}

extern "C" KIV_INTERPOSED void *calloc(size_t n, size_t size) {
  static CallocFn real = nullptr;
  if (real == nullptr) {
    if (resolving) {
      void *p = fromBootstrap(n * size);
      if (p != nullptr) std::memset(p, 0, n * size);
      return p;
    }
    real = next<CallocFn>("calloc");
  }
  void *caller = __builtin_return_address(0);
  if (shouldFail(caller, n * size)) return nullptr;
  void *block = real(n, size);
  if (watched(caller)) remember(block, n * size);
  return block;
}

extern "C" KIV_INTERPOSED void *realloc(void *p, size_t n) {
  static ReallocFn real = nullptr;
  if (real == nullptr) real = next<ReallocFn>("realloc");
  void *caller = __builtin_return_address(0);
  if (shouldFail(caller, n)) return nullptr;
  size_t oldSize = 0;
  const bool wasHeld = forget(p, &oldSize);
  void *block = real(p, n);
  if (block == nullptr && wasHeld) remember(p, oldSize); // a failed realloc leaves the old block as it was
  else if (wasHeld || watched(caller)) remember(block, n);
  return block;
}

#ifndef KIV_NO_FREE_ACCOUNT
// Blocks freed while the real free is being looked up (dlsym may free its own earlier error text).
void *deferred[16];
int deferredCount = 0;
thread_local bool resolvingFree = false;

extern "C" KIV_INTERPOSED void free(void *p) {
  static FreeFn real = nullptr;
  if (p == nullptr) return;
  const auto address = reinterpret_cast<char *>(p);
  if (address >= bootstrap && address < bootstrap + sizeof bootstrap) return; // the arena is never given back
  if (real == nullptr) {
    if (resolvingFree) {
      if (deferredCount < 16) deferred[deferredCount++] = p;
      return;
    }
    resolvingFree = true;
    auto found = reinterpret_cast<FreeFn>(dlsym(RTLD_NEXT, "free"));
    resolvingFree = false;
    real = found;
    for (int i = 0; i < deferredCount; ++i) real(deferred[i]);
    deferredCount = 0;
  }
  forget(p);
  real(p);
}
#endif

namespace failing_malloc {

void watch(std::initializer_list<const char *> nameParts) {
  struct Search {
    std::initializer_list<const char *> parts;
    std::vector<Range> found;
  } search{nameParts, {}};
  dl_iterate_phdr(
      [](dl_phdr_info *info, size_t, void *data) {
        auto *s = static_cast<Search *>(data);
        const char *name = info->dlpi_name != nullptr ? info->dlpi_name : "";
        bool match = false;
        for (const char *part : s->parts) match = match || std::strstr(name, part) != nullptr;
        if (!match) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i)
          if (info->dlpi_phdr[i].p_type == PT_LOAD && (info->dlpi_phdr[i].p_flags & PF_X) != 0)
            s->found.push_back(Range{info->dlpi_addr + info->dlpi_phdr[i].p_vaddr,
                                     info->dlpi_addr + info->dlpi_phdr[i].p_vaddr + info->dlpi_phdr[i].p_memsz});
        return 0;
      },
      &search);
  int n = 0;
  for (const Range &r : search.found)
    if (n < kMaxRanges) ranges[n++] = r;
  rangeCount.store(n, std::memory_order_release);
}

void failNth(long n) {
  {
    HeldLock lock;
    std::memset(held, 0, sizeof held);
    heldCount = 0;
  }
  tracking = n != 0;
  count = 0;
  hasFired = false;
  target = n;
}

long outstanding() { return heldCount.load(); }

bool accounting() {
#ifdef KIV_NO_FREE_ACCOUNT
  return false;
#else
  return true;
#endif
}

bool fired() { return hasFired.load(); }

void record() { failNth(std::numeric_limits<long>::max()); }

std::vector<size_t> sizes() {
  const auto n = static_cast<size_t>(std::min<long>(count.load(), static_cast<long>(kMaxSizes)));
  std::vector<size_t> out;
  for (size_t i = 0; i < n; ++i) out.push_back(sizesAsked[i].load());
  return out;
}

size_t sizeOf(const void *block) { return heldSize(block); }
long counted() { return count.load(); }
bool available() { return true; }

} // namespace failing_malloc
