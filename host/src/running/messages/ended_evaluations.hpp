// Messages given again that this process was evaluating when it ended (the kernel killed it for memory,
// it crashed): noted in the file `under-way` of the run's state folder ($STATE_DIRECTORY, which systemd
// gives the unit), so that at the next start each such evaluation counts against its message as a lost
// link does, and one that ends the process again and again is failed without being evaluated once more.
// Only what this host saw counts: an evaluation begun and not ended. A graceful stop ends nothing of the
// kind, and first deliveries are not noted at all (they cost nothing here).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "running/run_context.hpp"

namespace flowhost {

class EndedEvaluations {
public:
  EndedEvaluations() = default;
  ~EndedEvaluations();
  EndedEvaluations(const EndedEvaluations &) = delete;
  EndedEvaluations &operator=(const EndedEvaluations &) = delete;
  // The state folder from the environment ($STATE_DIRECTORY, its first folder), or "" for none.
  static std::string stateFolder();
  // Reads what the processes before left in `folder`, and goes on in a new file there; without a folder
  // (or when it cannot be written: a line says so) nothing is noted.
  void open(const std::string &folder, RunContext &context);
  // How many times the process ended while it evaluated the message.
  int of(uint64_t digest) const;
  void begin(uint64_t digest);
  void end(uint64_t digest);
  // The message is settled: forgotten.
  void settled(uint64_t digest);

private:
  void note(char what, uint64_t digest);
  // Writes `text` as the whole file, put in place at once, and appends to it from then on; false on failure.
  bool rewrite(const std::string &text);
  mutable std::mutex mutex_;
  std::string path_;
  int fd_ = -1;
  long notes_ = 0;                           // appended since the file was last written whole
  std::unordered_map<uint64_t, int> counts_; // carried over: ended during an evaluation
  std::unordered_map<uint64_t, int> open_;   // begun and not ended in this process
};

} // namespace flowhost
