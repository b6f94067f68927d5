"""flowhost top against running flowhosts: its snapshot equals the run's own summary, the full-screen view
under tmux shows the rows, sorts, a hold, a resize and quits on q, and endpoints that refuse, hang or
send junk give a clear line at once, never a hang."""
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
import test_streams  # noqa: E402
from nats_client import Nats  # noqa: E402
from test_flowhost import FLOWHOST, PLUGIN, FlowhostTest, run  # noqa: E402
from test_streams import SERVERS, wait_for  # noqa: E402


def setUpModule():
    test_streams.setUpModule()


def tearDownModule():
    test_streams.tearDownModule()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def summary_numbers(text):
    """(in, out, failed) of a run's summary."""
    import re
    match = re.search(r"messages\s+(\d+) in, (\d+) out, (\d+) failed", text)
    return tuple(int(x) for x in match.groups())


class TopTest(FlowhostTest):
    serial = 0

    def setUp(self):
        super().setUp()
        TopTest.serial += 1
        self.prefix = "TOP%d_%d_" % (os.getpid(), Top.serial)
        self.url = SERVERS["nats"]["KIV_NATS_URL"]

    def flow(self, special):
        node = {"name": "pack", "class": "PackNode", "attributes": {"specialString": special}}
        return self.write("pack.flow.json", json.dumps({"plugins": [PLUGIN], "nodes": [node]}))

    def stream_run(self, count, limit=None):
        """A service run from a stream of `count` messages to another (of at most `limit`), with metrics."""
        stream, out = self.prefix + "IN", self.prefix + "OUT"
        client = Nats(self.url)
        self.addCleanup(client.close)
        client.add_stream(stream, [stream + ".in"])
        client.add_stream(out, [out + ".in"], **({"max_msgs": limit, "discard": "new"} if limit else {}))
        for i in range(count):
            client.publish(stream + ".in", (b"reading %d; " % i) * 40, headers=[("FileName", "m%d" % i)])
        port = free_port()
        process = subprocess.Popen([FLOWHOST, "run", self.flow("zstd:3"), "--from", self.url, "--from-stream", stream, "--to", self.url,
                                    "--to-subject", out + ".in", "--metrics", "127.0.0.1:%d" % port],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        return process, "127.0.0.1:%d" % port

    def file_run(self):
        """A run from standard input, held open, with metrics."""
        port = free_port()
        process = subprocess.Popen([FLOWHOST, "run", self.flow("gzip"), "-", "-o", self.path("out"), "--metrics", "127.0.0.1:%d" % port],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        return process, "127.0.0.1:%d" % port

    def snapshot(self, *addresses):
        code, out, err = run("top", *addresses, "--once", "--json")
        return code, json.loads(out) if out.strip() else None, err



class Top(TopTest):
    def test_a_snapshot_equals_the_runs_own_summary(self):
        process, address = self.stream_run(300)
        self.assertTrue(wait_for(lambda: (self.snapshot(address)[1] or {"processes": [{"messages": {"out": 0}}]})["processes"][0]["messages"]["out"] == 300, 60))
        code, shot, err = self.snapshot(address)
        self.assertEqual(code, 0, err)
        (view,) = shot["processes"]
        code, as_printed, err = self.snapshot("http://%s/metrics" % address)  # the endpoint as the run prints it
        self.assertEqual((code, as_printed["processes"][0]["state"]), (0, "ready"), err)
        with urllib.request.urlopen("http://%s/metrics" % address, timeout=10) as answer:
            self.assertIn('flowhost_source_info{end="nats",kind="stream"} 1', answer.read().decode())
        process.send_signal(signal.SIGTERM)
        out, err = process.communicate(timeout=60)
        self.assertEqual((view["messages"]["in"], view["messages"]["out"], view["messages"]["failed"]), summary_numbers(out))
        self.assertEqual(view["state"], "ready")
        (node,) = view["nodes"]
        self.assertEqual((node["name"], node["class"], node["codec"], node["messages_in"]), ("pack", "PackNode", "zstd", 300))
        self.assertIn("(ratio %.2f)" % (view["bytes"]["in"] / view["bytes"]["out"]), out)
        code, plain, err = run("top", address, "--once")
        self.assertEqual(code, 1, err)  # the run has ended: shown as such, not dropped
        self.assertIn("not answering", plain)
        self.assertNotIn("\x1b", plain)

    def test_endpoints_that_refuse_hang_or_send_junk_give_a_clear_line_at_once(self):
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)  # takes connections, never answers
        self.addCleanup(silent.close)
        junk = socket.socket()
        junk.bind(("127.0.0.1", 0))
        junk.listen(8)
        self.addCleanup(junk.close)

        def send_junk():
            while True:
                try:
                    connection, _ = junk.accept()
                    connection.recv(4096)
                except OSError:
                    return
                connection.sendall(b"\x00\xffnot http at all\r\n\r\n" * 100)
                connection.close()
        threading.Thread(target=send_junk, daemon=True).start()
        refused = "127.0.0.1:%d" % free_port()
        started = time.time()
        code, shot, err = self.snapshot(refused, "127.0.0.1:%d" % silent.getsockname()[1], "127.0.0.1:%d" % junk.getsockname()[1])
        self.assertLess(time.time() - started, 10)
        self.assertEqual(code, 1, err)
        why = {p["address"]: p.get("why", "") for p in shot["processes"]}
        self.assertEqual({p["state"] for p in shot["processes"]}, {"not answering"})
        self.assertIn("refused", why[refused].lower())
        self.assertIn("within the time", why["127.0.0.1:%d" % silent.getsockname()[1]])
        self.assertIn("not HTTP", why["127.0.0.1:%d" % junk.getsockname()[1]])
        for args, said in ((["nowhere"], "HOST:PORT"), (["127.0.0.1:1", "--sort", "colour"], "--sort takes"), (["127.0.0.1:1", "--json"], "--once")):
            code, _, err = run("top", *args)
            self.assertEqual(code, 2, err)
            self.assertIn(said, err)


@unittest.skipUnless(shutil.which("tmux"), "tmux is not installed")
class FullScreen(TopTest):
    def test_a_name_server_that_never_answers_and_a_large_answer_hold_up_no_healthy_endpoint(self):
        if shutil.which("unshare") is None or subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
            self.skipTest("no private mount namespace here to give flowhost a silent name server")
        nodes = 10000  # four series each, as a flow of many nodes serves them
        body = b'flowhost_messages_total{outcome="in"} 5\nflowhost_messages_total{outcome="out"} 5\n' + b"".join(
            b'flowhost_node_messages_total{node="n%d",class="PackNode",outcome="in"} %d\nflowhost_node_bytes_total{node="n%d",direction="in"} 100\n'
            b'flowhost_node_bytes_total{node="n%d",direction="out"} 10\nflowhost_node_seconds_total{node="n%d"} 1\n' % (i, i, i, i, i) for i in range(nodes))

        class Endpoint(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.end_headers()
                self.wfile.write(body if self.path == "/metrics" else b"ready\n")

            def log_message(self, *args):
                pass
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Endpoint)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.shutdown)
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # takes questions, never answers
        self.addCleanup(silent.close)
        try:
            silent.bind(("127.77.%d.%d" % (os.getpid() % 250, os.getpid() // 250 % 250 + 1), 53))  # a name server's port
        except OSError as e:
            self.skipTest("no name server's port to listen on here: %s" % e)
        resolv = self.write("resolv.conf", "nameserver %s\noptions timeout:30\n" % silent.getsockname()[0])
        healthy = "127.0.0.1:%d" % server.server_address[1]
        done = subprocess.run(["unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/resolv.conf && exec "$@"', resolv, FLOWHOST, "top",
                               "slow.example:9464", healthy, "--once", "--json"], capture_output=True, text=True, timeout=60)
        shot = {p["address"]: p for p in json.loads(done.stdout)["processes"]}
        self.assertEqual((shot[healthy]["state"], len(shot[healthy]["nodes"])), ("ready", nodes), done.stderr)
        self.assertEqual(shot[healthy]["nodes"][nodes - 1]["messages_in"], nodes - 1)
        self.assertEqual(shot["slow.example:9464"]["why"], "its name was not looked up within the time")

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket, *args], capture_output=True, text=True, timeout=30)

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "top").stdout

    def test_rows_sort_a_hold_a_resize_and_q(self):
        self.socket = "flowhost-top-%d" % os.getpid()
        held, held_address = self.stream_run(20, limit=5)  # its output stream takes 5: it holds
        files, file_address = self.file_run()
        self.addCleanup(lambda: self.tmux("kill-server"))
        self.tmux("new-session", "-d", "-s", "top", "-x", "140", "-y", "40",
                  "TERM=xterm %s top %s %s --interval 0.5" % (FLOWHOST, held_address, file_address))
        self.assertTrue(wait_for(lambda: "holding" in self.screen(), 60), self.screen())
        shown = self.screen()
        self.assertIn("flowhost top - 2 processes", shown)
        self.assertIn(file_address, shown)
        # A run from standard input waits for its first input: not ready yet, shown as connecting.
        self.assertIn("connecting", shown.split(file_address)[1].splitlines()[0])
        self.assertIn("sorted by address", shown)
        self.tmux("send-keys", "-t", "top", "s")
        self.assertTrue(wait_for(lambda: "sorted by state" in self.screen(), 10), self.screen())
        self.tmux("send-keys", "-t", "top", "j")  # the cursor on the second row: its nodes are shown below
        self.assertTrue(wait_for(lambda: "PackNode" in self.screen(), 10), self.screen())
        self.tmux("send-keys", "-t", "top", "?")
        self.assertTrue(wait_for(lambda: "sort by the next key" in self.screen(), 10), self.screen())
        self.tmux("send-keys", "-t", "top", "x")
        self.tmux("resize-window", "-t", "top", "-x", "70", "-y", "20")
        self.assertTrue(wait_for(lambda: max(len(line) for line in self.screen().splitlines()) <= 70 and "flowhost top" in self.screen(), 10))
        files.stdin.close()  # the file run ends: its row stays, shown as not answering
        files.wait(timeout=30)
        self.assertTrue(wait_for(lambda: "not answering" in self.screen(), 10), self.screen())
        self.tmux("send-keys", "-t", "top", "q")
        self.assertTrue(wait_for(lambda: self.tmux("has-session", "-t", "top").returncode != 0, 10), "q did not end the view")


if __name__ == "__main__":
    unittest.main()
