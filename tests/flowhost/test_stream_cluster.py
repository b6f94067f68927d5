"""flowhost on a three-node NATS JetStream cluster, its streams replicated three times, against private
servers started for these tests (the cluster, and one NATS server as a second site): flowhost killed
twice, servers killed or hung under a run, a dictionary stream's leader killed while followed, and
streams of one name on two sites, with nothing lost and nothing stored twice."""
import os
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from nats_client import Nats, NatsError  # noqa: E402
from test_flowhost import FLOWHOST, SOURCE, checkout_event, files, order_event, read, run  # noqa: E402
from test_streams import NATS, DictionaryChannel, StreamTest, monitor_json, read_text, start, stop, wait_for  # noqa: E402


def setUpModule():
    start(NATS, "start", "nats")  # the second site


def tearDownModule():
    stop(NATS, "nats")
    stop(NATS, "cluster")


class Cluster(StreamTest, DictionaryChannel):
    """A three-node JetStream cluster, its streams replicated three times."""

    @classmethod
    def setUpClass(cls):
        env = start(NATS, "cluster", "cluster")
        cls.urls = [env["KIV_NATS_URL_%d" % i] for i in (1, 2, 3)]
        cls.monitors = [env["KIV_NATS_MONITOR_%d" % i] for i in (1, 2, 3)]
        cls.node_dirs = [env["KIV_NATS_NODE_DIR_%d" % i] for i in (1, 2, 3)]

    @classmethod
    def tearDownClass(cls):
        stop(NATS, "cluster")

    def setUp(self):
        super().setUp()
        self.down = set()  # nodes killed or hung: the test's own clients keep off them

    def live_client(self):
        for i, url in enumerate(self.urls):
            if i not in self.down:
                try:
                    return Nats(url, timeout=5)
                except (OSError, NatsError):
                    continue
        raise NatsError("no live node")

    def count(self, stream):
        for _ in range(20):
            try:
                with self.live_client() as client:
                    return client.stream_info(stream)["state"]["messages"]
            except (OSError, NatsError, KeyError):
                time.sleep(0.5)
        raise NatsError("the stream %s could not be read" % stream)

    def node_of(self, role):
        """The node that flowhost's connection of this role ("in", "out") is on."""
        for i, monitor in enumerate(self.monitors):
            if i in self.down:
                continue
            for connection in monitor_json(monitor, "/connz").get("connections", []):
                if connection.get("name", "").startswith("flowhost") and connection["name"].endswith(" " + role):
                    return i
        return None

    def streams(self, replicas=3, ack_wait=3):
        self.whole_again()  # a cluster just started, or a node just back, may not place replicas yet
        stream, out = self.name("IN"), self.name("OUT")
        with self.live_client() as client:
            client.add_stream(stream, [stream + ".in"], replicas=replicas)
            client.add_stream(out, [out + ".in"], replicas=replicas)
            client.add_consumer(stream, "c", ack_wait_seconds=ack_wait)
        return stream, out

    def flowhost(self, stream, out, *more):
        args = [FLOWHOST, "run", self.flow("PackNode", "zstd:3")]
        for url in self.urls:
            args += ["--from", url]
        for url in self.urls:
            args += ["--to", url]
        # What it says goes to a file: a pipe nobody reads while the test waits would stop it once full.
        self.said = self.path("flowhost-%d.err" % len(os.listdir(self.path())))
        with open(self.said, "w") as err:
            process = subprocess.Popen(args + ["--from-stream", stream, "--consumer", "c", "--to-subject", out + ".in", "-q", *more],
                                       stdout=subprocess.DEVNULL, stderr=err)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        return process

    def ended(self, process, timeout):
        """Waits for flowhost to end and gives the tail of what it said."""
        process.wait(timeout)
        return read_text(self.said)[-3000:]

    def stored_once(self, out, bodies):
        """The output stream holds each input's output once, and they depack to the inputs."""
        self.assertEqual(self.count(out), len(bodies))
        for reading in range(2):
            code, text, err = run("run", self.flow("DepackNode"), *self.frm(out, "--consumer", "check", "--until-idle", "1", url=self.urls),
                                  "-o", self.path("check"), "-q")
            self.assertEqual(code, 0, err)
            found = files(self.path("check"))
            if reading == 0 and len(found) < len(bodies):
                # Seen once in a loaded CI run just after a node came back: the reading ended short, with the
                # stream's count right. Read on with the same consumer, and say so, so that what is missing
                # for good (lost, or stored twice in another's place) still fails below.
                print("  the check read %d of %d outputs and ended; reading on:\n%s" % (len(found), len(bodies), err[-1500:]), file=sys.stderr)
                continue
            break
        missing, extra = sorted(set(bodies) - set(found)), sorted(set(found) - set(bodies))
        self.assertEqual((missing[:20], extra[:20]), ([], []), "%d missing, %d not published" % (len(missing), len(extra)))
        self.assertEqual(found, bodies)

    def test_flowhost_killed_twice_mid_run_loses_nothing_and_stores_nothing_twice(self):
        stream, out = self.streams()
        bodies = self.bodies(20000, size=400)
        os.makedirs(self.path("in"))
        for name, body in bodies.items():
            with open(self.path("in", name), "wb") as f:
                f.write(body)
        code, _, err = run("run", os.path.join(SOURCE, "examples", "roundtrip.flow.json"), self.path("in"), *self.to(stream + ".in", url=self.urls), "-q")
        self.assertEqual(code, 0, err)
        for share in (0.2, 0.5):  # SIGKILL once a share of the outputs is stored, then again
            process = self.flowhost(stream, out, "-t", "2")
            self.assertTrue(wait_for(lambda: self.count(out) >= share * len(bodies) or process.poll() is not None, 120, step=0.05))
            process.kill()
            process.wait()
        process = self.flowhost(stream, out, "-t", "2", "--until-idle", "2")
        err = self.ended(process, 300)
        self.assertEqual(process.returncode, 0, err)
        self.stored_once(out, bodies)

    def test_streams_of_one_name_on_two_sites_never_share_an_output_id(self):
        name, out = self.name("SITE"), self.name("SITES_OUT")
        single = self.client()
        single.add_stream(out, [out + ".in"])
        for site, urls in (("cluster", self.urls), ("single", [self.url])):
            with (self.live_client() if site == "cluster" else Nats(self.url)) as client:
                client.add_stream(name, [name + ".in"], replicas=3 if site == "cluster" else 1)
                self.publish_all(client, name + ".in", {"%s%d.dat" % (site, i): b"from the %s site, %d" % (site.encode(), i) for i in range(3)})
            code, text, err = run("run", self.flow("PackNode", "lz4"), *self.frm(name, "--until-idle", "1", url=urls), *self.to(out + ".in"))
            self.assertEqual(code, 0, err)
            self.assertIn("3 in, 3 out, 0 failed", text)
        stored, count = self.by_name(single, out)
        self.assertEqual((count, sorted(stored)), (6, ["cluster0.dat", "cluster1.dat", "cluster2.dat", "single0.dat", "single1.dat", "single2.dat"]))

    def test_a_dictionary_stream_followed_while_its_leader_is_killed_still_brings_the_next_dictionary(self):
        dicts, events = self.name("CDICTS"), self.name("CEV")
        self.train("orders", order_event)
        self.train("checkouts", checkout_event)
        code, err = self.publish_dictionary("orders", self.urls, dicts)
        self.assertEqual(code, 0, err)
        with self.live_client() as client:
            self.assertEqual(client.stream_info(dicts)["config"]["num_replicas"], 3)
            client.add_stream(events, [events + ".in"], replicas=3)
        os.makedirs(self.path("consumer"))
        args = [FLOWHOST, "run", self.flow("DepackNode"), *self.frm(events, url=self.urls), "-o", self.path("out"), "-q",
                *[a for u in self.urls for a in ("--dictionaries-from", u)], "--dictionaries-stream", dicts]
        with open(self.path("consumer.err"), "w") as err_file:
            process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=err_file, env=dict(os.environ, COMPRESSION_DICTIONARIES=self.path("consumer")))
        self.addCleanup(lambda: process.poll() is None and process.kill())
        made = self.pack_into("orders", order_event, range(1000, 1050), events + ".in", self.urls)
        out_count = lambda: len(os.listdir(self.path("out"))) if os.path.isdir(self.path("out")) else 0  # noqa: E731
        self.assertTrue(wait_for(lambda: out_count() >= 50, 60), read_text(self.path("consumer.err")))
        with self.live_client() as client:
            leader = client.stream_info(dicts)["cluster"]["leader"]
        victim = next(i for i, monitor in enumerate(self.monitors) if monitor_json(monitor, "/varz").get("server_name") == leader)
        self.down.add(victim)
        subprocess.run(["bash", NATS, "kill", self.node_dirs[victim]], check=True)
        self.addCleanup(lambda: victim in self.down and subprocess.run(["bash", NATS, "restart", self.node_dirs[victim]]))
        live = [u for i, u in enumerate(self.urls) if i != victim]
        code, err = self.publish_dictionary("checkouts", live, dicts)  # the stream elects a new leader among the two left
        self.assertEqual(code, 0, err)
        made.update(self.pack_into("checkouts", checkout_event, range(2000, 2050), events + ".in", live))
        self.assertTrue(wait_for(lambda: out_count() >= 100, 90), read_text(self.path("consumer.err")))
        process.send_signal(signal.SIGTERM)
        process.wait(60)
        self.assertEqual(files(self.path("out")), made)
        self.assertEqual(read(self.path("consumer", "checkouts")), read(self.path("producer", "checkouts")))
        subprocess.run(["bash", NATS, "restart", self.node_dirs[victim]], check=True, timeout=120)
        self.down.discard(victim)
        self.whole_again()

    def publish_dictionary(self, name, urls, stream):
        """Publishes a trained dictionary, again for up to a minute while the cluster cannot answer yet (a
        stream being made or electing its leader times out): the exit code and standard error of the last try."""
        deadline = time.time() + 60
        while True:
            code, _, err = run("dict", "publish", self.path("producer", name), *[a for u in urls for a in ("--to", u)], "--to-stream", stream)
            if code == 0 or time.time() > deadline:
                return code, err
            time.sleep(1)

    def whole_again(self):
        """Waits until the cluster places three replicas again: a node started again is back in it."""
        probe = self.name("PROBE")
        for _ in range(120):
            try:
                with self.live_client() as client:
                    client.add_stream(probe, [probe + ".x"], replicas=3)
                    client.api("STREAM.DELETE." + probe)
                    return
            except (OSError, NatsError):
                time.sleep(0.5)
        self.fail("the cluster did not place three replicas again within a minute")

    def raft_groups(self, stream, out):
        """The cluster's view of both streams and of flowhost's consumer: (what, info) each."""
        with self.live_client() as client:
            return (("stream " + stream, client.stream_info(stream)), ("consumer c", client.consumer_info(stream, "c")),
                    ("stream " + out, client.stream_info(out)))

    def raft_state(self, stream, out, groups=None):
        """Where the streams and flowhost's consumer are led from and how far each replica is behind."""
        try:
            groups = groups or self.raft_groups(stream, out)
        except (OSError, NatsError, KeyError) as e:
            return "not known: %s" % e
        return "\n".join("%s: leader %s, replicas %s" % (what, info.get("cluster", {}).get("leader"),
                                                         [(r.get("name"), r.get("current"), r.get("lag")) for r in info.get("cluster", {}).get("replicas", [])])
                         for what, info in groups)

    def consumer_state(self, stream, out):
        """What the streams hold and where flowhost's consumer stands: given, acknowledged, still out."""
        try:
            groups = self.raft_groups(stream, out)
        except (OSError, NatsError, KeyError) as e:
            return "not known: %s" % e
        (_, into), (_, c), (_, outof) = groups
        held = {stream: into.get("state", {}).get("messages"), out: outof.get("state", {}).get("messages")}
        return "streams hold %s; consumer c: delivered %s, acknowledged up to %s, %s pending, %s given and unacknowledged, %s given again\n%s" % (
            held, c.get("delivered"), c.get("ack_floor"), c.get("num_pending"), c.get("num_ack_pending"), c.get("num_redelivered"),
            self.raft_state(stream, out, groups))

    def caught_up(self, stream, out):
        """Waits until every replica of both streams and of flowhost's consumer is current: a node started again
        has caught up, so that the next fault is one fault again, not a second one while the cluster mends.
        Under the steady load of this trial a consumer's replica can stay behind for more than a minute on a
        busy machine (seen: the streams current, the consumer's replica on the restarted node 5,512 and 5,897
        entries behind; hanging the stream's leader then left the consumer without a leader for a minute), so
        the trial's publisher pauses meanwhile. Should a replica still be behind after two minutes, the trial
        goes on, saying so, and the state is printed again should the output stand still."""
        for _ in range(240):
            try:
                replicas = [info.get("cluster", {}).get("replicas", []) for _, info in self.raft_groups(stream, out)]
                if all(len(group) == 2 and all(r.get("current") for r in group) for group in replicas):
                    return
            except (OSError, NatsError, KeyError):
                pass
            time.sleep(0.5)
        print("  going on with a replica behind after a minute:\n" + self.raft_state(stream, out), file=sys.stderr)

    def test_a_server_killed_and_a_server_hung_are_left_for_live_ones_and_nothing_is_lost(self):
        stream, out = self.streams()
        published = {}
        stopping = []
        pausing = threading.Event()  # while the cluster mends from one fault before the next

        def publisher():  # a steady producer on a live node, sending again (with its IDs) what was not acknowledged
            i = 0
            client = None
            unacknowledged = False  # a batch sent may be stored: it is sent again, paused or stopping, until it is
            stopped_at = None
            while unacknowledged or not stopping:
                if stopping and stopped_at is None:
                    stopped_at = time.time()
                if stopped_at is not None and time.time() - stopped_at > 60:
                    break
                if pausing.is_set() and not unacknowledged:
                    time.sleep(0.1)
                    continue
                batch = {"m%06d.dat" % n: (b"event %d at gate %d; " % (n, n % 17)) * 20 for n in range(i, i + 20)}
                try:
                    client = client or self.live_client()
                    done = client.publish_batch(stream + ".in", [(body, [("FileName", name)], name) for name, body in batch.items()], timeout=5)
                except (OSError, NatsError):
                    done = set()
                if len(done) < len(batch):
                    unacknowledged = True
                    if client:
                        client.close()
                    client = None
                    time.sleep(0.2)
                    continue
                unacknowledged = False
                published.update(batch)
                i += len(batch)
                time.sleep(0.02)
            if client:
                client.close()

        feeding = threading.Thread(target=publisher)
        feeding.start()
        self.addCleanup(lambda: (stopping.append(1), feeding.join(120)))
        process = self.flowhost(stream, out, "-t", "1")
        self.assertTrue(wait_for(lambda: self.count(out) >= 300, 60), read_text(self.said))
        for how in ("killed", "hung"):
            victim = self.node_of("in")
            self.assertIsNotNone(victim)
            self.down.add(victim)
            if how == "killed":
                subprocess.run(["bash", NATS, "kill", self.node_dirs[victim]], check=True)
            else:
                with open(os.path.join(self.node_dirs[victim], "server.pid")) as f:
                    hung = int(f.read())
                os.kill(hung, signal.SIGSTOP)
                self.addCleanup(os.kill, hung, signal.SIGCONT)
            since, before = time.time(), self.count(out)
            if not wait_for(lambda: self.count(out) >= before + 300, 60):  # what flowhost said meanwhile tells why
                state = self.raft_state(stream, out)
                process.send_signal(signal.SIGTERM)
                self.fail("the output did not grow within 60 s of a server %s (node %d)\n%s\nflowhost said:\n%s" %
                          (how, victim, state, self.ended(process, 60)))
            print("  output growing again %.1f s after a server was %s" % (time.time() - since, how), file=sys.stderr)
            self.assertLess(time.time() - since, 30)
            if how == "killed":
                subprocess.run(["bash", NATS, "restart", self.node_dirs[victim]], check=True, timeout=120)
            else:
                os.kill(hung, signal.SIGCONT)
            self.down.discard(victim)
            pausing.set()
            self.caught_up(stream, out)
            pausing.clear()
        stopping.append(1)
        feeding.join(120)  # its socket calls time out: a publisher stuck on a server that hung ends too
        self.assertFalse(feeding.is_alive(), "the publisher did not end")
        # Messages taken through the hung server come again after the consumer's acknowledgement wait (30 s);
        # a loaded machine (CI runs the server suites side by side) needs more than that again.
        came = wait_for(lambda: self.count(out) >= len(published), 180)
        where = "" if came else self.consumer_state(stream, out)
        process.send_signal(signal.SIGTERM)
        err = self.ended(process, 60)
        self.assertTrue(came, "%d of %d published messages came out\n%s\nflowhost said:\n%s" % (self.count(out), len(published), where, err[-3000:]))
        self.assertEqual(process.returncode, 128 + signal.SIGTERM, err)
        self.stored_once(out, published)


if __name__ == "__main__":
    unittest.main()
