// flowhost: runs messages through node plug-ins without a broker.
//   flowhost classes [PLUGIN...]                       factories, classes and their attributes
//   flowhost run FLOW.json INPUT... [-o DIR]            a flow file over files and folders
//   flowhost pack FILE... [-s SPECIAL] [-o DIR | -c]    one PackNode
//   flowhost depack FILE... [-o DIR | -c]               one DepackNode
// "-" reads standard input. Exit status: 0 when every message went through, 1 when some failed, 2 when
// the command line, the flow or the setup is wrong, 128 + the signal when interrupted.
#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "flow/catalogue.hpp"
#include "cci_exception.hpp"
#include "mapping/cci_text.hpp"
#include "compression.h"
#include "flow/flow_graph.hpp"
#include "flow/flow_file.hpp"
#include "running/interruption.hpp"
#include "mapping/message_files.hpp"
#include "flow/plugins.hpp"
#include "running/queue_runner.hpp"
#include "running/runner.hpp"

namespace {

using namespace flowhost;

constexpr int kAllWent = 0;
constexpr int kSomeFailed = 1;
constexpr int kBadUse = 2;
constexpr const char *kVersion = "flowhost 0.1.0";

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void addCatalogueDirectories(const Plugins &plugins, Catalogues &catalogues) {
  for (const auto &plugin : plugins.loaded()) catalogues.addDirectory(plugin->path.parent_path());
}

int listClasses(std::vector<std::string> paths) {
  if (paths.empty()) paths.push_back(defaultPlugin().string());
  Plugins plugins;
  for (const std::string &path : paths) {
    const LoadedPlugin &plugin = plugins.load(std::filesystem::absolute(path));
    std::printf("%s\n", plugin.path.string().c_str());
    for (CciFactory *factory : plugin.factories) {
      std::printf("  factory %s\n", cbhFactoryName(factory));
      for (int i = 0; i < cbhClassCount(factory); ++i) {
        const CniNodeVft *vft = cbhClassVft(factory, i);
        std::printf("    class %s\n", cbhClassName(factory, i));
        CciNode *object = cbhCreateNodeObject("probe");
        std::vector<CciChar> name(64, 0);
        CciContext *context = vft->createContext(factory, name.data(), object);
        for (const auto &[attribute, value] : attributesOf(vft, context))
          std::printf("      %-14s default \"%s\"\n", attribute.c_str(), value.c_str());
        vft->deleteContext(context);
        cbhDeleteNodeObject(object);
      }
    }
  }
  return kAllWent;
}

// Every compressing node's special string is checked before any work: a bad one fails the run once.
void checkSpecialStrings(const Flow &flow) {
  for (const auto &node : flow.nodes()) {
    if (node->className != "PackNode") continue;
    const std::string special = attributeOf(node->vft, node->context, "specialString");
    if (const char *why = compressionSpecialError(toCci(special).data()))
      throw UsageError("node \"" + node->name + "\": " + why);
  }
}

struct Destination {
  std::string folder; // empty: standard output
  bool force = false;
};

// The queue options as given: addresses checked, the dead-letter queue named.
QueueOptions queueOptions(const std::string &from, const std::string &to, const std::string &deadLetter) {
  QueueOptions queue;
  try {
    if (!from.empty()) queue.from = parseAmqpAddress(from);
    if (!to.empty()) queue.to = parseAmqpAddress(to);
  } catch (const AddressError &e) {
    throw UsageError(e.what());
  }
#ifndef FLOWHOST_QUEUES
  if (queue.from || queue.to) throw UsageError("this flowhost was built without queue support (librabbitmq)");
#endif
  if (!deadLetter.empty() && !queue.from) throw UsageError("--dead-letter goes with --from");
  if (queue.from) queue.deadLetter = deadLetter.empty() ? queue.from->queue + ".failed" : deadLetter;
  if (queue.from && queue.deadLetter == queue.from->queue) throw UsageError("the dead-letter queue cannot be the input queue");
  if (queue.from && queue.to && queue.to->queue == queue.from->queue && queue.to->server() == queue.from->server())
    throw UsageError("--to names the input queue: every message would come round again");
  return queue;
}

// Consumes a queue until it is idle or the run is stopped.
int runFromQueue(Flow &flow, Catalogues &catalogues, const QueueOptions &queue, const Destination &destination, const RunOptions &options) {
  std::optional<InputSource> none;
  std::optional<OutputFiles> files;
  if (!queue.to) {
    std::error_code code;
    std::filesystem::create_directories(destination.folder, code);
    if (code) throw UsageError("cannot make the output folder " + destination.folder + ": " + code.message());
    none.emplace(std::vector<std::string>{});
    files.emplace(destination.folder, destination.force, *none);
  }
  interruption::install(true);
  return runQueue(flow, catalogues, files ? &*files : nullptr, queue, options);
}

int runFlow(const FlowDescription &described, const std::vector<std::string> &inputPaths, const Destination &destination,
            RunOptions options, const QueueOptions &queue = {}) {
  Plugins plugins;
  Catalogues catalogues;
  Flow flow(described, plugins);
  addCatalogueDirectories(plugins, catalogues);
  checkSpecialStrings(flow);
  if (queue.from) return runFromQueue(flow, catalogues, queue, destination, options);
  if (queue.to) {
    options.publisher = [to = *queue.to, retry = queue.retrySeconds] { return std::make_unique<QueuePublisher>(to, retry); };
    InputSource inputs(inputPaths);
    OutputFiles unused(destination.folder, false, inputs);
    interruption::install();
    return runInputs(flow, catalogues, inputs, unused, options) == 0 ? kAllWent : kSomeFailed;
  }
  if (!destination.folder.empty()) {
    std::error_code code;
    std::filesystem::create_directories(destination.folder, code);
    if (code) throw UsageError("cannot make the output folder " + destination.folder + ": " + code.message());
  } else {
    options.threads = 1; // standard output takes the messages in order
  }
  InputSource inputs(inputPaths);
  if (!destination.folder.empty()) inputs.skipFolder(destination.folder);
  OutputFiles outputs(destination.folder, destination.force, inputs);
  interruption::install();
  return runInputs(flow, catalogues, inputs, outputs, options) == 0 ? kAllWent : kSomeFailed;
}

} // namespace

int main(int argc, char **argv) {
  // A host passes messages of similar sizes one after another: its heap keeps blocks of up to 32 MiB
  // instead of mapping, returning and faulting them in again for every message.
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
#if defined(_WIN32)
  // Messages are bytes: no newline translation on the standard streams.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  CLI::App app{"flowhost: runs messages through node plug-ins (PackNode, DepackNode) without a broker"};
  app.require_subcommand(1);
  app.set_version_flag("--version", kVersion);

  std::vector<std::string> classPlugins;
  auto *classes = app.add_subcommand("classes", "List the factories, classes and attributes (with defaults) of plug-ins");
  classes->add_option("plugins", classPlugins, "Plug-in files (default: packNode.lil beside flowhost)");

  std::string flowFile;
  std::vector<std::string> inputs;
  std::vector<std::string> settings;
  RunOptions options;
  std::optional<std::string> outputFolder;
  bool toStandardOutput = false;
  bool force = false;
  auto *run = app.add_subcommand("run", "Run files and folders through the flow of a flow file");
  run->add_option("flow", flowFile, "Flow file (JSON)")->required();
  run->add_option("inputs", inputs, "Input files and folders (*.tree.json files give whole trees; - is standard input)");
  std::string from, to, deadLetter;
  QueueOptions queue;
  run->add_option("--from", from, "Consume messages from a queue: amqp://[USER:PASS@]HOST[:PORT]/QUEUE");
  run->add_option("--to", to, "Publish what leaves the flow to a queue: amqp://[USER:PASS@]HOST[:PORT]/QUEUE");
  run->add_option("--dead-letter", deadLetter, "With --from: the queue for messages that fail (default: QUEUE.failed)");
  run->add_option("--prefetch", queue.prefetch, "With --from: unacknowledged messages a thread holds at most")->check(CLI::Range(1, 65535));
  run->add_option("--until-idle", queue.untilIdleSeconds, "With --from: end once the queue has been empty this many seconds")
      ->check(CLI::Range(0.0, 1e9));
  run->add_option("--retry", queue.retrySeconds, "Try a lost connection again for this many seconds before giving up")->check(CLI::Range(0.0, 1e9));
  run->add_option("-o,--output", outputFolder, "Output folder (default: flow-out)");
  run->add_option("--set", settings, "Set an attribute over the flow file's: node.attribute=value");
  run->add_flag("--trees", options.trees, "Write whole message trees (*.tree.json) rather than the bytes at the last node's output path");

  std::string special;
  std::string plugin;
  auto *pack = app.add_subcommand("pack", "Compress files with one PackNode");
  auto *depack = app.add_subcommand("depack", "Decompress files with one DepackNode");
  for (CLI::App *command : {pack, depack}) {
    command->add_option("files", inputs, "Files and folders (- is standard input)")->required();
    command->add_option("-o,--output", outputFolder, "Output folder (default: the current folder)");
    command->add_flag("-c,--stdout", toStandardOutput, "Write to standard output (one thread, in order)");
    command->add_option("--plugin", plugin, "The plug-in file (default: packNode.lil beside flowhost)");
  }
  for (CLI::App *command : {run, pack, depack}) {
    command->add_option("-t,--threads", options.threads, "Evaluate messages on this many threads")->check(CLI::Range(1, 256));
    command->add_flag("-f,--force", force, "Replace existing output files (never an input, never an output of this run)");
    command->add_flag("-q,--quiet", options.quiet, "No summary");
    command->add_flag("-v,--verbose", options.verbose, "Failures and log entries with trace text, inserts and origin");
  }
  pack->add_option("-s,--special", special, "The codec: zstd (default), gzip, zlib, lz4, xz, bzip2, with :level");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion &) {
    std::printf("%s\n", kVersion);
    return kAllWent;
  } catch (const CLI::ParseError &e) {
    std::fprintf(stderr, "flowhost: %s (flowhost --help shows the usage)\n", e.what());
    return kBadUse;
  }
  try {
    if (classes->parsed()) return listClasses(classPlugins);
    // A misconfigured output bound stops the run before any work, not once per message.
    if (const char *why = compressionConfigurationError()) throw UsageError(why);
    if (toStandardOutput && outputFolder) throw UsageError("-c writes to standard output; it does not go with -o");
    Destination destination;
    destination.force = force;
    if (run->parsed()) {
      FlowDescription described = readFlowFile(flowFile);
      for (const std::string &setting : settings) applySetting(described, setting);
      QueueOptions given = queueOptions(from, to, deadLetter);
      given.prefetch = queue.prefetch;
      given.untilIdleSeconds = queue.untilIdleSeconds;
      given.retrySeconds = queue.retrySeconds;
      if (given.from && !inputs.empty()) throw UsageError("--from takes the messages from the queue; give no input files with it");
      if (!given.from && inputs.empty()) throw UsageError("run needs input files or folders, or --from");
      if (given.to && outputFolder) throw UsageError("--to publishes what leaves; it does not go with -o");
      if (given.to && options.trees) throw UsageError("--to publishes bytes; it does not go with --trees");
      destination.folder = outputFolder.value_or("flow-out");
      return runFlow(described, inputs, destination, options, given);
    }
    const bool packing = pack->parsed();
    const bool standardInputOnly = inputs.size() == 1 && inputs[0] == "-";
    // Standard input goes to standard output unless a folder is named, as the standard tools do.
    if (toStandardOutput || (standardInputOnly && !outputFolder)) {
      if (packing && isatty(STDOUT_FILENO) != 0)
        throw UsageError("will not write compressed data to a terminal (redirect it, or use -o)");
    } else {
      destination.folder = outputFolder.value_or(".");
    }
    const std::filesystem::path pluginPath = plugin.empty() ? defaultPlugin() : std::filesystem::absolute(plugin);
    std::vector<std::pair<std::string, std::string>> attributes;
    if (packing) attributes.emplace_back("specialString", special);
    return runFlow(singleNodeFlow(pluginPath, packing ? "PackNode" : "DepackNode", attributes), inputs, destination, options);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "flowhost: %s\n", e.what());
  }
  return kBadUse;
}
