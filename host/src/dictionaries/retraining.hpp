// A dictionary that keeps up with the messages (run --train NAME): the bytes entering each node that packs
// with dict=NAME are sampled into a bounded window of recent messages (every tenth held back for
// measuring). From time to time a candidate is trained on the window and measured against the dictionary
// in use on the held-back samples; when it makes them smaller by the set share, it gets a new ID, is
// published to the dictionary stream (when the run has one) and, once the server confirmed it, takes the
// dictionary's name in the folder, so that the nodes pack with it from then on. The one it replaces stays
// under NAME-ID, so every frame written with it still unpacks. Training takes at most about a tenth of
// one core.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "running/run_around.hpp"
#include "running/run_context.hpp"

namespace flowhost {

struct RetrainingSettings {
  std::string name;   // dict=NAME
  int level = 3;      // the zstd level its frames are packed at
  double share = 0.1; // a candidate that makes held-back samples this share smaller replaces it
};

class Retrainer {
public:
  // `publish` puts a new dictionary on the stream (null when the run has no stream).
  using Publish = PublishDictionary;
  Retrainer(RetrainingSettings settings, RunContext &context, Publish publish);
  ~Retrainer();
  Retrainer(const Retrainer &) = delete;
  Retrainer &operator=(const Retrainer &) = delete;

  // A message entering a node that packs with the dictionary; from any thread.
  void sample(std::string_view message);
  long retrained() const;

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace flowhost
