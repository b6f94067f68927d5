// Files and folders (and standard input, "-") as a source: one input at a time, walked as the run goes
// and read whole through one descriptor; a file that cannot be read or taken as a message fails alone.
#pragma once

#include <functional>

#include "files/input_source.hpp"
#include "running/pipeline.hpp"

namespace flowhost {

class FileSource : public Source {
public:
  // `inputs` is shared by the run's threads; `reading` hears of the bytes read so far (and the size).
  using Reading = std::function<void(const std::filesystem::path &, size_t done, size_t size)>;
  FileSource(InputSource &inputs, Reading reading);
  bool take(std::vector<Envelope> &batch, size_t most, int waitMilliseconds) override;
  // A file's receipt asks nothing: outputs may gather for the sink (to a queue, a window of them).
  size_t mostUnsettled() const override { return static_cast<size_t>(-1); }
  Settled settle(std::vector<Envelope> &batch) override;

private:
  InputSource &inputs_;
  Reading reading_;
};

} // namespace flowhost
