"""flowhost on a three-node RabbitMQ cluster that the test starts on loopback, with nodes killed under it,
a second process killed -9 and the descriptor table exhausted mid-run. Each test counts every message by
its name: lost must be 0; copies (at least once allows them) are printed, not asserted."""
import json
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from test_flowhost import FLOWHOST, PLUGIN, SOURCE, FlowhostTest, files, run, start_servers  # noqa: E402
from test_queue import free_port, samples, scrape, wait_for  # noqa: E402

RABBITMQ = os.path.join(SOURCE, "scripts", "rabbitmq.sh")
CLUSTER = {}


def setUpModule():
    CLUSTER.update(start_servers(RABBITMQ, "cluster", "flowhost_cluster_", 300))


def tearDownModule():
    subprocess.run(["bash", RABBITMQ, "stop", CLUSTER["dir"]], capture_output=True, timeout=300)


def url(node):
    return CLUSTER["KIV_AMQP_URL_%d" % node]


def node_dir(node):
    return CLUSTER["KIV_NODE_DIR_%d" % node]


def ctl(node, *args):
    return subprocess.run(["bash", RABBITMQ, "ctl", node_dir(node), *args], capture_output=True, text=True, timeout=120)


def declare(node, name, kind):
    """A durable queue declared on `node` (a classic queue lives there; a quorum queue is led from there)."""
    done = ctl(node, "eval", 'rabbit_amqqueue:declare(rabbit_misc:r(<<"/">>, queue, <<"%s">>), true, false, '
                             '[{<<"x-queue-type">>, longstr, <<"%s">>}], none, <<"test">>).' % (name, kind))
    assert "new" in done.stdout, done.stdout + done.stderr


def declare_flow_queues(queue):
    """The input, output and dead-letter queues of a run, quorum queues led from node 1, each with a member
    online on every node (a node just restarted may not yet be counted, and a queue of fewer members loses
    its majority with one node)."""
    names = (queue, queue + ".out", queue + ".failed")
    for name in names:
        declare(1, name, "quorum")

    def replicated():
        lines = ctl(1, "list_queues", "name", "online").stdout.splitlines()
        online = {line.split("\t")[0]: line.count("@") for line in lines if "\t" in line}
        return all(online.get(name) == 3 for name in names)
    assert wait_for(replicated, 120), ctl(1, "list_queues", "name", "members", "online").stdout


def depth(name, node=2):
    for line in ctl(node, "list_queues", "name", "messages").stdout.splitlines():
        parts = line.split("\t")
        if len(parts) == 2 and parts[0] == name and parts[1].isdigit():
            return int(parts[1])
    return 0


def kill(node):
    subprocess.run(["bash", RABBITMQ, "kill", node_dir(node)], check=True, capture_output=True, timeout=60)


def restart(node):
    subprocess.run(["bash", RABBITMQ, "restart", node_dir(node)], check=True, capture_output=True, timeout=300)
    ctl(node, "await_online_nodes", "3", "--timeout", "120")


def out_count(port):
    """Messages the run has put out so far (confirmed by the server), from its metrics."""
    return samples(scrape(port)[1]).get('flowhost_messages_total{outcome="out"}', 0)


def connected_node(role):
    """The node a flowhost connection of this role is on, told by the server port it is connected to. A
    loaded node may list its connections late or not answer the listing at once: asked for up to 30 s."""
    ports = {CLUSTER["KIV_AMQP_URL_%d" % n].rsplit(":", 1)[1]: n for n in (1, 2, 3)}
    end = time.time() + 30
    while True:
        for node in (1, 2, 3):
            for line in ctl(node, "list_connections", "port", "client_properties").stdout.splitlines():
                if '{"connection_name","flowhost ' in line and (' %s"}' % role) in line:
                    return ports.get(line.split("\t")[0])
        if time.time() > end:
            return None
        time.sleep(1)


class ClusterTest(FlowhostTest):
    serial = 0

    def setUp(self):
        super().setUp()
        ClusterTest.serial += 1
        self.prefix = "c%d-%d-" % (os.getpid(), ClusterTest.serial)
        self.processes = []

    def tearDown(self):
        for process in self.processes:  # before their folder goes
            if process.poll() is None:
                process.kill()
                process.communicate()
        super().tearDown()

    def popen(self, command):
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.processes.append(process)
        return process

    def q(self, name):
        return self.prefix + name

    def single(self, node_class, special=None):
        node = {"name": "n", "class": node_class}
        if special:
            node["attributes"] = {"specialString": special}
        return self.write(node_class + ".flow.json", json.dumps({"plugins": [PLUGIN], "nodes": [node]}))

    def fill(self, queue, count, node, size=1024):
        """`count` messages of `size` bytes that do not repeat, named m000000.dat..., on `queue` through `node`,
        packed with zstd:1."""
        folder = self.path("in")
        os.makedirs(folder)
        made = {}
        for i in range(count):
            name = "m%06d.dat" % i
            made[name] = (b"message %06d " % i + os.urandom(size // 2).hex().encode())[:size]
            with open(os.path.join(folder, name), "wb") as f:
                f.write(made[name])
        code, out, err = run("run", self.single("PackNode", "zstd:1"), folder, "--to", url(node), "--to-queue", queue)
        self.assertEqual(code, 0, err)
        return made

    def start(self, queue, *addresses, extra=(), flow=None):
        """flowhost unpacking `queue` into `queue`.out (or running `flow`), on the addresses given, serving metrics."""
        port = free_port()
        command = [FLOWHOST, "run", flow or self.single("DepackNode"), "--from-queue", queue, "--to-queue", queue + ".out",
                   "--until-idle", "3", "--prefetch", "4", "--retry", "120", "--metrics", "127.0.0.1:%d" % port, *extra]
        for node in addresses:
            command += ["--from", url(node), "--to", url(node)]
        return self.popen(command), port

    def drain_and_count(self, queue, made, node=2):
        """Takes the output off the cluster into files and checks that every message is there."""
        out = self.path("drained")
        code, summary, err = run("run", self.single("PackNode", "zstd:1"), "--from", url(node), "--from-queue", queue,
                                 "-o", out, "--until-idle", "2", "--dead-letter", queue + ".copies")
        self.assertIn(code, (0, 1), err)
        written = {name[:-4]: data for name, data in files(out).items()}
        lost = set(made) - set(written)
        copies = depth(queue + ".copies", node)
        print("\n  %s: %d messages, %d lost, %d copies" % (self.id().rsplit(".", 1)[1], len(made), len(lost), copies),
              file=sys.stderr)
        self.assertEqual(sorted(lost), [])
        for name, data in made.items():
            self.assertEqual(subprocess.run(["zstd", "-dc"], input=written[name], capture_output=True).stdout, data, name)


class NodesDie(ClusterTest):
    def test_the_output_queues_node_killed_mid_run_holds_the_run_and_loses_nothing(self):
        queue = self.q("in")
        declare(2, queue, "classic")
        for name in (queue + ".out", queue + ".failed"):
            declare(1, name, "classic")
        made = self.fill(queue, 3000, node=2)
        process, port = self.start(queue, 2)
        self.assertTrue(wait_for(lambda: out_count(port) > 200, 120), "nothing went through")
        kill(1)
        try:
            self.assertTrue(wait_for(lambda: "holding" in scrape(port, "/readyz")[1], 60), "not held while the output queue was down")
            self.assertEqual(scrape(port, "/readyz")[0], 503)
            time.sleep(5)
            self.assertIsNone(process.poll(), "the run ended while its output queue was down")
        finally:
            restart(1)
        out, err = process.communicate(timeout=300)
        self.assertEqual(process.returncode, 0, err)
        self.assertIn("3000 in, 3000 out, 0 failed", out)
        self.assertIn("0 to %s.failed, 0 rejected" % queue, out)
        self.drain_and_count(queue + ".out", made)

    def test_the_connected_node_of_a_quorum_cluster_killed_the_run_goes_on_through_the_others(self):
        queue = self.q("in")
        declare_flow_queues(queue)
        made = self.fill(queue, 3000, node=1)
        process, port = self.start(queue, 1, 2, 3)
        self.assertTrue(wait_for(lambda: out_count(port) > 200, 120), "nothing went through")
        victim = connected_node("in")
        self.assertIsNotNone(victim)
        kill(victim)
        try:
            others = [n for n in (1, 2, 3) if n != victim]
            before = out_count(port)
            killed = time.monotonic()
            # How soon is a figure (printed), not a pass mark: a loaded machine elects leaders slowly.
            grew = wait_for(lambda: out_count(port) > before + 100 or process.poll() is not None, 120)
            said = ""
            if not grew:  # what flowhost said meanwhile tells why
                process.send_signal(signal.SIGKILL)
                said = process.communicate(timeout=60)[1][-4000:]
                said += ctl([n for n in (1, 2, 3) if n != victim][0], "list_queues", "name", "leader", "members", "online").stdout
            self.assertTrue(grew, "the output did not grow after node %d died:\n%s" % (victim, said))
            print("\n  the output grew again %.1f s after the connected node died" % (time.monotonic() - killed), file=sys.stderr)
            out, err = process.communicate(timeout=300)
        finally:
            restart(victim)
        self.assertEqual(process.returncode, 0, err)
        self.assertIn("0 failed", out)
        self.drain_and_count(queue + ".out", made, node=others[0])

    def test_a_leader_killed_that_flowhost_is_not_connected_to(self):
        queue = self.q("in")
        declare_flow_queues(queue)
        made = self.fill(queue, 3000, node=1)
        process, port = self.start(queue, 2)
        self.assertTrue(wait_for(lambda: out_count(port) > 200, 120), "nothing went through")
        kill(1)
        try:
            out, err = process.communicate(timeout=300)
        finally:
            restart(1)
        self.assertEqual(process.returncode, 0, err)
        self.assertIn("0 failed", out)
        self.drain_and_count(queue + ".out", made)


class NodesHang(ClusterTest):
    """A node that hangs (SIGSTOP) still takes connections but answers nothing: it is found by heartbeats,
    every link to it is left, the turn tries the live nodes first, and the run goes on through them."""

    def hang_the_connected_node(self, threads, slow=False):
        queue = self.q("in")
        declare_flow_queues(queue)
        if slow:  # 2 MiB that do not repeat, through zstd:19 and back: half a second or so each
            made = self.fill(queue, 30, node=1, size=2 << 20)
            flow = self.write("slow.flow.json", json.dumps({
                "plugins": [PLUGIN], "connections": [{"from": "d.out", "to": "p"}, {"from": "p.out", "to": "u"}],
                "nodes": [{"name": "d", "class": "DepackNode"}, {"name": "p", "class": "PackNode", "attributes": {"specialString": "zstd:19"}},
                          {"name": "u", "class": "DepackNode"}]}))
            first, step = 2, 2
        else:
            made = self.fill(queue, 3000, node=1)
            flow, first, step = None, 200, 100
        # The queues are led from node 1, which is not in the list: what is measured is flowhost finding the
        # hung node and going on through the live one, not the cluster electing new leaders.
        process, port = self.start(queue, 2, 3, extra=("--threads", str(threads)), flow=flow)
        self.assertTrue(wait_for(lambda: out_count(port) > first, 120), "nothing went through")
        victim = connected_node("in")
        self.assertIsNotNone(victim)
        with open(os.path.join(node_dir(victim), "server.pid")) as f:
            pid = int(f.read().split()[0])
        before = out_count(port)
        os.kill(pid, signal.SIGSTOP)
        hung = time.monotonic()
        try:
            # Heartbeats of 10 s find it within 20 s; a handshake of 10 s more at most to go on through the
            # live node. The time it took is printed; the bound, with room for a slow machine, only tells a
            # run that goes on from one that stays stuck.
            grew = wait_for(lambda: out_count(port) > before + step or process.poll() is not None, 45)
            took = time.monotonic() - hung
            print("\n  %d thread(s): the output grew again %.1f s after node %d hung" % (threads, took, victim), file=sys.stderr)
            said = ""
            if not grew:  # what flowhost said meanwhile tells why
                process.send_signal(signal.SIGKILL)
                said = process.communicate(timeout=60)[1][-4000:]
            self.assertTrue(grew, "the output did not grow within 45 s of node %d hanging:\n%s" % (victim, said))
        finally:
            os.kill(pid, signal.SIGCONT)
        out, err = process.communicate(timeout=300)
        self.assertEqual(process.returncode, 0, err)
        self.assertIn("0 failed", out)
        # Deliveries the hung node had sent into the client's buffer, never given to a thread, stay on the
        # input queue, held for the dead consumer until the cluster notices it is gone: nothing of them is
        # lost, and a second run takes them.
        live = [n for n in (1, 2, 3) if n != victim][0]
        if not wait_for(lambda: depth(queue, live) == 0, 20):
            print("\n  %d message(s) still on the input queue after the run: a second run takes them" % depth(queue, live), file=sys.stderr)
            again, _ = self.start(queue, 1, 2, 3)
            _, err = again.communicate(timeout=300)
            self.assertEqual(again.returncode, 0, err)
        self.drain_and_count(queue + ".out", made, node=live)

    def test_one_thread(self):
        self.hang_the_connected_node(1)

    def test_two_threads(self):
        self.hang_the_connected_node(2)

    def test_slow_messages_on_two_threads(self):
        self.hang_the_connected_node(2, slow=True)


class ProcessesAndHosts(ClusterTest):
    def test_two_processes_on_one_queue_with_one_killed(self):
        queue = self.q("in")
        declare_flow_queues(queue)
        made = self.fill(queue, 3000, node=1)
        first, _ = self.start(queue, 1, 2, 3)
        second, port = self.start(queue, 1, 2, 3)
        self.assertTrue(wait_for(lambda: out_count(port) > 100, 120), "nothing went through")
        second.send_signal(signal.SIGKILL)
        second.wait(timeout=60)
        out, err = first.communicate(timeout=300)
        self.assertEqual(first.returncode, 0, err)
        self.drain_and_count(queue + ".out", made)

    def test_the_descriptor_table_exhausted_mid_run_holds_rather_than_dead_letters(self):
        queue = self.q("in")
        declare(2, queue, "quorum")
        made = self.fill(queue, 2000, node=2)
        port = free_port()
        out_folder = self.path("out")
        process = self.popen([FLOWHOST, "run", self.single("DepackNode"), "--from", url(2), "--from-queue", queue,
                              "-o", out_folder, "--until-idle", "3", "--prefetch", "4", "--metrics", "127.0.0.1:%d" % port])
        self.assertTrue(wait_for(lambda: out_count(port) > 100, 120), "nothing written")
        # No descriptor left for a new file (nor for the metrics port): what is under way waits, and nothing
        # is dead-lettered.
        allowed = subprocess.run(["prlimit", "--pid", str(process.pid), "--nofile", "--output", "SOFT", "--noheadings"],
                                 capture_output=True, text=True, check=True).stdout.strip()
        subprocess.run(["prlimit", "--pid", str(process.pid), "--nofile=3:"], check=True)
        try:
            time.sleep(4)
            self.assertIsNone(process.poll(), "the run ended without descriptors")
            held = len(os.listdir(out_folder))
            time.sleep(1)
            self.assertEqual(len(os.listdir(out_folder)), held, "files were written without descriptors")
        finally:
            subprocess.run(["prlimit", "--pid", str(process.pid), "--nofile=%s:" % allowed], check=True)
        out, err = process.communicate(timeout=300)
        self.assertEqual(process.returncode, 0, err)
        self.assertIn("Too many open files; holding the messages under way", err)
        self.assertIn("2000 in, 2000 out, 0 failed", out)
        self.assertIn("0 to %s.failed, 0 rejected" % queue, out)
        self.assertEqual({name: data for name, data in files(out_folder).items()}, made)


if __name__ == "__main__":
    unittest.main(verbosity=2)
