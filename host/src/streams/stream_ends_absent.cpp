// A flowhost built without the NATS client library: stream addresses are known, and refused as such.
#include "streams/stream_ends.hpp"

#include "running/ends.hpp"
#include "streams/nats_address.hpp"

namespace flowhost {

void registerStreamEnds() {
  EndKind streams;
  streams.name = "nats";
  streams.schemes = {"nats", "tls"};
  streams.withoutSecrets = withoutNatsSecrets;
  const auto refuse = [](const EndSettings &) -> std::string { throw EndError("this flowhost was built without stream support (libnats)"); };
  streams.checkSource = refuse;
  streams.checkSink = refuse;
  streams.openSource = [refuse](const EndSettings &settings, EndWorld &) -> SourcePlan { refuse(settings); return {}; };
  streams.openSink = [refuse](const EndSettings &settings, const SourcePlan &, EndWorld &) -> SinkPlan { refuse(settings); return {}; };
  registerEnd(std::move(streams));
}

} // namespace flowhost
