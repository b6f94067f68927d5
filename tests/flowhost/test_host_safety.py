"""flowhost as a stranger would drive it: nothing lost, nothing half-written, no input replaced, no crash,
and the conventions of the standard compression tools."""
import base64
import json
import os
import re
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from test_flowhost import FLOWHOST, MESSAGES, PLUGIN, SOURCE, FlowhostTest, files, read, run  # noqa: E402


def leftovers(folder, prefix=""):
    """Temporary files a run left behind."""
    return [name for _, _, names in os.walk(folder) for name in names if ".flowhost-" in name and name.startswith(prefix)]


def writing_unnamed(pid, folder):
    """Whether the process holds a file open in `folder` that has no name yet (written before it is named)."""
    try:
        targets = [os.readlink("/proc/%d/fd/%s" % (pid, fd)) for fd in os.listdir("/proc/%d/fd" % pid)]
    except OSError:
        return False
    return any(t.startswith(os.path.realpath(folder) + "/#") and t.endswith(" (deleted)") for t in targets)


class FlowFiles(FlowhostTest):
    def test_cycles_are_refused_naming_their_nodes(self):
        nodes = [{"name": "p", "class": "PackNode"}, {"name": "d", "class": "DepackNode"}]
        for connections, cycle in ((
                [{"from": "p.out", "to": "d.in"}, {"from": "d.out", "to": "p.in"}], "p -> d -> p"),
                ([{"from": "p.out", "to": "p.in"}], "p -> p")):
            with self.subTest(cycle):
                flow = self.flow(nodes, connections)
                code, _, err = run("run", flow, os.path.join(MESSAGES, "ping.txt"), "-o", self.path("out"))
                self.assertEqual(code, 2)
                self.assertIn("the connections make a cycle: " + cycle, err)
                self.assertFalse(os.path.exists(self.path("out")))

    def test_a_chain_longer_than_a_stack_holds_is_refused_and_the_longest_runs(self):
        def chain(count):
            nodes = [{"name": "n%d" % i, "class": "PackNode" if i % 2 == 0 else "DepackNode"} for i in range(count)]
            return self.flow(nodes, [{"from": "n%d" % i, "to": "n%d" % (i + 1)} for i in range(count - 1)])
        message = os.path.join(MESSAGES, "ping.txt")
        code, _, err = run("run", chain(20000), message, "-o", self.path("deep"))
        self.assertEqual(code, 2, err)
        self.assertIn("20000 nodes follow one another; at most 1000 can", err)
        code, out, err = run("run", chain(1000), message, "-o", self.path("out"), "-t", "2")
        self.assertEqual(code, 0, err)
        self.assertEqual(files(self.path("out")), {"ping.txt": read(message)})

    def test_a_terminal_connected_to_several_nodes_feeds_each(self):
        nodes = [{"name": "p", "class": "PackNode"}, {"name": "d1", "class": "DepackNode"}, {"name": "d2", "class": "DepackNode"}]
        flow = self.flow(nodes, [{"from": "p.out", "to": "d1"}, {"from": "p.out", "to": "d2"}])
        code, summary, err = run("run", flow, os.path.join(MESSAGES, "ping.txt"), "-o", self.path("out"))
        self.assertEqual(code, 0, err)
        self.assertIn("1 in, 2 out, 0 failed", summary)
        original = read(os.path.join(MESSAGES, "ping.txt"))
        self.assertEqual(files(self.path("out")), {"ping.txt": original, "ping.txt.d2-out": original})


class Trees(FlowhostTest):
    def test_deep_trees_long_names_and_long_strings_round_trip(self):
        depth = 50000
        deep = ('{"children": [{"name": "BLOB", "children": [{"name": "BLOB", "bytes": "aGVsbG8="}]},' +
                "".join('{"name": "n%d", "children": [' % i for i in range(depth)) + '{"name": "leaf", "integer": 7}' +
                "]}" * depth + "]}")
        self.write("deep.tree.json", deep)
        self.write("long.tree.json", json.dumps({"children": [
            {"name": "BLOB", "children": [{"name": "BLOB", "bytes": base64.b64encode(b"hello " * 100).decode()}]},
            {"name": "N" * 4096, "string": "x" * 65536 + "\u00e9\U0001F600"}]}))
        flow = os.path.join(SOURCE, "examples", "roundtrip.flow.json")
        inputs = [self.path("deep.tree.json"), self.path("long.tree.json")]
        code, _, err = run("run", flow, *inputs, "-o", self.path("out"), "--trees", "-q")
        self.assertEqual(code, 0, err)
        written = self.path("out", "deep.tree.json")
        # One element a line, indentation bounded: the text grows with the elements, not their depth.
        with open(written) as f:
            lines = f.read().split("\n")
        self.assertEqual(len(lines), depth + 6)
        self.assertLessEqual(max(len(line) - len(line.lstrip(" ")) for line in lines), 16)
        self.assertLess(os.path.getsize(written), 3 * len(deep))
        # What was written reads back in and comes out the same.
        code, _, err = run("run", flow, written, self.path("out", "long.tree.json"), "-o", self.path("again"), "--trees", "-q")
        self.assertEqual(code, 0, err)
        self.assertEqual(read(self.path("again", "deep.tree.json")), read(written))
        with open(self.path("again", "long.tree.json")) as f:
            tree = json.load(f)
        self.assertEqual(tree["children"][1]["name"], "N" * 4096)
        self.assertEqual(tree["children"][1]["string"], "x" * 65536 + "\u00e9\U0001F600")

    def test_tree_files_that_cannot_be_taken_whole_fail_alone(self):
        blob = {"name": "BLOB", "children": [{"name": "BLOB", "bytes": "aGVsbG8="}]}
        def tree(element):
            return json.dumps({"children": [blob, element]})
        cases = {
            "nested-type": ('{"children": [{"name": "x", "type": ' + "[" * 200000 + "]" * 200000 + "}]}",
                            "element type must be name, value, name-value or a number, not a JSON array"),
            "huge-float": (tree({"name": "i", "integer": 1e300}), '"integer" must be a whole number'),
            "too-large": ('{"children": [{"name": "i", "integer": 18446744073709551615}]}', '"integer" must be a whole number'),
            "fraction": (tree({"name": "i", "integer": 1.5}), "not 1.5"),
            "too-small": (tree({"name": "i", "integer": -1e19}), '"integer" must be a whole number'),
            "nul-name": (tree({"name": "a\u0000b", "string": "x"}), '"name" holds a NUL character'),
            "nul-string": (tree({"name": "s", "string": "a\u0000b"}), '"string" holds a NUL character'),
            "name-not-text": (tree({"name": 7}), '"name" must be a string'),
        }
        for name, (text, _) in cases.items():
            self.write(name + ".tree.json", text)
        self.write("limits.tree.json", tree({"name": "i", "children": [{"name": "max", "integer": 9223372036854775807},
                                                                       {"name": "min", "integer": -9223372036854775808}]}))
        flow = os.path.join(SOURCE, "examples", "roundtrip.flow.json")
        code, out, err = run("run", flow, self.dir, "-o", self.path("out"), "--trees")
        self.assertEqual(code, 1, err)
        self.assertIn("%d in, 1 out, %d failed" % (1, len(cases)), out)
        for name, (_, reason) in cases.items():
            self.assertRegex(err, re.escape(name + ".tree.json: ") + ".*" + re.escape(reason), name)
        with open(self.path("out", "limits.tree.json")) as f:
            limits = json.load(f)["children"][1]["children"]
        self.assertEqual([e["integer"] for e in limits], [9223372036854775807, -9223372036854775808])

    def test_a_long_output_path_grows_the_tree_file_linearly(self):
        path = ".".join(["Root"] + ["c"] * 20000)
        flow = self.flow([{"name": "p", "class": "PackNode", "attributes": {"outputSource": path}}])
        code, _, err = run("run", flow, os.path.join(MESSAGES, "ping.txt"), "-o", self.path("out"), "--trees", "-q")
        self.assertEqual(code, 0, err)
        self.assertLess(os.path.getsize(self.path("out", "ping.txt.tree.json")), 2 << 20)


class Outputs(FlowhostTest):
    def test_full_disk_leaves_no_output_and_fails_each_message(self):
        inputs = [self.write("r%d" % i, os.urandom(200000)) for i in range(2)]
        small = self.path("small")
        os.mkdir(small)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", small], capture_output=True).returncode == 0
        try:
            if mounted:
                code, summary, err = run("pack", *inputs, "-s", "zstd:1", "-o", small)
                self.assertEqual(code, 1)
                self.assertIn("2 in, 0 out, 2 failed", summary)
                self.assertIn("No space left on device", err)
                self.assertEqual(os.listdir(small), [])
        finally:
            if mounted:
                subprocess.run(["umount", small])
        # A file size limit makes write fail the same way on any machine.
        done = subprocess.run(["bash", "-c", 'trap "" XFSZ; ulimit -f 100; exec "$0" "$@"', FLOWHOST, "pack", *inputs,
                               "-s", "zstd:1", "-o", self.path("limited")], capture_output=True, text=True)
        self.assertEqual(done.returncode, 1)
        self.assertIn("2 in, 0 out, 2 failed", done.stdout)
        self.assertIn("File too large", done.stderr)
        self.assertEqual(os.listdir(self.path("limited")), [])

    def test_interruption_removes_what_is_in_flight(self):
        packed = {}
        for name, make in (("a", "echo first"), ("b", "echo second"), ("z-large", "head -c 700M /dev/zero")):
            packed[name] = self.path(name + ".zst")
            subprocess.run(["sh", "-c", make + ' | zstd -q -1 -c > "$0"', packed[name]], check=True)
        for sig, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
            with self.subTest(sig):
                out = self.path("out-%d" % sig)
                process = subprocess.Popen([FLOWHOST, "depack", packed["a"], packed["b"], packed["z-large"], "-o", out],
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                deadline = time.time() + 60
                seen = False
                while process.poll() is None and time.time() < deadline:  # signal while the large output is written
                    if leftovers(out, ".z-large") or (os.path.isdir(out) and len(os.listdir(out)) == 2 and writing_unnamed(process.pid, out)):
                        seen = True
                        break
                    time.sleep(0.001)
                process.send_signal(sig)
                _, err = process.communicate(timeout=60)
                self.assertTrue(seen, "the large output was never seen in flight")
                self.assertEqual(process.returncode, status, err)
                self.assertIn("messages finished: 2; no partial output is left", err)
                self.assertEqual(leftovers(out), [])
                self.assertEqual(sorted(os.listdir(out)), ["a", "b"])

    def test_synced_runs_write_what_plain_runs_write_and_fail_only_the_message_whose_output_exists(self):
        flow = os.path.join(SOURCE, "examples", "roundtrip.flow.json")
        plain = self.path("plain")
        self.assertEqual(run("run", flow, MESSAGES, "-o", plain, "-q")[0], 0)
        for threads in ("1", "2"):
            with self.subTest(threads=threads):
                out = self.path("synced-" + threads)
                os.makedirs(out)
                with open(os.path.join(out, "ping.txt"), "w") as f:  # in the way of one message's output
                    f.write("kept")
                code, summary, err = run("run", flow, MESSAGES, "-o", out, "--sync", "-t", threads)
                self.assertEqual(code, 1, err)
                self.assertIn("7 in, 6 out, 1 failed", summary)
                self.assertIn("ping.txt exists (--force replaces it)", err)
                self.assertEqual(leftovers(out), [])
                expected = files(plain)
                expected["ping.txt"] = b"kept"
                self.assertEqual(files(out), expected)

    def test_existing_outputs_are_kept_without_force(self):
        flow = os.path.join(SOURCE, "examples", "roundtrip.flow.json")
        self.assertEqual(run("run", flow, MESSAGES, "-o", self.path("out"), "-q")[0], 0)
        before = {name: os.stat(self.path("out", name)).st_ino for name in os.listdir(self.path("out"))}
        code, summary, err = run("run", flow, MESSAGES, "-o", self.path("out"))
        self.assertEqual(code, 1)
        self.assertIn("0 out, 7 failed", summary)
        self.assertIn("exists (--force replaces it)", err)
        self.assertEqual({name: os.stat(self.path("out", name)).st_ino for name in os.listdir(self.path("out"))}, before)
        # A folder in the way is said at once: --force would not replace it either.
        os.makedirs(self.path("o3", "ping.txt.zst"))
        code, _, err = run("pack", os.path.join(MESSAGES, "ping.txt"), "-o", self.path("o3"))
        self.assertEqual(code, 1)
        self.assertIn("ping.txt.zst is a folder", err)
        self.assertNotIn("--force", err)

    def test_two_inputs_of_one_name_write_one_file_and_say_so(self):
        for folder, content in (("a", "from a"), ("b", "from b")):
            os.mkdir(self.path(folder))
            self.write(os.path.join(folder, "x"), content)
        for threads in ("1", "2"):
            for force in ([], ["--force"]):
                with self.subTest(threads=threads, force=force):
                    out = self.path("out-%s-%d" % (threads, len(force)))
                    code, summary, err = run("pack", self.path("a"), self.path("b"), "-o", out, "-t", threads, *force)
                    self.assertEqual(code, 1)
                    self.assertIn("2 in, 1 out, 1 failed", summary)
                    self.assertEqual(os.listdir(out), ["x.zst"])
                    code, _, _ = run("pack", self.path("a"), self.path("a"), "-o", out + "-twice", "-t", threads, *force)
                    self.assertEqual(code, 1, "one folder given twice")

    def test_an_output_folder_inside_the_input_folder_is_not_read_back(self):
        folder = self.path("in")
        os.mkdir(folder)
        self.write(os.path.join("in", "a.txt"), "alpha " * 30)
        code, summary, err = run("pack", folder, "-o", os.path.join(folder, "z-out"))
        self.assertEqual(code, 0, err)
        self.assertIn("1 in, 1 out, 0 failed", summary)
        self.assertEqual(sorted(os.listdir(os.path.join(folder, "z-out"))), ["a.txt.zst"])

    def test_force_never_replaces_an_input(self):
        first = self.write("a", "the first input " * 20)
        second = self.write("a.zst", b"the second input, not compressed")
        code, summary, err = run("pack", first, second, "-o", self.path(""), "--force")
        self.assertEqual(code, 1)
        self.assertIn("would replace an input of this run", err)
        self.assertEqual(read(second), b"the second input, not compressed")
        self.assertEqual(read(self.path("a.zst.zst"))[:4], b"\x28\xb5\x2f\xfd")

    def test_modes_and_times_carry_over(self):
        source = self.write("private.txt", "secret " * 50)
        os.chmod(source, 0o600)
        os.utime(source, (1577836800, 1577836800))
        self.assertEqual(run("pack", source, "-o", self.path("out"), "-q")[0], 0)
        packed = os.stat(self.path("out", "private.txt.zst"))
        self.assertEqual(packed.st_mode & 0o7777, 0o600)
        self.assertEqual(packed.st_mtime, 1577836800)

    def test_output_folder_named_flow_out_and_empty_input_in_the_current_folder(self):
        empty = self.write("empty", b"")
        code, _, err = run("pack", empty, "-o", "flow-out", "-q", cwd=self.dir)
        self.assertEqual(code, 0, err)
        self.assertEqual(os.listdir(self.path("flow-out")), ["empty.zst"])
        code, _, err = run("pack", "empty", "-q", cwd=self.dir)
        self.assertEqual(code, 0, err)
        self.assertEqual(read(self.path("empty.zst")), b"")
        code, _, err = run("depack", "empty.zst", "-o", "back", "-q", cwd=self.dir)
        self.assertEqual((code, os.listdir(self.path("back"))), (0, ["empty"]))


class Inputs(FlowhostTest):
    def test_escape_sequences_in_names_never_reach_the_terminal(self):
        name = self.write("\x1b]0;owned\x07\x1b[2Jnot-compressed.zst", "plain")
        code, _, err = run("depack", name, "-o", self.path("out"))
        self.assertEqual(code, 1, err)
        self.assertNotIn("\x1b", err)
        self.assertNotIn("\x07", err)
        self.assertIn("\\x1B]0;owned\\x07\\x1B[2Jnot-compressed.zst", err)

    def test_fifo_is_read_once_as_a_stream(self):
        fifo = self.path("stream")
        os.mkfifo(fifo)
        writer = subprocess.Popen(["sh", "-c", 'seq 1 200000 > "$0"', fifo])
        code, _, err = run("pack", fifo, "-o", self.path("out"), "-q")
        writer.wait()
        self.assertEqual(code, 0, err)
        restored = subprocess.run(["zstd", "-d", "-c", self.path("out", "stream.zst")], capture_output=True, check=True).stdout
        self.assertEqual(restored, subprocess.run(["seq", "1", "200000"], capture_output=True).stdout)

    def test_a_message_is_written_and_its_failure_said_while_later_inputs_are_still_read(self):
        # A file run settles each message as it ends, not when the run ends: the first input's output and
        # the second's failure are there while the third, a FIFO, is still being written.
        os.makedirs(self.path("in"))
        zstd = lambda data: subprocess.run(["zstd", "-q", "-c"], input=data, capture_output=True, check=True).stdout
        self.write("in/a.zst", zstd(b"first"))
        self.write("in/b.zst", "not zstd at all")
        fifo = self.path("in", "c.zst")
        os.mkfifo(fifo)
        out = self.path("out")
        process = subprocess.Popen([FLOWHOST, "depack", self.path("in", "a.zst"), self.path("in", "b.zst"), fifo, "-o", out],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        writer = open(fifo, "wb")  # opened once flowhost opens it to read: both earlier inputs were taken
        try:
            said = ""
            for _ in range(600):
                if os.path.exists(os.path.join(out, "a")) and "b.zst" in said:
                    break
                import select
                if select.select([process.stderr], [], [], 0.1)[0]:
                    said += process.stderr.readline()
            self.assertTrue(os.path.exists(os.path.join(out, "a")), "the first output waited for the last input")
            self.assertIn("b.zst", said, "the failure waited for the last input")
        finally:
            writer.write(zstd(b"third"))
            writer.close()
            rest, err = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 1, said + err)
        self.assertIn("3 in, 2 out, 1 failed", rest)
        self.assertEqual(read(os.path.join(out, "c")), b"third")

    def test_inputs_larger_than_a_byte_array_are_refused_before_reading(self):
        big = self.path("big")
        with open(big, "wb") as f:
            f.truncate(2500 << 20)  # sparse: nothing to read if the size is checked first
        started = time.time()
        code, summary, err = run("pack", big, os.path.join(MESSAGES, "ping.txt"), "-o", self.path("out"))
        self.assertEqual(code, 1)
        self.assertIn("big: larger than a byte array can hold (2147483647 bytes)", err)
        self.assertIn("1 out, 1 failed", summary)
        self.assertLess(time.time() - started, 20)
        code, _, err = run("pack", "/dev/zero", "-o", self.path("zero"))  # a stream: the limit holds as it grows
        self.assertEqual(code, 1)
        self.assertIn("/dev/zero: larger than a byte array can hold", err)
        self.assertEqual(os.listdir(self.path("zero")), [])

    def test_a_message_failing_in_the_host_ends_only_itself(self):
        folder = self.path("in")
        os.mkdir(folder)
        long_name = "n" * 252  # its output name is longer than a file name may be
        for name in ("a", long_name, "c"):
            with open(os.path.join(folder, name), "w") as f:
                f.write("content of " + name[:5])
        for threads in ("1", "2"):
            out = self.path("out" + threads)
            code, summary, err = run("pack", folder, "-o", out, "-t", threads)
            self.assertEqual(code, 1, err)
            self.assertIn("3 in, 2 out, 1 failed", summary)
            self.assertIn("File name too long", err)
            self.assertEqual(sorted(os.listdir(out)), ["a.zst", "c.zst"])

    def test_memory_stays_flat_as_messages_pass(self):
        folder = self.path("many")
        os.mkdir(folder)
        for i in range(2000):
            with open(os.path.join(folder, "f%05d" % i), "w") as f:
                f.write("2026-12-12 INFO line %d\n" % i * 20)

        def peak(times):
            process = subprocess.Popen([FLOWHOST, "pack", *([folder] * times), "-c", "-q"], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            _, status, usage = os.wait4(process.pid, 0)
            self.assertEqual(os.waitstatus_to_exitcode(status), 0)
            return usage.ru_maxrss
        if os.environ.get("SANITIZER"):
            self.skipTest("the sanitizer's quarantine of freed blocks makes its own peak")
        once, ten_times = peak(1), peak(10)
        self.assertLess(ten_times - once, 4096, "KiB kept over 18,000 more messages")


class Conventions(FlowhostTest):
    def test_version_usage_errors_and_pipes(self):
        code, out, _ = run("--version")
        self.assertEqual((code, out.strip()), (0, "flowhost 0.1.0"))
        for args in (["pack"], ["bogus"], ["pack", "x", "-t", "0"], ["pack", "x", "--no-such-option"], [],
                     ["pack", "x", "-c", "-o", "y"]):
            with self.subTest(args):
                code, _, err = run(*args)
                self.assertEqual(code, 2)
                self.assertTrue(err.startswith("flowhost: "), err)
                self.assertEqual(err.count("\n"), 1, err)
        original = read(os.path.join(MESSAGES, "events.json"))
        with open(os.path.join(MESSAGES, "events.json"), "rb") as source:
            packed = subprocess.run([FLOWHOST, "pack", "-", "-c", "-s", "gzip"], stdin=source, capture_output=True, check=True).stdout
        self.assertEqual(subprocess.run(["gzip", "-d", "-c"], input=packed, capture_output=True, check=True).stdout, original)
        restored = subprocess.run([FLOWHOST, "depack", "-"], input=packed, capture_output=True, check=True).stdout
        self.assertEqual(restored, original)

    def test_quiet_silences_the_summary(self):
        code, out, err = run("pack", os.path.join(MESSAGES, "ping.txt"), "-o", self.path("out"), "-q")
        self.assertEqual((code, out, err), (0, "", ""))


if __name__ == "__main__":
    unittest.main(verbosity=2)
