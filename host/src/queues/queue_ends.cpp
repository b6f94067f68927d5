/*
 * Turns an end's settings for amqp and amqps addresses into source and sink plans, and registers
 * them as the `amqp` end kind. Settings are parsed and checked, TLS files included, by queueAt and
 * sourceSide without connecting. The probe functions connect once to report what a run would meet.
 * The plans' make functions build one QueueSource or QueueSink per thread from state the plan
 * holds in shared pointers. Registering the end also registers the dictionary-stream transport for
 * the same schemes.
 */
#include "queues/queue_ends.hpp"

#include "running/messages/compression_marks.hpp"
#include "running/messages/convention_option.hpp"
#include "queues/dictionary_stream.hpp"
#include "queues/queue_leader.hpp"
#include "queues/queue_sink.hpp"
#include "queues/queue_source.hpp"
#include "queues/tls_files.hpp"
#include "running/ends.hpp"

namespace flowhost {
namespace {

// Unconfirmed messages a thread publishing keeps before it waits for confirms.
constexpr size_t kPublishWindow = 256;

// The addresses and the queue of one end, checked (TLS files read) without connecting.
QueueAt queueAt(const EndSettings &settings, const char *together, const char *queueFlag) {
  // A missing or empty queue fails with `together`, the message saying which two flags must be
  // given together.
  const std::string *queue = settings.value("queue");
  if (queue == nullptr || queue->empty()) throw EndError(together);
  try {
    QueueAt at;
    for (const std::string &text : settings.addresses) {
      AmqpAddress address = parseAmqpAddress(text);
      // The settings' password fills in only for an address that names a user but gives no
      // password; a password in the address wins.
      if (settings.password && address.userGiven && !address.passwordGiven) address.password = *settings.password;
      checkTlsFiles(address);
      at.servers.push_back(std::move(address));
    }
    checkQueueName(*queue, queueFlag);
    at.queue = *queue;
    return at;
  } catch (const AddressError &e) {
    // Errors from parsing, from the TLS files and from the queue name all reach the caller as one
    // EndError.
    throw EndError(e.what());
  }
}

// The management an end names (a cluster's, asked which node leads its queue), or null.
std::shared_ptr<LeaderGuide> managementIn(const EndSettings &settings, const char *flag) {
  const std::string *text = settings.value("management");
  // With no management given, there is no leader guide, and the end uses its addresses as given.
  if (text == nullptr || text->empty()) return nullptr;
  try {
    auto leader = std::make_shared<LeaderGuide>();
    leader->management = parseManagementAddress(*text);
    return leader;
  } catch (const AddressError &e) {
    throw EndError(std::string(flag) + ": " + e.what());
  }
}

struct SourceSide {
  QueueSourceOptions options;
  double untilIdleSeconds = 0;
};

// What a run's queue sources share.
struct OpenSource {
  SourceSide side;
  QueueSourceShared shared;
};

SourceSide sourceSide(const EndSettings &settings) {
  SourceSide side;
  side.options.from = queueAt(settings, "--from and --from-queue go together", "--from-queue");
  const std::string *deadLetter = settings.value("deadLetter");
  // Without --dead-letter, the dead-letter queue is the input queue's name plus ".failed"; for
  // example, "orders" gives "orders.failed".
  side.options.deadLetter = deadLetter != nullptr && !deadLetter->empty() ? *deadLetter : side.options.from.queue + ".failed";
  try {
    checkQueueName(side.options.deadLetter, "--dead-letter");
  } catch (const AddressError &e) {
    throw EndError(e.what());
  }
  // This compares names only; checkPair also compares the output queue once the servers are known
  // to be one.
  if (side.options.deadLetter == side.options.from.queue) throw EndError("the dead-letter queue cannot be the input queue");
  // Prefetch must lie between 1 and 65535 and defaults to 64; openSource also uses it as the
  // plan's batch.
  side.options.prefetch = static_cast<int>(settings.wholeNumber("prefetch", 1, 65535, 64));
  side.options.createSource = settings.switchOn("createSource");
  // The source keeps only the parsed management address, not the guide made to hold it.
  if (const std::shared_ptr<LeaderGuide> leader = managementIn(settings, "--from-management")) side.options.management = leader->management;
  side.untilIdleSeconds = settings.seconds("untilIdle", 0);
  return side;
}

// Compared as connected, not as spelled: localhost and 127.0.0.1 are one server.
void checkPair(const EndSettings &from, const EndSettings &to) {
  const SourceSide source = sourceSide(from);
  const QueueAt sink = queueAt(to, "--to and --to-queue go together", "--to-queue");
  // The names can only clash when some source address and some sink address reach one server, so
  // the first such pair decides and ends the check.
  for (const AmqpAddress &x : source.options.from.servers)
    for (const AmqpAddress &y : sink.servers)
      if (sameServer(x, y)) {
        if (sink.queue == source.options.from.queue) throw EndError("--to-queue names the input queue: every message would come round again");
        if (sink.queue == source.options.deadLetter) throw EndError("the dead-letter queue cannot be the output queue");
        return;
      }
}

SourcePlan openSource(const EndSettings &settings, EndWorld &world) {
  // The options and QueueSourceShared sit in one shared block, which the make function and
  // plan.shared both hold, so every source thread sees the same state.
  auto open = std::make_shared<OpenSource>();
  open->side = sourceSide(settings);
  SourceSide *side = &open->side;
  side->options.runName = runName();
  SourcePlan plan;
  plan.described = "from " + side->options.from.text();
  Catalogues &catalogues = world.catalogues;
  RunContext &context = world.context;
  // The record of ended evaluations is opened once for the run, before any source is made, and is
  // shared by all of them.
  open->shared.ended.open(EndedEvaluations::stateFolder(), context);
  // Catalogues and context are captured by reference, so the EndWorld must outlive every call to
  // make.
  plan.make = [open, &catalogues, &context](Progress &) -> std::unique_ptr<Source> {
    return std::make_unique<QueueSource>(open->side.options, catalogues, open->shared, context);
  };
  plan.batch = static_cast<size_t>(side->options.prefetch);
  plan.untilIdleSeconds = side->untilIdleSeconds;
  plan.graceful = true;
  plan.settlesForGood = true;
  plan.deadLetter = side->options.deadLetter;
  plan.kept = side->options.from.queue;
  plan.shared = open;
  return plan;
}

// The first address that takes a login, as a run connects; when none does, why, line by line: a login
// or a virtual host refused is the configuration's, anything else the server's.
std::unique_ptr<AmqpLink> probeLink(const std::vector<AmqpAddress> &servers, EndProbe &probe) {
  // Permanent errors (a refused login or an unknown virtual host) go to `refused`; every other
  // error goes to `away`.
  std::vector<std::string> refused, away;
  for (const AmqpAddress &server : servers) {
    try {
      // The first address that connects ends the search, and the failures met before it are
      // dropped.
      return std::make_unique<AmqpLink>(server, "check", probe.context);
    } catch (const AmqpError &e) {
      (e.permanent ? refused : away).push_back(e.what());
    }
  }
  // Reasons are recorded only when no address connected at all.
  probe.configuration.insert(probe.configuration.end(), refused.begin(), refused.end());
  probe.unreachable.insert(probe.unreachable.end(), away.begin(), away.end());
  return nullptr;
}

void probeSource(const EndSettings &settings, EndProbe &probe) {
  const SourceSide side = sourceSide(settings);
  const std::unique_ptr<AmqpLink> link = probeLink(side.options.from.servers, probe);
  // The queue is looked up only when a link was made and --create-source is off; otherwise a
  // missing queue is not an error.
  if (link && !side.options.createSource && !link->queueExists(side.options.from.queue))
    probe.configuration.push_back("no queue " + side.options.from.queue + " on " + side.options.from.text() + " (--create-source makes it)");
}

void probeSink(const EndSettings &settings, EndProbe &probe) {
  // The link is dropped at once, because connecting is the only check a sink needs.
  probeLink(queueAt(settings, "--to and --to-queue go together", "--to-queue").servers, probe); // a queue absent is made
}

SinkPlan openSink(const EndSettings &settings, const SourcePlan &, EndWorld &world) {
  auto to = std::make_shared<QueueAt>(queueAt(settings, "--to and --to-queue go together", "--to-queue"));
  const std::optional<Convention> convention = conventionIn(settings);
  SinkPlan plan;
  plan.described = "to " + to->text();
  RunContext &context = world.context;
  // The guide is captured by shared pointer so the raw pointer handed to each QueueSink stays
  // valid while the make function lives.
  std::shared_ptr<LeaderGuide> leader = managementIn(settings, "--to-management");
  plan.make = [to, &context, convention, leader]() -> std::unique_ptr<Sink> {
    return std::make_unique<QueueSink>(*to, kPublishWindow, context, convention, leader.get());
  };
  plan.shared = to;
  return plan;
}

} // namespace

void registerQueueEnds() {
  EndKind queues;
  queues.name = "amqp";
  queues.schemes = {"amqp", "amqps"};
  // Both the server's password and the management's are removed from an address before it is
  // shown.
  queues.withoutSecrets = [](const std::string &text) { return withoutManagementPassword(withoutPassword(text)); };
  queues.connected = true;
  queues.sourceOptions = {{"queue", "--from-queue", "With --from: the queue to consume"},
                          {"deadLetter", "--dead-letter", "With --from: the queue (on that server) for messages that fail (default: QUEUE.failed)"},
                          {"prefetch", "--prefetch", "With --from: unacknowledged messages a thread holds at most (1 to 65535, default 64)"},
                          {"untilIdle", "--until-idle", "With --from: end once the queue has been empty this many seconds"},
                          {"createSource", "--create-source", "With --from: make the input queue when it does not exist (else the run is refused)", true},
                          {"management", "--from-management",
                           "With --from: a cluster's management (http://[USER[:PASSWORD]@]HOST[:PORT]), asked which node leads the queue, to consume "
                           "through that node"}};
  queues.sinkOptions = {{"queue", "--to-queue", "With --to: the queue to publish to"},
                        {"management", "--to-management",
                         "With --to: a cluster's management (http://[USER[:PASSWORD]@]HOST[:PORT]), asked which node leads the queue, to publish "
                         "through that node"},
                        {"convention", "--convention",
                         "With --to: how a packed message says its compression: amqp (content_encoding), kombu (the compression header) or "
                         "spring (content_encoding ENCODING[:BEFORE]); default: as the message came, else amqp"}};
  // Only the settings are checked here; no connection is made.
  queues.checkSource = [](const EndSettings &settings) { return "from " + sourceSide(settings).options.from.text(); };
  queues.checkSink = [](const EndSettings &settings) {
    // The results are not used; these calls run only so their checks happen before the sink's text
    // is returned.
    conventionIn(settings);
    managementIn(settings, "--to-management");
    return "to " + queueAt(settings, "--to and --to-queue go together", "--to-queue").text();
  };
  queues.checkSinkFlow = checkConventionFlow;
  queues.checkPair = checkPair;
  queues.probeSource = probeSource;
  queues.probeSink = probeSink;
  queues.openSource = openSource;
  queues.openSink = openSink;
  registerEnd(std::move(queues));
  // Registered with the end so that the same amqp and amqps addresses also reach dictionary
  // streams.
  registerAmqpDictionaryTransport();
}

} // namespace flowhost
