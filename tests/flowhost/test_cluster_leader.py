"""flowhost on a three-node RabbitMQ cluster that serves the management's HTTP API: a queue consumed, and
published to, through the node that leads it where the management says which. A cluster of its own, so
that the management's work does not weigh on the fault trials of the other cluster suite."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import test_cluster  # noqa: E402
from test_cluster import RABBITMQ, ClusterTest, declare, depth, url  # noqa: E402
from test_flowhost import files, run, start_servers  # noqa: E402
from test_queue import free_port, wait_for  # noqa: E402

CLUSTER = test_cluster.CLUSTER


def setUpModule():
    CLUSTER.update(start_servers(RABBITMQ, "cluster", "flowhost_cluster_leader_", 300, "--management"))


def tearDownModule():
    subprocess.run(["bash", RABBITMQ, "stop", CLUSTER["dir"]], capture_output=True, timeout=300)


class LeaderChoice(ClusterTest):
    def test_a_queue_is_consumed_through_its_leader_where_the_management_says_which(self):
        """A quorum queue led from node 3, its run given the three addresses: with the management it consumes
        through node 3 and says so; a management that refuses or is not there is said, and the run goes on."""
        queue = self.q("led")
        declare(3, queue, "quorum")
        made = self.fill(queue, 12, 1)
        management = CLUSTER["KIV_MANAGEMENT_URL_1"]
        port3 = url(3).rsplit(":", 1)[1]
        cases = (("its leader", management, "consuming %s through its leader %s at amqp://guest@127.0.0.1:%s/"
                  % (queue, CLUSTER["KIV_RABBITMQ_NODE_3"], port3)),
                 ("a refused login", management.replace("http://", "http://guest:wrong@"), "the management refused the login"),
                 ("no management", "http://127.0.0.1:%d" % free_port(), "consuming it through the addresses in turn"))
        for i, (name, address, said) in enumerate(cases):
            with self.subTest(name):
                if i > 0:  # the same messages on the queue again, for the next run
                    code, _, err = run("run", self.single("PackNode", "zstd:1"), self.path("in"), "--to", url(1), "--to-queue", queue)
                    self.assertEqual(code, 0, err)
                out = self.path("out%d" % i)
                code, _, err = run("run", self.single("DepackNode"), "--from", url(1), "--from", url(2), "--from", url(3),
                                   "--from-queue", queue, "--from-management", address, "-o", out, "--until-idle", "1")
                self.assertEqual(code, 0, err)
                self.assertIn(said, err)
                self.assertNotIn("wrong", err)  # the password is never shown
                self.assertEqual(sorted(files(out).values()), sorted(made.values()))
        # Publishing too: an output queue led from node 2, the sink given the three addresses from node 1.
        declare(2, queue + ".out", "quorum")
        code, _, err = run("run", self.single("PackNode", "zstd:1"), self.path("in"), "--to", url(1), "--to-queue", queue)
        self.assertEqual(code, 0, err)
        code, _, err = run("run", self.single("DepackNode"), "--from", url(1), "--from", url(2), "--from", url(3), "--from-queue", queue,
                           "--from-management", management, "--to", url(1), "--to", url(2), "--to", url(3), "--to-queue", queue + ".out",
                           "--to-management", management, "--until-idle", "1")
        self.assertEqual(code, 0, err)
        self.assertIn("publishing to %s.out through its leader %s at" % (queue, CLUSTER["KIV_RABBITMQ_NODE_2"]), err)
        self.assertTrue(wait_for(lambda: depth(queue + ".out") == len(made), 30), depth(queue + ".out"))  # counted by the server a little later



if __name__ == "__main__":
    unittest.main(verbosity=2)
