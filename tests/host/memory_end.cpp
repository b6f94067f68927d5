#include "memory_end.hpp"

#include "mapping/codec_names.hpp"
#include "running/ends.hpp"

namespace flowhost {
namespace {

std::string queueNamed(const std::vector<std::string> &addresses) {
  if (addresses.size() != 1) throw EndError("one memory queue");
  return addresses[0].substr(std::string("memory://").size());
}

class MemorySource : public Source {
public:
  MemorySource(std::string queue, bool endsWhenIdle) : queue_(std::move(queue)), endsWhenIdle_(endsWhenIdle) {}
  bool take(std::vector<Envelope> &batch, size_t most, int) override {
    batch.clear();
    MemoryBroker &broker = memoryBroker();
    std::lock_guard<std::mutex> lock(broker.mutex);
    std::deque<BrokerMessage> &ready = broker.queues[queue_].ready;
    while (batch.size() < most && !ready.empty()) {
      Envelope envelope;
      const BrokerMessage delivery = std::move(ready.front());
      ready.pop_front();
      envelope.label = std::string("delivery ").append(std::to_string(++tag_)).append(" ").append(nameField(delivery));
      envelope.baseName = nameField(delivery);
      envelope.inputFormat = formatExtension(delivery.body);
      envelope.bytesIn = delivery.body.size();
      envelope.received = true;
      envelope.message.reset(messageFromQueue(delivery));
      batch.push_back(std::move(envelope));
    }
    return endsWhenIdle_ || !batch.empty(); // drained: the run ends (as a queue with --until-idle would)
  }
  long away() const override {
    MemoryBroker &broker = memoryBroker();
    std::lock_guard<std::mutex> lock(broker.mutex);
    return broker.queues[queue_].away;
  }
  size_t mostUnsettled() const override { return 0; }
  Settled settle(std::vector<Envelope> &batch) override {
    MemoryBroker &broker = memoryBroker();
    std::lock_guard<std::mutex> lock(broker.mutex);
    for (const Envelope &envelope : batch) {
      ++broker.queues[queue_].acknowledged;
      if (broker.checkDurability && envelope.failure.empty() && broker.durable.count(envelope.label) == 0) ++broker.queues[queue_].settledEarly;
    }
    return {};
  }

private:
  std::string queue_;
  bool endsWhenIdle_;
  long tag_ = 0;
};

class MemorySink : public Sink {
public:
  explicit MemorySink(std::string queue) : queue_(std::move(queue)) {}
  void capture(const Envelope &envelope, const FlowNode &node, const std::string &, CciMessage *out) override {
    outgoing_.push_back(queueMessageFrom(out, node));
    label_ = envelope.label;
  }
  std::string put(Envelope &) override {
    for (BrokerMessage &message : outgoing_) pending_.emplace_back(label_, std::move(message));
    outgoing_.clear();
    return "";
  }
  void discard() override { outgoing_.clear(); }
  Durable commit() override {
    Durable durable;
    MemoryBroker &broker = memoryBroker();
    std::lock_guard<std::mutex> lock(broker.mutex);
    if (broker.queues[queue_].refusing) throw CannotTakeNow("memory queue " + queue_ + " is full");
    for (auto &[label, message] : pending_) {
      ++durable.messages;
      durable.bytes += static_cast<long long>(message.payload().size());
      broker.durable.insert(label);
      broker.queues[queue_].published.push_back(std::move(message));
    }
    pending_.clear();
    return durable;
  }

private:
  std::string queue_;
  std::vector<BrokerMessage> outgoing_;
  std::vector<std::pair<std::string, BrokerMessage>> pending_;
  std::string label_;
};

} // namespace

void MemoryBroker::clear() {
  std::lock_guard<std::mutex> lock(mutex);
  queues.clear();
  durable.clear();
  checkDurability = false;
  untilIdleSeconds = 0;
}

MemoryBroker &memoryBroker() {
  static MemoryBroker broker;
  return broker;
}

std::string nameField(const BrokerMessage &message) {
  for (const MessageField &field : message.fields)
    if (field.name == "FileName") return field.value.text;
  return "";
}

void registerMemoryEnd() {
  EndKind memory;
  memory.name = "memory";
  memory.schemes = {"memory"};
  memory.checkSource = [](const EndSettings &settings) { return "from memory queue " + queueNamed(settings.addresses); };
  memory.checkSink = [](const EndSettings &settings) { return "to memory queue " + queueNamed(settings.addresses); };
  memory.openSource = [](const EndSettings &settings, EndWorld &) {
    SourcePlan plan;
    const std::string queue = queueNamed(settings.addresses);
    const double untilIdle = memoryBroker().untilIdleSeconds;
    plan.make = [queue, untilIdle](Progress &) -> std::unique_ptr<Source> { return std::make_unique<MemorySource>(queue, untilIdle > 0); };
    plan.batch = 3;
    plan.untilIdleSeconds = untilIdle;
    plan.graceful = untilIdle > 0; // a service, as a queue is
    plan.settlesForGood = true;
    return plan;
  };
  memory.openSink = [](const EndSettings &settings, const SourcePlan &, EndWorld &) {
    SinkPlan plan;
    const std::string queue = queueNamed(settings.addresses);
    memoryBroker().checkDurability = true;
    plan.make = [queue]() -> std::unique_ptr<Sink> { return std::make_unique<MemorySink>(queue); };
    return plan;
  };
  registerEnd(std::move(memory));
}

} // namespace flowhost
