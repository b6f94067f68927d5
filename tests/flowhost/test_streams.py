"""flowhost between NATS JetStream streams, files and RabbitMQ queues, against private servers started for
these tests (one NATS server, one RabbitMQ): round trips, a poison message dead-lettered and terminated,
a full stream held then drained, dictionaries through a stream. The three-node cluster's trials are a
suite of their own (test_stream_cluster.py)."""
import calendar
import json
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from nats_client import Nats  # noqa: E402
from test_flowhost import FLOWHOST, PLUGIN, SOURCE, FlowhostTest, files, order_event, read, run, start_servers  # noqa: E402

NATS = os.path.join(SOURCE, "scripts", "nats.sh")
RABBITMQ = os.path.join(SOURCE, "scripts", "rabbitmq.sh")
SERVERS = {}


def start(script, command, key):
    env = start_servers(script, command, "flowhost_%s_" % key, 240)
    SERVERS[key] = env
    return env


def stop(script, key):
    if key in SERVERS:
        subprocess.run(["bash", script, "stop", SERVERS.pop(key)["dir"]], capture_output=True, timeout=240)


def setUpModule():
    start(NATS, "start", "nats")


def tearDownModule():
    stop(NATS, "nats")
    stop(RABBITMQ, "rabbitmq")


def wait_for(condition, seconds, step=0.2):
    end = time.time() + seconds
    while time.time() < end:
        if condition():
            return True
        time.sleep(step)
    return condition()


def header(headers, name):
    values = [v for k, v in headers if k == name]
    return values[0] if values else None


class StreamTest(FlowhostTest):
    serial = 0

    def setUp(self):
        super().setUp()
        StreamTest.serial += 1
        self.prefix = "T%d_%d_" % (os.getpid(), StreamTest.serial)
        self.url = SERVERS["nats"]["KIV_NATS_URL"]

    def name(self, name):
        return self.prefix + name

    def client(self, url=None):
        client = Nats(url or self.url)
        self.addCleanup(client.close)
        return client

    def flow(self, node_class, special=None):
        node = {"name": "n", "class": node_class}
        if special:
            node["attributes"] = {"specialString": special}
        return self.write(node_class + ".flow.json", json.dumps({"plugins": [PLUGIN], "nodes": [node]}))

    def bodies(self, count, size=300):
        """Messages that do not repeat one another, some random, named by their number."""
        made = {}
        for i in range(count):
            body = os.urandom(size) if i % 7 == 0 else (b"reading %d of sensor %d; " % (i, i * 7919 % 1000) * (size // 20 + 1))[:size]
            made["m%06d.dat" % i] = body
        return made

    def publish_all(self, client, subject, bodies, extra=()):
        for name, body in bodies.items():
            client.publish(subject, body, headers=[("FileName", name), *extra])

    def frm(self, stream, *more, url=None):
        return [arg for address in url or [self.url] for arg in ("--from", address)] + ["--from-stream", stream, *more]

    def to(self, subject, url=None):
        return [arg for address in url or [self.url] for arg in ("--to", address)] + ["--to-subject", subject]

    def by_name(self, client, stream):
        """The stream's messages by their FileName header, and how many messages it holds."""
        messages = client.messages(stream)
        return {header(h, "FileName"): body for _, h, body in messages}, len(messages)


class RoundTrips(StreamTest):
    def test_files_to_a_stream_and_back_come_back_byte_identical_with_headers_carried(self):
        # Files packed into a subject no stream takes (flowhost makes one), that stream depacked into a
        # second stream (stream to stream), then into files: byte-identical, each output stored once.
        bodies = self.bodies(200)
        os.makedirs(self.path("in"))
        for name, body in bodies.items():
            with open(self.path("in", name), "wb") as f:
                f.write(body)
        packed, plain = self.name("packed"), self.name("plain")
        code, out, err = run("run", self.flow("PackNode", "zstd:3"), self.path("in"), *self.to(packed), "-t", "2")
        self.assertEqual(code, 0, err)
        self.assertIn("200 in, 200 out, 0 failed", out)
        self.assertIn("made the stream %s for it" % packed, err)
        client = self.client()
        stored, count = self.by_name(client, packed)
        self.assertEqual(count, 200)
        self.assertTrue(all(body[:4] == b"\x28\xb5\x2f\xfd" for body in stored.values()))
        code, out, err = run("run", self.flow("DepackNode"), *self.frm(packed, "--until-idle", "1"), *self.to(plain), "-t", "2")
        self.assertEqual(code, 0, err)
        self.assertIn("200 in, 200 out, 0 failed", out)
        back, count = self.by_name(client, plain)
        self.assertEqual((count, back), (200, bodies))
        code, out, err = run("run", os.path.join(SOURCE, "examples", "roundtrip.flow.json"), *self.frm(plain, "--until-idle", "1"), "-o", self.path("out"))
        self.assertEqual(code, 0, err)
        self.assertEqual(files(self.path("out")), bodies)

    def test_headers_travel_the_servers_own_do_not_and_the_compression_is_marked_and_unmarked(self):
        stream = self.name("IN")
        client = self.client()
        client.add_stream(stream, [stream + ".in"])
        client.publish(stream + ".in", b"{\"order\": 1}" * 40, headers=[("FileName", "o.json"), ("Content-Type", "application/json"),
                                                                         ("Region", "north"), ("Nats-Custom", "ignored")])
        packed, plain = self.name("packed"), self.name("plain")
        code, out, err = run("run", self.flow("PackNode", "gzip:6"), *self.frm(stream, "--until-idle", "1"), *self.to(packed))
        self.assertEqual(code, 0, err)
        (_, headers, body), = client.messages(packed)
        self.assertEqual(body[:2], b"\x1f\x8b")
        self.assertEqual({k: v for k, v in headers}, {"FileName": "o.json", "Content-Type": "application/json", "Region": "north",
                                                     "Content-Encoding": "gzip",
                                                     "Nats-Msg-Id": "%s@%d/flowhost/1/1" % (stream, created_ns(client.stream_info(stream)["created"]))})
        code, out, err = run("run", self.flow("DepackNode"), *self.frm(packed, "--until-idle", "1"), *self.to(plain))
        self.assertEqual(code, 0, err)
        (_, headers, body), = client.messages(plain)
        self.assertEqual(body, b"{\"order\": 1}" * 40)
        self.assertNotIn("Content-Encoding", dict(headers))
        self.assertEqual(dict(headers)["Content-Type"], "application/json")


class Failures(StreamTest):
    def test_a_poison_message_is_dead_lettered_with_its_reason_and_terminated_and_the_rest_pass(self):
        stream = self.name("IN")
        client = self.client()
        client.add_stream(stream, [stream + ".in"])
        code, _, err = run("run", self.flow("PackNode", "zstd:1"), os.path.join(SOURCE, "examples", "messages"), *self.to(stream + ".in"))
        self.assertEqual(code, 0, err)
        client.publish(stream + ".in", b"plain text, not compressed", headers=[("FileName", "poison.txt")])
        code, out, err = run("run", self.flow("DepackNode"), *self.frm(stream, "--until-idle", "1"), *self.to(self.name("out")))
        self.assertEqual(code, 1, err)
        self.assertIn("1 failed", out)
        self.assertRegex(out, r"stream +0 redelivered, 1 to %s\.failed, 0 terminated" % stream)  # the summary names its source
        self.assertIn("to %s.failed: " % stream, err)
        (subject, headers, body), = client.messages(stream + "_failed")
        self.assertEqual((subject, body, header(headers, "FileName")), (stream + ".failed", b"plain text, not compressed", "poison.txt"))
        self.assertEqual(header(headers, "x-flowhost-message-number"), str(0xC0000011))
        self.assertIn("unknown format", header(headers, "x-flowhost-insert-1"))
        consumer = client.consumer_info(stream, "flowhost")
        self.assertEqual((consumer["num_pending"], consumer["num_ack_pending"]), (0, 0))  # terminated, not waiting
        _, count = self.by_name(client, self.name("out"))
        self.assertEqual(count, len(os.listdir(os.path.join(SOURCE, "examples", "messages"))))

    def test_a_full_output_stream_is_held_then_drained_each_output_once(self):
        stream, out = self.name("IN"), self.name("OUT")
        client = self.client()
        client.add_stream(stream, [stream + ".in"])
        client.add_stream(out, [out + ".in"], max_msgs=5, discard="new")
        client.add_consumer(stream, "c", ack_wait_seconds=2)
        bodies = self.bodies(20)
        self.publish_all(client, stream + ".in", bodies)
        args = ["run", self.flow("PackNode", "lz4"), *self.frm(stream, "--consumer", "c", "--until-idle", "1"), *self.to(out + ".in")]
        code, text, err = run(*args, "--retry", "5")
        self.assertEqual(code, 1, err)
        self.assertIn("maximum messages exceeded", err)
        self.assertIn("15 messages handed back unsettled", err)
        self.assertEqual(client.stream_info(out)["state"]["messages"], 5)
        self.assertFalse(client.stream_info(stream + "_failed").get("config"), "something was dead-lettered")
        client.update_stream(out, [out + ".in"], max_msgs=-1, discard="new")
        code, text, err = run(*args)
        self.assertEqual(code, 0, err)
        stored, count = self.by_name(client, out)
        self.assertEqual((count, sorted(stored)), (20, sorted(bodies)))

    def test_bad_stream_options_are_usage_errors_and_a_stream_that_takes_its_own_failures_is_refused(self):
        flow = self.flow("PackNode", "zstd")
        for args, said in (
                (["--from", self.url], "--from-stream go together"),
                (["--from", self.url, "--from-stream", "a.b"], "holds a character"),
                (["--from", "nats://h:0", "--from-stream", "S"], "port"),
                (["--from", self.url, "--from-stream", "S", "--dead-letter", "S.*"], "wildcard"),
                (["examples", "--to", self.url], "--to-subject go together"),
                (["examples", "--to", self.url, "--to-subject", "a..b"], "empty token"),
                (["examples", "--to", self.url, "--to-subject", "x", "--convention", "spring"], "packs with zstd"),
                (["examples", "--to", "nats://u:secret@h", "--to-subject", "x", "--from-queue", "q"], "does not go with"),
                (["--from", self.url, "--from-stream", "S", "--to", "amqp://h", "--to-queue", "q", "--to-subject", "x"], "does not go with")):
            code, _, err = run("run", flow, *args)
            self.assertEqual(code, 2, (args, err))
            self.assertIn(said, err, args)
            self.assertNotIn("secret", err)
        client = self.client()
        stream, events, window = self.name("LOOP"), self.name("EV"), self.name("WIN")
        client.add_stream(stream, [stream + ".>"])
        client.add_stream(events, [events + ".>"])
        client.add_stream(window, [window + ".in"], duplicate_window=5 * 10**9)
        for args, said in (
                (["-o", self.path("out")], "takes the dead-letter subject %s.failed itself" % stream),
                (["--dead-letter", self.name("fail"), *self.to(stream + ".packed")], "takes the output subject %s.packed itself" % stream),
                (["--dead-letter", self.name("fail"), *self.to(window + ".in")], "drops a message sent again only within 5 s")):
            code, _, err = run("run", flow, *self.frm(stream if "itself" in said else events, "--until-idle", "1"), *args)
            self.assertEqual(code, 2, err)
            self.assertIn(said, err)
        self.assertEqual(client.stream_info(stream)["state"]["messages"], 0)
        code, _, err = run("run", flow, *self.frm(self.name("ABSENT"), "--until-idle", "1"), "-o", self.path("out"))
        self.assertEqual(code, 2, err)
        self.assertIn("no stream %s on" % self.name("ABSENT"), err)

    def test_a_stream_made_again_names_its_messages_anew_and_a_utf8_subject_is_taken(self):
        client = self.client()
        stream, out = self.name("AGAIN"), self.name("gr\u00f6\u00dfe.packed")
        first, second = self.bodies(3), {"n%d.dat" % i: b"second life %d" % i for i in range(3)}
        for bodies in (first, second):
            client.add_stream(stream, [stream + ".in"])
            self.publish_all(client, stream + ".in", bodies)
            code, text, err = run("run", self.flow("PackNode", "zstd"), *self.frm(stream, "--until-idle", "1"), *self.to(out))
            self.assertEqual(code, 0, err)
            self.assertIn("3 in, 3 out, 0 failed", text)
            client.api("STREAM.DELETE." + stream)  # sequences start at 1 again in the stream made again
        stored, count = self.by_name(client, streamname(out))
        self.assertEqual((count, sorted(stored)), (6, sorted({**first, **second})))

    def test_a_consumer_deleted_mid_run_is_waited_for_and_never_made_again_from_the_start(self):
        client = self.client()
        stream, out = self.name("GONE"), self.name("GONE_OUT")
        client.add_stream(stream, [stream + ".in"])
        client.add_stream(out, [out + ".in"])
        self.publish_all(client, stream + ".in", self.bodies(20))
        err_path = self.path("err")
        with open(err_path, "w") as err:
            process = subprocess.Popen([FLOWHOST, "run", self.flow("PackNode", "lz4"), *self.frm(stream, "--consumer", "c"), *self.to(out + ".in"),
                                        "--retry", "120"], stdout=subprocess.DEVNULL, stderr=err)
        self.addCleanup(process.kill)
        stored = lambda: client.stream_info(out)["state"]["messages"]  # noqa: E731
        self.assertTrue(wait_for(lambda: stored() == 20, 30), stored())
        client.api("CONSUMER.DELETE.%s.c" % stream)
        self.assertTrue(wait_for(lambda: "is gone (deleted)" in read_text(err_path), 30), read_text(err_path))
        self.publish_all(client, stream + ".in", {"late.dat": b"after the consumer came back"})
        client.add_consumer(stream, "c", deliver_policy="new")
        self.publish_all(client, stream + ".in", {"new.dat": b"taken by the consumer made again"})
        self.assertTrue(wait_for(lambda: stored() == 21, 30), stored())
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(30), 128 + signal.SIGTERM, read_text(err_path))
        stored_now, count = self.by_name(client, out)
        self.assertEqual((count, "new.dat" in stored_now), (21, True))


    def test_a_stop_hands_back_at_once_what_was_taken_and_not_begun(self):
        stream, out = self.name("SLOW"), self.name("SLOW_OUT")
        client = self.client()
        client.add_stream(stream, [stream + ".in"])
        client.add_stream(out, [out + ".in"], duplicate_window=7200 * 10**9)
        count = 16
        self.publish_all(client, stream + ".in", {"s%02d.dat" % i: os.urandom(768 << 10) for i in range(count)})
        client.add_consumer(stream, "c", ack_wait_seconds=3600)  # not handed back, they would be away for an hour
        process = subprocess.Popen([FLOWHOST, "run", self.flow("PackNode", "xz:9"), *self.frm(stream, "--consumer", "c"), *self.to(out + ".in")],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(process.kill)
        stored = lambda: client.stream_info(out)["state"]["messages"]  # noqa: E731
        self.assertTrue(wait_for(lambda: stored() >= 1 or process.poll() is not None, 120))
        process.send_signal(signal.SIGINT)
        _, err = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 130, err)
        self.assertIn("taken and not begun stay with their source", err)
        # What the first run had received, begun or not, is back at once: the second run takes it all in
        # seconds of work (a message kept as given out would hold it for the hour of the ack wait).
        try:
            again = subprocess.run([FLOWHOST, "run", self.flow("PackNode", "xz:9"), *self.frm(stream, "--consumer", "c", "--until-idle", "1"),
                                    *self.to(out + ".in")], capture_output=True, text=True, timeout=180)
        except subprocess.TimeoutExpired:
            self.fail("messages were not handed back: the consumer holds %s" % json.dumps(client.consumer_info(stream, "c"))[:1500])
        self.assertEqual(again.returncode, 0, again.stderr)
        outputs, total = self.by_name(client, out)
        self.assertEqual((total, len(outputs)), (count, count))


class DictionaryChannel:
    """Dictionaries trained into a producer's folder, published to a JetStream stream, followed by a
    consumer on a folder of its own."""

    def train(self, name, make, first=0):
        samples = self.path("samples-" + name)
        os.makedirs(samples)
        for i in range(first, first + 600):
            self.write(os.path.join("samples-" + name, "%d" % i), make(i))
        os.makedirs(self.path("producer"), exist_ok=True)
        code, out, err = run("dict", "train", samples, "-o", self.path("producer", name), "--size", "8192")
        self.assertEqual(code, 0, err)
        return int(out.split("dictionary ID ")[1].split(",")[0])

    def pack_into(self, name, make, numbers, subject, urls):
        folder = self.path("in-%s-%d" % (name, numbers[0]))
        os.makedirs(folder)
        made = {"e%05d.json" % i: make(i) for i in numbers}
        for file_name, body in made.items():
            with open(os.path.join(folder, file_name), "wb") as f:
                f.write(body)
        code, _, err = run("run", self.flow("PackNode", "zstd:3:dict=" + name), folder, *self.to(subject, url=urls),
                           env={"COMPRESSION_DICTIONARIES": self.path("producer")})
        self.assertEqual(code, 0, err)
        return made


class Dictionaries(StreamTest, DictionaryChannel):
    def test_a_dictionary_published_to_a_nats_stream_reaches_a_follower_on_an_empty_folder_and_a_squatter_is_refused(self):
        dicts, events = self.name("DICTS"), self.name("dev")
        first = self.train("orders", order_event)
        for _ in range(2):  # published once: the second time finds the very bytes there
            code, out, err = run("dict", "publish", self.path("producer", "orders"), "--to", self.url, "--to-stream", dicts)
            self.assertEqual(code, 0, err)
        client = self.client()
        self.assertEqual(client.stream_info(dicts)["state"]["messages"], 1)
        forged = bytearray(read(self.path("producer", "orders")))
        forged[-64:] = bytes(64)  # the same ID, other content
        self.write("forged", bytes(forged))  # another's folder: this one could not hold both
        code, _, err = run("dict", "publish", self.path("forged"), "--to", self.url, "--to-stream", dicts)
        self.assertNotEqual(code, 0, err)
        self.assertIn("its ID %d is on stream %s already, with other bytes, as orders" % (first, dicts), err)
        self.assertEqual(client.stream_info(dicts)["state"]["messages"], 1)
        made = self.pack_into("orders", order_event, range(1000, 1200), events + ".in", [self.url])
        os.makedirs(self.path("consumer"))
        code, out, err = run("run", self.flow("DepackNode"), *self.frm(streamname(events + ".in"), "--until-idle", "1"), "-o", self.path("out"),
                             "--dictionaries-from", self.url, "--dictionaries-stream", dicts, env={"COMPRESSION_DICTIONARIES": self.path("consumer")})
        self.assertEqual(code, 0, err)
        self.assertIn("200 in, 200 out, 0 failed", out)
        self.assertIn("dictionaries 1 added from the stream, 0 refused", out)
        self.assertEqual(files(self.path("out")), made)
        self.assertEqual(read(self.path("consumer", "orders")), read(self.path("producer", "orders")))

        # The stream's newest message removed by an operator: its last sequence names a message no reader
        # gets, and a new follower still finds the end and starts.
        seq = client.publish(dicts, b"not a dictionary")["seq"]
        self.assertTrue(client.api("STREAM.MSG.DELETE." + dicts, {"seq": seq}).get("success"))
        self.assertEqual(client.stream_info(dicts)["state"]["last_seq"], seq)
        os.makedirs(self.path("second"))
        code, out, err = run("run", self.flow("DepackNode"), *self.frm(streamname(events + ".in"), "--until-idle", "1"), "-o", self.path("out2"),
                             "--dictionaries-from", self.url, "--dictionaries-stream", dicts, env={"COMPRESSION_DICTIONARIES": self.path("second")})
        self.assertEqual(code, 0, err)
        self.assertIn("dictionaries 1 added from the stream, 0 refused", out)


class AcrossEngines(StreamTest):
    @classmethod
    def setUpClass(cls):
        start(RABBITMQ, "start", "rabbitmq")

    @classmethod
    def tearDownClass(cls):
        stop(RABBITMQ, "rabbitmq")

    def test_a_queue_into_a_stream_and_the_stream_into_a_queue(self):
        amqp = SERVERS["rabbitmq"]["KIV_AMQP_URL"]
        bodies = self.bodies(50)
        os.makedirs(self.path("in"))
        for name, body in bodies.items():
            with open(self.path("in", name), "wb") as f:
                f.write(body)
        queue_in, queue_out, packed = self.name("qin"), self.name("qout"), self.name("packed")
        code, _, err = run("run", os.path.join(SOURCE, "examples", "roundtrip.flow.json"), self.path("in"), "--to", amqp, "--to-queue", queue_in)
        self.assertEqual(code, 0, err)
        code, out, err = run("run", self.flow("PackNode", "xz"), "--from", amqp, "--from-queue", queue_in, "--until-idle", "1", *self.to(packed))
        self.assertEqual(code, 0, err)
        self.assertIn("50 in, 50 out, 0 failed", out)
        code, out, err = run("run", self.flow("DepackNode"), *self.frm(packed, "--until-idle", "1"), "--to", amqp, "--to-queue", queue_out)
        self.assertEqual(code, 0, err)
        self.assertIn("50 in, 50 out, 0 failed", out)
        code, out, err = run("run", os.path.join(SOURCE, "examples", "roundtrip.flow.json"), "--from", amqp, "--from-queue", queue_out,
                             "--until-idle", "1", "-o", self.path("out"))
        self.assertEqual(code, 0, err)
        self.assertEqual(files(self.path("out")), bodies)


    def test_the_servers_own_headers_are_left_out_on_the_way_to_either_engine(self):
        amqp = SERVERS["rabbitmq"]["KIV_AMQP_URL"]
        queue, subject, back = self.name("hq"), self.name("hq.out"), self.name("hq.back")
        headers = {"Nats-Rollup": "all", "Nats-Msg-Id": "forged", "Tag": "kept", "x-first-death-queue": "elsewhere"}
        amqp_client("raw-publish", amqp, queue, "", json.dumps(headers), b"one body".hex())
        code, out, err = run("run", self.flow("PackNode", "zstd"), "--from", amqp, "--from-queue", queue, "--until-idle", "1", *self.to(subject))
        self.assertEqual(code, 0, err)
        self.assertIn("1 in, 1 out, 0 failed", out)
        client = self.client()
        [(_, stored, _)] = client.messages(streamname(subject))
        self.assertEqual((header(stored, "Tag"), header(stored, "Nats-Rollup"), header(stored, "x-first-death-queue")), ("kept", None, "elsewhere"))
        code, out, err = run("run", self.flow("DepackNode"), *self.frm(streamname(subject), "--until-idle", "1"), "--to", amqp, "--to-queue", back)
        self.assertEqual(code, 0, err)
        got = amqp_client("raw-get", amqp, back)
        self.assertEqual((bytes.fromhex(got["body"]), sorted(got["headers"])), (b"one body", ["Tag"]))


def amqp_client(*args):
    done = subprocess.run(["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "clients.py"), *args], capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError("%s: %s" % (args[0], done.stderr))
    return json.loads(done.stdout)


def created_ns(text):
    """A stream's creation time as the server gives it (RFC 3339, nanoseconds), in nanoseconds since 1970."""
    whole, _, fraction = text.rstrip("Z").partition(".")
    seconds = calendar.timegm(time.strptime(whole, "%Y-%m-%dT%H:%M:%S"))
    return seconds * 10**9 + int((fraction + "000000000")[:9])


def read_text(path):
    with open(path, errors="replace") as f:
        return f.read()


def streamname(subject):
    """The stream flowhost makes for a subject no stream takes."""
    return subject.replace(".", "_")


def monitor_json(url, path):
    import urllib.request
    with urllib.request.urlopen(url + path, timeout=5) as response:
        return json.loads(response.read())


if __name__ == "__main__":
    unittest.main()
