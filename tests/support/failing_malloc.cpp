// The interposed allocator of the test binaries: passes every call on to the next allocator (libc's,
// or the sanitizer's), and fails the chosen one among those made from watched libraries.
#include "failing_malloc.hpp"

#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using MallocFn = void *(*)(size_t);
using CallocFn = void *(*)(size_t, size_t);
using ReallocFn = void *(*)(void *, size_t);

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

// True when this allocation is the one to fail.
bool shouldFail(void *caller) {
  if (target.load(std::memory_order_relaxed) == 0 || !watched(caller)) return false;
  const long n = count.fetch_add(1) + 1;
  if (n != target.load()) return false;
  hasFired = true;
  return true;
}

} // namespace

extern "C" void *malloc(size_t n) {
  static MallocFn real = nullptr;
  if (real == nullptr) {
    if (resolving) return fromBootstrap(n);
    real = next<MallocFn>("malloc");
  }
  if (shouldFail(__builtin_return_address(0))) return nullptr;
  return real(n);
}

extern "C" void *calloc(size_t n, size_t size) {
  static CallocFn real = nullptr;
  if (real == nullptr) {
    if (resolving) {
      void *p = fromBootstrap(n * size);
      if (p != nullptr) std::memset(p, 0, n * size);
      return p;
    }
    real = next<CallocFn>("calloc");
  }
  if (shouldFail(__builtin_return_address(0))) return nullptr;
  return real(n, size);
}

extern "C" void *realloc(void *p, size_t n) {
  static ReallocFn real = nullptr;
  if (real == nullptr) real = next<ReallocFn>("realloc");
  if (shouldFail(__builtin_return_address(0))) return nullptr;
  return real(p, n);
}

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
  count = 0;
  hasFired = false;
  target = n;
}

bool fired() { return hasFired.load(); }
long counted() { return count.load(); }
bool available() { return true; }

} // namespace failing_malloc
