"""The kind of a failure is judged by what the server and the system say, never by counts a publisher can
write or by the order things happened in: a full queue or a folder that cannot take files now is held
(nothing rejected, nothing dead-lettered, nothing lost) and a batch run ends at its bound; a forged or
inflated delivery count decides nothing; an address list behaves the same from whichever address it
starts. Against a private RabbitMQ started for these tests."""
import base64
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import test_queue  # noqa: E402
from test_flowhost import FLOWHOST, SOURCE, files, run  # noqa: E402
from test_queue import SERVER, QueueTest, ctl, depth, dst, free_port, frm, scrape, summary_count, wait_for  # noqa: E402

ROUNDTRIP = os.path.join(SOURCE, "examples", "roundtrip.flow.json")


def setUpModule():
    test_queue.setUpModule()


def tearDownModule():
    test_queue.tearDownModule()


def publish_bodies(queue, bodies):
    """Each body as a message with a FileName header, on a queue declared as flowhost declares its own."""
    subprocess.run(["amqp-declare-queue", "--url", SERVER["KIV_AMQP_URL"], "-d", "-q", queue], check=True,
                   capture_output=True, timeout=60)
    for name, body in bodies.items():
        subprocess.run(["amqp-publish", "--url", SERVER["KIV_AMQP_URL"], "-r", queue, "-p", "-H", "FileName: " + name],
                       input=body, check=True, timeout=60)


def in_place(folder):
    """The files a run put in place (not its hidden files in the making)."""
    return {name: body for name, body in files(folder).items() if not os.path.basename(name).startswith(".")}


class SinkStates(QueueTest):
    def start(self, *args):
        port = free_port()
        process = subprocess.Popen([FLOWHOST, "run", *args, "--metrics", "127.0.0.1:%d" % port],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        return process, port

    def stop(self, process):
        if process.poll() is None:
            process.kill()
            process.communicate()

    def held(self, port, reason):
        """Waits until the run says it holds messages, naming `reason`."""
        said = []

        def holding():
            status, text = scrape(port, "/readyz")
            said[:] = [status, text]
            return status == 503 and "holding" in text and reason in text
        self.assertTrue(wait_for(holding, 60), "not held for %r: %r" % (reason, said))

    def limit(self, name, queue, length):
        policy = ctl("set_policy", "--apply-to", "queues", name, "^%s$" % re.escape(queue),
                     '{"max-length": %d, "overflow": "reject-publish"}' % length)
        self.assertEqual(policy.returncode, 0, policy.stderr)
        self.addCleanup(ctl, "clear_policy", name)

    def test_a_full_output_or_dead_letter_queue_is_held_and_a_batch_run_ends_at_its_bound_losing_nothing(self):
        # A queue at its length limit takes some publishes and refuses others: that is the queue's state.
        # Healthy messages (packed) for the output case, failing ones (plain text) for the dead-letter case.
        for case, packed, full_suffix, exit_after, settled in (("output", True, ".out", 0, "5 in, 5 out, 0 failed"),
                                                                ("dead-letter", False, ".failed", 1, " failed")):
            with self.subTest(case):
                queue = self.q(case)
                bodies = {"m%02d" % i: b"order %d accepted; " % i * 20 for i in range(20)}
                os.makedirs(self.path(case))
                for name, body in bodies.items():
                    with open(self.path(case, name), "wb") as f:
                        f.write(body)
                flow = ROUNDTRIP if not packed else self.single("PackNode", "zstd:1", name=case)
                code, _, err = run("run", flow, self.path(case), *dst(queue))
                self.assertEqual(code, 0, err)
                full = queue + full_suffix
                self.limit(self.q(case + "-limit"), full, 5)
                started = time.time()
                code, out, err = run("run", self.single("DepackNode"), *frm(queue), *dst(queue + ".out"), "--until-idle", "1",
                                     "--retry", "5")
                self.assertEqual(code, 1, err)
                self.assertLess(time.time() - started, 5 + 1 + 15, "the batch run did not end at its bound")
                self.assertIn("handed back unsettled", err)
                self.assertIn(settled, out)  # what was settled before the hold counts, outputs included
                self.assertNotIn("rejected without requeue", err)
                self.assertNotIn("taken again after holding", err)
                self.assertIn("gave up after holding", err)
                self.assertTrue(wait_for(lambda: (depth(queue), depth(full)) == (15, 5), 30),
                                "lost or moved: %s" % ((depth(queue), depth(queue + ".out"), depth(queue + ".failed")),))
                self.assertEqual(depth(queue + ".out") + depth(queue + ".failed"), 5, "a healthy message was dead-lettered")

                ctl("clear_policy", self.q(case + "-limit"))
                code, out, err = run("run", self.single("DepackNode"), *frm(queue), *dst(queue + ".out"), "--until-idle", "1")
                self.assertEqual(code, exit_after, err)
                self.assertIn("0 rejected", out)
                self.assertEqual((depth(queue), depth(full)), (0, 20), "each message once, after the queue took them")
                if case == "output":  # each once: a second copy could not take its name
                    code, out, err = run("run", ROUNDTRIP, *frm(queue + ".out"), "-o", self.path("drained"), "--until-idle", "1",
                                         "--dead-letter", queue + ".copies")
                    self.assertEqual(code, 0, err)
                    self.assertEqual(files(self.path("drained")), bodies)

    def test_a_delivery_count_decides_nothing_it_did_not_see(self):
        # A classic queue keeps no count: a header that says 2^62 is the publisher's. A quorum queue counts
        # every hand-back, graceful ones too: ten stops while holding are no sign against the message.
        forged = {"children": [
            {"name": "Headers", "type": "name", "children": [
                {"name": "x-delivery-count", "type": "name-value", "integer": 2 ** 62},
                {"name": "FileName", "type": "name-value", "string": "forged.txt"}]},
            {"name": "BLOB", "type": "name", "children": [{"name": "BLOB", "type": "name-value", "bytes": base64.b64encode(b"healthy " * 40).decode()}]}]}
        for case, queue_type, stops in (("forged count, classic queue", "classic", 1), ("ten stops, quorum queue", "quorum", 10)):
            with self.subTest(case):
                queue = self.q(queue_type)
                declared = ctl("eval", 'rabbit_amqqueue:declare(rabbit_misc:r(<<"/">>, queue, <<"%s">>), true, false, '
                                       '[{<<"x-queue-type">>, longstr, <<"%s">>}], none, <<"test">>).' % (queue, queue_type))
                self.assertIn("new", declared.stdout, declared.stderr)
                tree = self.write(queue_type + ".tree.json", json.dumps(forged))
                code, _, err = run("run", ROUNDTRIP, tree, *dst(queue))
                self.assertEqual(code, 0, err)
                self.limit(self.q(queue_type + "-refuse"), queue + ".out", 0)
                for _ in range(stops):  # each stop hands the message back, as it should
                    process, port = self.start(self.single("PackNode", "gzip:1"), *frm(queue), *dst(queue + ".out"))
                    self.held(port, queue + ".out")
                    process.send_signal(signal.SIGTERM)
                    _, err = process.communicate(timeout=60)
                    self.assertEqual(process.returncode, 143, err)
                    self.assertIn("stopped after holding", err)
                    self.assertNotIn("taken again", err)
                ctl("clear_policy", self.q(queue_type + "-refuse"))
                code, out, err = run("run", self.single("PackNode", "gzip:1"), *frm(queue), *dst(queue + ".out"), "--until-idle", "1")
                self.assertEqual(code, 0, err)
                self.assertIn("1 in, 1 out, 0 failed", out)
                self.assertTrue(wait_for(lambda: (depth(queue), depth(queue + ".out"), depth(queue + ".failed")) == (0, 1, 0), 30))

    def test_a_message_the_process_ended_on_three_times_is_failed_without_evaluating_it_again(self):
        # What this host saw, noted in its state folder: the process killed while it evaluated the message
        # given again. (Stops while holding, above, count nothing.) The message behind it passes.
        queue = self.q("ends")
        state = self.path("state")
        os.makedirs(state)
        env = dict(os.environ, STATE_DIRECTORY=state)
        publish_bodies(queue, {"slow": os.urandom(24 << 20), "quick": b"quick " * 10})  # xz:9 takes seconds on the first
        flow = self.single("PackNode", "xz:9")
        notes = os.path.join(state, "under-way")

        def begun(attempt):
            """This attempt noted its evaluation: after the count the ones before left, a B line."""
            with open(notes) as f:
                text = f.read()
            carried = re.search(r"^C \S+ (\d+)$", text, re.M)
            return (int(carried.group(1)) if carried else 0) == attempt - 1 and re.search(r"^B ", text, re.M) is not None
        for attempt in range(4):
            process = subprocess.Popen([FLOWHOST, "run", flow, *frm(queue), *dst(queue + ".out")], env=env,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.addCleanup(lambda p=process: p.poll() is None and p.kill())
            if attempt == 0:  # a first delivery is not noted: it is being evaluated by then
                time.sleep(3)
            else:
                self.assertTrue(wait_for(lambda: os.path.exists(notes) and begun(attempt), 60), "the evaluation was not noted")
            process.kill()
            process.communicate(timeout=60)
        code, out, err = run("run", flow, *frm(queue), *dst(queue + ".out"), "--until-idle", "1", env=env)
        self.assertEqual(code, 1, err)
        self.assertIn("the process ended 3 times while it evaluated this message, the last times alone", err)
        self.assertIn("2 in, 1 out, 1 failed", out)
        self.assertTrue(wait_for(lambda: (depth(queue), depth(queue + ".out"), depth(queue + ".failed")) == (0, 1, 1), 30))

    def test_an_output_folder_that_is_read_only_gone_or_full_is_held_and_every_output_comes_once_mended(self):
        # From a queue, the folder's state is no message's fault. Full: what the batch wrote before is put in
        # place and settled before the hold waits, so the hold never waits for room its own files take.
        for case, reason, count, size in (("read-only", "Read-only file system", 5, "1m"), ("gone", "No such file or directory", 5, "1m"),
                                          ("full", "No space left on device", 6, "256k")):
            with self.subTest(case):
                mount = self.path("mnt-" + case)
                os.makedirs(mount)
                if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", mount], capture_output=True).returncode != 0:
                    self.skipTest("cannot mount a small file system here")
                process = None
                try:
                    out = os.path.join(mount, "out")
                    os.makedirs(out)
                    queue = self.q(case)
                    subprocess.run(["amqp-declare-queue", "--url", SERVER["KIV_AMQP_URL"], "-d", "-q", queue], check=True,
                                   capture_output=True, timeout=60)
                    # 60 KiB each that do not compress: no more than four fit 256 KiB. Full, they come in one batch.
                    bodies = {"m%d" % i: os.urandom(60 << 10) for i in range(count)}
                    if case == "full":
                        publish_bodies(queue, bodies)
                    process, port = self.start(ROUNDTRIP, *frm(queue), "-o", out, "--until-idle", "3", "--retry", "120")
                    self.assertTrue(wait_for(lambda: scrape(port, "/readyz")[0] in (200, 503), 60), "never answered")
                    if case == "read-only":
                        self.assertTrue(wait_for(lambda: scrape(port, "/readyz")[0] == 200, 60), "never ready")
                        subprocess.run(["mount", "-o", "remount,ro", mount], check=True)
                    elif case == "gone":
                        self.assertTrue(wait_for(lambda: scrape(port, "/readyz")[0] == 200, 60), "never ready")
                        shutil.rmtree(out)
                    if case != "full":
                        publish_bodies(queue, bodies)
                    self.held(port, reason)
                    self.assertEqual(depth(queue + ".failed"), 0, "a healthy message was dead-lettered")
                    if case == "full":
                        self.assertGreaterEqual(len(in_place(out)), 3, "the outputs written before the hold were not put in place")
                        subprocess.run(["mount", "-o", "remount,size=2m", mount], check=True)
                    elif case == "read-only":
                        subprocess.run(["mount", "-o", "remount,rw", mount], check=True)
                    else:
                        os.makedirs(out)
                    stdout, err = process.communicate(timeout=120)
                    self.assertEqual(process.returncode, 0, err)
                    self.assertIn("%d in, %d out, 0 failed" % (count, count), stdout)
                    self.assertEqual(in_place(out), bodies)
                    self.assertEqual((depth(queue), depth(queue + ".failed")), (0, 0))
                finally:  # before the test folder goes
                    if process is not None:
                        self.stop(process)
                    subprocess.run(["umount", "-l", mount], capture_output=True)

    def test_an_address_list_with_one_refusing_address_behaves_the_same_whichever_address_it_starts_from(self):
        port = SERVER["KIV_RABBITMQ_PORT"]
        good = SERVER["KIV_AMQP_URL"]
        wrong_password = "amqp://guest:N0tThePassw0rd@127.0.0.1:%s" % port
        no_vhost = "amqp://guest:guest@127.0.0.1:%s/no-such-vhost" % port
        # The first address is chosen at random: six runs start from each about three times.
        for case, servers, expected, runs in (("wrong password", [wrong_password, good], 0, 6),
                                              ("unknown virtual host", [no_vhost, good], 0, 6),
                                              ("every address refuses", [wrong_password, no_vhost], 2, 3)):
            with self.subTest(case):
                queue = self.q(case.replace(" ", "-"))
                codes = []
                for attempt in range(runs):
                    if expected == 0:
                        publish_bodies(queue, {"%s-%d" % (queue, attempt): b"x"})
                    code, out, err = run("run", self.single("PackNode", "gzip:1"), *sum((["--from", s] for s in servers), []),
                                         "--from-queue", queue, "-o", self.path(queue), "--until-idle", "1", "--retry", "10")
                    codes.append(code)
                    self.assertNotIn("N0tThePassw0rd", err)
                    if expected == 0:
                        self.assertEqual(summary_count(out, "out"), 1, err)
                self.assertEqual(codes, [expected] * runs)


if __name__ == "__main__":
    unittest.main()
