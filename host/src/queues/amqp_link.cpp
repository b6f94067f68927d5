#include "queues/amqp_link.hpp"

#include "queues/amqp_fields.hpp"
#include "queues/amqp_limits.hpp"
#include "queues/body_blocks.hpp"
#include "queues/silent_nodes.hpp"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <openssl/ssl.h>
#include <netdb.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <thread>

namespace flowhost {
namespace {

constexpr amqp_channel_t kChannel = 1;
constexpr amqp_channel_t kAskingChannel = 2; // for questions whose answer "no" closes the channel
constexpr int kFrameMax = static_cast<int>(kFrameBytes);
// How long a consumer waits for deliveries before it frees the body blocks it keeps.
constexpr std::chrono::seconds kKeptBodiesIdle{10};
// How often the keeper looks for deliveries to read ahead while the link's thread is busy elsewhere, and
// how long it reads at a time before it lets the thread have the link again.
constexpr std::chrono::milliseconds kReadAheadPause{20};
constexpr std::chrono::milliseconds kReadAheadTurn{20};
// The bodies read ahead are held up to this much; beyond it they wait in the server, as the prefetch
// lets them (a thread's prefetch follows its time per message, so a slow flow asks for few).
constexpr size_t kReadAheadBytes = size_t{512} << 20;
// The response of the EXTERNAL mechanism: RabbitMQ takes the user from the client certificate and
// ignores it, but the client library cannot send an empty one.
constexpr const char *kExternalIdentity = "certificate";

timeval after(int milliseconds) {
  timeval tv{};
  tv.tv_sec = milliseconds / 1000;
  tv.tv_usec = (milliseconds % 1000) * 1000;
  return tv;
}

// Reply codes after which trying again cannot help: the server refuses what was asked as such.
bool permanentCode(int code) {
  return code == AMQP_ACCESS_REFUSED || code == AMQP_NOT_ALLOWED || code == AMQP_PRECONDITION_FAILED ||
         code == AMQP_NOT_IMPLEMENTED || code == AMQP_COMMAND_INVALID || code == AMQP_SYNTAX_ERROR || code == AMQP_FRAME_ERROR;
}

struct Closed {
  std::string text;
  int code = 0;
};

Closed closeOf(const amqp_method_t &method) {
  if (method.id == AMQP_CONNECTION_CLOSE_METHOD) {
    const auto *m = static_cast<const amqp_connection_close_t *>(method.decoded);
    return {"the server closed the connection: " + std::to_string(m->reply_code) + " " + stringOf(m->reply_text), m->reply_code};
  }
  if (method.id == AMQP_CHANNEL_CLOSE_METHOD) {
    const auto *m = static_cast<const amqp_channel_close_t *>(method.decoded);
    return {"the server closed the channel: " + std::to_string(m->reply_code) + " " + stringOf(m->reply_text), m->reply_code};
  }
  return {"unexpected method " + std::string(amqp_method_name(method.id)), 0};
}

// This thread's number in the process, from 1, for connection names.
int threadNumber() {
  static std::atomic<int> next{0};
  thread_local const int mine = ++next;
  return mine;
}

std::string hostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "?";
  return name;
}

} // namespace

struct AmqpLink::State {
  amqp_connection_state_t connection = nullptr;
  bool loggedIn = false;
  std::atomic<bool> broken{false};
  std::atomic<bool> cutOff{false}; // by the keeper, after a stop, out of a call that did not end
  std::atomic<bool> frozen{false}; // by the keeper, out of a write to a node that neither reads nor speaks
  bool confirming = false;
  bool blocked = false;
  std::chrono::steady_clock::time_point blockedSince{};
  uint64_t published = 0;
  std::set<uint64_t> unconfirmed;
  std::vector<uint64_t> refused;
  std::string server;
  std::string node;                          // host:port, as silent nodes are known
  std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
  uint64_t silentSeen = 0;                   // the silent nodes' generation last looked at
  int callMilliseconds = 30000;
  int heartbeatSeconds = 0;
  RunContext *context = nullptr;
  std::shared_ptr<BodyBlocks> bodies = std::make_shared<BodyBlocks>();
  amqp_pool_t headerCopies; // see headersReadable
  std::chrono::steady_clock::time_point lastDelivery = std::chrono::steady_clock::now();

  // Reading ahead. A server that cannot write to a connection for a while (30 s, its send timeout) closes
  // it, with every delivery unacknowledged on it: a consumer whose thread is busy with a slow batch must
  // still read what the server sends. While no call of the link's thread is under way, the keeper reads
  // the deliveries that arrived into `arrived`, which next() hands out first, in order.
  std::atomic<bool> consuming{false};
  bool reconsumable = false; // consumed without arguments: may be consumed again with another prefetch
  std::string queue, consumerTag;
  int prefetch = 0;
  std::deque<BrokerMessage> arrived;
  size_t arrivedBytes = 0;
  std::exception_ptr readFailure; // what reading ahead met, thrown by the next call after what arrived
                                  // before it (an unreadable delivery), or at once (a lost link)
  bool readFailureKeepsArrived = false;

  // The keeper: reads ahead and sends heartbeats while no call of the link's thread is under way.
  std::mutex use; // held by every call into the connection
  std::mutex keeperMutex;
  std::condition_variable wake;
  bool stopping = false;
  std::thread keeper;

  State() { init_amqp_pool(&headerCopies, 4096); }
  State(const State &) = delete;
  State &operator=(const State &) = delete;
  // Here rather than in the link's destructor, so that a link whose constructor failed halfway is freed
  // too. A clean close hands unacknowledged deliveries back to the queue at once; a broken connection, or
  // one to a node found silent (a close would wait for its answer until this link's own heartbeats run
  // out), is only dropped (the server does the same when it notices).
  ~State() {
    empty_amqp_pool(&headerCopies);
    block(false);
    if (keeper.joinable()) {
      {
        std::lock_guard<std::mutex> lock(keeperMutex);
        stopping = true;
      }
      wake.notify_all();
      keeper.join();
    }
    if (connection == nullptr) return;
    if (loggedIn && !broken && !silent_nodes::silentSince(node, opened)) {
      amqp_channel_close(connection, kChannel, AMQP_REPLY_SUCCESS);
      amqp_connection_close(connection, AMQP_REPLY_SUCCESS);
    }
    amqp_destroy_connection(connection);
  }

  // Also the way out of a call that cannot end by itself: a publish stuck writing to a server that
  // stopped reading (it blocks publishers) is cut off a few seconds after flowhost was asked to stop; one
  // stuck writing to a node that hangs (its bytes unsent and not one byte from it, not even a heartbeat,
  // for two heartbeat intervals: a node that blocks publishers still beats) is cut off then, and the node
  // is silent for the process, as a heartbeat timeout makes it.
  // `seconds`: the heartbeat interval, 0 when heartbeats are off (the keeper then only reads ahead).
  void startKeeper(int seconds) {
    if (keeper.joinable()) return;
    const auto pause = std::chrono::milliseconds(seconds > 0 ? std::min(seconds * 1000 / 2, 1000) : 1000);
    const int socket = amqp_get_sockfd(connection);
    keeper = std::thread([this, pause, seconds, socket] {
      std::unique_lock<std::mutex> lock(keeperMutex);
      auto lastBeat = std::chrono::steady_clock::now();
      std::chrono::steady_clock::time_point stuckSince{}; // the epoch: not stuck
      std::chrono::steady_clock::time_point stillSince{}; // since when the socket moved no byte either way
      int lastUnsent = -1, lastUnread = -1;
      while (!wake.wait_for(lock, consuming ? std::min<std::chrono::milliseconds>(pause, kReadAheadPause) : pause, [this] { return stopping; })) {
        std::unique_lock<std::mutex> busy(use, std::try_to_lock);
        if (!busy.owns_lock() && context->stopping()) {
          if (stuckSince == std::chrono::steady_clock::time_point{}) stuckSince = std::chrono::steady_clock::now();
          if (std::chrono::steady_clock::now() - stuckSince > std::chrono::seconds(5)) {
            cutOff = true;
            shutdown(socket, SHUT_RDWR);
          }
        }
        if (!busy.owns_lock() && !broken && seconds > 0) {
          int unsent = 0, unread = 0;
          const bool measured = ioctl(socket, SIOCOUTQ, &unsent) == 0 && ioctl(socket, FIONREAD, &unread) == 0;
          if (measured && unsent > 0 && unsent == lastUnsent && unread == lastUnread) {
            if (stillSince == std::chrono::steady_clock::time_point{}) stillSince = std::chrono::steady_clock::now();
            if (std::chrono::steady_clock::now() - stillSince > std::chrono::seconds(2 * seconds)) {
              frozen = true;
              silent_nodes::markSilent(node);
              shutdown(socket, SHUT_RDWR);
            }
          } else {
            stillSince = {};
          }
          lastUnsent = measured ? unsent : -1;
          lastUnread = measured ? unread : -1;
        } else {
          stillSince = {};
          lastUnsent = lastUnread = -1;
        }
        if (!busy.owns_lock() || broken) continue; // the link's own call keeps them
        stuckSince = {};
        if (consuming && !readFailure) readAhead();
        if (seconds <= 0 || broken) continue;
        if (std::chrono::steady_clock::now() - lastBeat < std::chrono::milliseconds(seconds * 1000 / 2)) continue;
        lastBeat = std::chrono::steady_clock::now();
        amqp_frame_t beat{};
        beat.frame_type = AMQP_FRAME_HEARTBEAT;
        beat.channel = 0;
        if (amqp_send_frame(connection, &beat) != AMQP_STATUS_OK) broken = true; // the next call finds out
      }
    });
  }

  // The deliveries (and notices) that have arrived, for one turn; with `use` held.
  void readAhead() {
    const auto until = std::chrono::steady_clock::now() + kReadAheadTurn;
    try {
      while (arrivedBytes < kReadAheadBytes && std::chrono::steady_clock::now() < until) {
        amqp_frame_t frame;
        timeval none = after(0);
        const int status = amqp_simple_wait_frame_noblock(connection, &frame, &none);
        if (status == AMQP_STATUS_TIMEOUT) break;
        check(status, "receiving");
        BrokerMessage message;
        if (!delivery(frame, message)) continue;
        arrivedBytes += message.body.size();
        arrived.push_back(std::move(message));
        amqp_maybe_release_buffers(connection);
      }
    } catch (const UnreadableDelivery &) {
      readFailure = std::current_exception();
      readFailureKeepsArrived = true; // what came before it is sound, and may still be acknowledged
    } catch (...) {
      readFailure = std::current_exception();
      readFailureKeepsArrived = false;
    }
  }
  // A frame read: a delivery, read whole into `message` (true), or anything else, handled (false).
  bool delivery(const amqp_frame_t &frame, BrokerMessage &message) {
    if (frame.frame_type != AMQP_FRAME_METHOD || frame.payload.method.id != AMQP_BASIC_DELIVER_METHOD) {
      handle(frame);
      return false;
    }
    const auto *deliver = static_cast<const amqp_basic_deliver_t *>(frame.payload.method.decoded);
    message.deliveryTag = deliver->delivery_tag;
    message.redelivered = deliver->redelivered != 0;
    lastDelivery = std::chrono::steady_clock::now();
    readContent(frame.channel, message);
    return true;
  }
  // The first delivery read ahead, or what reading ahead met; false when neither.
  bool takeArrived(BrokerMessage &message) {
    if (readFailure && !readFailureKeepsArrived) dropArrived();
    if (!arrived.empty()) {
      arrivedBytes -= arrived.front().body.size();
      message = std::move(arrived.front());
      arrived.pop_front();
      return true;
    }
    if (readFailure) std::rethrow_exception(std::exchange(readFailure, nullptr));
    return false;
  }
  void dropArrived() {
    arrived.clear();
    arrivedBytes = 0;
  }

  [[noreturn]] void fail(const std::string &what, bool permanent = false, int code = 0) {
    broken = true;
    if (cutOff) throw AmqpError(server + ": stopped while a call did not end (the server blocks publishing, or does not read): " + what);
    if (frozen) throw AmqpError(server + ": the node took no byte and sent none for two heartbeat intervals (it hangs): " + what);
    throw AmqpError(server + ": " + what, permanent, code);
  }
  // A node whose heartbeats or answers ran out is silent: every other link of the process to it is
  // lost too, and the next turn over the addresses tries it last.
  void silence(int status) {
    if (status == AMQP_STATUS_HEARTBEAT_TIMEOUT || status == AMQP_STATUS_TIMEOUT) silent_nodes::markSilent(node);
  }
  // Fails when another link of the process found this node silent since this link was opened.
  void checkNotSilent() {
    const uint64_t generation = silent_nodes::generation();
    if (generation == silentSeen) return;
    silentSeen = generation;
    if (silent_nodes::silentSince(node, opened)) fail("the node stopped answering another link of this process");
  }
  void check(const amqp_rpc_reply_t &reply, const std::string &what) {
    switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL: return;
    case AMQP_RESPONSE_NONE: fail(what + ": no reply");
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      silence(reply.library_error);
      fail(what + ": " + amqp_error_string2(reply.library_error));
    case AMQP_RESPONSE_SERVER_EXCEPTION: {
      const Closed closed = closeOf(reply.reply);
      fail(what + ": " + closed.text, permanentCode(closed.code), closed.code);
    }
    }
    fail(what + ": unknown reply");
  }
  void check(int status, const std::string &what) {
    if (status == AMQP_STATUS_OK) return;
    silence(status);
    fail(what + ": " + amqp_error_string2(status));
  }

  void block(bool on, const std::string &reason = "") {
    if (on == blocked) return;
    blocked = on;
    Totals &counters = context->totals;
    counters.blockedNow.fetch_add(on ? 1 : -1);
    context->health.blocked(on, server + ": the server blocks publishing (" + reason + ")");
    if (on) {
      blockedSince = std::chrono::steady_clock::now();
    } else {
      counters.blockedNanoseconds.fetch_add(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - blockedSince).count());
    }
  }

  // A frame that is no delivery and no answer to a call: the server closing, blocking publishers,
  // lifting the block, or cancelling the consumer.
  void handle(const amqp_frame_t &frame) {
    if (frame.frame_type != AMQP_FRAME_METHOD) return;
    const amqp_method_t &method = frame.payload.method;
    switch (method.id) {
    case AMQP_CONNECTION_BLOCKED_METHOD: {
      const auto *m = static_cast<const amqp_connection_blocked_t *>(method.decoded);
      if (!blocked) context->say("warning", "connection", server + ": the server blocks publishing (" + stringOf(m->reason) + "); waiting until it lifts the block");
      block(true, stringOf(m->reason));
      break;
    }
    case AMQP_CONNECTION_UNBLOCKED_METHOD:
      if (blocked) context->say("warning", "connection", server + ": the server takes messages again");
      block(false);
      break;
    case AMQP_BASIC_CANCEL_METHOD: fail("the server cancelled the consumer (the queue was deleted or moved)");
    case AMQP_CONNECTION_CLOSE_METHOD:
    case AMQP_CHANNEL_CLOSE_METHOD: {
      const Closed closed = closeOf(method);
      fail(closed.text, false, closed.code);
    }
    default: break;
    }
  }

  // The header and body of a delivery whose method has come: its properties, and its body read into a
  // kept block. A failure to read them leaves the connection unusable; the delivery is rejected and is the
  // message's failure.
  void readContent(amqp_channel_t channel, BrokerMessage &message) {
    const uint64_t tag = message.deliveryTag;
    amqp_frame_t frame;
    nextContentFrame(channel, tag, frame);
    if (frame.frame_type != AMQP_FRAME_HEADER || frame.payload.properties.class_id != AMQP_BASIC_CLASS)
      unreadable(tag, amqp_error_string2(AMQP_STATUS_BAD_AMQP_DATA));
    // Decoded into the channel's pool, which stays until the next delivery.
    const auto *properties = static_cast<const amqp_basic_properties_t *>(frame.payload.properties.decoded);
    if (const int status = headersReadable(*properties); status != AMQP_STATUS_OK) unreadable(tag, amqp_error_string2(status));
    const uint64_t size = frame.payload.properties.body_size;
    if (size != static_cast<size_t>(size)) unreadable(tag, amqp_error_string2(AMQP_STATUS_NO_MEMORY));
    MessageBody body;
    char *block = nullptr;
    if (size > 0) {
      // No memory for it now is this host's state, not the message's: the link goes, and the server
      // gives the delivery again on the next connection.
      const auto noMemory = [&] { fail("no memory for a body of " + std::to_string(size) + " bytes now; it comes again"); };
      block = static_cast<char *>(bodies->take(static_cast<size_t>(size)));
      if (block == nullptr) noMemory();
      try {
        body = MessageBody::held({block, static_cast<size_t>(size)}, bodies->owner(block, static_cast<size_t>(size)));
      } catch (const std::bad_alloc &) {
        noMemory();
      }
    }
    for (uint64_t read = 0; read < size;) {
      nextContentFrame(channel, tag, frame);
      if (frame.frame_type != AMQP_FRAME_BODY || frame.payload.body_fragment.len > size - read)
        unreadable(tag, amqp_error_string2(AMQP_STATUS_BAD_AMQP_DATA));
      std::memcpy(block + read, frame.payload.body_fragment.bytes, frame.payload.body_fragment.len);
      read += frame.payload.body_fragment.len;
    }
    message.body = std::move(body);
    try {
      message.fields = fieldsOf(*properties);
    } catch (const std::bad_alloc &) {
      fail("no memory for the properties of a delivery now; it comes again");
    }
  }

  // The library's own rule for a header table a message may carry (no empty name, no unknown kind of
  // value, at any depth): what its copy of a table accepts. The copy goes into a pool kept for it, whose
  // pages serve the next delivery's.
  int headersReadable(const amqp_basic_properties_t &properties) {
    if ((properties._flags & AMQP_BASIC_HEADERS_FLAG) == 0) return AMQP_STATUS_OK;
    amqp_table_t copy;
    const int status = amqp_table_clone(&properties.headers, &copy, &headerCopies);
    recycle_amqp_pool(&headerCopies);
    return status;
  }

  // The next frame of delivery `tag` on `channel`. What comes on other channels between its frames (the
  // server blocking publishers, or lifting the block) is handled as it comes.
  void nextContentFrame(amqp_channel_t channel, uint64_t tag, amqp_frame_t &frame) {
    for (;;) {
      const int status = amqp_simple_wait_frame(connection, &frame);
      if (status != AMQP_STATUS_OK) unreadable(tag, amqp_error_string2(status));
      if (frame.frame_type == AMQP_FRAME_METHOD &&
          (frame.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD || frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD))
        unreadable(tag, "a server exception");
      if (frame.channel == channel) return;
      handle(frame);
    }
  }

  [[noreturn]] void unreadable(uint64_t tag, const std::string &why) {
    // Reading on this connection is over; rejecting the delivery needs only sending, which still works.
    broken = true;
    const bool rejected = amqp_basic_nack(connection, kChannel, tag, 0, 0) == AMQP_STATUS_OK;
    throw UnreadableDelivery(server + ": it cannot be read (" + why + ")" + (rejected ? "" : "; it comes again on the next connection"),
                             rejected ? tag : 0);
  }
};

AmqpLink::AmqpLink(const AmqpAddress &address, const std::string &role, RunContext &context) : state_(std::make_unique<State>()) {
  State &s = *state_;
  s.server = address.server();
  s.node = silent_nodes::nodeOf(address);
  s.silentSeen = silent_nodes::generation();
  s.context = &context;
  s.callMilliseconds = address.connectionTimeoutMilliseconds;
  s.connection = amqp_new_connection();
  if (s.connection == nullptr) throw std::bad_alloc();
  amqp_socket_t *socket = nullptr;
  if (address.tls) {
    socket = amqp_ssl_socket_new(s.connection);
    if (socket == nullptr) throw std::bad_alloc();
    if (!address.serverNameIndication.empty() && address.serverNameIndication != address.host)
      s.fail("server_name_indication other than the host is not supported by this client", true);
    if (!address.caCertFile.empty()) {
      s.check(amqp_ssl_socket_set_cacert(socket, address.caCertFile.c_str()), "cannot read the CA file " + address.caCertFile);
    } else if (SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX *>(amqp_ssl_socket_get_context(socket))) != 1) {
      s.fail("cannot read the system's certificate store", true);
    }
    if (!address.certFile.empty())
      s.check(amqp_ssl_socket_set_key(socket, address.certFile.c_str(), address.keyFile.c_str()),
              "cannot read the client certificate " + address.certFile + " or its key " + address.keyFile);
    amqp_ssl_socket_set_verify_peer(socket, address.verifyPeer ? 1 : 0);
    amqp_ssl_socket_set_verify_hostname(socket, address.verifyPeer ? 1 : 0);
  } else {
    socket = amqp_tcp_socket_new(s.connection);
    if (socket == nullptr) throw std::bad_alloc();
  }
  timeval connectTimeout = after(address.connectionTimeoutMilliseconds);
  const int opened = amqp_socket_open_noblock(socket, address.host.c_str(), address.port, &connectTimeout);
  // A certificate that does not verify will not verify on the next try either.
  if (opened == AMQP_STATUS_SSL_PEER_VERIFY_FAILED || opened == AMQP_STATUS_SSL_HOSTNAME_VERIFY_FAILED)
    s.fail(std::string("cannot connect: ") + amqp_error_string2(opened) + " (the server's certificate is not trusted for " + address.host +
               "; cacertfile names the CA to trust)",
           true);
  s.check(opened, "cannot connect");
  timeval callTimeout = after(address.connectionTimeoutMilliseconds);
  // A node that takes the connection but does not answer (it hangs) is given no longer than a
  // heartbeat interval to log in: it would be found silent within two on a link that was open.
  timeval handshakeTimeout = after(address.heartbeatSeconds > 0 ? std::min(address.connectionTimeoutMilliseconds, address.heartbeatSeconds * 1000)
                                                                : address.connectionTimeoutMilliseconds);
  amqp_set_handshake_timeout(s.connection, &handshakeTimeout);
  amqp_set_rpc_timeout(s.connection, &callTimeout);

  // What the server shows (connection_name) and the notifications this client handles.
  std::string name = "flowhost ";
  name += hostName();
  name += " pid ";
  name += std::to_string(getpid());
  name += " thread ";
  name += std::to_string(threadNumber());
  name += ' ';
  name += role;
  amqp_table_entry_t capabilities[] = {
      {amqp_cstring_bytes("consumer_cancel_notify"), {AMQP_FIELD_KIND_BOOLEAN, {}}},
      {amqp_cstring_bytes("connection.blocked"), {AMQP_FIELD_KIND_BOOLEAN, {}}},
      {amqp_cstring_bytes("authentication_failure_close"), {AMQP_FIELD_KIND_BOOLEAN, {}}},
      {amqp_cstring_bytes("publisher_confirms"), {AMQP_FIELD_KIND_BOOLEAN, {}}},
      {amqp_cstring_bytes("basic.nack"), {AMQP_FIELD_KIND_BOOLEAN, {}}},
  };
  for (amqp_table_entry_t &capability : capabilities) capability.value.value.boolean = 1;
  amqp_table_entry_t properties[2] = {};
  properties[0].key = amqp_cstring_bytes("connection_name");
  properties[0].value.kind = AMQP_FIELD_KIND_UTF8;
  properties[0].value.value.bytes = amqpBytesOf(name);
  properties[1].key = amqp_cstring_bytes("capabilities");
  properties[1].value.kind = AMQP_FIELD_KIND_TABLE;
  properties[1].value.value.table = amqp_table_t{static_cast<int>(std::size(capabilities)), capabilities};
  const amqp_table_t clientProperties{2, properties};
  const bool external = address.tls && !address.certFile.empty() && !address.userGiven;
  const amqp_rpc_reply_t login =
      external ? amqp_login_with_properties(s.connection, address.vhost.c_str(), address.channelMax, kFrameMax, address.heartbeatSeconds,
                                            &clientProperties, AMQP_SASL_METHOD_EXTERNAL, kExternalIdentity)
               : amqp_login_with_properties(s.connection, address.vhost.c_str(), address.channelMax, kFrameMax, address.heartbeatSeconds,
                                            &clientProperties, AMQP_SASL_METHOD_PLAIN, address.user.c_str(), address.password.c_str());
  if (login.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && login.library_error == AMQP_STATUS_CONNECTION_CLOSED)
    s.fail("cannot log in: the server closed the connection (wrong user or password, or no access to the virtual host " + address.vhost + ")", true);
  s.check(login, "cannot log in");
  s.loggedIn = true;
  amqp_channel_open(s.connection, kChannel);
  s.check(amqp_get_rpc_reply(s.connection), "cannot open a channel");
  s.heartbeatSeconds = address.heartbeatSeconds;
  if (address.heartbeatSeconds > 0) s.startKeeper(address.heartbeatSeconds);
  silent_nodes::answered(s.node);
}

AmqpLink::~AmqpLink() = default;

bool AmqpLink::queueExists(const std::string &queue) {
  State &s = *state_;
  std::lock_guard<std::mutex> busy(s.use);
  amqp_channel_open(s.connection, kAskingChannel);
  s.check(amqp_get_rpc_reply(s.connection), "cannot open a channel");
  amqp_queue_declare(s.connection, kAskingChannel, amqpBytesOf(queue), 1, 0, 0, 0, amqp_empty_table);
  const amqp_rpc_reply_t reply = amqp_get_rpc_reply(s.connection);
  if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD &&
      static_cast<const amqp_channel_close_t *>(reply.reply.decoded)->reply_code == AMQP_NOT_FOUND) {
    amqp_channel_close_ok_t ok{};
    s.check(amqp_send_method(s.connection, kAskingChannel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok), "closing a channel");
    return false;
  }
  s.check(reply, "cannot ask whether queue " + queue + " exists");
  amqp_channel_close(s.connection, kAskingChannel, AMQP_REPLY_SUCCESS);
  return true;
}

bool AmqpLink::declareQueueIfAbsent(const std::string &queue) {
  if (queueExists(queue)) return false;
  State &s = *state_;
  std::lock_guard<std::mutex> busy(s.use);
  amqp_queue_declare(s.connection, kChannel, amqpBytesOf(queue), 0, 1, 0, 0, amqp_empty_table);
  s.check(amqp_get_rpc_reply(s.connection), "cannot declare queue " + queue);
  return true;
}

void AmqpLink::declareStreamIfAbsent(const std::string &queue) {
  if (queueExists(queue)) return;
  State &s = *state_;
  std::lock_guard<std::mutex> busy(s.use);
  amqp_table_entry_t type{amqp_cstring_bytes("x-queue-type"), {AMQP_FIELD_KIND_UTF8, {}}};
  type.value.value.bytes = amqp_cstring_bytes("stream");
  amqp_queue_declare(s.connection, kChannel, amqpBytesOf(queue), 0, 1, 0, 0, amqp_table_t{1, &type});
  s.check(amqp_get_rpc_reply(s.connection), "cannot declare stream " + queue);
}

uint32_t AmqpLink::messagesReady(const std::string &queue) {
  State &s = *state_;
  std::lock_guard<std::mutex> busy(s.use);
  amqp_queue_declare_ok_t *ok = amqp_queue_declare(s.connection, kChannel, amqpBytesOf(queue), 1, 0, 0, 0, amqp_empty_table);
  s.check(amqp_get_rpc_reply(s.connection), "cannot ask for the length of queue " + queue);
  return ok != nullptr ? ok->message_count : 0;
}

void AmqpLink::consume(const std::string &queue, int prefetch, const char *streamOffset) {
  amqp_table_entry_t offset{amqp_cstring_bytes("x-stream-offset"), {AMQP_FIELD_KIND_UTF8, {}}};
  if (streamOffset != nullptr) offset.value.value.bytes = amqp_cstring_bytes(streamOffset);
  consumeWith(queue, prefetch, streamOffset != nullptr ? &offset : nullptr);
}

void AmqpLink::consumeStreamAt(const std::string &queue, int prefetch, int64_t streamOffset) {
  amqp_table_entry_t offset{amqp_cstring_bytes("x-stream-offset"), {AMQP_FIELD_KIND_I64, {}}};
  offset.value.value.i64 = streamOffset;
  consumeWith(queue, prefetch, &offset);
}

void AmqpLink::consumeWith(const std::string &queue, int prefetch, ::amqp_table_entry_t_ *argument) {
  State &s = *state_;
  std::lock_guard<std::mutex> busy(s.use);
  amqp_basic_qos(s.connection, kChannel, 0, static_cast<uint16_t>(prefetch), 0);
  s.check(amqp_get_rpc_reply(s.connection), "cannot set the prefetch");
  const amqp_table_t arguments = argument != nullptr ? amqp_table_t{1, argument} : amqp_empty_table;
  const amqp_basic_consume_ok_t *ok = amqp_basic_consume(s.connection, kChannel, amqpBytesOf(queue), amqp_empty_bytes, 0, 0, 0, arguments);
  s.check(amqp_get_rpc_reply(s.connection), "cannot consume from " + queue);
  s.queue = queue;
  s.consumerTag = ok != nullptr ? stringOf(ok->consumer_tag) : "";
  s.prefetch = prefetch;
  s.reconsumable = argument == nullptr && !s.consumerTag.empty();
  s.consuming = true;
  s.startKeeper(s.heartbeatSeconds);
}

int AmqpLink::prefetch() const { return state_->prefetch; }

size_t AmqpLink::setPrefetch(int prefetch) {
  State &s = *state_;
  std::lock_guard<std::mutex> busy(s.use);
  if (!s.consuming || !s.reconsumable || prefetch == s.prefetch || prefetch < 1) return 0;
  if (s.broken) s.fail("the connection was lost");
  // A consumer's prefetch is fixed when it starts: it is cancelled and started again. What it delivered
  // stays with the channel, to be acknowledged as before; what arrives meanwhile the library keeps in order.
  amqp_basic_cancel(s.connection, kChannel, amqpBytesOf(s.consumerTag));
  s.check(amqp_get_rpc_reply(s.connection), "cannot change the prefetch");
  s.consuming = false;
  amqp_basic_qos(s.connection, kChannel, 0, static_cast<uint16_t>(prefetch), 0);
  s.check(amqp_get_rpc_reply(s.connection), "cannot set the prefetch");
  const amqp_basic_consume_ok_t *ok = amqp_basic_consume(s.connection, kChannel, amqpBytesOf(s.queue), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
  s.check(amqp_get_rpc_reply(s.connection), "cannot consume from " + s.queue);
  s.consumerTag = ok != nullptr ? stringOf(ok->consumer_tag) : "";
  s.reconsumable = !s.consumerTag.empty();
  s.prefetch = prefetch;
  s.consuming = true;
  // What was read ahead beyond the new bound goes back to the queue, for consumers with room.
  size_t handedBack = 0;
  while (s.arrived.size() > static_cast<size_t>(prefetch)) {
    s.check(amqp_basic_reject(s.connection, kChannel, s.arrived.back().deliveryTag, 1), "cannot hand a delivery back");
    s.arrivedBytes -= s.arrived.back().body.size();
    s.arrived.pop_back();
    ++handedBack;
  }
  return handedBack;
}

bool AmqpLink::next(BrokerMessage &message, int milliseconds) {
  State &s = *state_;
  std::lock_guard<std::mutex> busy(s.use);
  if (s.takeArrived(message)) return true;
  if (s.broken) s.fail("the connection was lost");
  s.checkNotSilent();
  amqp_maybe_release_buffers(s.connection);
  amqp_frame_t frame;
  timeval timeout = after(milliseconds);
  const int status = amqp_simple_wait_frame_noblock(s.connection, &frame, &timeout);
  if (status == AMQP_STATUS_TIMEOUT) {
    if (std::chrono::steady_clock::now() - s.lastDelivery > kKeptBodiesIdle) s.bodies->releaseKept();
    return false;
  }
  s.check(status, "receiving");
  return s.delivery(frame, message);
}

void AmqpLink::ack(uint64_t deliveryTag, bool multiple) {
  State &s = *state_;
  std::lock_guard<std::mutex> busy(s.use);
  s.check(amqp_basic_ack(s.connection, kChannel, deliveryTag, multiple ? 1 : 0), "cannot acknowledge");
}

void AmqpLink::reject(uint64_t deliveryTag, bool multiple, bool requeue) {
  State &s = *state_;
  std::lock_guard<std::mutex> busy(s.use);
  s.check(amqp_basic_nack(s.connection, kChannel, deliveryTag, multiple ? 1 : 0, requeue ? 1 : 0), "cannot reject a message");
}

uint64_t AmqpLink::publish(const std::string &queue, const BrokerMessage &message) {
  State &s = *state_;
  if (const std::string why = unpublishable(message); !why.empty()) throw MessageRefused(why);
  std::lock_guard<std::mutex> busy(s.use);
  if (s.broken) s.fail("the connection was lost");
  if (!s.confirming) {
    amqp_confirm_select(s.connection, kChannel);
    s.check(amqp_get_rpc_reply(s.connection), "cannot turn on publisher confirms");
    s.confirming = true;
  }
  PropertiesOf properties(message.fields);
  s.check(amqp_basic_publish(s.connection, kChannel, amqp_empty_bytes, amqpBytesOf(queue), 1, 0, &properties.properties, amqpBytesOf(message.payload())),
          "cannot publish to " + queue);
  s.unconfirmed.insert(++s.published);
  return s.published;
}

std::vector<uint64_t> AmqpLink::awaitConfirms(int seconds) {
  State &s = *state_;
  std::lock_guard<std::mutex> busy(s.use);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  bool returned = false; // a returned message is followed at once by its own (positive) confirm
  const auto waited = std::chrono::steady_clock::now();
  while (!s.unconfirmed.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      silent_nodes::markSilent(s.node);
      s.fail("no confirm from the server within " + std::to_string(seconds) + " s");
    }
    s.checkNotSilent();
    amqp_frame_t frame;
    timeval timeout = after(static_cast<int>(std::min<long long>(left, 1000)));
    const int status = amqp_simple_wait_frame_noblock(s.connection, &frame, &timeout);
    if (s.blocked) { // no clock while blocked; a stop ends the wait (what is unconfirmed is not settled)
      deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      if (s.context->stopping()) s.fail("stopped while the server blocked publishing");
    }
    if (status == AMQP_STATUS_TIMEOUT) continue;
    s.check(status, "waiting for confirms");
    if (frame.frame_type != AMQP_FRAME_METHOD) continue;
    const amqp_method_t &method = frame.payload.method;
    auto settle = [&](uint64_t tag, bool multiple, bool refused) {
      auto end = multiple ? s.unconfirmed.upper_bound(tag) : s.unconfirmed.find(tag);
      const auto begin = multiple ? s.unconfirmed.begin() : end;
      if (!multiple && end == s.unconfirmed.end()) return;
      if (!multiple) ++end;
      for (auto it = begin; it != end; ++it)
        if (refused || (returned && std::next(it) == end)) s.refused.push_back(*it);
      returned = false;
      s.unconfirmed.erase(begin, end);
    };
    switch (method.id) {
    case AMQP_BASIC_ACK_METHOD: {
      const auto *ack = static_cast<const amqp_basic_ack_t *>(method.decoded);
      settle(ack->delivery_tag, ack->multiple != 0, false);
      break;
    }
    case AMQP_BASIC_NACK_METHOD: {
      const auto *nack = static_cast<const amqp_basic_nack_t *>(method.decoded);
      settle(nack->delivery_tag, nack->multiple != 0, true);
      break;
    }
    case AMQP_BASIC_RETURN_METHOD: {
      amqp_message_t content;
      s.check(amqp_read_message(s.connection, frame.channel, &content, 0), "reading a returned message");
      amqp_destroy_message(&content);
      returned = true;
      break;
    }
    default: s.handle(frame);
    }
  }
  s.context->totals.confirmSeconds.observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - waited).count());
  std::vector<uint64_t> refused;
  refused.swap(s.refused);
  std::sort(refused.begin(), refused.end());
  return refused;
}

bool AmqpLink::broken() const { return state_->broken; }

namespace {

std::set<std::string> addressesOf(const std::string &host) {
  std::set<std::string> found;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return {host};
  for (const addrinfo *a = list; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST] = {};
    if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) found.insert(text);
  }
  freeaddrinfo(list);
  return found;
}

bool loopback(const std::string &address) { return address.rfind("127.", 0) == 0 || address == "::1"; }

} // namespace

bool sameServer(const AmqpAddress &a, const AmqpAddress &b) {
  if (a.port != b.port || a.vhost != b.vhost) return false;
  const std::set<std::string> first = addressesOf(a.host), second = addressesOf(b.host);
  for (const std::string &address : first)
    if (second.count(address) != 0 || (loopback(address) && std::any_of(second.begin(), second.end(), loopback))) return true;
  return false;
}

} // namespace flowhost
