#include "dictionaries/run_dictionaries.hpp"

#include <map>

#include "compression.h"
#include "dictionaries/ledger.hpp"
#include "dictionaries/retraining.hpp"

namespace flowhost {

RunAround runDictionaries() {
  RunAround around;
  around.added = [](const std::string &name, const std::string &origin) {
    if (const char *folder = compressionDictionaryFolder()) noteOrigin(folder, name, origin);
  };
  around.train = [](const std::string &name, const TrainedNodes &trained, RunContext &context, PublishDictionary publish) {
    auto retrainer = std::make_shared<Retrainer>(RetrainingSettings{name, trained.level, 0.1}, context, std::move(publish));
    for (FlowNode *node : trained.nodes) node->taking = [r = retrainer.get()](std::string_view bytes) { r->sample(bytes); };
    return std::shared_ptr<void>(retrainer);
  };
  around.ended = [](const Flow &flow) { // the run's uses of each dictionary, for dict list
    const char *folder = compressionDictionaryFolder();
    if (folder == nullptr || *folder == 0) return;
    std::map<unsigned, DictionaryUses> uses;
    for (const auto &node : flow.nodes())
      for (const auto &[id, use] : node->dictionariesUsed()) {
        uses[id].messages += use.messages;
        uses[id].bytes += use.bytes;
      }
    noteUses(folder, uses);
  };
  return around;
}

} // namespace flowhost
