#include "cli/commands.hpp"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "cli/run_choice.hpp"
#include "cli/secrets.hpp"
#include "compression.h"
#include "files/file_sink.hpp"
#include "files/file_source.hpp"
#include "flow/catalogue.hpp"
#include "flow/flow_graph.hpp"
#include "flow/plugins.hpp"
#include "mapping/cci_text.hpp"
#include "running/interruption.hpp"
#include "running/log_lines.hpp"
#ifdef FLOWHOST_METRICS
#include "service/metrics.hpp"
#include "service/metrics_server.hpp"
#endif
#ifdef FLOWHOST_QUEUES
#include <unistd.h>

#include "queues/queue_sink.hpp"
#include "queues/queue_source.hpp"
#include "queues/tls_files.hpp"
#endif

namespace flowhost {
namespace {

void addCatalogueDirectories(const Plugins &plugins, Catalogues &catalogues) {
  for (const auto &plugin : plugins.loaded()) catalogues.addDirectory(plugin->path.parent_path());
}

// Every compressing node's special string is checked before any work: a bad one fails the run once.
void checkSpecialStrings(const Flow &flow) {
  for (const auto &node : flow.nodes()) {
    if (node->coding != Coding::Packs) continue;
    const std::string special = attributeOf(node->vft, node->context, "specialString");
    if (const char *why = compressionSpecialError(toCci(special).data()))
      throw UsageError("node \"" + node->name + "\": " + why);
  }
}

// Unconfirmed messages a thread publishing files to a queue keeps before it waits for confirms.
constexpr size_t kPublishWindow = 256;

#ifdef FLOWHOST_QUEUES
// What names this run's unnamed deliveries: the time and the process, so that no other run repeats it.
std::string runName() {
  char stamp[32] = {};
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string name = stamp;
  name += "-";
  name += std::to_string(getpid());
  return name;
}
#endif

} // namespace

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
  return 0;
}

void checkQueueOptions(QueueOptions &queue, const QueueArguments &given) {
  try {
    if (given.from.empty() != given.fromQueue.empty()) throw UsageError("--from and --from-queue go together");
    if (given.to.empty() != given.toQueue.empty()) throw UsageError("--to and --to-queue go together");
    const auto servers = [&](const std::vector<std::string> &texts) {
      std::vector<AmqpAddress> addresses;
      for (const std::string &text : texts) {
        AmqpAddress address = parseAmqpAddress(text);
        if (given.password && address.userGiven && !address.passwordGiven) address.password = *given.password;
#ifdef FLOWHOST_QUEUES
        checkTlsFiles(address);
#endif
        addresses.push_back(std::move(address));
      }
      return addresses;
    };
    if (!given.from.empty()) {
      checkQueueName(given.fromQueue, "--from-queue");
      queue.from = QueueAt{servers(given.from), given.fromQueue};
    }
    if (!given.to.empty()) {
      checkQueueName(given.toQueue, "--to-queue");
      queue.to = QueueAt{servers(given.to), given.toQueue};
    }
    if (!given.deadLetter.empty()) checkQueueName(given.deadLetter, "--dead-letter");
  } catch (const AddressError &e) {
    throw UsageError(e.what());
  }
#ifndef FLOWHOST_QUEUES
  if (queue.from || queue.to) throw UsageError("this flowhost was built without queue support (librabbitmq)");
#endif
  if (!given.deadLetter.empty() && !queue.from) throw UsageError("--dead-letter goes with --from");
  if (!queue.from) return;
  queue.deadLetter = given.deadLetter.empty() ? queue.from->queue + ".failed" : given.deadLetter;
  if (queue.deadLetter == queue.from->queue) throw UsageError("the dead-letter queue cannot be the input queue");
#ifdef FLOWHOST_QUEUES
  // Compared as connected, not as spelled: localhost and 127.0.0.1 are one server.
  const auto sharesAServer = [](const QueueAt &a, const QueueAt &b) {
    for (const AmqpAddress &x : a.servers)
      for (const AmqpAddress &y : b.servers)
        if (sameServer(x, y)) return true;
    return false;
  };
  if (queue.to && sharesAServer(*queue.to, *queue.from)) {
    if (queue.to->queue == queue.from->queue) throw UsageError("--to-queue names the input queue: every message would come round again");
    if (queue.to->queue == queue.deadLetter) throw UsageError("the dead-letter queue cannot be the output queue");
  }
#endif
}

int checkFlowFile(const std::string &path) {
  const FlowDescription described = readFlowFile(path);
  Plugins plugins;
  Flow flow(described, plugins);
  checkSpecialStrings(flow);
  const RunSettings &run = described.run;
  // Every refusal that run would meet before its first message is met here, before a service starts:
  // the options as run takes them from the file alone.
  if (const char *why = compressionConfigurationError()) throw UsageError(why);
  const RunChoice chosen = chooseRun(run, path, GivenRun{});
  QueueArguments queues = chosen.queues;
  queues.password = readSecret(chosen.passwordFile, chosen.passwordFileBase);
  QueueOptions queue;
  checkQueueOptions(queue, queues);
#ifdef FLOWHOST_METRICS
  if (!run.metrics.empty()) try {
      parseMetricsAddress(run.metrics);
    } catch (const std::invalid_argument &e) {
      throw UsageError(e.what());
    }
#endif
  if (!run.logFormat.empty()) try {
      logFormatNamed(run.logFormat);
    } catch (const std::invalid_argument &e) {
      throw UsageError(e.what());
    }
  std::printf("%s: ok: %zu node%s", path.c_str(), flow.nodes().size(), flow.nodes().size() == 1 ? "" : "s");
  if (queue.from) std::printf(", from %s", queue.from->text().c_str());
  if (queue.to) std::printf(", to %s", queue.to->text().c_str());
  if (!run.metrics.empty()) std::printf(", metrics on %s", run.metrics.c_str());
  std::printf("\n");
  return 0;
}

// The pipeline the options describe: files, standard input or a queue in; files, standard output or a
// queue out; one source and one sink for each thread of the one runner.
int runPipeline(const FlowDescription &described, const std::vector<std::string> &inputPaths, const Destination &destination,
                bool trees, RunOptions options, const QueueOptions &queue) {
  Plugins plugins;
  Catalogues catalogues;
  Flow flow(described, plugins);
  addCatalogueDirectories(plugins, catalogues);
  checkSpecialStrings(flow);
  options.retrySeconds = queue.retrySeconds;

  InputSource inputs(queue.from ? std::vector<std::string>{} : inputPaths);
  SourceFactory makeSource = [&inputs](Progress &progress) -> std::unique_ptr<Source> {
    return std::make_unique<FileSource>(inputs, [&progress](const std::filesystem::path &path, size_t done, size_t size) {
      progress.reading(path, done, size);
    });
  };
#ifdef FLOWHOST_QUEUES
  QueueSourceShared shared;
  QueueSourceOptions fromQueue;
  const LinkNotice notice = [](const std::string &line) { sayDuringRun(line); };
  if (queue.from) {
    fromQueue.from = *queue.from;
    fromQueue.deadLetter = queue.deadLetter;
    fromQueue.prefetch = queue.prefetch;
    fromQueue.runName = runName();
    fromQueue.notice = notice;
    makeSource = [&](Progress &) -> std::unique_ptr<Source> { return std::make_unique<QueueSource>(fromQueue, catalogues, shared); };
    options.batch = static_cast<size_t>(queue.prefetch);
    options.untilIdleSeconds = queue.untilIdleSeconds;
    options.graceful = true;
    options.deadLetter = queue.deadLetter;
    options.kept = queue.from->queue;
  }
#endif

  std::optional<OutputFiles> outputs;
  SinkFactory makeSink;
  if (queue.to) {
#ifdef FLOWHOST_QUEUES
    makeSink = [&queue, notice]() -> std::unique_ptr<Sink> { return std::make_unique<QueueSink>(*queue.to, kPublishWindow, notice); };
#endif
  } else {
    if (!destination.folder.empty()) {
      std::error_code code;
      std::filesystem::create_directories(destination.folder, code);
      if (code) throw UsageError("cannot make the output folder " + destination.folder + ": " + code.message());
      inputs.skipFolder(destination.folder);
    } else {
      options.threads = 1; // standard output takes the messages in order
      options.summaryToStandardError = true;
    }
    // What a queue's message became is durable before the message is acknowledged, and it waits for room
    // on the host rather than failing into the dead-letter queue.
    outputs.emplace(destination.folder, destination.force, inputs, options.sync || queue.from.has_value(), queue.from.has_value());
    makeSink = [&outputs, trees]() -> std::unique_ptr<Sink> { return std::make_unique<FileSink>(*outputs, trees); };
  }
  interruption::install(options.graceful);
  Totals totals;
  Health health;
#ifdef FLOWHOST_METRICS
  std::unique_ptr<MetricsServer> metrics;
  if (!options.metricsAddress.empty()) {
    const MetricsSources sources{flow, totals, health, queue.from.has_value() || queue.to.has_value()};
    MetricsAddress address;
    try {
      address = parseMetricsAddress(options.metricsAddress);
    } catch (const std::exception &e) {
      throw UsageError(e.what());
    }
    try {
      metrics = std::make_unique<MetricsServer>(address, [sources] { return metricsText(sources); }, [&health] { return health.notReady(); });
    } catch (const std::exception &e) {
      throw SetupFailure(std::string(e.what()) + " (the port is taken, or not this host's)");
    }
    std::string where = "metrics on http://";
    where += address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
    where += ':';
    where += std::to_string(metrics->port());
    where += "/metrics, health on /healthz and /readyz";
    logLine("info", "run", where);
  }
#else
  if (!options.metricsAddress.empty()) throw UsageError("this flowhost was built without --metrics (cpp-httplib)");
#endif
  return runFlow(flow, catalogues, makeSource, makeSink, options, totals, health);
}

} // namespace flowhost
