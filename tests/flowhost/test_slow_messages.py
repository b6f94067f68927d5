"""flowhost between RabbitMQ queues with messages that take seconds each, against a private server started
for these tests (its own, so that this slow suite runs beside the other queue tests)."""
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from test_flowhost import FLOWHOST, SOURCE, run  # noqa: E402
from test_queue import QueueTest, depth, dst, frm, setUpModule, summary_count, tearDownModule  # noqa: E402,F401


class SlowMessages(QueueTest):
    """Messages that take seconds (random bytes through zstd:19 or xz:9), more of them than a thread takes
    in one batch (64 MiB), on a server that closes a connection it cannot write to for 5 s: however long a
    message or a batch takes, the link stays up, every input is acknowledged once and gives one output, and
    a stop does not wait for the rest of a batch."""

    def slow_queue(self, queue, sizes):
        """Random messages of these sizes, on the queue in this order."""
        folder = self.path("in-" + queue)
        os.makedirs(folder)
        for i, size in enumerate(sizes):
            with open(os.path.join(folder, "m%02d.dat" % i), "wb") as f:
                f.write(os.urandom(size))
        code, out, err = run("run", os.path.join(SOURCE, "examples", "roundtrip.flow.json"), folder, *dst(queue), "-t", "1")
        self.assertEqual(code, 0, err)
        shutil.rmtree(folder)
        self.assertEqual(depth(queue), len(sizes))

    def test_a_slow_flow_keeps_its_link_and_acknowledges_every_input_once(self):
        mib = 1 << 20
        cases = (  # name, sizes, threads, prefetch
            ("one message far longer than the server waits, more behind it", [70 * mib] + [2 * mib] * 10, 1, 64),
            ("many slow messages on two threads, a large prefetch", [2 * mib] * 24, 2, 256),
        )
        for name, sizes, threads, prefetch in cases:
            with self.subTest(name):
                queue = self.q("slow-%d-%d" % (threads, prefetch))
                self.slow_queue(queue, sizes)
                code, out, err = run("run", self.single("PackNode", "zstd:19"), *frm(queue), *dst(queue + ".out"),
                                     "--until-idle", "2", "-t", str(threads), "--prefetch", str(prefetch))
                self.assertEqual(code, 0, err)
                self.assertIn("%d in, %d out, 0 failed" % (len(sizes), len(sizes)), out)
                self.assertNotIn("connected again", err)
                self.assertEqual((depth(queue), depth(queue + ".out")), (0, len(sizes)))

    def test_a_stop_mid_batch_settles_what_is_done_and_leaves_the_rest(self):
        count = 12
        queue = self.q("slow-stop")
        self.slow_queue(queue, [2 << 20] * count)
        process = subprocess.Popen([FLOWHOST, "run", self.single("PackNode", "xz:9"), *frm(queue), *dst(queue + ".out")],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.time() + 120
        while depth(queue + ".out") < 2 and time.time() < deadline:
            time.sleep(0.2)
        before = depth(queue + ".out")
        process.send_signal(signal.SIGTERM)
        out, err = process.communicate(timeout=120)
        self.assertEqual(process.returncode, 128 + signal.SIGTERM, err)
        outputs, left = depth(queue + ".out"), depth(queue)
        # Only what was under way when the signal came is finished; every input is either passed on and
        # acknowledged, or back on its queue.
        self.assertLessEqual(outputs, before + 3, err)
        self.assertGreater(left, 0, err)
        self.assertEqual(outputs + left, count, err)
        self.assertEqual(summary_count(out, "in"), outputs, out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
