"""flowhost run as a process on fixtures: each command's output files, exit status and error text."""
import base64
import faulthandler
import gzip
import json
import os
import re
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

FLOWHOST = os.path.abspath(os.environ["FLOWHOST"])
SOURCE = os.environ["SOURCE_DIR"]
PLUGIN = os.path.join(os.path.dirname(FLOWHOST), "packNode.lil")
MESSAGES = os.path.join(SOURCE, "examples", "messages")
BARE = os.environ.get("BARE_CODES") == "ON"


def number(with_severity):
    """A message number as the build shows it: with severity bits, or the bare code."""
    return str(with_severity & 0xFFFF) if BARE else "0x%08X" % with_severity


def run(*args, cwd=None, env=None):
    environment = dict(os.environ, **env) if env else None
    done = subprocess.run([FLOWHOST, *args], capture_output=True, text=True, cwd=cwd, env=environment, timeout=300)
    return done.returncode, done.stdout, done.stderr


def start_servers(script, command, prefix, timeout, *extra):
    """Starts private servers with a script of scripts/ in a new folder; returns their env file as a dict
    (with "dir"). A failed start raises with what the script said, so CI shows why."""
    folder = tempfile.mkdtemp(prefix=prefix)
    done = subprocess.run(["bash", script, command, folder, *extra], capture_output=True, text=True, timeout=timeout)
    if done.returncode != 0:
        raise RuntimeError("%s %s failed (exit %d):\n%s%s" % (os.path.basename(script), command, done.returncode,
                                                             done.stdout, done.stderr))
    env = {"dir": folder}
    with open(os.path.join(folder, "env")) as f:
        env.update(line.strip().split("=", 1) for line in f if "=" in line)
    return env


def read(path):
    with open(path, "rb") as f:
        return f.read()


def files(folder):
    found = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            found[os.path.relpath(path, folder)] = read(path)
    return found


class FlowhostTest(unittest.TestCase):
    # No test of these suites takes ten minutes: one that does is stuck, and says where before CTest's
    # timeout ends the whole suite without a word. The slow ones say what they took, so a suite that nears
    # its timeout in a loaded CI run shows where its time went.
    STUCK_SECONDS = 600
    SLOW_SECONDS = 20

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="flowhost_test_")
        self.began = time.monotonic()
        faulthandler.dump_traceback_later(self.STUCK_SECONDS, file=sys.stderr)

    def tearDown(self):
        faulthandler.cancel_dump_traceback_later()
        took = time.monotonic() - self.began
        if took >= self.SLOW_SECONDS:
            print("\n  %s.%s took %.0f s" % (type(self).__name__, self._testMethodName, took), file=sys.stderr)
        shutil.rmtree(self.dir)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write(self, name, content):
        mode = "wb" if isinstance(content, bytes) else "w"
        with open(self.path(name), mode) as f:
            f.write(content)
        return self.path(name)

    def flow(self, nodes, connections=(), plugins=(PLUGIN,)):
        return self.write("flow.json", json.dumps({"plugins": list(plugins), "nodes": nodes, "connections": list(connections)}))


class Completion(FlowhostTest):
    def test_bash_completes_commands_options_and_file_names_from_flowhosts_own_help(self):
        script = os.path.join(SOURCE, "packaging", "flowhost.bash-completion")
        os.makedirs(self.path("flows"))
        self.write(os.path.join("flows", "pack.flow.json"), "{}")

        def complete(*words):
            line = ["flowhost", *words]
            program = 'source "$0"; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMP_WORDS[0]=%s; _flowhost; printf "%%s\\n" "${COMPREPLY[@]}"'
            done = subprocess.run(["bash", "-c", program % shlex.quote(FLOWHOST), script, *line], capture_output=True, text=True, cwd=self.path(), timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
            return sorted(w for w in done.stdout.split("\n") if w)
        for words, expected in ((("pa",), ["pack"]), (("d",), ["depack", "dict"]), (("dict", "tr"), ["train"]),
                                (("run", "--prefe"), ["--prefetch"]), (("pack", "--sp"), ["--special"]), (("top", "--on"), ["--once"]),
                                (("run", "flows/pa"), ["flows/pack.flow.json"]), (("dict", "train", "fl"), ["flows"])):
            with self.subTest(" ".join(words)):
                self.assertEqual(complete(*words), expected)


class Classes(FlowhostTest):
    def test_lists_factory_classes_and_defaults(self):
        code, out, _ = run("classes")
        self.assertEqual(code, 0)
        self.assertIn("factory CompressionFactory", out)
        self.assertIn("class PackNode", out)
        self.assertIn("class DepackNode", out)
        self.assertIn('inputSource    default "Root.BLOB.BLOB"', out)
        self.assertIn('specialString  default ""', out)

    def test_missing_plugin_and_plugin_without_entry(self):
        code, _, err = run("classes", self.path("nothing.lil"))
        self.assertEqual(code, 2)
        self.assertIn("does not exist", err)
        library = os.path.join(os.path.dirname(FLOWHOST), "libcompression.so")
        code, _, err = run("classes", library)
        self.assertEqual(code, 2)
        self.assertIn("has no entry bipGetMessageflowNodeFactory", err)


class Catalogue(unittest.TestCase):
    def test_every_number_the_nodes_use_has_a_text(self):
        with open(os.path.join(os.path.dirname(FLOWHOST), "CompressorCatalogue.json")) as f:
            catalogue = json.load(f)
        self.assertEqual(catalogue["catalogue"], "CompressorCatalogue")
        used = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 19, 20}
        self.assertEqual({int(code) for code in catalogue["messages"]}, used)


class Run(FlowhostTest):
    def test_round_trip_gives_back_every_message_on_one_and_two_threads(self):
        flow = os.path.join(SOURCE, "examples", "roundtrip.flow.json")
        for threads in ("1", "2"):
            out = self.path("out" + threads)
            code, summary, err = run("run", flow, MESSAGES, "-o", out, "--threads", threads)
            self.assertEqual(code, 0, err)
            self.assertTrue(files(out) == files(MESSAGES), sorted(files(out)))
            self.assertIn("7 in, 7 out, 0 failed", summary)

    def test_many_files_on_two_threads(self):
        folder = self.path("many")
        os.makedirs(os.path.join(folder, "sub"))
        expected = {}
        for i in range(400):
            name = os.path.join("sub" if i % 3 == 0 else "", "f%04d.log" % i)
            expected[name] = ("2026-12-12 INFO event %d\n" % i * (i % 50 + 1)).encode()
            with open(os.path.join(folder, name), "wb") as f:
                f.write(expected[name])
        code, summary, err = run("pack", folder, "-o", self.path("packed"), "-t", "2", "-s", "lz4")
        self.assertEqual(code, 0, err)
        self.assertIn("400 in, 400 out, 0 failed", summary)
        code, summary, err = run("depack", self.path("packed"), "-o", self.path("restored"), "-t", "2")
        self.assertEqual(code, 0, err)
        self.assertTrue(files(self.path("restored")) == expected)

    def test_pack_flow_names_outputs_by_codec_and_leaves_empty_input_empty(self):
        code, _, err = run("run", os.path.join(SOURCE, "examples", "pack.flow.json"), MESSAGES, "-o", self.path("out"))
        self.assertEqual(code, 0, err)
        out = files(self.path("out"))
        self.assertEqual(out["empty.dat.gz"], b"", "an empty byte array stays empty and is named for the codec")
        self.assertEqual(sorted(out), ["archive.log.gz.gz", "empty.dat.gz", "events.json.gz", "gateway.log.gz", "orders.xml.gz",
                                       "ping.txt.gz", "readings.csv.gz"])
        restored = subprocess.run(["gzip", "-d", "-c", self.path("out", "orders.xml.gz")], capture_output=True, check=True).stdout
        self.assertEqual(restored, read(os.path.join(MESSAGES, "orders.xml")))

    def test_tree_files_in_and_out(self):
        flow = os.path.join(SOURCE, "examples", "body.flow.json")
        trees = os.path.join(SOURCE, "examples", "trees")
        code, _, err = run("run", flow, trees, "-o", self.path("out"), "--trees")
        self.assertEqual(code, 0, err)
        with open(self.path("out", "invoice.tree.json")) as f:
            tree = json.load(f)
        names = [e.get("name") for e in tree["children"]]
        self.assertEqual(names, ["Properties", "Body", "Packed"])
        packed = tree["children"][2]["children"][0]
        self.assertEqual((packed["name"], packed["type"]), ("Data", "name-value"))
        import base64
        self.assertEqual(base64.b64decode(packed["bytes"])[:6], b"\xfd7zXZ\x00")
        self.assertEqual(tree["children"][0]["children"][1]["integer"], 4)

    def test_bytes_leave_from_the_last_nodes_output_path(self):
        # The body flow packs Body.Data into Root.Packed.Data: that is what the output file holds.
        flow = os.path.join(SOURCE, "examples", "body.flow.json")
        tree = os.path.join(SOURCE, "examples", "trees", "invoice.tree.json")
        code, out, err = run("run", flow, tree, "-o", self.path("out"))
        self.assertEqual(code, 0, err)
        self.assertIn("1 in, 1 out, 0 failed", out)
        written = files(self.path("out"))
        self.assertEqual(list(written), ["invoice.xz"])
        with open(tree) as f:
            body = next(e for e in json.load(f)["children"] if e["name"] == "Body")
        data = next(e for e in body["children"] if e["name"] == "Data")
        plain = subprocess.run(["xz", "-dc"], input=written["invoice.xz"], capture_output=True, check=True).stdout
        self.assertEqual(plain, base64.b64decode(data["bytes"]))

    def test_a_failing_message_ends_only_itself(self):
        inputs = self.path("inputs")
        os.mkdir(inputs)
        for name, content in (("a.txt", b"first message " * 50), ("bad.zst", b"\x28\xb5\x2f\xfd" + b"not a frame"), ("c.txt", b"third")):
            with open(os.path.join(inputs, name), "wb") as f:
                f.write(content)
        flow = self.flow([{"name": "depack", "class": "DepackNode"}])
        packed = self.path("packed")
        self.assertEqual(run("pack", os.path.join(inputs, "a.txt"), os.path.join(inputs, "c.txt"), "-o", packed, "-q")[0], 0)
        shutil.copy(os.path.join(inputs, "bad.zst"), packed)
        code, summary, err = run("run", flow, packed, "-o", self.path("out"))
        self.assertEqual(code, 1)
        self.assertIn("3 in, 2 out, 1 failed", summary)
        self.assertEqual(files(self.path("out")), {"a.txt": b"first message " * 50, "c.txt": b"third"})
        self.assertEqual(err.count("\n"), 1, "one line for the failing message")
        self.assertIn("bad.zst: Failed to decompress input byte array (%s, The codec failed on the input byte array: zstd:" % number(0xC0000011), err)
        code, _, err = run("run", flow, packed, "-o", self.path("again"), "-v")
        self.assertIn("exception " + number(0xC0000011) + " CompressorCatalogue: The codec failed on the input byte array: zstd:", err)
        self.assertIn("trace:   Failed to decompress input byte array", err)
        self.assertIn("DeompressorEvaluate() in kivnode", err)

    def test_missing_input_path_in_a_message(self):
        flow = self.flow([{"name": "pack", "class": "PackNode", "attributes": {"inputSource": "Root.Nowhere"}}])
        code, _, err = run("run", flow, os.path.join(MESSAGES, "ping.txt"), "-o", self.path("out"), "-v")
        self.assertEqual(code, 1)
        self.assertIn("log " + number(0x80000006) + " CompressorCatalogue: An element that a path names is not in the message tree: Nowhere.", err)
        self.assertIn("exception " + number(0x80000006) + " CompressorCatalogue: An element that a path names is not in the message tree: Input element.", err)
        self.assertIn("trace:   Failed to locate input element in message tree", err)

    def test_bad_flow_files(self):
        cases = [
            ("unknown class", {"plugins": [PLUGIN], "nodes": [{"name": "n", "class": "NoSuchNode"}]}, 'no loaded plug-in defines the class "NoSuchNode"'),
            ("unknown attribute", {"plugins": [PLUGIN], "nodes": [{"name": "n", "class": "PackNode", "attributes": {"level": "9"}}]},
             'has no attribute "level"'),
            ("missing plug-in", {"plugins": [self.path("none.lil")], "nodes": [{"name": "n", "class": "PackNode"}]}, "does not exist"),
            ("unknown node in a connection", {"plugins": [PLUGIN], "nodes": [{"name": "n", "class": "PackNode"}],
                                              "connections": [{"from": "n.out", "to": "m"}]}, 'unknown node "m"'),
            ("no nodes", {"plugins": [PLUGIN], "nodes": []}, '"nodes" must list at least one node'),
            # A misspelt key anywhere would run another flow than the one meant: refused, with the key meant.
            ("a misspelt top-level key", {"plugins": [PLUGIN], "nodes": [{"name": "n", "class": "PackNode"}], "conections": []},
             '"conections" is not a key of a flow file (did you mean "connections"?)'),
            ("a misspelt node key", {"plugins": [PLUGIN], "nodes": [{"name": "n", "class": "PackNode", "atributes": {"specialString": "gzip:9"}}]},
             'node "n": "atributes" is not a key of a node (did you mean "attributes"?)'),
            ("a misspelt connection key", {"plugins": [PLUGIN], "nodes": [{"name": "n", "class": "PackNode"}, {"name": "m", "class": "DepackNode"}],
                                           "connections": [{"from": "n.out", "too": "m"}]}, '"too" is not a key of a connection (did you mean "to"?)'),
            ("a misspelt attribute", {"plugins": [PLUGIN], "nodes": [{"name": "n", "class": "PackNode", "attributes": {"specialStrin": "gzip"}}]},
             'has no attribute "specialStrin" (did you mean "specialString"?)'),
            ("a misspelt class", {"plugins": [PLUGIN], "nodes": [{"name": "n", "class": "DepackNod"}]}, '(did you mean "DepackNode"?)'),
            ("a misspelt run option", {"plugins": [PLUGIN], "nodes": [{"name": "n", "class": "PackNode"}], "run": {"treads": 2}},
             '"run": "treads" is not an option a flow file can carry (did you mean "threads"?)'),
        ]
        for name, document, message in cases:
            with self.subTest(name):
                flow = self.write("flow.json", json.dumps(document))
                code, _, err = run("run", flow, os.path.join(MESSAGES, "ping.txt"), "-o", self.path("out"))
                self.assertEqual(code, 2, err)
                self.assertIn(message, err)
        flow = self.write("flow.json", "{ not json")
        code, _, err = run("run", flow, os.path.join(MESSAGES, "ping.txt"))
        self.assertEqual(code, 2)
        self.assertIn("is not valid JSON", err)

    def test_mistakes_on_the_command_line_are_named_with_what_was_meant(self):
        flow = os.path.join(SOURCE, "examples", "pack.flow.json")
        ping = os.path.join(MESSAGES, "ping.txt")
        cases = (
            (["pakc", ping], '"pakc" is not a command of flowhost (did you mean "pack"?)'),
            (["dict", "trian"], '"trian" is not a command of flowhost dict (did you mean "train"?)'),
            (["run", flow, ping, "--prefetc", "3"], '"--prefetc" is not an option of flowhost run (did you mean "--prefetch"?)'),
            (["pack", "-25", ping], "pack takes a level from -1 to -19, not -25"),
            (["pack", "-9", "-s", "gzip:3", ping], "-9 and -s gzip:3 both give a level"),
            (["pack", "-19", "-s", "gzip", ping], "-19:"),
            (["run", flow, "--from", "http://u:secret@host/x"], "it takes amqp://, amqps://, nats://, tls://"),
            (["run", flow, "--from", "amqp:/u:secret@host"], "did you mean amqp://u:****@host?"),
            (["run", flow, "--from", "nats:host", "--from-stream", "S"], "did you mean nats://host?"),
        )
        for args, said in cases:
            with self.subTest(" ".join(args[:3])):
                code, _, err = run(*args, cwd=self.path())
                self.assertEqual(code, 2, err)
                self.assertIn(said, err)
                self.assertNotIn("secret", err)
                self.assertEqual(os.listdir(self.path()), [], "something was written")
        code, out, err = run("pack", "-9", "-s", "gzip", ping, "-o", self.path("out"), "-q")
        self.assertEqual(code, 0, err)
        self.assertEqual(gzip.decompress(read(self.path("out", "ping.txt.gz"))), read(ping))
        self.assertEqual(read(self.path("out", "ping.txt.gz"))[8], 2, "gzip's header says the slowest level")
        shutil.copy(self.path("out", "ping.txt.gz"), self.path("blob"))
        code, _, err = run("depack", "blob", cwd=self.path())
        self.assertEqual(code, 1, err)
        self.assertIn("would replace an input of this run (name another folder with -o)", err)

    def test_missing_input_is_that_inputs_failure(self):
        os.symlink(self.path("loop"), self.path("loop"))
        flow = os.path.join(SOURCE, "examples", "roundtrip.flow.json")
        code, summary, err = run("run", flow, self.path("absent"), self.path("loop"), os.path.join(MESSAGES, "ping.txt"), "-o", self.path("out"))
        self.assertEqual(code, 1)
        self.assertIn("absent: does not exist", err)
        self.assertIn("loop: cannot read: Too many levels of symbolic links", err)
        self.assertIn("1 in, 1 out, 2 failed", summary)
        self.assertEqual(files(self.path("out")), {"ping.txt": read(os.path.join(MESSAGES, "ping.txt"))})


class Service(FlowhostTest):
    def test_a_metrics_port_in_use_is_a_configuration_to_mend_exit_2(self):
        import socket
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            code, _, err = run("run", os.path.join(SOURCE, "examples", "roundtrip.flow.json"), MESSAGES, "-o", self.path("out"),
                               "--metrics", "127.0.0.1:%d" % port)
        self.assertEqual(code, 2, err)  # the service unit does not start it again for ever
        self.assertIn("cannot serve metrics", err)
        code, _, err = run("run", os.path.join(SOURCE, "examples", "roundtrip.flow.json"), MESSAGES, "--metrics", "9464")
        self.assertEqual(code, 2, "a bad address is fixed first, not tried again")

    def test_every_line_on_standard_error_is_a_json_object_once_the_format_is_read(self):
        import signal
        import time
        flow = os.path.join(SOURCE, "examples", "roundtrip.flow.json")

        def objects(err):
            lines = err.splitlines()
            self.assertTrue(lines, "nothing was said")
            for line in lines:
                line = json.loads(line)  # fails on an empty or plain line
                self.assertRegex(line["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
            return [json.loads(line) for line in lines]

        cases = (("a flow file that is not there", ("run", self.path("absent.json"), MESSAGES), 2, "absent.json"),
                 ("a bad metrics address", ("run", flow, MESSAGES, "--metrics", "9464"), 2, "9464"),
                 ("a bad output bound", ("run", flow, MESSAGES, "-o", self.path("out")), 2, "COMPRESSION_MAX_OUTPUT"),
                 ("standard output summary", ("run", flow, os.path.join(MESSAGES, "ping.txt"), "-c"), 0, "summary"))
        for name, command, status, said in cases:
            with self.subTest(name):
                env = {"COMPRESSION_MAX_OUTPUT": "64M"} if "bound" in name else {}
                code, _, err = run(*command, "--log-format", "json", env=env)
                self.assertEqual(code, status, err)
                self.assertIn(said, " ".join(line["message"] for line in objects(err)))
        # The summary is one object with the same figures, on standard output when that carries no data.
        code, out, err = run("run", flow, MESSAGES, "-o", self.path("json-out"), "--log-format", "json")
        self.assertEqual(code, 0, err)
        [summary] = objects(out)
        self.assertEqual((summary["event"], summary["messages"]["in"], summary["messages"]["failed"], [n["name"] for n in summary["nodes"]]),
                         ("summary", len(os.listdir(MESSAGES)), 0, ["pack", "depack"]))
        self.assertEqual(summary["bytes"]["in"], sum(os.path.getsize(os.path.join(MESSAGES, f)) for f in os.listdir(MESSAGES)))
        # Interrupted while it reads a pipe that stays open: the handler's own line is an object too.
        process = subprocess.Popen([FLOWHOST, "run", flow, "-", "-o", self.path("piped"), "--log-format", "json"],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        def catches_sigterm():  # its handler is installed: the kernel lists the signal as caught
            with open("/proc/%d/status" % process.pid) as f:
                caught = next(line for line in f if line.startswith("SigCgt:")).split()[1]
            return int(caught, 16) & (1 << (signal.SIGTERM - 1))
        for _ in range(600):
            if catches_sigterm():
                break
            time.sleep(0.1)
        process.send_signal(signal.SIGTERM)
        _, err = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 128 + signal.SIGTERM, err)
        last = objects(err)[-1]
        self.assertEqual((last["level"], last["event"]), ("error", "run"))
        self.assertIn("terminated; messages finished: 0; no partial output is left", last["message"])

    def test_check_refuses_what_run_would_refuse_before_its_first_message(self):
        flow = {"plugins": [PLUGIN], "nodes": [{"name": "n", "class": "PackNode"}]}
        cases = (("missing password file", {"passwordFile": "absent.password"}, {}, "absent.password"),
                 ("password file a folder", {"passwordFile": "."}, {}, "password file"),
                 ("bad output bound", {}, {"COMPRESSION_MAX_OUTPUT": "64M"}, "COMPRESSION_MAX_OUTPUT"))
        for name, settings, env, said in cases:
            with self.subTest(name):
                path = self.write("deploy.flow.json", json.dumps(dict(flow, run=settings)))
                for command in (("check", path), ("run", path, MESSAGES, "-o", self.path("out"))):
                    code, out, err = run(*command, env=env)
                    self.assertEqual(code, 2, err)
                    self.assertIn(said, err)
                    self.assertFalse(os.path.exists(self.path("out")), "run did work before refusing")
        # check meets the files as the run would: an input that is not there, an output folder it cannot make.
        for run_settings, status, said in (({"from": self.path("absent-input"), "output": self.path("out")}, 2, "absent-input does not exist"),
                                           ({"from": MESSAGES, "output": self.path("out")}, 0, ": ok:")):
            path = self.write("files.flow.json", json.dumps(dict(flow, run=run_settings)))
            code, out, err = run("check", path)
            self.assertEqual(code, status, err)
            self.assertIn(said, out + err)
        self.assertFalse(os.path.exists(self.path("out")), "check made the output folder")


class PackAndDepack(FlowhostTest):
    def test_standard_tools_read_pack_output(self):
        source = os.path.join(MESSAGES, "events.json")
        for special, tool, extension in (("", ["zstd", "-q", "-d", "-c"], ".zst"), ("gzip", ["gzip", "-d", "-c"], ".gz"),
                                         ("lz4:9", ["lz4", "-q", "-d", "-c"], ".lz4"), ("xz", ["xz", "-d", "-c"], ".xz"),
                                         ("bzip2", ["bzip2", "-d", "-c"], ".bz2")):
            with self.subTest(special or "default"):
                out = self.path("out-" + (special or "default").replace(":", "-"))
                code, _, err = run("pack", source, "-s", special, "-o", out, "-q")
                self.assertEqual(code, 0, err)
                packed = os.path.join(out, "events.json" + extension)
                restored = subprocess.run(tool + [packed], capture_output=True, check=True).stdout
                self.assertEqual(restored, read(source))

    def test_depack_restores_what_the_tools_compressed(self):
        source = os.path.join(MESSAGES, "gateway.log")
        for tool, extension in ((["zstd", "-q", "-c"], ".zst"), (["gzip", "-c"], ".gz"), (["xz", "-c"], ".xz"),
                                (["bzip2", "-c"], ".bz2"), (["lz4", "-q", "-c"], ".lz4")):
            with self.subTest(extension):
                packed = self.write("gateway.log" + extension, subprocess.run(tool + [source], capture_output=True, check=True).stdout)
                out = self.path("out" + extension)
                code, _, err = run("depack", packed, "-o", out, "-q")
                self.assertEqual(code, 0, err)
                self.assertEqual(read(os.path.join(out, "gateway.log")), read(source))

    @unittest.skipUnless(sys.platform.startswith("linux"), "the dynamic loader's bindings are glibc's to print")
    def test_the_broker_and_the_plugin_ask_flowhost_whether_to_keep_large_blocks(self):
        # Unanswered, they would keep the last message's blocks through the writing of its output.
        code, _, err = run("pack", os.path.join(MESSAGES, "events.json"), "-o", self.path("out"), "-q", env={"LD_DEBUG": "bindings"})
        self.assertEqual(code, 0, err[-2000:])
        for library in ("libimbdfplg", "packNode.lil"):
            self.assertRegex(err, r"binding file \S*%s\S* \[\d+\] to \S*/flowhost \[\d+\]: normal symbol `kivKeepGivenBlocks'" % re.escape(library))

    def test_a_skippable_frame_first_is_zstd_data_and_loses_its_extension(self):
        source = os.path.join(MESSAGES, "gateway.log")
        frame = subprocess.run(["zstd", "-q", "-c", source], capture_output=True, check=True).stdout
        skippable = b"\x5a\x2a\x4d\x18" + (6).to_bytes(4, "little") + b"ignore"
        packed = self.write("gateway.log.zst", skippable + frame)
        code, _, err = run("depack", packed, "-o", self.path("out"), "-q")
        self.assertEqual(code, 0, err)
        self.assertEqual(files(self.path("out")), {"gateway.log": read(source)})

    def test_bad_special_string_and_no_overwrite_without_force(self):
        source = self.write("note.txt", "hello " * 100)
        code, _, err = run("pack", source, "-s", "gzip:12", "-o", self.path("out"), "-q")
        self.assertEqual(code, 2, "refused once, before any work")
        self.assertEqual(err.count("\n"), 1)
        self.assertIn('level 12 is out of range 1..9 for gzip in special string "gzip:12"', err)
        self.assertFalse(os.path.exists(self.path("out")))
        self.assertEqual(run("pack", source, "-o", self.path("out"), "-q")[0], 0)
        code, _, err = run("pack", source, "-o", self.path("out"), "-q")
        self.assertEqual(code, 1)
        self.assertIn("exists (--force replaces it)", err)
        self.assertEqual(run("pack", source, "-o", self.path("out"), "-q", "--force")[0], 0)


class HostileInput(FlowhostTest):
    """What a stranger may send the codec through the host: a clean failure, never a crash."""

    def test_compressed_input_larger_than_the_bound_fails_cleanly_in_every_format(self):
        import base64
        noise = base64.b64encode(os.urandom(450000))  # compresses to about 450 KB, above a bound of 100 KB
        source = self.write("b64", noise)
        for tool, extension in ((["gzip", "-c"], ".gz"), (["zstd", "-q", "-c"], ".zst"), (["zstd", "-q", "--long=10", "-c"], ".zst"),
                                (["xz", "-c"], ".xz"), (["bzip2", "-c"], ".bz2"), (["lz4", "-q", "-c"], ".lz4")):
            with self.subTest(" ".join(tool)):
                packed = self.write("b64" + extension, subprocess.run(tool + [source], capture_output=True, check=True).stdout)
                self.assertGreater(os.path.getsize(packed), 100000)
                out = self.path("out" + extension)
                env = dict(os.environ, COMPRESSION_MAX_OUTPUT="100000")
                done = subprocess.run([FLOWHOST, "depack", packed, "-o", out, "-q"], capture_output=True, text=True, env=env, timeout=120)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn(": Failed to decompress input byte array (%s, The codec failed on the input byte array: " % number(0xC0000011), done.stderr)
                self.assertIn("COMPRESSION_MAX_OUTPUT) of 100000 bytes", done.stderr)
                self.assertFalse(os.path.exists(os.path.join(out, "b64")))

    @unittest.skipIf(os.environ.get("SANITIZER"), "a sanitizer's own memory would hide the host's")
    def test_a_bomb_past_the_bound_holds_no_more_than_the_bound_and_a_step(self):
        # 384 MiB of zeros in a few KB against a bound of 192 MiB: the output block grows to the bound
        # and stops there; growing it must not copy it into a second block.
        bound = 192 << 20
        for tool, extension in ((["zstd", "-q", "-1", "-c"], ".zst"), (["gzip", "-1", "-c"], ".gz"), (["lz4", "-q", "-c"], ".lz4")):
            with self.subTest(extension):
                packed = self.path("zeros" + extension)
                subprocess.run(["sh", "-c", 'head -c 384M /dev/zero | "$@" > "%s"' % packed, "sh", *tool], check=True)
                env = dict(os.environ, COMPRESSION_MAX_OUTPUT=str(bound))
                with open(self.path("err"), "w+") as err:
                    process = subprocess.Popen([FLOWHOST, "depack", packed, "-o", self.path("out"), "-q"], stderr=err, env=env)
                    _, status, usage = os.wait4(process.pid, 0)  # this child's own peak, not the largest so far
                    process.returncode = os.waitstatus_to_exitcode(status)
                    err.seek(0)
                    said = err.read()
                self.assertEqual(process.returncode, 1, said)
                self.assertIn("of %d bytes" % bound, said)
                peak = usage.ru_maxrss * 1024
                # The process itself, the input and the codec's buffers take some tens of MiB; a second
                # block would take at least two thirds of the bound more.
                self.assertLess(peak, bound + (96 << 20), "peak resident memory %d MiB" % (peak >> 20))

    def test_misconfigured_bound_stops_before_any_work(self):
        packed = self.write("a.gz", subprocess.run(["gzip", "-c"], input=b"abc" * 100, capture_output=True, check=True).stdout)
        for value in ("abc", "0", "64M", "1e6", "-1"):
            with self.subTest(value):
                env = dict(os.environ, COMPRESSION_MAX_OUTPUT=value)
                done = subprocess.run([FLOWHOST, "depack", packed, "-o", self.path("out")], capture_output=True, text=True, env=env)
                self.assertEqual(done.returncode, 2)
                self.assertIn('flowhost: COMPRESSION_MAX_OUTPUT="%s" is not a number of bytes' % value, done.stderr)
                self.assertFalse(os.path.exists(self.path("out", "a")))

    def test_nul_in_a_special_string_or_attribute_is_refused_not_cut(self):
        source = os.path.join(MESSAGES, "ping.txt")
        flow = self.flow([{"name": "pack", "class": "PackNode", "attributes": {"specialString": "gzip\u0000:99garbage"}}])
        code, _, err = run("run", flow, source, "-o", self.path("out"))
        self.assertEqual(code, 2)
        self.assertIn('attribute "specialString" holds a NUL character at byte 4', err)
        flow = self.flow([{"name": "pack", "class": "PackNode"}])
        code, _, err = run("run", flow, source, "-o", self.path("out"), "--set", b"pack.specialString=gzip\xff")
        self.assertEqual(code, 2)
        self.assertIn("is not valid UTF-8", err)
        self.assertFalse(os.path.exists(self.path("out")))


def order_event(i):
    """A small JSON event of the kind a dictionary pays for: the same keys, varying values."""
    cities = ["Lisbon", "Utrecht", "Tampere", "Lyon", "Graz", "Cork"]
    return json.dumps({"type": "order." + ["created", "paid", "shipped"][i % 3], "id": "ord-%d" % (100000 + i),
                       "customer": {"id": "c-%d" % (i * 7919 % 9973), "city": cities[i * 31 % 6]},
                       "lines": [{"sku": "sku-%d" % (i * 13 % 500 + k), "quantity": 1 + (i + k) % 9, "currency": "EUR"}
                                 for k in range(1 + i % 3)],
                       "channel": ["web", "store"][i % 2], "version": 3}).encode()


def checkout_event(i):
    """Events of the shape a corpus of order events drifts to: other keys, other values."""
    return json.dumps({"event": "checkout", "session": "s-%08x" % (i * 2654435761 % 2**32),
                       "cart": {"items": i % 7, "total": "%d.%02d" % (i % 300, i % 100)}, "device": ["ios", "android", "web"][i % 3],
                       "locale": ["pt-PT", "nl-NL", "fi-FI"][i % 3], "experiment": "exp-%d" % (i % 5),
                       "referrer": "https://shop.example/%s/%d" % (["search", "mail", "ad"][i % 3], i % 97)}).encode()


class Dictionaries(FlowhostTest):
    def setUp(self):
        super().setUp()
        os.makedirs(self.path("samples"))
        os.makedirs(self.path("messages"))
        os.makedirs(self.path("store"))
        for i in range(800):
            self.write(os.path.join("samples", "%d.json" % i), order_event(i))
        for i in range(40):
            self.write(os.path.join("messages", "m%d.json" % i), order_event(50000 + i))
        self.store = {"COMPRESSION_DICTIONARIES": self.path("store")}

    def train(self, *extra, env=None):
        return run("dict", "train", self.path("samples"), "-o", self.path("store", "orders"), "--size", "8192", *extra, env=env)

    def test_trained_dictionary_serves_pack_and_depack_and_the_standard_tool(self):
        code, out, err = self.train()
        self.assertEqual(code, 0, err)
        self.assertRegex(out, r"dictionary ID \d+, .* trained on 720 samples")
        self.assertRegex(out, r"on 80 held-back samples, one by one at zstd:3: [\d.]+x without it, [\d.]+x with it")
        code, out, err = run("dict", "list", env=self.store)
        self.assertEqual(code, 0, err)
        self.assertRegex(out, r"\d+ +orders +8\.0 KiB")

        code, _, err = run("pack", self.path("messages"), "-s", "zstd:3:dict=orders", "-o", self.path("packed"), env=self.store)
        self.assertEqual(code, 0, err)
        code, _, err = run("pack", self.path("messages"), "-s", "zstd:3", "-o", self.path("plain"))
        self.assertEqual(code, 0, err)
        with_dictionary = sum(len(b) for b in files(self.path("packed")).values())
        without = sum(len(b) for b in files(self.path("plain")).values())
        self.assertLess(with_dictionary * 2, without)

        code, _, err = run("depack", self.path("packed"), "-o", self.path("restored"), env=self.store)
        self.assertEqual(code, 0, err)
        self.assertEqual(files(self.path("restored")), files(self.path("messages")))
        tool = subprocess.run(["zstd", "-q", "-d", "-c", "-D", self.path("store", "orders"), self.path("packed", "m7.json.zst")],
                              capture_output=True, check=True)
        self.assertEqual(tool.stdout, order_event(50007))

    def test_a_run_that_trains_keeps_up_with_messages_that_change_shape_and_every_frame_unpacks(self):
        code, out, err = self.train(env=self.store)  # trained into the folder the runs use: noted as such
        self.assertEqual(code, 0, err)
        first = int(re.search(r"dictionary ID (\d+)", out).group(1))
        os.makedirs(self.path("drifting"))
        made = {}
        # Order events, then checkout events: enough that the change comes while the run still has work.
        for i in range(16000):
            name = "%d-%05d.json" % (i // 8000, i)
            made[name] = order_event(i) if i < 8000 else checkout_event(i)
            self.write(os.path.join("drifting", name), made[name])
        shutil.copytree(self.path("store"), self.path("once"))
        flow = self.write("pack.flow.json", json.dumps({"plugins": [PLUGIN], "nodes": [
            {"name": "pack", "class": "PackNode", "attributes": {"specialString": "zstd:3:dict=orders"}}]}))
        code, out, err = run("run", flow, self.path("drifting"), "-o", self.path("trained"), "--train", "orders", env=self.store)
        self.assertEqual(code, 0, err)
        self.assertIn("16000 in, 16000 out, 0 failed", out)
        # Once at least: after the change of shape (and maybe before it too, for a dictionary trained on
        # the run's own order events). Each retraining says its measure and what stays.
        retrained = int(re.search(r"0 refused, (\d+) retrained", out).group(1))
        self.assertGreaterEqual(retrained, 1, err)
        measures = re.findall(r"dictionary orders: on 200 held-back recent messages [\d.]+x without a dictionary, ([\d.]+)x with ID "
                              r"\d+, ([\d.]+)x with one trained on \d+ recent messages: retraining as ID \d+", err)
        self.assertEqual(len(measures), retrained, err)
        for before, after in measures:
            # The ratios are said to two places; the rule holds for the exact ones, so allow the rounding.
            self.assertGreaterEqual(float(after) + 0.005, 1.1 * (float(before) - 0.005))
        chain = [(int(new), int(old)) for new, old in re.findall(r"dictionary orders is ID (\d+) from now on; ID (\d+) stays as", err)]
        self.assertEqual(len(chain), retrained, err)
        self.assertEqual(chain[0][1], first)
        for (_, replaced), (later, _) in zip(chain[1:], chain):
            self.assertEqual(replaced, later)
        second = chain[-1][0]
        code, _, err = run("run", flow, self.path("drifting"), "-o", self.path("trained-once"), env={"COMPRESSION_DICTIONARIES": self.path("once")})
        self.assertEqual(code, 0, err)
        trained, once = files(self.path("trained")), files(self.path("trained-once"))
        self.assertLess(sum(map(len, trained.values())), sum(map(len, once.values())))
        # How soon the run takes up the dictionary retrained on the new shape depends on how the machine
        # shares its cores with the trainer, so no message number is set for it: the checkout events that
        # went with it are far smaller than the same events packed with the first dictionary.
        def dictionary_of(frame):  # the ID a zstd frame's header names
            descriptor = frame[4]
            at = 5 + (0 if descriptor & 0x20 else 1)  # a window byte unless the frame is one segment
            return int.from_bytes(frame[at:at + (0, 1, 2, 4)[descriptor & 3]], "little")
        late = [name for name, frame in trained.items() if name.startswith("1-") and dictionary_of(frame) == second]
        self.assertTrue(late, "no checkout event went with the dictionary retrained last (ID %d)" % second)
        self.assertLess(sum(len(trained[n]) for n in late), 0.6 * sum(len(once[n]) for n in late))

        code, out, err = run("depack", self.path("trained"), "-o", self.path("restored"), env=self.store)
        self.assertEqual(code, 0, err)
        self.assertEqual(files(self.path("restored")), made)
        code, out, err = run("dict", "list", env=self.store)
        self.assertEqual(code, 0, err)
        rows = {line.split()[1]: line.split() for line in out.splitlines()[1:-1]}
        self.assertEqual(set(rows), {"orders"} | {"orders-%d" % replaced for _, replaced in chain})
        self.assertEqual(rows["orders"][0], str(second))
        self.assertIn("trained by a run", " ".join(rows["orders"]))
        self.assertIn("dict train, 720 samples", " ".join(rows["orders-%d" % first]))
        messages = {name: int(row[6]) for name, row in rows.items()}  # ID, NAME, SIZE and AGE (two words each), MESSAGES
        self.assertEqual(sum(messages.values()), 32000, out)  # each message packed once and unpacked once
        self.assertGreater(messages["orders"], 0)

    def test_links_fifos_and_oversized_notes_in_the_folder_touch_nothing_outside_and_hang_nothing(self):
        # Planted where the dictionary code writes: a link at the name training once staged under, links and
        # a FIFO for the folder's notes. Nothing outside the folder is made or changed; nothing waits.
        outside = self.path("outside")
        os.makedirs(outside)
        self.write(os.path.join("outside", "kept"), b"keep me")
        os.symlink(os.path.join(outside, "kept"), self.path("store", ".orders.partial"))
        os.symlink(os.path.join(outside, "made"), self.path("store", ".flowhost-origins"))
        os.mkfifo(self.path("store", ".flowhost-uses"))
        code, _, err = self.train(env=self.store)
        self.assertEqual(code, 0, err)
        code, _, err = run("pack", self.path("messages"), "-s", "zstd:3:dict=orders", "-o", self.path("packed"), env=self.store)
        self.assertEqual(code, 0, err)
        code, _, err = run("dict", "list", env=self.store)
        self.assertIn(".flowhost-uses cannot be read (it is not a regular file)", err)
        self.assertEqual(os.listdir(outside), ["kept"], "a file was made outside the folder")
        self.assertEqual(read(os.path.join(outside, "kept")), b"keep me")
        # Notes grown beyond what is read are set aside, not counted as nothing: the next run's uses show.
        os.unlink(self.path("store", ".flowhost-uses"))
        with open(self.path("store", ".flowhost-uses"), "wb") as f:
            f.truncate(20 << 20)
        code, out, err = run("dict", "list", env=self.store)
        self.assertIn(".flowhost-uses cannot be read (it holds 20971520 bytes", err)
        code, _, err = run("pack", self.path("messages"), "-s", "zstd:3:dict=orders", "-o", self.path("packed-again"), env=self.store)
        self.assertEqual(code, 0, err)
        code, out, err = run("dict", "list", env=self.store)
        self.assertNotIn(".flowhost-uses cannot be read", err)
        self.assertEqual(int(out.splitlines()[1].split()[6]), 40, out)  # ID, NAME, SIZE and AGE (two words each), MESSAGES

    @unittest.skipUnless(shutil.which("strace"), "strace counts the folder's listings")
    @unittest.skipIf(os.environ.get("SANITIZER"), "LeakSanitizer does not run under ptrace")
    def test_a_folder_of_many_other_files_is_listed_once_not_for_every_message(self):
        self.assertEqual(self.train()[0], 0)
        code, _, err = run("pack", self.path("messages"), "-s", "zstd:3:dict=orders", "-o", self.path("packed"), "-q", env=self.store)
        self.assertEqual(code, 0, err)
        for i in range(30000):  # beside the one dictionary; traced, a listing of them takes seconds
            with open(self.path("store", "other-%05d.txt" % i), "w") as f:
                f.write("x")

        def listings(status, *command):
            trace = self.path("trace")
            done = subprocess.run(["strace", "-f", "-qq", "-o", trace, "-e", "trace=getdents64", FLOWHOST, *command],
                                  capture_output=True, text=True, env=dict(os.environ, **self.store), timeout=600)
            self.assertEqual(done.returncode, status, done.stderr[-2000:])
            with open(trace) as f:
                return sum(1 for line in f if "getdents64(" in line and "= 0" not in line)

        once = listings(1, "dict", "list")  # 1: the other files are no dictionaries
        self.assertGreater(once, 0)
        for_all = listings(0, "depack", self.path("packed"), "-o", self.path("restored"), "-q")
        self.assertEqual(files(self.path("restored")), files(self.path("messages")))
        self.assertLessEqual(for_all, 2 * once, "the folder was listed again while 40 messages were unpacked")

    def test_training_keeps_an_existing_dictionary_and_needs_enough_samples(self):
        self.assertEqual(self.train()[0], 0)
        before = read(self.path("store", "orders"))
        code, _, err = self.train()
        self.assertEqual(code, 2)
        self.assertIn("exists, and frames written with it need it to come back", err)
        self.assertEqual(read(self.path("store", "orders")), before)
        self.assertEqual(self.train("--force")[0], 0)
        code, _, err = run("dict", "train", os.path.join(self.path("samples"), "1.json"), "-o", self.path("few"))
        self.assertEqual(code, 2)
        self.assertIn("the trainer could not make a dictionary", err)
        self.assertFalse(os.path.exists(self.path("few")))
        self.assertEqual(sorted(os.listdir(self.path("store"))), ["orders"], "no temporary file is left")
        # --force replaces a regular file only: never a FIFO, a folder or a link.
        os.mkfifo(self.path("store", "fifo"))
        os.mkdir(self.path("store", "folder"))
        os.symlink("orders", self.path("store", "link"))
        for name in ("fifo", "folder", "link"):
            code, _, err = run("dict", "train", self.path("samples"), "-o", self.path("store", name), "--size", "8192", "--force")
            self.assertEqual(code, 2, name)
            self.assertIn("replaces regular files only", err)
        self.assertTrue(stat.S_ISFIFO(os.lstat(self.path("store", "fifo")).st_mode))
        self.assertTrue(os.path.islink(self.path("store", "link")))

    def test_a_missing_dictionary_fails_its_message_and_a_bad_folder_stops_the_start(self):
        self.assertEqual(self.train()[0], 0)
        code, _, err = run("pack", self.path("messages", "m1.json"), "-s", "zstd:3:dict=orders", "-o", self.path("packed"),
                           env=self.store)
        self.assertEqual(code, 0, err)
        os.makedirs(self.path("empty"))
        code, _, err = run("depack", self.path("packed", "m1.json.zst"), "-o", self.path("out"),
                           env={"COMPRESSION_DICTIONARIES": self.path("empty")})
        self.assertEqual(code, 1)
        self.assertRegex(err, r"needs dictionary ID \d+, which is not in " + re.escape(self.path("empty")))
        code, _, err = run("pack", self.path("messages"), "-s", "zstd:3:dict=nope", "-o", self.path("p2"), env=self.store)
        self.assertEqual(code, 2)
        self.assertIn('no dictionary named "nope"', err)
        for value in (self.path("nothing-here"), self.path("messages", "m1.json")):
            code, _, err = run("pack", self.path("messages"), "-o", self.path("p3"), env={"COMPRESSION_DICTIONARIES": value})
            self.assertEqual(code, 2)
            self.assertIn("is not a readable folder", err)
        self.assertFalse(os.path.exists(self.path("p2")) or os.path.exists(self.path("p3")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
