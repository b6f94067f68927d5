// Large heap blocks faulted in as huge pages where the system lets a process ask for them (transparent
// huge pages in "madvise" mode): a fresh 256 MiB block then costs 128 page faults instead of 65,536, which
// on a virtual machine is most of the time a large message spends outside the codec. Nothing changes
// where the system does not offer them.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace kiv {

constexpr size_t kHugePage = size_t{2} << 20;

inline void preferHugePages(void *block, size_t size) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (block == nullptr || size < 4 * kHugePage) return;
  // The whole pages the block lies on, not only its huge-page-aligned middle: advice on part of a mapping
  // splits it in three, and realloc can then no longer move it with mremap but copies it into a new one,
  // holding both at once. The kernel uses huge pages where the mapping is aligned for them.
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t start = reinterpret_cast<uintptr_t>(block) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size + page - 1) & ~(page - 1);
  ::madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE); // advice: a refusal changes nothing
#else
  (void)block;
  (void)size;
#endif
}

// Lets the kernel take back the whole huge pages inside a kept block when it needs the memory
// (MADV_FREE): until then they stay in place and writing to them again costs no fault; taken, they come
// back as fresh zero pages. So kept blocks cost nothing while a process is idle on a machine short of
// memory. Only pages wholly inside the block: what lies beside it belongs to the C library.
inline void lendToKernel(void *block, size_t size) noexcept {
#if defined(__linux__) && defined(MADV_FREE)
  const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(kHugePage - 1);
  if (block != nullptr && end > start) ::madvise(reinterpret_cast<void *>(start), end - start, MADV_FREE); // advice
#else
  (void)block;
  (void)size;
#endif
}

} // namespace kiv
