// The ends a run can have, registered by the schemes of their addresses: files (paths, and "-" for the
// standard streams) and queues (amqp://, amqps://), or any other an end's folder registers. Each end reads
// and checks its own options, from the command line and from the flow file's "from"/"to" object; the
// runner and the command line know none of them.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "flow/flow_file.hpp"
#include "running/pipeline.hpp"
#include "running/report.hpp"
#include "running/run_context.hpp"

namespace flowhost {

class Catalogues;

using SourceFactory = std::function<std::unique_ptr<Source>(Progress &progress)>;
using SinkFactory = std::function<std::unique_ptr<Sink>()>;

// An option of an end: KEY in the flow file's "from" or "to" object, FLAG on the command line.
struct EndOption {
  std::string key;
  std::string flag;      // "--from-queue"; "" when only the flow file carries it
  std::string help;
  bool isSwitch = false; // a flag without a value ("true" when given)
};

// What one end was given, the command line's over the flow file's (EndText: its addresses and its
// options as text by key, each with where it came from), read by the end itself.
struct EndSettings : EndText {
  std::optional<std::string> password; // for addresses that name a user but no password

  // The value of `key`, or null.
  const std::string *value(const std::string &key) const;
  // Where `key` was given ("--prefetch", "f.json: \"run\": \"from\": \"prefetch\"").
  std::string origin(const std::string &key) const;
  bool switchOn(const std::string &key) const;
  // `key` as a whole number in [least, most], or `otherwise` when not given; throws EndError.
  long wholeNumber(const std::string &key, long least, long most, long otherwise) const;
  // `key` as seconds in [0, 1e9], or `otherwise` when not given; throws EndError.
  double seconds(const std::string &key, double otherwise) const;
};

// Settings an end cannot take: the command line or the flow file is wrong (exit status 2).
struct EndError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A source end ready to run: one source a thread, and what the runner must know of it.
struct SourcePlan {
  SourceFactory make;
  std::string described;          // "from amqp://host/ queue orders", for check and lines
  size_t batch = 1;               // messages a thread takes at once
  double untilIdleSeconds = 0;    // end once it gave nothing for this long (0: when it has no more)
  bool graceful = false;          // a signal finishes the batch in flight: what was not settled stays
  bool settlesForGood = false;    // what it settles is gone from it: outputs durable first, held when full
  std::string deadLetter;         // where its failed messages go, for the summary ("" for none)
  std::string sourceWord = "queue";    // what the summary calls the source: "queue", "stream"
  std::string rejectedWord = "rejected"; // and what it does with a failure it cannot dead-letter
  std::string kept;               // where what was not settled stays when the run gives up
  // Files a sink must never replace, and folders a sink writes that the source must not read.
  std::function<bool(const std::filesystem::path &)> isInput;
  std::function<void(const std::filesystem::path &)> skipFolder;
  std::shared_ptr<void> shared;   // what the end's sources share, kept for the run
  std::string end;                // the name of the end kind that made it: a sink of the same kind may read `shared`
};

// A sink end ready to run.
struct SinkPlan {
  SinkFactory make;
  std::string described;
  bool inOrder = false;           // one thread, in order; the summary goes to standard error
  std::shared_ptr<void> shared;
};

// What `check` finds when it meets an end as a run would before its first message: servers reached and
// logins accepted, a source present, a sink writable or creatable. Each problem is one line.
struct EndProbe {
  RunContext &context;
  std::vector<std::string> configuration; // a run would be refused (exit status 2)
  std::vector<std::string> unreachable;   // a run would wait for the server and give up (exit status 1)
};

// What an end is made with besides its settings.
struct EndWorld {
  RunContext &context;
  Catalogues &catalogues;
};

struct EndKind {
  std::string name;                 // as a person knows it: "files", "amqp"
  std::vector<std::string> schemes; // of its addresses: "amqp", "amqps"; "file" for paths and "-"
  std::vector<EndOption> sourceOptions, sinkOptions;
  bool connected = false;           // its ends hold connections: what connections meet is worth counting
  // Any text as it may be shown: the secrets of this end's addresses in it masked (null: none).
  std::function<std::string(const std::string &)> withoutSecrets;
  // Checks settings as given, without connecting or writing (for check and before a run); returns how
  // the end reads them ("from amqp://h/ queue orders"); throws EndError. Null: not a source / not a sink.
  std::function<std::string(const EndSettings &)> checkSource, checkSink;
  // When both ends are of this kind: what the two must not share (a queue read and written).
  std::function<void(const EndSettings &from, const EndSettings &to)> checkPair;
  // Whether the sink can pass on what the flow makes (a codec its convention can name); throws EndError.
  // Null: it can.
  std::function<void(const EndSettings &to, const Flow &flow)> checkSinkFlow;
  // Meets the end as a run would, changing nothing (null: nothing to meet beyond the settings).
  std::function<void(const EndSettings &, EndProbe &)> probeSource, probeSink;
  std::function<SourcePlan(const EndSettings &, EndWorld &)> openSource;
  std::function<SinkPlan(const EndSettings &, const SourcePlan &, EndWorld &)> openSink;
};

// What names the messages of this run that carry no name of their own: the time and the process, so that
// no other run repeats it.
std::string runName();

// Adds an end; a scheme registered again is taken by the newer end.
void registerEnd(EndKind kind);
const std::vector<EndKind> &registeredEnds();
// The scheme of an address: what comes before "://", or "file" for a path or "-".
std::string schemeOf(const std::string &address);
// Any text (a command line's argument, say) with the secrets of every end's addresses in it masked.
std::string withoutSecrets(std::string text);
// The end that takes the addresses; throws EndError for an unknown scheme, or schemes of two ends.
const EndKind &endFor(const std::vector<std::string> &addresses);

} // namespace flowhost
