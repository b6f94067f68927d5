"""Dictionaries through a RabbitMQ stream, against a private server started for these tests: a producer
and a consumer on folders of their own, a consumer that starts late, a dictionary that comes after the
frames that need it, one that never comes, and what no folder should take."""
import json
import os
import re
import signal
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import test_queue as tq  # noqa: E402
from test_flowhost import checkout_event, files, read, run  # noqa: E402


def setUpModule():
    tq.setUpModule()


def tearDownModule():
    tq.tearDownModule()


def reading_event(i):
    """A third shape: sensor readings."""
    return json.dumps({"sensor": "th-%04d" % (i % 400), "site": ["north", "harbour", "depot"][i % 3],
                       "celsius": round(-5 + (i * 37 % 400) / 10, 1), "humidity": i * 13 % 100,
                       "battery": {"volts": round(2.7 + (i % 60) / 100, 2), "low": i % 50 == 0}, "firmware": "4.%d.1" % (i % 4)}).encode()


class DictionaryStream(tq.QueueTest):
    def dictionary(self, name, make, first):
        """A dictionary trained on samples of one shape into the producer's folder."""
        samples = self.path("samples-" + name)
        os.makedirs(samples)
        for i in range(first, first + 600):
            self.write(os.path.join("samples-" + name, "%d" % i), make(i))
        code, out, err = run("dict", "train", samples, "-o", self.path("producer", name), "--size", "8192")
        self.assertEqual(code, 0, err)
        return int(out.split("dictionary ID ")[1].split(",")[0])

    def publish_dictionary(self, name, stream):
        code, out, err = run("dict", "publish", self.path("producer", name), *self.stream_to(stream))
        self.assertEqual(code, 0, err)
        return out

    def dictionary_files(self, folder):
        """The folder's dictionaries, without the notes beside them."""
        return sorted(name for name in os.listdir(self.path(folder)) if not name.startswith("."))

    def stream_to(self, stream):
        return ["--to", tq.SERVER["KIV_AMQP_URL"], "--to-queue", stream]

    def follow(self, stream, *more):
        return ["--dictionaries-from", tq.SERVER["KIV_AMQP_URL"], "--dictionaries-queue", stream, *more]

    def pack_to_queue(self, name, make, numbers, queue):
        folder = "in-%s-%d" % (name, numbers[0])
        os.makedirs(self.path(folder))
        made = {}
        for i in numbers:
            made["e%05d.json" % i] = make(i)
            self.write(os.path.join(folder, "e%05d.json" % i), made["e%05d.json" % i])
        code, out, err = run("run", self.single("PackNode", "zstd:3:dict=" + name), self.path(folder), *tq.dst(queue),
                             env={"COMPRESSION_DICTIONARIES": self.path("producer")})
        self.assertEqual(code, 0, err)
        return made

    def setUp(self):
        super().setUp()
        os.makedirs(self.path("producer"))
        os.makedirs(self.path("consumer"))
        self.consumer = {"COMPRESSION_DICTIONARIES": self.path("consumer")}

    def test_a_consumer_started_late_on_an_empty_folder_unpacks_what_a_retrained_producer_sent(self):
        stream, events = self.q("dictionaries"), self.q("events")
        first = self.dictionary("orders", tq.order_event, 0)
        self.publish_dictionary("orders", stream)
        made = self.pack_to_queue("orders", tq.order_event, range(1000, 1100), events)
        # The corpus changes shape; the producer trains again, under a new name and ID, and publishes it.
        second = self.dictionary("checkouts", checkout_event, 0)
        self.assertNotEqual(first, second)
        self.publish_dictionary("checkouts", stream)
        made.update(self.pack_to_queue("checkouts", checkout_event, range(2000, 2100), events))

        code, out, err = run("run", self.single("DepackNode"), *tq.frm(events), "-o", self.path("out"), "--until-idle", "1",
                             *self.follow(stream), env=self.consumer)
        self.assertEqual(code, 0, err)
        self.assertIn("200 in, 200 out, 0 failed", out)
        self.assertIn("dictionaries 2 added from the stream, 0 refused", out)
        self.assertEqual(files(self.path("out")), made)
        self.assertEqual(self.dictionary_files("consumer"), ["checkouts", "orders"])
        for name in ("orders", "checkouts"):
            self.assertEqual(read(self.path("consumer", name)), read(self.path("producer", name)))
        code, listing, err = run("dict", "list", env=self.consumer)
        self.assertEqual(code, 0, err)
        self.assertRegex(listing, r"%d +orders .* 100 +stream %s on amqp://guest@127\.0\.0\.1:\d+/" % (first, stream))
        self.assertRegex(listing, r"%d +checkouts .* 100 +stream %s on " % (second, stream))
        self.assertEqual(tq.depth(events + ".failed"), 0)
        # A second run reads the stream from its start again and finds every dictionary there already.
        code, out, err = run("run", self.single("DepackNode"), *tq.frm(events), "-o", self.path("again"), "--until-idle", "1",
                             *self.follow(stream), env=self.consumer)
        self.assertEqual(code, 0, err)
        self.assertIn("dictionaries 0 added from the stream, 0 refused", out)

    def test_a_consumer_started_late_unpacks_all_a_producer_sent_while_it_retrained_twice(self):
        stream, events = self.q("dictionaries"), self.q("events")
        self.dictionary("orders", tq.order_event, 0)
        self.publish_dictionary("orders", stream)
        folder = "drifting"
        os.makedirs(self.path(folder))
        made = {}
        shapes = [tq.order_event, checkout_event, reading_event]
        for i in range(18000):  # three shapes of event, one after the other
            name = "%d-%05d.json" % (i // 6000, i)
            made[name] = shapes[i // 6000](i)
            self.write(os.path.join(folder, name), made[name])
        code, out, err = run("run", self.single("PackNode", "zstd:3:dict=orders"), self.path(folder), *tq.dst(events),
                             "--train", "orders", *self.follow(stream), env={"COMPRESSION_DICTIONARIES": self.path("producer")})
        self.assertEqual(code, 0, err)
        retrained = int(re.search(r"(\d+) retrained", out).group(1))
        self.assertGreaterEqual(retrained, 2, err)
        self.assertEqual(len(re.findall(r"dictionary orders is ID \d+ from now on", err)), retrained)

        code, out, err = run("run", self.single("DepackNode"), *tq.frm(events), "-o", self.path("out"), "--until-idle", "1",
                             *self.follow(stream), env=self.consumer)
        self.assertEqual(code, 0, err)
        self.assertIn("18000 in, 18000 out, 0 failed", out)
        self.assertIn("dictionaries %d added from the stream, 0 refused" % (1 + retrained), out)
        self.assertEqual(files(self.path("out")), made)
        self.assertEqual(tq.depth(events + ".failed"), 0)

    def test_frames_whose_dictionary_comes_later_are_held_and_one_that_never_comes_is_dead_lettered_naming_it(self):
        stream, events = self.q("dictionaries"), self.q("events")
        late = self.dictionary("orders", tq.order_event, 0)
        never = self.dictionary("checkouts", checkout_event, 0)
        made = self.pack_to_queue("orders", tq.order_event, range(1000, 1020), events)
        lost = self.pack_to_queue("checkouts", checkout_event, range(2000, 2005), events)
        flow = json.loads(read(self.single("DepackNode")))
        flow["run"] = {"from": {"address": tq.SERVER["KIV_AMQP_URL"], "queue": events, "untilIdle": 2},
                       "to": self.path("out"),
                       "dictionaries": {"address": tq.SERVER["KIV_AMQP_URL"], "queue": stream, "wait": 4}}
        flow_file = self.write("following.flow.json", json.dumps(flow))
        publisher = threading.Timer(2.0, self.publish_dictionary, ("orders", stream))
        publisher.start()
        code, out, err = run("run", flow_file, env=self.consumer)
        publisher.join()
        self.assertEqual(code, 1, err)
        self.assertIn("25 in, 20 out, 5 failed", out)
        self.assertIn("needs dictionary ID %d, which has not arrived; holding" % late, err)
        self.assertIn("dictionary ID %d from stream %s added as orders" % (late, stream), err)
        self.assertIn("dictionary ID %d, which is not in" % never, err)
        self.assertIn("(not arrived within 4 s)", err)
        self.assertEqual(files(self.path("out")), made)
        self.assertEqual(tq.depth(events + ".failed"), len(lost))
        self.assertEqual(tq.depth(events), 0)
        # The five that never found theirs waited out one shared bound, not one each: one hold for that ID.
        self.assertEqual(err.count("needs dictionary ID %d, which has not arrived; holding" % never), 1, err)

    def test_messages_waiting_for_missing_dictionaries_are_set_aside_while_the_rest_of_the_queue_goes_on(self):
        # Five messages, each naming another dictionary that has not arrived, then twenty healthy ones: the
        # healthy ones are written and acknowledged while the five wait, together, within one bound.
        stream, events = self.q("dictionaries"), self.q("events")
        ids = [900000 + i for i in range(5)]
        subprocess.run(["amqp-declare-queue", "--url", tq.SERVER["KIV_AMQP_URL"], "-d", "-q", events], check=True,
                       capture_output=True, timeout=60)
        for number in ids:
            body = b"needs dictionary %d " % number * 3
            frame = (b"\x28\xb5\x2f\xfd\x23" + struct.pack("<I", number) + bytes([len(body)]) +
                     struct.pack("<I", 1 | len(body) << 3)[:3] + body)  # one raw block, naming a dictionary ID
            subprocess.run(["amqp-publish", "--url", tq.SERVER["KIV_AMQP_URL"], "-r", events, "-p"], input=frame, check=True, timeout=60)
        made = self.fill(events, 20, sizes=(100,))
        out = self.path("out")
        process = subprocess.Popen([tq.FLOWHOST, "run", self.single("DepackNode"), *tq.frm(events), "-o", out,
                                    *self.follow(stream, "--dictionary-wait", "120")],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=dict(os.environ, **self.consumer))
        try:
            passed = tq.wait_for(lambda: len(files(out)) == 20 and tq.depth(events) == 5, 60)
        finally:
            process.send_signal(signal.SIGTERM)
            _, err = process.communicate(timeout=60)
        self.assertTrue(passed, "the healthy messages waited behind those missing a dictionary: %s" % err[-2000:])
        self.assertEqual(process.returncode, 143, err)
        self.assertEqual(files(out), made)
        for number in ids:
            self.assertEqual(err.count("needs dictionary ID %d, which has not arrived; holding" % number), 1, err)
        self.assertIn("stopped while holding 5 messages", err)
        self.assertTrue(tq.wait_for(lambda: tq.depth(events) == 5, 30), "the five were not handed back")

        # Their wait over, they fail naming the dictionary, each dead-lettered once.
        code, summary, err = run("run", self.single("DepackNode"), *tq.frm(events), "-o", out, "--until-idle", "1",
                                 *self.follow(stream, "--dictionary-wait", "1"), env=self.consumer)
        self.assertEqual(code, 1, err)
        self.assertIn("5 in, 0 out, 5 failed", summary)
        self.assertEqual(err.count("(not arrived within 1 s)"), 5, err)
        self.assertEqual((tq.depth(events), tq.depth(events + ".failed")), (0, 5))

    def test_a_new_follower_catches_up_with_five_thousand_dictionaries_however_long_the_stream_or_its_server_pauses(self):
        # Each add reads what changed in the folder, not all of it; the start waits while the stream delivers,
        # also through a pause of the server's (a loaded machine's) longer than any quiet a reader could wait.
        stream = self.q("many")
        self.dictionary("orders", tq.order_event, 0)
        done = subprocess.run(["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "clients.py"), "stream-dictionaries",
                               tq.SERVER["KIV_AMQP_URL"], stream, self.path("producer", "orders"), "5000"], capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        started = time.time()
        process = subprocess.Popen([tq.FLOWHOST, "run", self.single("DepackNode"), *tq.frm(self.q("events")), "--create-source", "-o",
                                    self.path("out"), "--until-idle", "1", *self.follow(stream)],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=dict(os.environ, **self.consumer))
        with open(os.path.join(tq.SERVER["dir"], "server.pid")) as f:
            server = int(f.read().split()[0])
        try:
            paused = tq.wait_for(lambda: len(self.dictionary_files("consumer")) >= 500, 120)
            os.kill(server, signal.SIGSTOP)
            time.sleep(3)
        finally:
            os.kill(server, signal.SIGCONT)
        out, err = process.communicate(timeout=300)
        took = time.time() - started
        self.assertTrue(paused, err[-2000:])
        self.assertEqual(process.returncode, 0, err[-2000:])
        self.assertIn("dictionaries 5000 added from the stream, 0 refused", out)
        self.assertEqual(len(self.dictionary_files("consumer")), 5000)
        print("\n  5000 dictionaries: a new follower caught up through a pause of 3 s and ran in %.1f s" % took, file=sys.stderr)

    def test_a_squatted_id_is_refused_by_publish_and_used_for_neither_once_a_follower_sees_both(self):
        stream, events = self.q("dictionaries"), self.q("events")
        url = tq.SERVER["KIV_AMQP_URL"]
        orders = self.dictionary("orders", tq.order_event, 0)
        self.dictionary("checkouts", checkout_event, 0)
        self.publish_dictionary("checkouts", stream)  # declares the stream
        good = read(self.path("producer", "orders"))
        squatted = good[:-1] + bytes([good[-1] ^ 0x55])  # the same ID in its header, other bytes
        headers = ["-H", "dictionary-id: %d" % orders, "-H", "dictionary-name: orders"]
        subprocess.run(["amqp-publish", "--url", url, "-r", stream, *headers], input=squatted, check=True, timeout=60)
        code, _, err = run("dict", "publish", self.path("producer", "orders"), *self.stream_to(stream))
        self.assertNotEqual(code, 0, err)
        self.assertIn("its ID %d is on stream %s already, with other bytes, as orders (the same name)" % (orders, stream), err)
        # Both on the stream (the real one published past the check): a follower trusts neither, and the
        # messages that need it fail naming the conflict, not as corrupt data.
        subprocess.run(["amqp-publish", "--url", url, "-r", stream, *headers], input=good, check=True, timeout=60)
        self.pack_to_queue("orders", tq.order_event, range(5), events)
        code, out, err = run("run", self.single("DepackNode"), *tq.frm(events), "-o", self.path("out"), "--until-idle", "1",
                             *self.follow(stream, "--dictionary-wait", "1"), env=self.consumer)
        self.assertEqual(code, 1, err)
        self.assertIn("dictionary ID %d is used for neither: it came from stream %s" % (orders, stream), err)
        self.assertIn("dictionary ID %d is not used: it came from stream" % orders, err)
        self.assertNotIn("corrupt", err)
        self.assertIn("5 in, 0 out, 5 failed", out)

    def test_what_is_no_dictionary_or_clashes_with_one_is_refused_named_and_counted_and_the_stream_goes_on(self):
        stream, events = self.q("dictionaries"), self.q("events")
        first = self.dictionary("orders", tq.order_event, 0)
        self.publish_dictionary("orders", stream)  # declares the stream
        url = tq.SERVER["KIV_AMQP_URL"]
        good = read(self.path("producer", "orders"))
        clash = good[:-1] + bytes([good[-1] ^ 0x55])  # the same ID, other bytes
        self.write("clash", clash)
        self.write("junk", b"\x37\xa4\x30\xec" + os.urandom(3000))  # a dictionary's magic number, then noise
        hostile = [("junk", ["-H", "dictionary-id: 1"]), ("clash", ["-H", "dictionary-id: %d" % first]),
                   ("lying-header", []), ("junk", ["-H", ": empty name"])]  # the last: a header no client can read
        for body, headers in hostile:
            path = self.path(body) if body != "lying-header" else self.path("producer", "orders")
            with open(path, "rb") as f:
                subprocess.run(["amqp-publish", "--url", url, "-r", stream, *headers], stdin=f, check=True, timeout=60)
        second = self.dictionary("checkouts", checkout_event, 0)
        self.publish_dictionary("checkouts", stream)
        made = self.pack_to_queue("checkouts", checkout_event, range(10), events)

        code, out, err = run("run", self.single("DepackNode"), *tq.frm(events), "-o", self.path("out"), "--until-idle", "1",
                             *self.follow(stream), env=self.consumer)
        self.assertEqual(code, 0, err)
        self.assertIn("dictionaries 2 added from the stream, 4 refused", out)
        self.assertIn("refused a message that is no dictionary", err)
        self.assertIn("refused a message that cannot be read", err)
        self.assertRegex(err, r"refused dictionary ID %d: .*its ID is taken by other bytes in .*consumer.orders" % first)
        self.assertIn("refused dictionary ID %d: its dictionary-id header does not say %d" % (first, first), err)
        self.assertEqual(files(self.path("out")), made)
        self.assertEqual(self.dictionary_files("consumer"), ["checkouts", "orders"])
        self.assertEqual(read(self.path("consumer", "orders")), good)
        self.assertNotEqual(second, first)

    def test_a_stream_without_its_name_or_a_folder_and_a_file_that_is_no_dictionary_are_refused_before_any_work(self):
        self.assertNotIn("COMPRESSION_DICTIONARIES", os.environ)
        cases = [
            (["--dictionaries-from", tq.SERVER["KIV_AMQP_URL"]], self.consumer, "needs its name (--dictionaries-stream)"),
            (self.follow(self.q("d")), None, "needs a dictionary folder to write to (COMPRESSION_DICTIONARIES)"),
            (["--dictionaries-queue", "d"], self.consumer, "--dictionaries-stream needs a dictionary stream's address"),
            (self.follow(self.q("d"), "--dictionary-wait", "soon"), self.consumer, "--dictionary-wait must be a number"),
            # Refusals that trying again cannot mend, as on --from: a queue of that name that is no stream, a login.
            (self.follow(self.q("classic")), self.consumer, "PRECONDITION_FAILED"),
            (["--dictionaries-from", "amqp://guest:wrong@127.0.0.1:%s" % tq.SERVER["KIV_RABBITMQ_PORT"], "--dictionaries-queue",
              self.q("d")], self.consumer, "cannot log in"),
        ]
        subprocess.run(["amqp-declare-queue", "--url", tq.SERVER["KIV_AMQP_URL"], "-d", "-q", self.q("classic")], check=True,
                       capture_output=True, timeout=60)
        for args, env, says in cases:
            code, _, err = run("run", self.single("DepackNode"), *tq.frm(self.q("events")), *args, env=env)
            self.assertEqual(code, 2, (args, err))
            self.assertIn(says, err, args)
        self.write("text", b"no dictionary here")
        code, _, err = run("dict", "publish", self.path("text"), *self.stream_to(self.q("d")))
        self.assertNotEqual(code, 0)
        self.assertIn("not a zstd dictionary", err)
        self.assertNotIn(self.q("d"), tq.depths())


if __name__ == "__main__":
    unittest.main()
