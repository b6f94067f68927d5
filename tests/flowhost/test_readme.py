"""The README's quick starts between queues and between streams, run as written (each starts and stops its
own servers), and checked to do what they say: the messages that reach files from a queue or a stream
named plain are the example messages, packed once."""
import gzip
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from test_flowhost import FLOWHOST, SOURCE, files  # noqa: E402


def block(starting):
    """The README's shell block whose first command starts with `starting`."""
    with open(os.path.join(SOURCE, "README.md")) as f:
        text = f.read()
    for found in re.findall(r"```sh\n(.*?)```", text, re.S):
        if found.startswith(starting):
            return found
    raise AssertionError("no block of the README starts with " + starting)


class QuickStarts(unittest.TestCase):
    def run_block(self, starting, stop):
        """Runs the block in a folder of its own laid out as the source tree (build/, examples/, scripts/)."""
        work = tempfile.mkdtemp(prefix="readme-")
        os.chmod(work, 0o755)  # the servers' own users read their folders under it
        for name, target in (("build", os.path.dirname(FLOWHOST)), ("examples", os.path.join(SOURCE, "examples")),
                             ("scripts", os.path.join(SOURCE, "scripts"))):
            os.symlink(target, os.path.join(work, name))
        self.addCleanup(subprocess.run, ["bash", "-c", stop], cwd=work, capture_output=True, timeout=300)
        done = subprocess.run(["bash", "-euo", "pipefail", "-c", block(starting)], cwd=work, capture_output=True, text=True, timeout=900)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return work

    def assertPackedOnce(self, folder):
        messages = files(os.path.join(SOURCE, "examples", "messages"))
        outputs = files(folder)
        self.assertEqual(sorted(outputs), sorted(name + ".gz" for name in messages))
        for name, body in messages.items():
            self.assertEqual(gzip.decompress(outputs[name + ".gz"]), body, name)

    def test_between_queues(self):
        work = self.run_block("bash scripts/rabbitmq.sh start", "bash scripts/rabbitmq.sh stop .rabbitmq")
        self.assertPackedOnce(os.path.join(work, "from-queue"))

    def test_between_streams(self):
        work = self.run_block("bash scripts/nats.sh start", "bash scripts/nats.sh stop .nats; bash scripts/nats.sh stop .nats-cluster")
        self.assertPackedOnce(os.path.join(work, "from-stream"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
