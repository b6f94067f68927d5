#include "running/interruption.hpp"

#include <unistd.h>
#if defined(_WIN32)
#include "windows_headers.hpp"
#else
#include <pthread.h>
#endif

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string_view>
#include <thread>

#include "running/log_lines.hpp"

namespace flowhost::interruption {
namespace {

constexpr int kSlots = 512; // more than the most threads, each with a few outputs in flight
constexpr int kFree = 0;
constexpr int kClaimed = 1;   // being filled in
constexpr int kPublished = 2; // holds a whole path
struct Slot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX];
};
Slot slots[kSlots];
std::atomic<long> finishedMessages{0};
std::atomic<int> threadsNaming{0};   // threads between naming a message's outputs and counting it
std::atomic<bool> endingNow{false};  // the handler is ending the process: no more outputs are named
thread_local bool namingHere = false; // this thread is one of `threadsNaming`
#if !defined(_WIN32)
thread_local sigset_t maskBefore;
#endif
std::atomic<bool> gracefulStop{false};
std::atomic<int> stopSignal{0};
static_assert(std::atomic<long>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free);

void say(const char *text) {
  for (size_t left = std::strlen(text); left > 0;) {
    const ssize_t n = ::write(STDERR_FILENO, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

// One line as the run's lines are written: text after a line break (the terminal's ^C), or a JSON object
// with --log-format json. `message` and `rest` hold nothing that JSON would escape.
void line(const char *level, const char *message, const char *rest) {
  if (logFormat() == LogFormat::Text) {
    say("\nflowhost: ");
    say(message);
    say(rest);
    say("\n");
    return;
  }
  char time[32];
#if defined(_WIN32)
  utcTimeOf(static_cast<long long>(std::time(nullptr)), 0, time);
#else
  timespec clock{};
  clock_gettime(CLOCK_REALTIME, &clock); // async-signal-safe, where the C library's time functions are not
  utcTimeOf(static_cast<long long>(clock.tv_sec), static_cast<long>(clock.tv_nsec / 1000000), time);
#endif
  say("{\"time\":\"");
  say(time);
  say("\",\"level\":\"");
  say(level);
  say("\",\"event\":\"run\",\"message\":\"");
  say(message);
  say(rest);
  say("\"}\n");
}

void onSignal(int signal) {
#if defined(_WIN32)
  std::signal(signal, onSignal); // the C runtime resets a signal to its default before the handler runs
#endif
  int none = 0;
  if (gracefulStop.load() && stopSignal.compare_exchange_strong(none, signal)) {
    line("warning", "stopping: the messages in flight are finished or handed back (again to stop at once)", "");
    return;
  }
  // A thread naming a message's outputs counts it first (it does not take the signal meanwhile, so it
  // is not this one); the wait is bounded in case it is stuck in the file system.
  endingNow.store(true);
  for (int waited = 0; threadsNaming.load() > 0 && waited < 2000; ++waited) {
#if defined(_WIN32)
    ::Sleep(1);
#else
    timespec millisecond{0, 1000000};
    ::nanosleep(&millisecond, nullptr);
#endif
  }
  for (Slot &slot : slots)
    if (slot.state.load(std::memory_order_acquire) == kPublished) ::unlink(slot.path);
  char digits[24];
  char *p = digits + sizeof digits;
  *--p = 0;
  long n = finishedMessages.load();
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  const std::string_view said = signal == SIGINT ? "interrupted; messages finished: " : "terminated; messages finished: ";
  char message[96];
  std::memcpy(message, said.data(), said.size());
  std::strcpy(message + said.size(), p);
  line("error", message, "; no partial output is left");
  ::_exit(128 + signal);
}

} // namespace

void install(bool graceful) {
  gracefulStop.store(graceful);
#if defined(_WIN32)
  std::signal(SIGINT, onSignal); // the C runtime's signals
  std::signal(SIGTERM, onSignal);
#else
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
#endif
}

int track(const char *path) {
  if (std::strlen(path) >= PATH_MAX) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!slots[i].state.compare_exchange_strong(expected, kClaimed, std::memory_order_acquire)) continue;
    std::strcpy(slots[i].path, path);
    slots[i].state.store(kPublished, std::memory_order_release); // the handler sees a whole path or none
    return i;
  }
  return -1;
}

void untrack(int slot) {
  if (slot >= 0) slots[slot].state.store(kFree, std::memory_order_release);
}

int stopRequested() { return stopSignal.load(); }

void naming() {
  if (namingHere) return;
#if !defined(_WIN32)
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, &maskBefore);
#endif
  threadsNaming.fetch_add(1);
  namingHere = true;
  if (endingNow.load()) { // too late: the handler counts without this message and ends the process
    namingHere = false;
    threadsNaming.fetch_sub(1); // the signals stay blocked here: the handler runs once, elsewhere
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
}

void release() {
  if (!namingHere) return;
  namingHere = false;
  threadsNaming.fetch_sub(1);
#if !defined(_WIN32)
  pthread_sigmask(SIG_SETMASK, &maskBefore, nullptr); // a signal that came meanwhile is taken here
#endif
}

void finished() {
  finishedMessages.fetch_add(1);
  release();
}

} // namespace flowhost::interruption
