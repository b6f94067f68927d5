#include "files/mapped_input.hpp"

#if !defined(_WIN32)
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#endif

namespace flowhost {

#if defined(_WIN32)

std::shared_ptr<MappedInput> MappedInput::map(int, size_t) { return nullptr; }
MappedInput::~MappedInput() = default;
bool MappedInput::damaged() const { return false; }

#else

namespace {

// The live mappings, for the SIGBUS handler: plain atomics, which it may read. A slot is claimed by
// setting its end last and freed by clearing its end first.
constexpr int kSlots = 256;
struct Slot {
  std::atomic<uintptr_t> start{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<bool> damaged{false};
};
Slot slots[kSlots];
std::mutex claiming;
struct sigaction previous{};

void onBusError(int signal, siginfo_t *info, void *context) {
  const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  for (Slot &slot : slots) {
    const uintptr_t end = slot.end.load();
    if (address < slot.start.load() || address >= end) continue;
    // A page of the file that is gone: zeros in its place, and the mapping marked. The read that faulted
    // is made again and goes on.
    static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    void *at = reinterpret_cast<void *>(address & ~(page - 1));
    if (::mmap(at, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      slot.damaged.store(true);
      return;
    }
    break;
  }
  // Not ours, or no page could be put in: what would have happened without the guard happens.
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction != nullptr) return previous.sa_sigaction(signal, info, context);
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    return previous.sa_handler(signal);
  }
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

bool guardInstalled() {
  static const bool installed = [] {
    struct sigaction action{};
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGBUS, &action, &previous) == 0;
  }();
  return installed;
}

int claimSlot(void *start, size_t size) {
  std::lock_guard<std::mutex> lock(claiming);
  for (int i = 0; i < kSlots; ++i) {
    if (slots[i].end.load() != 0) continue;
    slots[i].damaged.store(false);
    slots[i].start.store(reinterpret_cast<uintptr_t>(start));
    slots[i].end.store(reinterpret_cast<uintptr_t>(start) + size);
    return i;
  }
  return -1;
}

} // namespace

std::shared_ptr<MappedInput> MappedInput::map(int fd, size_t size) {
  if (size < kMappedInputMinimum || !guardInstalled()) return nullptr;
  void *start = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (start == MAP_FAILED) return nullptr;
  const int slot = claimSlot(start, size);
  if (slot < 0) {
    ::munmap(start, size);
    return nullptr;
  }
  std::shared_ptr<MappedInput> mapped(new (std::nothrow) MappedInput(start, size, slot));
  if (!mapped) { // nothing owns the mapping yet
    slots[slot].end.store(0);
    ::munmap(start, size);
  }
  return mapped;
}

MappedInput::~MappedInput() {
  slots[slot_].end.store(0); // before the pages go: a fault there now is not ours
  ::munmap(start_, size_);
}

bool MappedInput::damaged() const { return slots[slot_].damaged.load(); }

#endif

} // namespace flowhost
