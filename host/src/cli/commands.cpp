/*
 * Implements four commands: listing plug-in classes, checking a flow file, running a pipeline and
 * publishing a dictionary file. Checking and running share the same checks, namely compression
 * special strings, `checkedEnds` and `dictionaryStreamOf`, before anything connects. A check then
 * probes the ends without changing anything and returns an exit status. A run opens the ends and
 * may start a metrics server. It can also catch up with a dictionary stream and start training
 * before it calls `runFlow`. Problems in the settings are thrown as `UsageError`; problems that
 * may pass are thrown as `SetupFailure`.
 */
#include "cli/commands.hpp"

#include <algorithm>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>
#include <filesystem>

#include "cli/secrets.hpp"
#include "compression.h"
#include "flow/catalogue.hpp"
#include "flow/flow_graph.hpp"
#include "flow/plugins.hpp"
#include "mapping/cci_text.hpp"
#include "mapping/nearest_word.hpp"
#include "running/messages/dictionary_channel.hpp"
#include "running/log_lines.hpp"
#include "running/runner.hpp"
#ifdef FLOWHOST_METRICS
#include "service/metrics.hpp"
#include "service/metrics_server.hpp"
#endif

namespace flowhost {
namespace {

// Each loaded plug-in's folder is added as a catalogue directory.
void addCatalogueDirectories(const Plugins &plugins, Catalogues &catalogues) {
  for (const auto &plugin : plugins.loaded()) catalogues.addDirectory(plugin->path.parent_path());
}

// Every compressing node's special string is checked before any work: a bad one fails the run once.
void checkSpecialStrings(const Flow &flow) {
  // Only nodes that compress are checked; other codings are skipped.
  for (const auto &node : flow.nodes()) {
    if (node->coding != Coding::Packs) continue;
    const std::string special = attributeOf(node->vft, node->context, "specialString");
    // A non-null reason means the special string is refused.
    if (const char *why = compressionSpecialError(toCci(special).data()))
      throw UsageError("node \"" + node->name + "\": " + why);
  }
}

// The ends a run's settings name, checked without connecting or writing: each end takes its addresses
// and every option given to it, and the two do not clash.
struct Ends {
  // Settings of each end: the given text plus the password.
  EndSettings from, to;
  // The end kinds chosen from the addresses; they point to kinds owned elsewhere.
  const EndKind *source = nullptr;
  const EndKind *sink = nullptr;
  std::string described; // "from ... to ..."
};

// Copies only the text part of each choice into the settings and gives both ends the one password
// read from the password file. It then picks each end's kind from its addresses and checks that
// each can play its role. Next come each end's options, then the descriptions, then the pair check
// when both ends are of one kind, then the sink against the flow. An `EndError` becomes a
// `UsageError`.
Ends checkedEnds(const RunChoice &choice, const Flow &flow) {
  Ends ends;
  static_cast<EndText &>(ends.from) = choice.from;
  static_cast<EndText &>(ends.to) = choice.to;
  ends.from.password = ends.to.password = readSecret(choice.passwordFile, choice.passwordFileBase);
  try {
    if (ends.from.addresses.empty()) throw UsageError("run needs input files or folders, or --from");
    ends.source = &endFor(ends.from.addresses);
    ends.sink = &endFor(ends.to.addresses);
    // An option no end of this run takes is a mistake, not something to pass over.
    const auto takes = [](const EndSettings &settings, const std::vector<EndOption> &options, const EndKind &kind, const char *side) {
      for (const auto &[key, value] : settings.values) {
        bool known = false;
        std::vector<std::string> keys;
        for (const EndOption &option : options) {
          known = known || option.key == key;
          keys.push_back(option.key);
        }
        if (!known) throw UsageError(settings.origin(key) + " does not go with " + kind.name + " as the " + side + didYouMean(key, keys));
      }
    };
    if (!ends.source->checkSource) throw UsageError(ends.source->name + " cannot be a source");
    if (!ends.sink->checkSink) throw UsageError(ends.sink->name + " cannot be a destination");
    takes(ends.from, ends.source->sourceOptions, *ends.source, "source");
    takes(ends.to, ends.sink->sinkOptions, *ends.sink, "destination");
    ends.described = ends.source->checkSource(ends.from) + ", " + ends.sink->checkSink(ends.to);
    // The pair check runs only when both ends are of the same kind.
    if (ends.source == ends.sink && ends.source->checkPair) ends.source->checkPair(ends.from, ends.to);
    if (ends.sink->checkSinkFlow) ends.sink->checkSinkFlow(ends.to, flow);
  } catch (const EndError &e) {
    throw UsageError(e.what());
  }
  return ends;
}

// How long a message whose frames name a dictionary not in the folder yet is held for it, when a
// dictionary stream is followed: long enough for a producer's new dictionary to reach this process.
constexpr double kDefaultDictionaryWaitSeconds = 60;

// The dictionary stream a run follows, checked without connecting; null when it follows none.
struct DictionaryStreamChoice {
  DictionaryStreamAt at;
  double waitSeconds = kDefaultDictionaryWaitSeconds;
};
// With no address, any dictionary option is an error naming the first one given. Otherwise only
// `queue` and `wait` are accepted.
std::optional<DictionaryStreamChoice> dictionaryStreamOf(const RunChoice &choice, const std::optional<std::string> &password) {
  const EndText &given = choice.dictionaries;
  if (given.addresses.empty()) {
    if (!given.values.empty()) throw UsageError(given.origins.begin()->second + " needs a dictionary stream's address (--dictionaries-from)");
    return std::nullopt;
  }
  DictionaryStreamChoice stream;
  stream.at.addresses = given.addresses;
  for (const auto &[key, value] : given.values) {
    // Names where the key was given when that is recorded, else the bare key.
    const std::string where = given.origins.count(key) != 0 ? given.origins.at(key) : key;
    if (key == "queue") {
      stream.at.queue = value;
    } else if (key == "wait") {
      char *end = nullptr;
      stream.waitSeconds = std::strtod(value.c_str(), &end);
      // The whole text must be a number in 0..86400: "90" and "1e3" are taken, "-1" and "5s" are
      // refused, and "nan" fails the range test.
      if (value.empty() || *end != 0 || !(stream.waitSeconds >= 0 && stream.waitSeconds <= 86400))
        throw UsageError(where + " must be a number of seconds from 0 to 86400");
    } else {
      throw UsageError(where + " is not an option of a dictionary stream (address, queue, wait)");
    }
  }
  if (stream.at.queue.empty()) throw UsageError("a dictionary stream needs its name (--dictionaries-stream)");
  if (compressionDictionaryFolder() == nullptr)
    throw UsageError("following a dictionary stream needs a dictionary folder to write to (COMPRESSION_DICTIONARIES)");
  // `at.password` points into the caller's optional, which must outlive every use of `at`.
  if (password) stream.at.password = &*password;
  try {
    checkDictionaryStream(stream.at);
  } catch (const DictionaryStreamError &e) {
    throw UsageError(e.what());
  }
  return stream;
}

} // namespace

// With no paths, the default plug-in is listed. Each class gets a probe node object and a context
// so its attributes' default values can be read. The context is deleted before the node object.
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
        // A zeroed 64-unit buffer serves as the context's name.
        std::vector<CciChar> name(64, 0);
        CciContext *context = vft->createContext(factory, name.data(), object);
        for (const auto &[attribute, value] : attributesOf(vft, context))
          std::printf("      %-14s default \"%s\"\n", attribute.c_str(), value.c_str());
        vft->deleteContext(context);
        cbhDeleteNodeObject(object);
      }
    }
  }
  return 0;
}

// Returns 2 when a probe finds a configuration problem, 1 when an end cannot be reached and 0
// otherwise; problems in the settings are thrown.
int checkFlowFile(const std::string &path) {
  const FlowDescription described = readFlowFile(path);
  Plugins plugins;
  Flow flow(described, plugins);
  checkSpecialStrings(flow);
  // Every refusal that run would meet before its first message is met here, before a service starts:
  // the options as run takes them from the file alone.
  if (const char *why = compressionConfigurationError()) throw UsageError(why);
  // An empty `GivenRun` means the options come from the file alone.
  RunChoice choice = chooseRun(described.run, path, GivenRun{});
  const Ends ends = checkedEnds(choice, flow);
  // Only the checks matter here; the returned stream is discarded, as are the trained nodes below.
  dictionaryStreamOf(choice, ends.from.password);
  if (!choice.train.empty()) nodesPackingWith(flow, choice.train);
#ifdef FLOWHOST_METRICS
  if (!choice.metrics.empty()) try {
      parseMetricsAddress(choice.metrics);
    } catch (const std::invalid_argument &e) {
      throw UsageError(e.what());
    }
#endif
  try {
    logFormatNamed(choice.logFormat);
  } catch (const std::invalid_argument &e) {
    throw UsageError(e.what());
  }
  // Then the ends met as the run would meet them before its first message, changing nothing.
  RunContext context;
  // The probe collects lines rather than throwing, so every problem of both ends is reported.
  EndProbe probe{context, {}, {}};
  if (ends.source->probeSource) ends.source->probeSource(ends.from, probe);
  if (ends.sink->probeSink) ends.sink->probeSink(ends.to, probe);
  // Lines are logged with secrets masked.
  for (const std::string &line : probe.configuration) logLine("error", "check", path + ": " + withoutSecrets(line));
  for (const std::string &line : probe.unreachable) logLine("error", "check", path + ": " + withoutSecrets(line));
  // A configuration problem outranks an unreachable end.
  if (!probe.configuration.empty()) return 2;
  if (!probe.unreachable.empty()) return 1;
  // The count is singular for exactly one node: "1 node", "3 nodes".
  std::printf("%s: ok: %zu node%s, %s", path.c_str(), flow.nodes().size(), flow.nodes().size() == 1 ? "" : "s", ends.described.c_str());
  if (!choice.metrics.empty()) std::printf(", metrics on %s", choice.metrics.c_str());
  std::printf("\n");
  return 0;
}

// The pipeline the settings describe: one source and one sink of the ends they name for each thread of
// the one runner.
int runPipeline(const FlowDescription &described, const RunChoice &choice, const RunAround &around) {
  Plugins plugins;
  Catalogues catalogues;
  // The flow loads its plug-ins into `plugins`, so the catalogue directories can only be added
  // afterwards.
  Flow flow(described, plugins);
  addCatalogueDirectories(plugins, catalogues);
  checkSpecialStrings(flow);
  const Ends ends = checkedEnds(choice, flow);
  RunContext context;
  EndWorld world{context, catalogues};
  SourcePlan source;
  SinkPlan sink;
  try {
    source = ends.source->openSource(ends.from, world);
    // The sink is opened with the source's plan.
    sink = ends.sink->openSink(ends.to, source, world);
  } catch (const EndError &e) {
    throw UsageError(e.what());
  }
  RunOptions options;
  options.threads = choice.threads;
  options.retrySeconds = choice.retrySeconds;
  options.quiet = choice.quiet;
  options.verbose = choice.verbose;
#ifdef FLOWHOST_METRICS
  std::unique_ptr<MetricsServer> metrics;
  if (!choice.metrics.empty()) {
    // Connected-end metrics are reported when either end is connected; the source word is given
    // only for a connected source.
    const MetricsSources sources{flow, context.totals, context.health, ends.source->connected || ends.sink->connected, ends.source->name,
                                ends.source->connected ? source.sourceWord : ""};
    MetricsAddress address;
    try {
      address = parseMetricsAddress(choice.metrics);
    } catch (const std::exception &e) {
      throw UsageError(e.what());
    }
    try {
      // `metrics` is declared after `context`, so it is destroyed first and its readiness callback
      // never outlives `context`.
      metrics = std::make_unique<MetricsServer>(address, [sources] { return metricsText(sources); },
                                                [&context] { return context.health.notReady(); });
    } catch (const std::exception &e) {
      // A configuration to mend, not a failure to restart on: the unit does not start it again for ever.
      throw UsageError(std::string(e.what()) + " (the port is taken, or not this host's)");
    }
    std::string where = "metrics on http://";
    where += address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
    where += ':';
    where += std::to_string(metrics->port());
    where += "/metrics, health on /healthz and /readyz";
    logLine("info", "run", where);
  }
#else
  if (!choice.metrics.empty()) throw UsageError("this flowhost was built without --metrics");
#endif
  // Every dictionary the stream holds is in the folder before the first message; later ones follow.
  std::unique_ptr<DictionaryFollower> dictionaries;
  // Read after the metrics server starts, so readiness shows the hold while the stream is caught
  // up.
  const auto stream = dictionaryStreamOf(choice, ends.from.password);
  if (stream) {
    options.dictionaryWaitSeconds = stream->waitSeconds;
    options.dictionaries = true;
    context.health.holding("reading dictionary stream " + stream->at.queue);
    try {
      dictionaries = std::make_unique<DictionaryFollower>(stream->at, context, around.added);
      // Waits at least 5 s: a retry of 2 s still waits 5 s. A run that is stopping goes on instead
      // of failing.
      if (!dictionaries->awaitCaughtUp(std::max(choice.retrySeconds, 5.0)) && !context.stopping())
        throw SetupFailure("dictionary stream " + stream->at.queue + " gave nothing for " +
                           std::to_string(static_cast<long>(std::max(choice.retrySeconds, 5.0))) + " s before it was read to its end (" +
                           dictionaries->progress() + ")");
    } catch (const DictionaryStreamError &e) {
      // A permanent stream error is a setting to mend; any other may pass on retry.
      if (e.permanent) throw UsageError(e.what());
      throw SetupFailure(e.what());
    }
    context.health.released();
  }
  // Holds whatever the training callback returns until this function returns after `runFlow`.
  std::shared_ptr<void> training; // lives as long as the run
  if (!choice.train.empty()) {
    if (compressionDictionaryFolder() == nullptr) throw UsageError("--train needs the dictionary folder (COMPRESSION_DICTIONARIES)");
    if (!around.train) throw UsageError("--train is not available to this command");
    const TrainedNodes trained = nodesPackingWith(flow, choice.train);
    PublishDictionary publish;
    if (stream)
      publish = [&context, at = stream->at](const std::string &name, const std::string &bytes) { publishDictionary(at, name, bytes, context); };
    training = around.train(choice.train, trained, context, publish);
    options.dictionaries = true;
  }
  const int status = runFlow(flow, catalogues, source, sink, options, context);
  // Called with the flow once `runFlow` has returned, before its status is passed on.
  if (around.ended) around.ended(flow);
  return status;
}

// The password file is read relative to the current folder, and only the stream's `queue` value is
// used. The stream is checked before the file is published, and the dictionary ID is printed.
int publishDictionaryFile(const std::string &file, const EndText &stream, const std::string &passwordFile) {
  const std::optional<std::string> password = readSecret(passwordFile, ".");
  DictionaryStreamAt at;
  at.addresses = stream.addresses;
  if (const auto queue = stream.values.find("queue"); queue != stream.values.end()) at.queue = queue->second;
  if (password) at.password = &*password;
  RunContext context;
  try {
    checkDictionaryStream(at);
  } catch (const DictionaryStreamError &e) {
    throw UsageError(e.what());
  }
  try {
    const unsigned id = flowhost::publishDictionaryFile(at, file, context);
    std::printf("%s: dictionary ID %u published to stream %s\n", file.c_str(), id, at.queue.c_str());
    return 0;
  } catch (const DictionaryStreamError &e) {
    if (e.permanent) throw UsageError(e.what());
    throw SetupFailure(e.what());
  }
}

} // namespace flowhost
