/*
 * Registers NATS JetStream as a run end by turning end settings into source options (servers,
 * stream, consumer, dead-letter subject, batch, idle time) and a sink subject. sourceSide and
 * subjectAt parse and check these and rethrow NatsAddressError as EndError, so the check, probe
 * and open paths all fail the same way. openSource keeps an OpenSource in plan.shared. openSink,
 * which receives that plan, may then set the source's output subject. The change reaches every
 * StreamSource made afterwards, because plan.make reads open->side when it is called.
 */
#include "streams/stream_ends.hpp"

#include "running/messages/convention_option.hpp"
#include "running/ends.hpp"
#include "streams/nats_address.hpp"
#include "streams/nats_dictionary_transport.hpp"
#include "streams/stream_sink.hpp"
#include "streams/stream_source.hpp"

namespace flowhost {
namespace {

constexpr const char *kEndName = "nats";

// Unacknowledged publishes a thread publishing keeps before it waits for the stream's answers.
constexpr size_t kPublishWindow = 256;

std::vector<NatsAddress> serversOf(const EndSettings &settings) {
  try {
    // The password is passed only when one is set; otherwise the addresses are parsed with a null
    // pointer.
    return parseNatsAddresses(settings.addresses, settings.password ? &*settings.password : nullptr);
  } catch (const NatsAddressError &e) {
    throw EndError(e.what());
  }
}

std::string serversText(const std::vector<NatsAddress> &servers) {
  std::string text;
  // The comma goes before every server but the first, so two servers a and b give "a,b".
  for (const NatsAddress &server : servers) text.append(text.empty() ? "" : ",").append(server.server());
  return text;
}

struct SourceSide {
  StreamSourceOptions options;
  double untilIdleSeconds = 0;
};

struct OpenSource {
  SourceSide side;
  StreamSourceShared shared;
};

SourceSide sourceSide(const EndSettings &settings) {
  SourceSide side;
  side.options.servers = serversOf(settings);
  const std::string *stream = settings.value("stream");
  if (stream == nullptr || stream->empty()) throw EndError("--from nats://... and --from-stream go together");
  const std::string *consumer = settings.value("consumer");
  const std::string *deadLetter = settings.value("deadLetter");
  try {
    checkStreamName(*stream, "--from-stream");
    side.options.stream = *stream;
    if (consumer != nullptr) {
      checkStreamName(*consumer, "--consumer");
      side.options.consumer = *consumer;
    }
    // Without --dead-letter, or with it empty, failures go to the stream name plus ".failed":
    // stream ORDERS gives ORDERS.failed. The subject is checked either way.
    side.options.deadLetter = deadLetter != nullptr && !deadLetter->empty() ? *deadLetter : *stream + ".failed";
    checkSubject(side.options.deadLetter, "--dead-letter");
  } catch (const NatsAddressError &e) {
    throw EndError(e.what());
  }
  side.options.batch = static_cast<int>(settings.wholeNumber("prefetch", 1, 10000, 64));
  side.untilIdleSeconds = settings.seconds("untilIdle", 0);
  return side;
}

SubjectAt subjectAt(const EndSettings &settings) {
  SubjectAt at;
  at.servers = serversOf(settings);
  const std::string *subject = settings.value("subject");
  if (subject == nullptr || subject->empty()) throw EndError("--to nats://... and --to-subject go together");
  try {
    checkSubject(*subject, "--to-subject");
  } catch (const NatsAddressError &e) {
    throw EndError(e.what());
  }
  at.subject = *subject;
  return at;
}

std::string described(const SourceSide &side) {
  return "from " + serversText(side.options.servers) + " stream " + side.options.stream + " consumer " + side.options.consumer;
}

// A stream read and written on one cluster: the output must not land in the input, nor in the failures.
void checkPair(const EndSettings &from, const EndSettings &to) {
  // Both sides are parsed again here, so bad source or sink settings also fail the pair check.
  const SourceSide source = sourceSide(from);
  const SubjectAt sink = subjectAt(to);
  if (sink.subject == source.options.deadLetter) throw EndError("--to-subject names the dead-letter subject");
}

SourcePlan openSource(const EndSettings &settings, EndWorld &world) {
  auto open = std::make_shared<OpenSource>();
  open->side = sourceSide(settings);
  open->side.options.runName = runName();
  SourcePlan plan;
  plan.described = described(open->side);
  Catalogues &catalogues = world.catalogues;
  RunContext &context = world.context;
  // The ended-evaluations state is opened once per plan, before any source is made, and is shared
  // by every StreamSource through open->shared.
  open->shared.ended.open(EndedEvaluations::stateFolder(), context);
  // The lambda holds catalogues and context by reference, so the EndWorld must outlive every call
  // of plan.make.
  plan.make = [open, &catalogues, &context](Progress &) -> std::unique_ptr<Source> {
    return std::make_unique<StreamSource>(open->side.options, catalogues, open->shared, context);
  };
  plan.batch = static_cast<size_t>(open->side.options.batch);
  plan.untilIdleSeconds = open->side.untilIdleSeconds;
  plan.graceful = true;
  plan.settlesForGood = true;
  plan.deadLetter = open->side.options.deadLetter;
  plan.sourceWord = "stream";
  plan.rejectedWord = "terminated";
  plan.kept = "the stream " + open->side.options.stream;
  // openSink recognises a plan of this end by plan.end and casts plan.shared back to OpenSource.
  // Both fields must stay set together.
  plan.shared = open;
  plan.end = kEndName;
  return plan;
}

// True when any one server is common to both lists, not only when all are; an empty list on either
// side gives false.
bool sameServers(const std::vector<NatsAddress> &a, const std::vector<NatsAddress> &b) {
  for (const NatsAddress &x : a)
    for (const NatsAddress &y : b)
      if (x.server() == y.server()) return true;
  return false;
}

// A permanent LinkLost counts as a configuration problem, any other as unreachable; either way no
// link is returned and the caller stops probing.
std::unique_ptr<NatsLink> probeLink(const std::vector<NatsAddress> &servers, EndProbe &probe) {
  try {
    return std::make_unique<NatsLink>(servers, "check", probe.context);
  } catch (const LinkLost &e) {
    (e.permanent ? probe.configuration : probe.unreachable).push_back(e.what());
    return nullptr;
  }
}

// The stream there, not taking its own failures, and a consumer that exists one flowhost can take from.
void probeSource(const EndSettings &settings, EndProbe &probe) {
  const SourceSide side = sourceSide(settings);
  const std::unique_ptr<NatsLink> link = probeLink(side.options.servers, probe);
  if (!link) return;
  const StreamSourceOptions &o = side.options;
  // The code is cleared first because only a failed call fills it, and the absent check below
  // reads it.
  jsErrCode code = static_cast<jsErrCode>(0);
  jsStreamInfo *stream = nullptr;
  natsStatus status = js_GetStreamInfo(&stream, link->jetStream(), o.stream.c_str(), nullptr, &code);
  if (status != NATS_OK) {
    // A missing stream counts as configuration, while any other failure counts as unreachable.
    const bool absent = code == JSStreamNotFoundErr || status == NATS_NOT_FOUND;
    (absent ? probe.configuration : probe.unreachable)
        .push_back(absent ? "no stream " + o.stream + " on " + link->servers() : "the stream " + o.stream + ": " + natsText(status, code));
    return;
  }
  bool loops = false;
  // loops is true when any subject the stream takes matches the dead-letter subject, so failed
  // messages would come back into it. A stream without a config never loops.
  for (int i = 0; stream->Config != nullptr && i < stream->Config->SubjectsLen; ++i) loops = loops || subjectMatches(stream->Config->Subjects[i], o.deadLetter);
  jsStreamInfo_Destroy(stream);
  if (loops) probe.configuration.push_back("the stream " + o.stream + " takes the dead-letter subject " + o.deadLetter + " itself");
  jsConsumerInfo *consumer = nullptr;
  if (js_GetConsumerInfo(&consumer, link->jetStream(), o.stream.c_str(), o.consumer.c_str(), nullptr, &code) != NATS_OK) return; // made at the start
  // A non-empty deliver subject marks a push consumer, which the source cannot pull from.
  const bool push = consumer->Config != nullptr && consumer->Config->DeliverSubject != nullptr && *consumer->Config->DeliverSubject != '\0';
  const bool explicitAcks = consumer->Config != nullptr && consumer->Config->AckPolicy == js_AckExplicit;
  jsConsumerInfo_Destroy(consumer);
  if (push || !explicitAcks)
    probe.configuration.push_back("the consumer " + o.consumer + " of the stream " + o.stream + " is not a pull consumer with explicit acknowledgements");
}

SinkPlan openSink(const EndSettings &settings, const SourcePlan &source, EndWorld &world) {
  // The subject is held in a shared_ptr so that plan.make and plan.shared keep the same SubjectAt
  // alive.
  auto to = std::make_shared<SubjectAt>(subjectAt(settings));
  // A stream read and written on the same servers: the source checks, once it sees the input stream, that
  // the outputs do not land in it again, and that the output stream drops what a redelivery sends again.
  if (source.end == kEndName)
    if (auto open = std::static_pointer_cast<OpenSource>(source.shared); sameServers(open->side.options.servers, to->servers))
      open->side.options.outputSubject = to->subject;
  // The convention is read once here and copied into the lambda, so every sink made by this plan
  // uses it.
  const std::optional<Convention> convention = conventionIn(settings);
  SinkPlan plan;
  plan.described = "to " + to->text();
  RunContext &context = world.context;
  // kPublishWindow becomes the sink's window, so the sink reports itself due once 256 outputs wait
  // unacknowledged.
  plan.make = [to, &context, convention]() -> std::unique_ptr<Sink> { return std::make_unique<StreamSink>(*to, kPublishWindow, context, convention); };
  plan.shared = to;
  return plan;
}

} // namespace

void registerStreamEnds() {
  EndKind streams;
  streams.name = kEndName;
  // nats and tls addresses both go to this one end kind.
  streams.schemes = {"nats", "tls"};
  streams.withoutSecrets = withoutNatsSecrets;
  streams.connected = true;
  streams.sourceOptions = {{"stream", "--from-stream", "With --from nats://: the JetStream stream to consume"},
                           {"consumer", "--consumer", "With --from nats://: its durable pull consumer, made when absent (default flowhost)"},
                           {"deadLetter", "--dead-letter", "With --from: the subject (or queue) for messages that fail (default: STREAM.failed / QUEUE.failed)"},
                           {"prefetch", "--prefetch", "With --from: messages a thread takes at once"},
                           {"untilIdle", "--until-idle", "With --from: end once the queue has been empty this many seconds"}};
  streams.sinkOptions = {{"subject", "--to-subject", "With --to nats://: the subject to publish to (a stream is made for it when none takes it)"},
                         {"convention", "--convention", "With --to: how a packed message says its compression"}};
  // The check builds the description without connecting, so it reports only settings errors.
  streams.checkSource = [](const EndSettings &settings) { return described(sourceSide(settings)); };
  streams.checkSink = [](const EndSettings &settings) {
    // conventionIn is called only so that a bad --convention throws; its result is not used.
    conventionIn(settings);
    return "to " + subjectAt(settings).text();
  };
  streams.checkSinkFlow = checkConventionFlow;
  streams.checkPair = checkPair;
  streams.probeSource = probeSource;
  // The sink probe only tries a link to the servers; it does not look for the subject or a stream
  // that takes it.
  streams.probeSink = [](const EndSettings &settings, EndProbe &probe) { probeLink(subjectAt(settings).servers, probe); };
  streams.openSource = openSource;
  streams.openSink = openSink;
  registerEnd(std::move(streams));
  // The dictionary transport is registered together with the end, so any build that has stream
  // ends also has it.
  registerNatsDictionaryTransport();
}

} // namespace flowhost
