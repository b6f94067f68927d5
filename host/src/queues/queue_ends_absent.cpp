// A flowhost built without the RabbitMQ client library: queue addresses are known, and refused as such.
#include "queues/queue_ends.hpp"

#include "queues/amqp_address.hpp"
#include "running/ends.hpp"

namespace flowhost {

void registerQueueEnds() {
  EndKind queues;
  queues.name = "amqp";
  queues.schemes = {"amqp", "amqps"};
  queues.withoutSecrets = withoutPassword;
  const auto refuse = [](const EndSettings &) -> std::string { throw EndError("this flowhost was built without queue support (librabbitmq)"); };
  queues.checkSource = refuse;
  queues.checkSink = refuse;
  queues.openSource = [refuse](const EndSettings &settings, EndWorld &) -> SourcePlan { refuse(settings); return {}; };
  queues.openSink = [refuse](const EndSettings &settings, const SourcePlan &, EndWorld &) -> SinkPlan { refuse(settings); return {}; };
  registerEnd(std::move(queues));
}

} // namespace flowhost
