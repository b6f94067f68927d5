// libzstd's dictionary trainer over a set of samples, and the measure of a dictionary on samples it has
// not seen, compressed one by one as messages are: what `dict train` and a run's retraining share.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "running/failures.hpp"

namespace flowhost {

// Samples end to end in one block, as the trainer takes them.
struct SampleSet {
  std::string bytes;
  std::vector<size_t> sizes;
  void add(std::string_view sample) {
    if (sample.empty()) return; // an empty message teaches nothing
    bytes.append(sample);
    sizes.push_back(sample.size());
  }
};

// A dictionary of at most `size` bytes (with ID `id`; 0: the trainer's own choice). `quick`: one pass with
// set parameters rather than a search for the best (several times faster, a little larger frames). Throws
// UsageError when the samples do not make one.
std::string trainOn(const SampleSet &samples, size_t size, unsigned id = 0, bool quick = false);

struct MeasuredSizes {
  size_t original = 0, plain = 0, withDictionary = 0;
};
// Compresses samples one by one at one level, without and with a dictionary, keeping its context and the
// last dictionary it digested from one measure to the next (a check that runs often costs no allocation).
class Measurer {
public:
  explicit Measurer(int level);
  ~Measurer();
  Measurer(const Measurer &) = delete;
  Measurer &operator=(const Measurer &) = delete;
  // `plainToo`: also without a dictionary (MeasuredSizes::plain; 0 otherwise). A dictionary that zstd
  // cannot load throws UsageError.
  MeasuredSizes operator()(const SampleSet &samples, std::string_view dictionary, bool plainToo = true);

private:
  int level_;
  struct Contexts;
  std::unique_ptr<Contexts> contexts_;
};

} // namespace flowhost
