"""flowhost between RabbitMQ queues, against a private server started for these tests: nothing lost when
a message fails, when flowhost is killed, when the server restarts, or when two processes share a queue."""
import base64
import gzip
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from test_flowhost import FLOWHOST, PLUGIN, SOURCE, FlowhostTest, files, number, order_event, read, run, start_servers  # noqa: E402

SANITIZER = os.environ.get("SANITIZER", "")
RABBITMQ = os.path.join(SOURCE, "scripts", "rabbitmq.sh")
SERVER = {}


def setUpModule():
    SERVER.update(start_servers(RABBITMQ, "start", "flowhost_rabbitmq_", 240))


def tearDownModule():
    subprocess.run(["bash", RABBITMQ, "stop", SERVER["dir"]], capture_output=True, timeout=180)


def frm(queue, server=None):
    return ["--from", server or SERVER["KIV_AMQP_URL"], "--from-queue", queue]


def dst(queue, server=None):
    return ["--to", server or SERVER["KIV_AMQP_URL"], "--to-queue", queue]


def depths():
    """Messages ready in each queue, from the server itself."""
    done = subprocess.run(["bash", RABBITMQ, "ctl", SERVER["dir"], "list_queues", "name", "messages"],
                          capture_output=True, text=True, timeout=120, check=True)
    found = {}
    for line in done.stdout.splitlines():
        parts = line.split("\t")
        if len(parts) == 2 and parts[1].isdigit():
            found[parts[0]] = int(parts[1])
    return found


def depth(queue):
    return depths().get(queue, 0)


def publish(queue, *options):
    """A message from a standard client, on a queue declared as flowhost declares its own."""
    subprocess.run(["amqp-declare-queue", "--url", SERVER["KIV_AMQP_URL"], "-d", "-q", queue], check=True,
                   capture_output=True, timeout=60)
    subprocess.run(["amqp-publish", "--url", SERVER["KIV_AMQP_URL"], "-r", queue, "-p", *options], check=True, timeout=60)


def summary_count(text, what):
    match = re.search(r"messages\s+(\d+) in, (\d+) out, (\d+) failed", text)
    return int(match.group({"in": 1, "out": 2, "failed": 3}[what]))


class QueueTest(FlowhostTest):
    serial = 0

    def setUp(self):
        super().setUp()
        QueueTest.serial += 1
        self.prefix = "t%d-%d-" % (os.getpid(), QueueTest.serial)

    def q(self, name):
        return self.prefix + name

    def single(self, node_class, special=None, name="n"):
        node = {"name": name, "class": node_class}
        if special:
            node["attributes"] = {"specialString": special}
        return self.write(node_class + (special or "").replace(":", "") + ".flow.json",
                          json.dumps({"plugins": [PLUGIN], "nodes": [node]}))

    def messages(self, count, sizes=(0, 1, 100, 1000, 4096, 20000, 70000), folder="in", first=0):
        """`count` files of mixed sizes, some random, some repetitive, named by their number (from `first`)."""
        os.makedirs(self.path(folder))
        made = {}
        for i in range(first, first + count):
            size = sizes[i % len(sizes)]
            body = os.urandom(size) if i % 5 == 0 else (b"order %d accepted; " % i * (size // 18 + 1))[:size]
            name = "m%06d.dat" % i
            with open(self.path(folder, name), "wb") as f:
                f.write(body)
            made[name] = body
        return made

    def fill(self, queue, count, packed=True, **kwargs):
        """Puts `count` messages on a queue through flowhost itself, zstd-compressed or plain."""
        made = self.messages(count, **kwargs)
        flow = self.single("PackNode", "zstd:1") if packed else os.path.join(SOURCE, "examples", "roundtrip.flow.json")
        code, out, err = run("run", flow, self.path(kwargs.get("folder", "in")), *dst(queue), "-t", "2")
        self.assertEqual(code, 0, err)
        self.assertIn("%d in, %d out, 0 failed" % (count, count), out)
        return made

    def drain(self, queue, folder):
        """Takes every message off a queue into files named by their FileName header; a second copy of
        a message cannot be written and goes to the dead-letter queue. Returns (files, copies)."""
        code, out, err = run("run", self.single("DepackNode"), *frm(queue), "-o", self.path(folder),
                             "--until-idle", "1", "--dead-letter", queue + ".copies")
        self.assertIn(code, (0, 1), err)
        return files(self.path(folder)), summary_count(out, "failed")


class RoundTrip(QueueTest):
    def test_ten_thousand_messages_through_queues_come_back_byte_identical(self):
        made = self.fill(self.q("packed"), 10000)
        # Queue to queue twice (decompress, compress with another codec), then queue to files.
        for source, target, flow in (("packed", "plain", self.single("DepackNode")),
                                     ("plain", "lz4", self.single("PackNode", "lz4"))):
            code, out, err = run("run", flow, *frm(self.q(source)), *dst(self.q(target)),
                                 "--until-idle", "1", "-t", "2", "--prefetch", "32")
            self.assertEqual(code, 0, err)
            self.assertIn("10000 in, 10000 out, 0 failed", out)
            self.assertIn("0 redelivered, 0 to %s.failed" % self.q(source), out)
        written, copies = self.drain(self.q("lz4"), "out")
        self.assertEqual(copies, 0)
        self.assertEqual(len(written), 10000)
        self.assertTrue(written == made, "bytes differ after the queues")
        self.assertEqual({k: v for k, v in depths().items() if k.startswith(self.prefix)},
                         {self.q(n): 0 for n in ("packed", "plain", "lz4", "packed.failed", "plain.failed",
                                                  "lz4.copies")})

    def test_properties_and_headers_travel_and_the_encoding_follows_the_codec(self):
        pack, depack = self.single("PackNode", "gzip:1"), self.single("DepackNode")
        for first in ("in", "in2"):
            publish(self.q(first), "-C", "text/csv", "-E", "identity", "-H", "region: north", "-b", "a,b\n1,2\n")
        # in -> packed (seen), in2 -> packed2 -> plain (seen).
        for source, target, flow in (("in", "packed", pack), ("in2", "packed2", pack), ("packed2", "plain", depack)):
            code, _, err = run("run", flow, *frm(self.q(source)), *dst(self.q(target)), "--until-idle", "0.5")
            self.assertEqual(code, 0, err)
        for target in ("packed", "plain"):
            # What arrived, as a tree: its properties and headers as they came, and its body (packed once
            # more by the viewing node, with gzip).
            code, _, err = run("run", pack, *frm(self.q(target)), "--trees", "-o", self.path(target),
                               "--until-idle", "0.5", "-q")
            self.assertEqual(code, 0, err)
            (tree,) = files(self.path(target)).values()
            root = {folder["name"]: folder["children"] for folder in json.loads(tree)["children"]}
            properties = {e["name"]: e.get("string", e.get("integer")) for e in root["Properties"]}
            headers = {e["name"]: e.get("string", e.get("integer")) for e in root["Headers"]}
            self.assertEqual(properties["ContentType"], "text/csv")
            self.assertEqual(headers, {"region": "north"})
            self.assertEqual(properties.get("ContentEncoding"), "gzip" if target == "packed" else None)
            body = gzip.decompress(base64.b64decode(root["BLOB"][0]["bytes"]))
            self.assertEqual(gzip.decompress(body) if target == "packed" else body, b"a,b\n1,2\n")

    def test_dictionary_frames_cross_the_queue_and_wait_in_the_dead_letter_queue_without_their_dictionary(self):
        os.makedirs(self.path("samples"))
        os.makedirs(self.path("in"))
        os.makedirs(self.path("store"))
        for i in range(600):
            self.write(os.path.join("samples", "%d" % i), order_event(i))
        made = {}
        for i in range(50):
            made["e%d.json" % i] = self.write(os.path.join("in", "e%d.json" % i), order_event(7000 + i))
        code, _, err = run("dict", "train", self.path("samples"), "-o", self.path("store", "orders"), "--size", "8192")
        self.assertEqual(code, 0, err)
        store = {"COMPRESSION_DICTIONARIES": self.path("store")}
        code, out, err = run("run", self.single("PackNode", "zstd:3:dict=orders"), self.path("in"), *dst(self.q("events")),
                             env=store)
        self.assertEqual(code, 0, err)
        # Without the dictionary every message fails, and waits in the dead-letter queue rather than being lost.
        os.makedirs(self.path("empty"))
        code, out, err = run("run", self.single("DepackNode"), *frm(self.q("events")), "-o", self.path("lost"),
                             "--until-idle", "1", env={"COMPRESSION_DICTIONARIES": self.path("empty")})
        self.assertEqual(code, 1)
        self.assertEqual(summary_count(out, "failed"), 50)
        self.assertIn("needs dictionary ID", err)
        self.assertEqual(depth(self.q("events.failed")), 50)
        # With it, they come back from the dead-letter queue whole.
        code, out, err = run("run", self.single("DepackNode"), *frm(self.q("events.failed")), "-o", self.path("out"),
                             "--until-idle", "1", env=store)
        self.assertEqual(code, 0, err)
        self.assertEqual(files(self.path("out")), {name: read(path) for name, path in made.items()})


class Failures(QueueTest):
    def test_a_poison_message_goes_to_the_dead_letter_queue_with_the_exception_and_the_rest_pass(self):
        self.fill(self.q("in"), 20, sizes=(10, 1000))
        publish(self.q("in"), "-C", "text/plain", "-H", "origin: test", "-b", "plain text, not compressed")
        code, out, err = run("run", self.single("DepackNode"), *frm(self.q("in")), *dst(self.q("out")),
                             "--until-idle", "1", "--dead-letter", self.q("poison"))
        self.assertEqual(code, 1)
        self.assertIn("21 in, 20 out, 1 failed", out)
        self.assertIn("to %s: Failed to decompress input byte array" % self.q("poison"), err)
        self.assertEqual((depth(self.q("out")), depth(self.q("poison")), depth(self.q("in"))), (20, 1, 0))
        # The dead letter, seen as a tree: its own body and headers, and the exception.
        code, _, err = run("run", self.single("PackNode", "gzip:1"), *frm(self.q("poison")), "--trees",
                           "-o", self.path("dead"), "--until-idle", "0.5", "-q")
        self.assertEqual(code, 0, err)
        (tree,) = files(self.path("dead")).values()
        root = {folder["name"]: folder["children"] for folder in json.loads(tree)["children"]}
        properties = {e["name"]: e.get("string", e.get("integer")) for e in root["Properties"]}
        headers = {e["name"]: e.get("string", e.get("integer")) for e in root["Headers"]}
        self.assertEqual(gzip.decompress(base64.b64decode(root["BLOB"][0]["bytes"])), b"plain text, not compressed")
        self.assertEqual(headers["origin"], "test")
        self.assertEqual(properties["ContentType"], "text/plain")
        self.assertNotIn("ContentType", headers)
        self.assertEqual(number(headers["x-flowhost-message-number"]), number(0xC0000011))
        self.assertEqual(headers["x-flowhost-trace-text"], "Failed to decompress input byte array")
        self.assertIn("The codec failed on the input byte array", headers["x-flowhost-catalogue-text"])
        self.assertIn("unknown format", headers["x-flowhost-insert-1"])

    def test_killed_and_started_again_loses_no_message(self):
        made = self.fill(self.q("in"), 10000, sizes=(100, 1000, 4096), packed=False)
        # A small prefetch keeps the run going for seconds (a confirm every few messages), so the kill
        # lands mid-run however fast the machine is; what is in flight is still unacknowledged.
        process = subprocess.Popen([FLOWHOST, "run", self.single("PackNode", "lz4"), *frm(self.q("in")),
                                    *dst(self.q("out")), "--prefetch", "4"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 60
        while depth(self.q("out")) < 500 and time.time() < deadline:
            time.sleep(0.2)
        process.send_signal(signal.SIGKILL)
        process.wait()
        self.assertLess(depth(self.q("out")), 10000, "the kill came too late to test anything")
        code, out, err = run("run", self.single("PackNode", "lz4"), *frm(self.q("in")), *dst(self.q("out")),
                             "--until-idle", "1")
        self.assertEqual(code, 0, err)
        written, copies = self.drain(self.q("out"), "out")
        self.assertEqual(set(written), set(made), "messages were lost")
        self.assertTrue(all(written[name] == made[name] for name in made))
        print("\nkilled mid-run: %d duplicates of 10000 (redelivered after the kill: %s)"
              % (copies, re.search(r"(\d+) redelivered", out).group(1)), file=sys.stderr)

    def test_the_server_restarting_mid_run_is_survived(self):
        # The rest of the messages are held back until the restart is over, and the run is stopped only
        # once every message is through, so it has work before and after the restart however fast or
        # slow the machine (or the restart) is.
        made = self.fill(self.q("in"), 300, sizes=(100, 1000, 4096), packed=False)
        process = subprocess.Popen([FLOWHOST, "run", self.single("PackNode", "lz4"), *frm(self.q("in")),
                                    *dst(self.q("out")), "--prefetch", "16", "--retry", "300"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(iter(process.stderr.readline, "")), daemon=True)
        reader.start()
        deadline = time.time() + 300
        while depth(self.q("out")) < 300 and time.time() < deadline:
            time.sleep(0.1)
        self.assertEqual(depth(self.q("out")), 300, "".join(lines))
        subprocess.run(["bash", RABBITMQ, "restart", SERVER["dir"]], check=True, capture_output=True, timeout=300)
        while not any("connected again" in line for line in lines) and time.time() < deadline:
            time.sleep(0.1)
        self.assertTrue(any("connecting again" in line for line in lines), "".join(lines))
        self.assertTrue(any("connected again" in line for line in lines), "".join(lines))
        made.update(self.fill(self.q("in"), 5700, sizes=(100, 1000, 4096), packed=False, folder="in2", first=300))
        while depth(self.q("out")) < 6000 and time.time() < deadline:
            time.sleep(0.2)
        process.send_signal(signal.SIGTERM)
        out, _ = process.communicate(timeout=300)
        reader.join(timeout=10)
        self.assertEqual(process.returncode, 128 + signal.SIGTERM, "".join(lines))
        self.assertEqual(summary_count(out, "in"), 6000, out)
        written, copies = self.drain(self.q("out"), "out")
        self.assertEqual(set(written), set(made), "messages were lost")
        self.assertEqual(depth(self.q("in")), 0)

    def test_a_server_that_cannot_be_reached_ends_the_run_with_the_reason(self):
        import socket
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        for args in ([*frm("q", "amqp://127.0.0.1:%d" % port), "-o", self.path("out")],
                     [self.write("x.txt", "x"), *dst("q", "amqp://127.0.0.1:%d" % port)]):
            with self.subTest(args[0]):
                started = time.time()
                code, _, err = run("run", self.single("PackNode"), *args, "--retry", "1")
                self.assertEqual(code, 1)
                self.assertIn("cannot connect", err)
                self.assertIn("gave up after 1 s", err)
                self.assertLess(time.time() - started, 60)

    def fifo(self):
        os.mkfifo(self.path("fifo"))
        return self.path("fifo")

    def test_bad_queue_options_are_usage_errors(self):
        flow = self.single("PackNode")
        port = SERVER["KIV_RABBITMQ_PORT"]
        for args, text in ((["--from", "amqp://host"], "--from and --from-queue go together"),
                           ([*frm("q", "amqp://h:99999")], "bad port"),
                           ([*frm("q", "amqp://u:SeCrEt@h/a/q")], "%2f"),
                           ([*frm("a"), self.write("f", "x")], "give no input files"),
                           ([*frm("a"), *dst("a")], "every message would come round again"),
                           # One server however it is spelled.
                           ([*frm("a", "amqp://127.0.0.1:%s" % port), *dst("a", "amqp://localhost:%s/%%2f" % port)],
                            "every message would come round again"),
                           ([*frm("a"), *dst("a.failed")], "cannot be the output queue"),
                           ([*frm("a"), "--dead-letter", "a"], "cannot be the input queue"),
                           ([*dst("a")], "needs input files"),
                           # A password file is a regular file of a few KiB: not a device, a FIFO or a folder.
                           ([*frm("a", "amqp://u@h"), "--password-file", "/dev/zero"], "not a regular file"),
                           ([*frm("a", "amqp://u@h"), "--password-file", self.fifo()], "not a regular file"),
                           ([*frm("a", "amqp://u@h"), "--password-file", self.write("big", "p" * 5000)], "more than 4096 bytes"),
                           # A second address is a node of a cluster, given again, not in a list.
                           ([*frm("a", "amqp://h1:5672,h2:5672")], "once for each"),
                           ([*frm("a"), "--prefetch", "0"], "prefetch")):
            with self.subTest(text):
                code, _, err = run("run", flow, *args)
                self.assertEqual(code, 2, err)
                self.assertIn(text, err)
                self.assertNotIn("SeCrEt", err)

    def test_a_source_queue_that_does_not_exist_is_refused_unless_it_is_to_be_made(self):
        typo = self.q("ordrs")
        code, _, err = run("run", self.single("PackNode"), *frm(typo), *dst(typo + ".out"), "--until-idle", "1")
        self.assertEqual(code, 2, err)
        self.assertIn("no queue %s on" % typo, err)
        self.assertNotIn(typo, depths(), "the misspelt queue was made")
        code, out, err = run("run", self.single("PackNode"), *frm(typo), *dst(typo + ".out"), "--until-idle", "1", "--create-source")
        self.assertEqual(code, 0, err)
        self.assertIn("made the input queue %s" % typo, err)
        self.assertEqual(depth(typo), 0)

    def test_check_meets_the_server_as_a_run_would_and_changes_nothing(self):
        url = SERVER["KIV_AMQP_URL"]
        wrong = url.replace("://", "://guest:wrong-secret@", 1) if "@" not in url else re.sub(r"://([^:@/]*):[^@]*@", r"://\1:wrong-secret@", url)
        absent, there = self.q("absent"), self.q("there")
        publish(there)
        for name, source, status, said in (("a queue that is there", {"address": url, "queue": there}, 0, ": ok:"),
                                           ("a queue that is not", {"address": url, "queue": absent}, 2, "no queue %s on" % absent),
                                           ("a wrong password", {"address": wrong, "queue": there}, 2, "ACCESS_REFUSED"),
                                           ("a server that is not there", {"address": "amqp://127.0.0.1:%d" % free_port(), "queue": there}, 1, "cannot connect")):
            with self.subTest(name):
                flow = self.write("deploy.flow.json", json.dumps({"plugins": [PLUGIN], "nodes": [{"name": "n", "class": "PackNode"}],
                                                                  "run": {"from": source, "output": self.path("out")}}))
                code, out, err = run("check", flow)
                self.assertEqual(code, status, err)
                self.assertIn(said, out + err)
                self.assertNotIn("wrong-secret", out + err)
        self.assertNotIn(absent, depths(), "check made the queue")


def ctl(*args):
    return subprocess.run(["bash", RABBITMQ, "ctl", SERVER["dir"], *args], capture_output=True, text=True, timeout=120)


class HostilePublishers(QueueTest):
    """Messages a stranger can send: each fails alone, in a bounded number of attempts, and never stops the
    queue; the good messages behind it pass; the summary tells what the server holds."""

    def run_until_idle(self, flow, *args, timeout=300):
        started = time.time()
        done = subprocess.run([FLOWHOST, "run", flow, *args, "--until-idle", "1"], capture_output=True, text=True,
                              timeout=timeout)
        return done.returncode, done.stdout, done.stderr, time.time() - started

    def test_a_message_that_fails_every_way_is_dead_lettered_or_rejected_and_the_rest_pass(self):
        # The input's header frame fits (131,070 bytes); the output's, with the content encoding added, does not.
        huge = "h" * 131034
        cases = (
            # A header the client library cannot read: rejected without requeue (nothing to dead-letter).
            ("unreadable", ["-H", ": empty name"], "rejected without requeue", 0, 1),
            # Output headers that no longer fit a frame once the content encoding is added: the message
            # fails, and its dead letter is trimmed to fit.
            ("too-large-headers", ["-H", "big: " + huge], "dead letter trimmed", 1, 0),
        )
        for name, options, text, dead, rejected in cases:
            with self.subTest(name):
                queue = self.q(name)
                self.fill(queue, 5, packed=False, sizes=(10,), folder=name + "-a")
                publish(queue, *options, "-b", "hostile")
                self.fill(queue, 100, packed=False, sizes=(10,), folder=name + "-b", first=5)
                code, out, err, seconds = self.run_until_idle(self.single("PackNode", "gzip:1"), *frm(queue), *dst(queue + ".out"))
                self.assertEqual(code, 1, err)
                self.assertIn(text, err)
                self.assertIn("106 in, 105 out, 1 failed", out, err)
                self.assertIn("%d to %s.failed, %d rejected" % (dead, queue, rejected), out)
                self.assertEqual((depth(queue), depth(queue + ".out"), depth(queue + ".failed")), (0, 105, dead))
                self.assertLess(seconds, 120)

    def test_a_dead_letter_queue_that_refuses_holds_the_poison_until_it_takes_it(self):
        # Refusing now is the queue's state, not the message's fault: nothing is rejected or lost, the
        # run says so and is not ready, and the dead letter goes once the queue takes it again.
        queue = self.q("refusing")
        policy = ctl("set_policy", "--apply-to", "queues", self.q("refuse"), "^%s$" % re.escape(queue + ".failed"),
                     '{"max-length": 0, "overflow": "reject-publish"}')
        self.assertEqual(policy.returncode, 0, policy.stderr)
        self.fill(queue, 10, sizes=(10,))
        publish(queue, "-b", "plain text, not compressed")
        port = free_port()
        process = subprocess.Popen([FLOWHOST, "run", self.single("DepackNode"), *frm(queue), *dst(queue + ".out"),
                                    "--metrics", "127.0.0.1:%d" % port, "--until-idle", "1"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.assertTrue(wait_for(lambda: "dead-letter queue" in scrape(port, "/readyz")[1]), "not held")
            self.assertEqual(scrape(port, "/readyz")[0], 503)
            time.sleep(2)
            self.assertIsNone(process.poll(), "the run ended while the message was held")
            self.assertEqual((depth(queue + ".out"), depth(queue + ".failed")), (10, 0))
        except BaseException:
            process.kill()
            raise
        finally:
            ctl("clear_policy", self.q("refuse"))
        out, err = process.communicate(timeout=120)
        self.assertEqual(process.returncode, 1, err)
        self.assertEqual(err.count("holding the messages under way"), 1, err)
        self.assertIn("taken again after holding", err)
        self.assertIn("11 in, 10 out, 1 failed", out)
        self.assertIn("1 to %s.failed, 0 rejected" % queue, out)
        self.assertEqual((depth(queue), depth(queue + ".out"), depth(queue + ".failed")), (0, 10, 1))

    def test_an_output_larger_than_the_server_takes_fails_its_message_at_once(self):
        queue = self.q("bomb")
        bomb = self.write("bomb.zst", b"")
        subprocess.run("head -c 140000000 /dev/zero | zstd -19 -q -c > %s" % bomb, shell=True, check=True)
        self.fill(queue, 3, sizes=(10,))
        with open(bomb, "rb") as f:
            subprocess.run(["amqp-publish", "--url", SERVER["KIV_AMQP_URL"], "-r", queue, "-p"], stdin=f, check=True, timeout=60)
        code, out, err, _ = self.run_until_idle(self.single("DepackNode"), *frm(queue), *dst(queue + ".out"))
        self.assertEqual(code, 1, err)
        self.assertIn("larger than the server takes", err)
        self.assertEqual((depth(queue), depth(queue + ".out"), depth(queue + ".failed")), (0, 3, 1))
        self.assertIn("4 in, 3 out, 1 failed", out)

    def test_unnamed_messages_are_never_named_alike_by_two_runs(self):
        queue = self.q("unnamed")
        for run_number in range(2):
            for i in range(3):
                publish(queue, "-b", "run %d message %d" % (run_number, i))
            code, out, err, _ = self.run_until_idle(self.single("PackNode", "gzip:1"), *frm(queue), "-o", self.path("out"), "-f")
            self.assertEqual(code, 0, err)
        written = files(self.path("out"))
        self.assertEqual(len(written), 6, sorted(written))
        self.assertEqual({gzip.decompress(v) for v in written.values()},
                         {b"run %d message %d" % (r, i) for r in range(2) for i in range(3)})

    def test_a_file_name_with_terminal_escapes_is_not_used(self):
        queue = self.q("escapes")
        publish(queue, "-H", "FileName: \x1b]0;owned\x07evil\x1b[2J.txt", "-b", "x")
        code, out, err, _ = self.run_until_idle(self.single("PackNode", "gzip:1"), *frm(queue), "-o", self.path("out"))
        self.assertEqual(code, 0, err)
        (name,) = files(self.path("out"))
        self.assertTrue(name.startswith("message-"), name)
        self.assertNotIn("\x1b", out + err)


class Operations(QueueTest):
    """The server as operators run it: virtual hosts, refused access, a deleted input queue, alarms, freezes."""

    def test_a_named_virtual_host_carries_the_round_trip(self):
        vhost = self.q("vhost")
        self.assertEqual(ctl("add_vhost", vhost).returncode, 0)
        self.assertEqual(ctl("set_permissions", "-p", vhost, "guest", ".*", ".*", ".*").returncode, 0)
        server = "%s/%s" % (SERVER["KIV_AMQP_URL"], vhost)
        self.messages(20, sizes=(10, 5000))
        code, out, err = run("run", self.single("PackNode", "zstd:1"), self.path("in"), *dst("packed", server))
        self.assertEqual(code, 0, err)
        code, out, err = run("run", self.single("DepackNode"), *frm("packed", server), "-o", self.path("out"), "--until-idle", "1")
        self.assertEqual(code, 0, err)
        self.assertEqual(files(self.path("out")), files(self.path("in")))
        listed = ctl("list_queues", "-p", vhost, "name", "messages").stdout
        self.assertIn("packed\t0", listed)
        self.assertNotIn("packed", depths(), "the default virtual host was used")

    def test_quorum_queues_an_operator_declared_are_used_as_they_are(self):
        names = [self.q("quorum"), self.q("quorum.out"), self.q("quorum.failed")]
        for name in names:
            declared = ctl("eval", 'rabbit_amqqueue:declare(rabbit_misc:r(<<"/">>, queue, <<"%s">>), true, false, '
                                   '[{<<"x-queue-type">>, longstr, <<"quorum">>}], none, <<"test">>).' % name)
            self.assertIn("new", declared.stdout, declared.stderr)
        self.fill(names[0], 10, sizes=(10, 3000))
        subprocess.run(["amqp-publish", "--url", SERVER["KIV_AMQP_URL"], "-r", names[0], "-p", "-b", "plain text, not compressed"],
                       check=True, timeout=60)
        code, out, err = run("run", self.single("DepackNode"), *frm(names[0]), *dst(names[1]), "--until-idle", "1")
        self.assertEqual(code, 1, err)
        self.assertIn("11 in, 10 out, 1 failed", out)
        for _ in range(60):  # a quorum queue's counts reach the listing a moment later
            if [depth(name) for name in names] == [0, 10, 1]:
                break
            time.sleep(0.5)
        self.assertEqual([depth(name) for name in names], [0, 10, 1])
        types = ctl("list_queues", "name", "type").stdout
        for name in names:
            self.assertIn("%s\tquorum" % name, types)

    def test_permanent_refusals_end_the_run_at_once_with_the_servers_reason(self):
        port = SERVER["KIV_RABBITMQ_PORT"]
        for server, reason in (("amqp://guest:wrong@127.0.0.1:%s" % port, "cannot log in"),
                               ("amqp://guest:guest@127.0.0.1:%s/no-such-vhost" % port, "cannot log in")):
            with self.subTest(reason):
                started = time.time()
                code, _, err = run("run", self.single("PackNode"), *frm(self.q("in"), server), "-o", self.path("out"),
                                   "--retry", "60")
                self.assertEqual(code, 2, err)
                self.assertIn(reason, err)
                self.assertNotIn("wrong", err)
                self.assertLess(time.time() - started, 30, "a permanent refusal was tried again")

    def test_the_input_queue_deleted_mid_run_is_waited_for_then_the_run_ends_with_the_reason(self):
        queue = self.q("deleted")
        self.fill(queue, 5, packed=False, sizes=(10,))
        process = subprocess.Popen([FLOWHOST, "run", self.single("PackNode", "lz4"), *frm(queue), *dst(queue + ".out"),
                                    "--until-idle", "30", "--retry", "3"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for _ in range(300):
            if depth(queue + ".out") == 5:
                break
            time.sleep(0.1)
        self.assertEqual(ctl("delete_queue", queue).returncode, 0)
        out, err = process.communicate(timeout=120)
        self.assertEqual(process.returncode, 1, err)
        self.assertIn("cancelled the consumer", err)
        self.assertIn("the input queue %s is gone" % queue, err)
        self.assertIn("5 in, 5 out, 0 failed", out)
        self.assertNotIn(queue + "\t", "\n".join("%s\t" % k for k in depths()), "the deleted queue was made again")

    def test_a_server_blocking_publishers_is_waited_for_and_nothing_is_lost(self):
        queue = self.q("blocked")
        self.messages(50, sizes=(1000,))
        self.assertEqual(ctl("set_vm_memory_high_watermark", "0.0000001").returncode, 0)
        port = free_port()
        try:
            process = subprocess.Popen([FLOWHOST, "run", self.single("PackNode", "lz4"), self.path("in"), *dst(queue),
                                        "--metrics", "127.0.0.1:%d" % port], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            # Not ready while nothing can leave: the reason named.
            self.assertTrue(wait_for(lambda: "blocks publishing" in scrape(port, "/readyz")[1], 30), scrape(port, "/readyz"))
            self.assertEqual(scrape(port, "/readyz")[0], 503)
            time.sleep(3)
            self.assertIsNone(process.poll(), "the run ended while the server blocked it")
        finally:
            ctl("set_vm_memory_high_watermark", "0.6")
        out, err = process.communicate(timeout=120)
        self.assertEqual(process.returncode, 0, err)
        self.assertEqual(err.count("blocks publishing"), 1, err)
        self.assertIn("50 in, 50 out, 0 failed", out)
        self.assertEqual(depth(queue), 50)

    def test_a_stop_while_the_server_blocks_a_large_publish_ends_the_run_and_keeps_the_message(self):
        queue = self.q("blocked-large")
        os.makedirs(self.path("in"))
        with open(self.path("in", "big.bin"), "wb") as f:
            f.write(os.urandom(50 << 20))  # random: it stays 50 MB after the codec
        code, _, err = run("run", os.path.join(SOURCE, "examples", "roundtrip.flow.json"), self.path("in"), *dst(queue), "-q")
        self.assertEqual(code, 0, err)
        self.assertEqual(ctl("set_vm_memory_high_watermark", "0.0000001").returncode, 0)
        try:
            process = subprocess.Popen([FLOWHOST, "run", self.single("PackNode", "lz4"), *frm(queue), *dst(queue + ".out")],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            time.sleep(8)
            self.assertIsNone(process.poll(), "the run ended while the server blocked it")
            started = time.time()
            process.send_signal(signal.SIGTERM)
            out, err = process.communicate(timeout=120)
        finally:
            ctl("set_vm_memory_high_watermark", "0.6")
        self.assertLess(time.time() - started, 60, "a stop did not end a publish the server blocked")
        self.assertNotEqual(process.returncode, 0, err)
        self.assertIn("stopped", err)
        self.assertEqual(depth(queue), 1, "the message was not left on its queue")

    def test_a_frozen_server_is_noticed_by_heartbeats_and_the_run_goes_on_when_it_thaws(self):
        queue = self.q("frozen")
        self.fill(queue, 200, packed=False, sizes=(100,))
        server = SERVER["KIV_AMQP_URL"] + "?heartbeat=2"
        process = subprocess.Popen([FLOWHOST, "run", self.single("PackNode", "lz4"), *frm(queue, server), *dst(queue + ".out", server),
                                    "--prefetch", "4", "--retry", "120"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        with open(os.path.join(SERVER["dir"], "server.pid")) as f:
            pid = int(f.read().split()[0])
        try:
            time.sleep(1)
            os.kill(pid, signal.SIGSTOP)
            time.sleep(10)
        finally:
            os.kill(pid, signal.SIGCONT)
        for _ in range(600):
            if depth(queue + ".out") >= 200 and depth(queue) == 0:
                break
            time.sleep(0.2)
        process.send_signal(signal.SIGTERM)
        out, err = process.communicate(timeout=120)
        self.assertIn("heartbeat", err)
        self.assertIn("connected again", err)
        written, copies = self.drain(queue + ".out", "out")
        self.assertEqual(len(written), 200, "messages were lost")


class Tls(QueueTest):
    """amqps:// against the private server's TLS listener, with certificates of a private CA."""

    def tls(self, host="localhost", ca="ca.pem", port=None, **query):
        folder = SERVER["KIV_TLS_DIR"]
        parameters = {"cacertfile": os.path.join(folder, ca), "certfile": os.path.join(folder, "client.pem"),
                      "keyfile": os.path.join(folder, "client.key"), **query}
        return "amqps://guest:guest@%s:%s?%s" % (host, port or SERVER["KIV_AMQPS_PORT"],
                                                   "&".join("%s=%s" % item for item in parameters.items()))

    def test_the_round_trip_over_tls_with_a_client_certificate(self):
        made = self.messages(30, sizes=(10, 5000, 70000))
        code, out, err = run("run", self.single("PackNode", "zstd:1"), self.path("in"), *dst(self.q("tls"), self.tls()))
        self.assertEqual(code, 0, err)
        code, out, err = run("run", self.single("DepackNode"), *frm(self.q("tls"), self.tls()), "-o", self.path("out"),
                             "--until-idle", "1")
        self.assertEqual(code, 0, err)
        self.assertEqual(files(self.path("out")), made)
        # Connections are named after the host, the process, the thread and the link's role.
        process = subprocess.Popen([FLOWHOST, "run", self.single("PackNode"), *frm(self.q("tls"), self.tls()), "-o", self.path("more")],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            names = ""
            for _ in range(100):
                names = ctl("list_connections", "client_properties").stdout
                if "pid %d thread 1 dead-letter" % process.pid in names:
                    break
                time.sleep(0.2)
            self.assertIn("pid %d thread 1 in" % process.pid, names)
            self.assertIn("pid %d thread 1 dead-letter" % process.pid, names)
        finally:
            process.send_signal(signal.SIGTERM)
            process.communicate(timeout=60)

    def test_a_client_certificate_without_a_user_logs_in_by_its_name(self):
        ctl("add_user", "kivnodes-client", "an unused password")  # EXTERNAL: the certificate's common name
        self.assertEqual(ctl("set_permissions", "kivnodes-client", ".*", ".*", ".*").returncode, 0)
        server = self.tls().replace("guest:guest@", "")
        self.messages(3, sizes=(10,))
        code, out, err = run("run", self.single("PackNode", "gzip:1"), self.path("in"), *dst(self.q("external"), server))
        self.assertEqual(code, 0, err)
        self.assertEqual(depth(self.q("external")), 3)

    def test_an_untrusted_server_fails_at_once_with_nothing_consumed_unless_told_not_to_verify(self):
        import socket
        folder = SERVER["KIV_TLS_DIR"]
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            expired_port = s.getsockname()[1]
        expired = subprocess.Popen(["openssl", "s_server", "-quiet", "-accept", "127.0.0.1:%d" % expired_port,
                                    "-cert", os.path.join(folder, "expired.pem"), "-key", os.path.join(folder, "expired.key")],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (expired.kill(), expired.wait()))
        time.sleep(1)
        queue = self.q("untrusted")
        publish(queue, "-b", "kept")
        for name, server in (("another CA", self.tls(ca="other-ca.pem")), ("wrong host name", self.tls(host="127.0.0.1")),
                             ("expired", self.tls(port=expired_port))):
            with self.subTest(name):
                code, _, err = run("run", self.single("PackNode"), *frm(queue, server), "-o", self.path("out"), "--retry", "30")
                self.assertEqual(code, 2, err)
                self.assertIn("cannot connect", err)
                self.assertIn("verif", err)
                self.assertEqual(depth(queue), 1, "a message was consumed")
        code, out, err = run("run", self.single("PackNode", "gzip:1"), *frm(queue, self.tls(host="127.0.0.1", ca="other-ca.pem", verify="verify_none")),
                             "-o", self.path("out"), "--until-idle", "1")
        self.assertEqual(code, 0, err)
        self.assertIn("1 in, 1 out", out)

    def test_certificate_files_that_cannot_serve_are_refused_by_check_and_run_before_any_connection(self):
        folder = SERVER["KIV_TLS_DIR"]
        not_pem = self.write("not.pem", "plain text, no certificate\n")
        queue = self.q("badfiles")
        publish(queue, "-b", "kept")
        cases = (("missing CA", {"cacertfile": self.path("absent.pem")}, "cacertfile", "no such file"),
                 ("CA not PEM", {"cacertfile": not_pem}, "cacertfile", not_pem),
                 ("CA a folder", {"cacertfile": folder}, "cacertfile", "not a regular file"),
                 ("certificate not PEM", {"certfile": not_pem}, "certfile", not_pem),
                 ("key not PEM", {"keyfile": not_pem}, "keyfile", not_pem),
                 ("key of another certificate", {"keyfile": os.path.join(folder, "server.key")}, "does not belong", "client.pem"))
        for name, query, said, named in cases:
            with self.subTest(name):
                server = self.tls(**query)
                flow = {"plugins": [PLUGIN], "nodes": [{"name": "n", "class": "PackNode"}],
                        "run": {"from": server, "fromQueue": queue, "output": self.path("out")}}
                path = self.write("tls.flow.json", json.dumps(flow))
                for command in (("check", path), ("run", path, "--retry", "5")):
                    code, _, err = run(*command)
                    self.assertEqual(code, 2, err)  # a lost connection tried again would end with 1
                    self.assertIn(said, err)
                    self.assertIn(named, err)
                    self.assertNotIn("cannot connect", err)
        self.assertEqual(depth(queue), 1, "a message was consumed")


def scrape(port, path="/metrics"):
    """(status, text) of the metrics endpoint."""
    import urllib.error
    import urllib.request
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=10) as response:
            return response.status, response.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()
    except (urllib.error.URLError, ConnectionError):
        return 0, ""  # not serving yet (a slow start under a sanitizer)


def samples(text):
    """The metrics' samples by name and labels."""
    found = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            key, value = line.rsplit(" ", 1)
            found[key] = float(value)
    return found


def wait_for(condition, seconds=60):
    for _ in range(int(seconds * 10)):
        if condition():
            return True
        time.sleep(0.1)
    return False


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Service(QueueTest):
    """flowhost as a service: metrics, health, JSON logs and one deployment file."""

    def wait_for(self, condition, seconds=60):
        return wait_for(condition, seconds)

    def test_metrics_equal_the_summary_and_readiness_follows_the_server(self):
        queue = self.q("metered")
        self.fill(queue, 50, sizes=(10, 3000, 70000))
        publish(queue, "-b", "plain text, not compressed")
        port = free_port()
        process = subprocess.Popen([FLOWHOST, "run", self.single("DepackNode"), *frm(queue), *dst(queue + ".out"),
                                    "--metrics", "127.0.0.1:%d" % port, "--retry", "120"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.assertTrue(self.wait_for(lambda: samples(scrape(port)[1]).get('flowhost_messages_total{outcome="in"}') == 51),
                            "the run did not take every message")
            self.assertEqual(scrape(port, "/healthz")[0], 200)
            self.assertEqual(scrape(port, "/readyz")[0], 200)
            during = samples(scrape(port)[1])
            self.assertEqual(ctl("stop_app").returncode, 0)
            try:
                self.assertTrue(self.wait_for(lambda: scrape(port, "/readyz")[0] == 503), "still ready without a server")
                status, why = scrape(port, "/readyz")
                self.assertIn("127.0.0.1", why)
                self.assertEqual(scrape(port, "/healthz")[0], 200, "the process answers while its server is gone")
            finally:
                self.assertEqual(ctl("start_app").returncode, 0)
            self.assertTrue(self.wait_for(lambda: scrape(port, "/readyz")[0] == 200, 120), "not ready again once the server was back")
            after = samples(scrape(port)[1])
        finally:
            process.send_signal(signal.SIGTERM)
            out, err = process.communicate(timeout=120)
        self.assertIn("51 in, 50 out, 1 failed", out)
        for name, value in (('flowhost_messages_total{outcome="in"}', 51), ('flowhost_messages_total{outcome="out"}', 50),
                            ('flowhost_messages_total{outcome="failed"}', 1), ('flowhost_messages_total{outcome="dead_lettered"}', 1),
                            ('flowhost_node_messages_total{node="n",class="DepackNode",outcome="in"}', 51),
                            ('flowhost_node_messages_total{node="n",class="DepackNode",outcome="failed"}', 1),
                            ('flowhost_depack_formats_total{node="n",format="zst"}', 50),
                            ('flowhost_depack_formats_total{node="n",format="plain"}', 1),
                            ('flowhost_compression_ratio_count{node="n",codec="zstd"}', 50),
                            ('flowhost_source_info{end="amqp",kind="queue"}', 1)):
            self.assertEqual(during.get(name), value, name)
        self.assertGreaterEqual(after["flowhost_reconnects_total"], 1)
        self.assertGreater(after["process_resident_memory_bytes"], 1e6)
        self.assertGreater(after["flowhost_publisher_confirm_seconds_count"], 0)
        self.assertLess(during['flowhost_compression_ratio_sum{node="n",codec="zstd"}'], 50, "a decompressing node's ratio is below 1 a message")

    @unittest.skipUnless(shutil.which("prometheus") and shutil.which("promtool"), "Debian's prometheus package")
    def test_a_real_prometheus_scrapes_the_run_and_promtool_takes_the_metrics_and_the_rules(self):
        import urllib.parse
        import urllib.request
        queue = self.q("scraped")
        self.fill(queue, 30, sizes=(10, 5000))
        port, web = free_port(), free_port()
        config = self.write("prometheus.yml", "global: {scrape_interval: 1s}\nscrape_configs:\n"
                                              "  - job_name: flowhost\n    static_configs: [{targets: ['127.0.0.1:%d']}]\n" % port)
        process = subprocess.Popen([FLOWHOST, "run", self.single("DepackNode"), *frm(queue), "-o", self.path("out"),
                                    "--metrics", "127.0.0.1:%d" % port], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        server = subprocess.Popen(["prometheus", "--config.file", config, "--storage.tsdb.path", self.path("tsdb"),
                                   "--web.listen-address", "127.0.0.1:%d" % web], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def queried():
            address = "http://127.0.0.1:%d/api/v1/query?%s" % (web, urllib.parse.urlencode({"query": 'flowhost_messages_total{outcome="in"}'}))
            try:
                with urllib.request.urlopen(address, timeout=5) as response:
                    result = json.load(response)["data"]["result"]
            except (OSError, ValueError, KeyError):
                return None
            return float(result[0]["value"][1]) if result else None

        try:
            self.assertTrue(self.wait_for(lambda: samples(scrape(port)[1]).get('flowhost_messages_total{outcome="in"}') == 30),
                            "the run did not take every message")
            self.assertTrue(self.wait_for(lambda: queried() == 30, 120), "Prometheus says %s" % queried())
            _, text = scrape(port)
            lint = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True)
            self.assertEqual(lint.returncode, 0, lint.stdout + lint.stderr)
        finally:
            server.terminate()
            server.wait(timeout=60)
            process.send_signal(signal.SIGTERM)
            out, err = process.communicate(timeout=120)
        self.assertIn("30 in, 30 out, 0 failed", out)
        rules = subprocess.run(["promtool", "check", "rules", os.path.join(SOURCE, "packaging", "flowhost-alerts.yml")],
                               capture_output=True, text=True)
        self.assertEqual(rules.returncode, 0, rules.stdout + rules.stderr)

    def test_json_logs_parse_line_by_line_and_carry_the_exception(self):
        queue = self.q("json")
        self.fill(queue, 3, sizes=(10,))
        publish(queue, "-b", "plain text, not compressed")
        code, out, err = run("run", self.single("DepackNode"), *frm(queue), *dst(queue + ".out"), "--until-idle", "1",
                             "--log-format", "json")
        self.assertEqual(code, 1, err)
        lines = [json.loads(line) for line in err.splitlines() if line.strip()]
        failures = [line for line in lines if line["event"] == "failure"]
        self.assertEqual(len(failures), 1, err)
        failure = failures[0]
        self.assertEqual(failure["level"], "error")
        self.assertEqual(failure["number"], int(number(0xC0000011), 0))
        self.assertEqual(failure["traceText"], "Failed to decompress input byte array")
        self.assertIn("The codec failed on the input byte array", failure["catalogueText"])
        self.assertIn("unknown format", failure["inserts"][0])
        self.assertRegex(failure["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")

    def test_a_deployment_file_run_equals_the_same_run_from_flags(self):
        with open(self.path("password"), "w") as f:
            f.write("guest\n")
        server = SERVER["KIV_AMQP_URL"].replace("guest:guest@", "guest@")  # the password comes from the file
        results = []
        for way in ("flags", "file"):
            queue = self.q("deployed-" + way)
            self.fill(queue, 20, sizes=(10, 5000), folder="in-" + way)
            settings = {"from": server, "fromQueue": queue, "to": server, "toQueue": queue + ".out", "threads": 2,
                        "prefetch": 8, "untilIdle": 1, "logFormat": "json", "passwordFile": "password"}
            flow = {"plugins": [PLUGIN], "nodes": [{"name": "n", "class": "DepackNode"}]}
            if way == "file":
                flow["run"] = settings
                path = self.write("deployed.flow.json", json.dumps(flow))
                code, out, err = run("check", path)
                self.assertEqual(code, 0, err)
                self.assertIn("from %s on" % queue, out)
                code, out, err = run("run", path)
            else:
                path = self.write("plain.flow.json", json.dumps(flow))
                code, out, err = run("run", path, *frm(queue, server), *dst(queue + ".out", server), "-t", "2", "--prefetch", "8",
                                     "--until-idle", "1", "--log-format", "json", "--password-file", self.path("password"))
            self.assertEqual(code, 0, err)
            results.append((json.loads(out.strip().splitlines()[-1])["messages"], depth(queue + ".out")))  # the summary, one object
            self.assertNotIn("guest\n", err)
        self.assertEqual(results[0], results[1])
        self.assertEqual(results[0], ({"in": 20, "out": 20, "failed": 0}, 20))
        # The command line overrides the file; a file that names what cannot be is refused by check.
        bad = self.write("bad.flow.json", json.dumps({"plugins": [PLUGIN], "nodes": [{"name": "n", "class": "DepackNode"}],
                                                      "run": {"from": "amqp://h/a/b", "fromQueue": "q"}}))
        code, _, err = run("check", bad)
        self.assertEqual(code, 2)
        self.assertIn("%2f", err)


class Sharing(QueueTest):
    def test_two_processes_on_one_queue_deliver_every_message_once(self):
        made = self.fill(self.q("in"), 10000, sizes=(100, 1000, 4096), packed=False)
        command = [FLOWHOST, "run", self.single("PackNode", "lz4"), *frm(self.q("in")), *dst(self.q("out")),
                   "--until-idle", "2", "--prefetch", "16"]
        processes = [subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(2)]
        outputs = [p.communicate(timeout=300) for p in processes]
        for p, (out, err) in zip(processes, outputs):
            self.assertEqual(p.returncode, 0, err)
        shares = [summary_count(out, "in") for out, _ in outputs]
        self.assertEqual(sum(shares), 10000)
        self.assertTrue(all(share > 0 for share in shares), shares)
        written, copies = self.drain(self.q("out"), "out")
        self.assertEqual((set(written), copies), (set(made), 0))

    def test_stopping_with_a_signal_finishes_what_is_in_flight(self):
        self.fill(self.q("in"), 5000, sizes=(100, 1000))
        process = subprocess.Popen([FLOWHOST, "run", self.single("DepackNode"), *frm(self.q("in")),
                                    *dst(self.q("out")), "--prefetch", "64"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.time() + 60
        while depth(self.q("out")) < 200 and time.time() < deadline:
            time.sleep(0.1)
        process.send_signal(signal.SIGTERM)
        out, err = process.communicate(timeout=120)
        self.assertEqual(process.returncode, 128 + signal.SIGTERM, err)
        passed = summary_count(out, "in")
        # Everything taken was either passed on and acknowledged, or handed back: nothing in between.
        self.assertEqual((depth(self.q("out")), depth(self.q("in"))), (passed, 5000 - passed))


@unittest.skipIf(SANITIZER, "a sanitizer's own memory would hide the host's")
class Memory(QueueTest):
    @staticmethod
    def peak_resident_kib(process):
        """The process's own peak resident memory (VmHWM, which starts anew at exec, unlike the rusage
        of a child that inherits the forking parent's), read until it exits."""
        peak = 0
        while process.poll() is None:
            try:
                with open("/proc/%d/status" % process.pid) as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            peak = max(peak, int(line.split()[1]))
            except OSError:
                break
            time.sleep(0.05)
        return peak

    def test_memory_after_200000_messages_is_what_it_was_after_20000(self):
        # 1 KiB messages, put on the queues by a flow that sends each input on ten times.
        nodes = [{"name": "p", "class": "PackNode", "attributes": {"specialString": "lz4"}}]
        nodes += [{"name": "d%d" % i, "class": "DepackNode"} for i in range(10)]
        spread = self.write("spread.flow.json", json.dumps({
            "plugins": [PLUGIN], "nodes": nodes, "connections": [{"from": "p.out", "to": "d%d" % i} for i in range(10)]}))
        peaks = {}
        for count in (20000, 200000):
            folder = "in%d" % count
            self.messages(count // 10, sizes=(1024,), folder=folder)
            queue = self.q("m%d" % count)
            code, _, err = run("run", spread, self.path(folder), *dst(queue), "-q", "-t", "2")
            self.assertEqual(code, 0, err)
            self.assertEqual(depth(queue), count)
            process = subprocess.Popen([FLOWHOST, "run", self.single("PackNode", "lz4"), *frm(queue),
                                        *dst(queue + ".out"), "--until-idle", "1", "-q"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            peaks[count] = self.peak_resident_kib(process)
            self.assertEqual(process.wait(), 0, process.stderr.read())
            self.assertEqual(depth(queue + ".out"), count)
        print("\npeak resident memory: %d KiB after 20,000 messages, %d KiB after 200,000"
              % (peaks[20000], peaks[200000]), file=sys.stderr)
        self.assertGreater(peaks[20000], 0)
        self.assertLessEqual(peaks[200000], peaks[20000] * 1.10)


if __name__ == "__main__":
    unittest.main(verbosity=2)
