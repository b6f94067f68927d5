#include "folder_watch.hpp"

#if defined(__linux__)
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace compression {

#if defined(__linux__)

FolderWatch::~FolderWatch() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

void FolderWatch::start(const std::string &folder) {
  if (descriptor_ < 0) descriptor_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (descriptor_ < 0) return; // no instance left: every reading lists the folder
  if (watch_ >= 0) ::inotify_rm_watch(descriptor_, watch_);
  constexpr uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  watch_ = ::inotify_add_watch(descriptor_, folder.c_str(), kChanges);
  lost_ = watch_ < 0;
  std::set<std::string> before; // what is queued from an earlier watch is covered by the listing to come
  if (!lost_) take(before);
}

bool FolderWatch::take(std::set<std::string> &names) {
  if (lost_) return false;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(descriptor_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return !lost_;
    if (got <= 0) {
      lost_ = true;
      return false;
    }
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const char *name = buffer + at + sizeof event;
      at += static_cast<ssize_t>(sizeof event + event.len);
      if ((event.mask & IN_Q_OVERFLOW) != 0) lost_ = true;
      if (event.wd != watch_) continue; // an earlier watch's, or its removal
      if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) != 0) lost_ = true;
      if (event.len > 0) names.insert(std::string(name, ::strnlen(name, event.len)));
    }
    if (lost_) return false;
  }
}

#else

FolderWatch::~FolderWatch() = default;
void FolderWatch::start(const std::string &) {}
bool FolderWatch::take(std::set<std::string> &) { return false; }

#endif

} // namespace compression
