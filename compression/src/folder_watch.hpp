// What changed in a folder since it was last asked, by name, from the kernel's notifications (inotify),
// so that a folder of many files need not be listed and every file looked at again to find one change.
// Where there are no notifications (another system, no inotify instance left, the queue overflowed, the
// folder itself moved or went), the answer is "everything": list it again.
#pragma once

#include <set>
#include <string>

namespace compression {

class FolderWatch {
public:
  FolderWatch() = default;
  ~FolderWatch();
  FolderWatch(const FolderWatch &) = delete;
  FolderWatch &operator=(const FolderWatch &) = delete;

  // Starts watching `folder` (again), before it is listed, so that nothing changed during the listing is
  // missed. Without notifications every later take() says "everything".
  void start(const std::string &folder);
  // The names changed since the last call, into `names`; false when everything must be looked at again.
  bool take(std::set<std::string> &names);
  bool watching() const { return !lost_; }

private:
  int descriptor_ = -1;
  int watch_ = -1;
  bool lost_ = true; // no notifications (yet, or any more)
};

} // namespace compression
