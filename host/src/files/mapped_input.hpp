// Large regular files mapped rather than read: their pages come straight from the page cache, so no fresh
// memory is faulted in, zeroed and copied into for them, and they do not count as the process's own.
// A file cut short while it is mapped would make reading its lost pages end the process (SIGBUS); the
// guard puts a zero page in place of each such page instead and marks the mapping damaged, so that the
// message fails as its own ("cut short while it was read") and no output made from it goes out.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace flowhost {

// Smaller files are read: a mapping costs more than it saves on them.
constexpr size_t kMappedInputMinimum = size_t{4} << 20;

class MappedInput {
public:
  // The first `size` bytes of the open file `fd`, mapped read only; null where the file cannot be mapped
  // (or the system maps no files this way), and the caller reads it instead.
  static std::shared_ptr<MappedInput> map(int fd, size_t size);
  ~MappedInput();
  MappedInput(const MappedInput &) = delete;
  MappedInput &operator=(const MappedInput &) = delete;
  std::string_view bytes() const { return {static_cast<const char *>(start_), size_}; }
  // Whether a page was lost while mapped (the file was cut short): what was made from it is not the file.
  bool damaged() const;

private:
  MappedInput(void *start, size_t size, int slot) : start_(start), size_(size), slot_(slot) {}
  void *start_;
  size_t size_;
  int slot_; // in the guard's table
};

} // namespace flowhost
