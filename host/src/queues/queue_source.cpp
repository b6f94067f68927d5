#include "queues/queue_source.hpp"

#include <new>

#include "flow/catalogue.hpp"
#include "mapping/message_files.hpp"
#include "mapping/queue_message.hpp"

namespace flowhost {
namespace {

// A name for the files of a delivery: its FileName header (its last component only), its message id, or
// its place in this run.
std::string fileNameOf(const AmqpMessage &message, long number) {
  for (const char *field : {"FileName", "MessageId"})
    for (const AmqpField &f : message.fields)
      if (f.name == field && f.value.kind == AmqpValue::Text) {
        std::string name = f.value.text.substr(f.value.text.find_last_of('/') + 1);
        if (!name.empty() && name != "." && name != ".." && name.find('\0') == std::string::npos && name.size() < 200) return name;
      }
  return "message-" + std::to_string(number);
}

} // namespace

QueueSource::QueueSource(const QueueSourceOptions &options, Catalogues &catalogues, std::atomic<long> &numbered)
    : options_(options), catalogues_(catalogues), numbered_(numbered) {}
QueueSource::~QueueSource() = default;

void QueueSource::connect() {
  auto in = std::make_unique<AmqpLink>(options_.from);
  in->declareQueue(options_.from.queue);
  auto dead = std::make_unique<AmqpLink>(options_.from);
  dead->declareQueue(options_.deadLetter);
  in->consume(options_.from.queue, options_.prefetch);
  in_ = std::move(in);
  dead_ = std::move(dead);
}

void QueueSource::reset() {
  in_.reset();
  dead_.reset();
}

bool QueueSource::drained() {
  if (!dead_) connect();
  return dead_->messagesReady(options_.from.queue) == 0; // asked on the link that does not consume
}

bool QueueSource::take(std::vector<Envelope> &batch, size_t most, int waitMilliseconds) {
  batch.clear();
  if (!in_) connect();
  AmqpMessage delivery;
  if (!in_->next(delivery, waitMilliseconds)) return true;
  do {
    Envelope envelope;
    envelope.label = "delivery " + std::to_string(delivery.deliveryTag);
    envelope.baseName = fileNameOf(delivery, ++numbered_);
    envelope.inputFormat = formatExtension(delivery.body);
    envelope.bytesIn = delivery.body.size();
    envelope.redelivered = delivery.redelivered;
    envelope.received = true;
    try {
      envelope.message.reset(messageFromQueue(delivery));
    } catch (const InputError &e) {
      envelope.failure = e.what();
    } catch (const std::bad_alloc &) {
      envelope.failure = "out of memory";
    }
    envelope.delivery = std::move(delivery);
    batch.push_back(std::move(envelope));
    delivery = AmqpMessage();
  } while (batch.size() < most && in_->next(delivery, 0));
  return true;
}

Settled QueueSource::settle(std::vector<Envelope> &batch) {
  Settled settled;
  if (batch.empty()) return settled;
  for (const Envelope &envelope : batch) {
    if (envelope.failure.empty()) continue;
    const cci::Diagnostic *diagnostic = envelope.diagnostic ? &*envelope.diagnostic : nullptr;
    const std::string text = diagnostic != nullptr ? catalogues_.text(diagnostic->messageSourceUtf8(), diagnostic->number, diagnostic->inserts) : "";
    dead_->publish(options_.deadLetter, deadLetterOf(envelope.delivery, envelope.failure, diagnostic, text));
    ++settled.deadLettered;
    settled.lines.push_back(envelope.label + " to " + options_.deadLetter + ": " + envelope.failure);
  }
  if (settled.deadLettered > 0) dead_->awaitConfirms(kConfirmSeconds);
  in_->ack(batch.back().delivery.deliveryTag, true);
  return settled;
}

} // namespace flowhost
