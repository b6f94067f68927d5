"""A small NATS client for the stream tests, written from the protocol (text lines over TCP) so that what
flowhost publishes and takes is checked by code that shares nothing with it: publishing with the stream's
acknowledgement, reading a stream message by sequence, and the JetStream API's JSON requests."""
import base64
import json
import socket
import time


class NatsError(Exception):
    pass


class Nats:
    def __init__(self, url, timeout=10):
        host_port = url.split("://", 1)[1]
        host, port = host_port.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), timeout=timeout)
        self.idle_timeout = 60
        self.buffer = b""
        self.next_sid = 1
        self.inbox = 0
        info = self._line()
        if not info.startswith(b"INFO "):
            raise NatsError(f"no INFO from {url}: {info!r}")
        self.info = json.loads(info[5:])
        self._send(b'CONNECT {"verbose":false,"pedantic":false,"headers":true,"no_responders":true,"protocol":1}\r\nPING\r\n')
        while True:
            line = self._line()
            if line == b"PONG":
                break
            if line.startswith(b"-ERR"):
                raise NatsError(line.decode())

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise NatsError("the server closed the connection")
        self.buffer += chunk

    def _line(self):
        while b"\r\n" not in self.buffer:
            self._fill()
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line

    def _bytes(self, n):
        while len(self.buffer) < n + 2:
            self._fill()
        data, self.buffer = self.buffer[:n], self.buffer[n + 2:]
        return data

    @staticmethod
    def _headers(block):
        lines = block.decode("utf-8", "replace").split("\r\n")
        status = lines[0][len("NATS/1.0"):].strip()
        headers = []
        for line in lines[1:]:
            if ":" in line:
                key, value = line.split(":", 1)
                headers.append((key, value.strip()))
        return status, headers

    def request(self, subject, payload=b"", headers=None, timeout=10):
        """Sends a message with a reply subject and returns (status, headers, body) of the first reply."""
        self.inbox += 1
        inbox = f"_INBOX.tests.{id(self)}.{self.inbox}"
        sid = self.next_sid
        self.next_sid += 1
        payload = payload if isinstance(payload, bytes) else payload.encode()
        out = f"SUB {inbox} {sid}\r\n".encode()
        if headers:
            block = ("NATS/1.0\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers) + "\r\n").encode()
            out += f"HPUB {subject} {inbox} {len(block)} {len(block) + len(payload)}\r\n".encode() + block + payload + b"\r\n"
        else:
            out += f"PUB {subject} {inbox} {len(payload)}\r\n".encode() + payload + b"\r\n"
        self._send(out)
        end = time.time() + timeout
        self.sock.settimeout(timeout)
        try:
            while time.time() < end:
                line = self._line()
                if line == b"PING":
                    self._send(b"PONG\r\n")
                    continue
                if line.startswith(b"-ERR"):
                    raise NatsError(line.decode())
                parts = line.split()
                if parts and parts[0] in (b"MSG", b"HMSG"):
                    if parts[0] == b"MSG":
                        size = int(parts[-1])
                        body = self._bytes(size)
                        status, hdrs = "", []
                    else:
                        hsize, size = int(parts[-2]), int(parts[-1])
                        data = self._bytes(size)
                        status, hdrs = self._headers(data[:hsize])
                        body = data[hsize:]
                    if int(parts[2]) == sid:
                        self._send(f"UNSUB {sid}\r\n".encode())
                        return status, hdrs, body
            raise NatsError(f"no reply on {subject} within {timeout} s")
        finally:
            self.sock.settimeout(self.idle_timeout)  # a server that hangs never holds a test for ever

    def api(self, subject, request=None, timeout=10):
        status, _, body = self.request("$JS.API." + subject, json.dumps(request).encode() if request is not None else b"", timeout=timeout)
        if status.startswith("503"):
            raise NatsError(f"no responders for $JS.API.{subject}")
        return json.loads(body)

    def add_stream(self, name, subjects, replicas=1, **config):
        reply = self.api(f"STREAM.CREATE.{name}", dict(name=name, subjects=subjects, num_replicas=replicas, storage="file", **config))
        if "error" in reply:
            raise NatsError(f"stream {name}: {reply['error']}")
        return reply

    def update_stream(self, name, subjects, replicas=1, **config):
        reply = self.api(f"STREAM.UPDATE.{name}", dict(name=name, subjects=subjects, num_replicas=replicas, storage="file", **config))
        if "error" in reply:
            raise NatsError(f"stream {name}: {reply['error']}")
        return reply

    def stream_info(self, name):
        return self.api(f"STREAM.INFO.{name}")

    def add_consumer(self, stream, name, ack_wait_seconds=30, **config):
        config = {"durable_name": name, "ack_policy": "explicit", "ack_wait": int(ack_wait_seconds * 1e9), "deliver_policy": "all", **config}
        reply = self.api(f"CONSUMER.DURABLE.CREATE.{stream}.{name}", dict(stream_name=stream, config=config))
        if "error" in reply:
            raise NatsError(f"consumer {name}: {reply['error']}")
        return reply

    def consumer_info(self, stream, name):
        return self.api(f"CONSUMER.INFO.{stream}.{name}")

    def publish(self, subject, payload, headers=None, msg_id=None):
        """Publishes into a stream and returns its acknowledgement (stream, seq, duplicate)."""
        headers = list(headers or [])
        if msg_id is not None:
            headers.append(("Nats-Msg-Id", msg_id))
        status, _, body = self.request(subject, payload, headers or None)
        if status.startswith("503"):
            raise NatsError(f"no stream takes {subject}")
        ack = json.loads(body)
        if "error" in ack:
            raise NatsError(f"{subject}: {ack['error']}")
        return ack

    def publish_batch(self, subject, items, timeout=10):
        """Publishes (payload, headers, msg_id) items at once, then reads their acknowledgements; returns
        the msg_ids the stream acknowledged."""
        self.inbox += 1
        prefix = f"_INBOX.batch.{id(self)}.{self.inbox}"
        sid = self.next_sid
        self.next_sid += 1
        out = [f"SUB {prefix}.* {sid}\r\n".encode()]
        for n, (payload, headers, msg_id) in enumerate(items):
            block = ("NATS/1.0\r\n" + "".join(f"{k}: {v}\r\n" for k, v in [*headers, ("Nats-Msg-Id", msg_id)]) + "\r\n").encode()
            out.append(f"HPUB {subject} {prefix}.{n} {len(block)} {len(block) + len(payload)}\r\n".encode() + block + payload + b"\r\n")
        self._send(b"".join(out))
        acknowledged = set()
        answered = 0
        end = time.time() + timeout
        self.sock.settimeout(timeout)
        try:
            while answered < len(items) and time.time() < end:
                line = self._line()
                if line == b"PING":
                    self._send(b"PONG\r\n")
                    continue
                parts = line.split()
                if not parts or parts[0] not in (b"MSG", b"HMSG"):
                    continue
                if parts[0] == b"MSG":
                    body, status = self._bytes(int(parts[-1])), ""
                else:
                    data = self._bytes(int(parts[-1]))
                    status, _ = self._headers(data[:int(parts[-2])])
                    body = data[int(parts[-2]):]
                if int(parts[2]) != sid:
                    continue
                answered += 1
                n = int(parts[1].decode().rsplit(".", 1)[1])
                if not status.startswith("503") and "error" not in json.loads(body or b"{}"):
                    acknowledged.add(items[n][2])
        finally:
            self.sock.settimeout(self.idle_timeout)  # a server that hangs never holds a test for ever
            self._send(f"UNSUB {sid}\r\n".encode())
        return acknowledged

    def get(self, stream, seq):
        """The stream's message at seq: (subject, headers, body), or None when there is none."""
        reply = self.api(f"STREAM.MSG.GET.{stream}", {"seq": seq})
        if "error" in reply:
            return None
        message = reply["message"]
        headers = []
        if message.get("hdrs"):
            _, headers = self._headers(base64.b64decode(message["hdrs"]))
        return message["subject"], headers, base64.b64decode(message.get("data", ""))

    def messages(self, stream):
        """Every message the stream holds, in order."""
        state = self.stream_info(stream)["state"]
        out = []
        for seq in range(state["first_seq"], state["last_seq"] + 1):
            message = self.get(stream, seq)
            if message is not None:
                out.append(message)
        return out
