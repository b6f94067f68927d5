"""Between existing clients: compressed messages as Kombu (and Celery) and Spring AMQP mark them, unpacked
and packed by flowhost so that the client on the other side reads them; and the AMQP content encoding, with
a character set it replaces given back. Against a private RabbitMQ started for these tests; the clients run
under the system's Python (Debian's python3-kombu)."""
import gzip
import io
import json
import os
import subprocess
import sys
import time
import unittest
import zipfile
import zlib

sys.path.insert(0, os.path.dirname(__file__))
import test_queue  # noqa: E402
from test_flowhost import read, run  # noqa: E402
from test_queue import SERVER, QueueTest, depth, dst, frm  # noqa: E402

CLIENTS = os.path.join(os.path.dirname(__file__), "clients.py")


def setUpModule():
    test_queue.setUpModule()


def tearDownModule():
    test_queue.tearDownModule()


def client(*args):
    done = subprocess.run(["/usr/bin/python3", CLIENTS, *args], capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError("%s: %s" % (args[0], done.stderr))
    return json.loads(done.stdout)


def java_like_zip(data):
    """One deflated entry with its sizes and CRC in a data descriptor, as java.util.zip's ZipOutputStream
    (so Spring AMQP's ZipPostProcessor) writes it."""
    class Stream(io.RawIOBase):  # not seekable: zipfile writes a data descriptor
        def __init__(self):
            self.written = bytearray()

        def writable(self):
            return True

        def write(self, b):
            self.written += b
            return len(b)
    out = Stream()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("body", data)
    return bytes(out.written)


class Kombu(QueueTest):
    def test_kombu_messages_round_trip_both_ways_with_each_codec_kombu_knows(self):
        url = SERVER["KIV_AMQP_URL"]
        payload = {"order": 42, "lines": ["widget"] * 50, "note": "caf\u00e9"}
        for codec in ("zlib", "bzip2", "xz", "zstd"):
            with self.subTest(codec):
                queue = self.q(codec)
                # A Kombu producer compresses; flowhost unpacks; a Kombu consumer reads it plain, utf-8 as sent.
                client("kombu-publish", url, queue, codec, json.dumps(payload))
                code, _, err = run("run", self.single("DepackNode"), *frm(queue), *dst(queue + ".plain"), "--until-idle", "1")
                self.assertEqual(code, 0, err)
                got = client("kombu-get", url, queue + ".plain")
                self.assertEqual((got["payload"], got["content_encoding"]), (payload, "utf-8"))
                self.assertNotIn("compression", got["headers"])
                # A Kombu producer that does not compress; flowhost packs; the Kombu consumer unpacks it.
                client("kombu-publish", url, queue + ".raw", "none", json.dumps(payload))
                code, _, err = run("run", self.single("PackNode", codec), *frm(queue + ".raw"), *dst(queue + ".packed"), "--until-idle", "1")
                self.assertEqual(code, 0, err)
                got = client("kombu-get", url, queue + ".packed")
                self.assertEqual((got["payload"], got["content_encoding"]), (payload, "utf-8"))

    def test_a_message_kombu_compressed_packed_and_unpacked_again_keeps_kombus_own_mark(self):
        url = SERVER["KIV_AMQP_URL"]
        payload = {"order": 7, "lines": ["gadget"] * 40}
        queue = self.q("layers")
        client("kombu-publish", url, queue, "bzip2", json.dumps(payload))
        for flow, convention, into in ((self.single("PackNode", "zstd"), [], ".zst"), (self.single("PackNode", "lz4"), ["--convention", "amqp"], ".lz4"),
                                       (self.single("DepackNode"), [], ".un1"), (self.single("DepackNode"), [], ".un2")):
            code, _, err = run("run", flow, *frm(queue), *dst(queue + into), *convention, "--until-idle", "1")
            self.assertEqual(code, 0, err)
            queue += into
        got = client("kombu-get", url, queue)
        self.assertEqual((got["payload"], got["headers"].get("compression")), (payload, "application/x-bz2"))

    def test_a_codec_kombu_cannot_name_is_refused_at_start(self):
        code, _, err = run("run", self.single("PackNode", "gzip"), *frm(self.q("in")), *dst(self.q("out")), "--convention", "kombu")
        self.assertEqual(code, 2, err)
        self.assertIn("Kombu names zlib (its application/x-gzip), bzip2, xz and zstd, not gzip", err)


class Celery(QueueTest):
    def test_a_celery_task_passes_through_flowhost_to_a_real_worker_both_ways(self):
        # A producer that compresses (zlib, as Celery names Kombu's application/x-gzip) with flowhost
        # unpacking for the worker, and one that does not with flowhost packing: the worker runs both.
        # Celery's headers (void values, arrays, booleans) leave as they came.
        here = os.path.dirname(__file__)
        record = self.path("record")
        env = dict(os.environ, CELERY_BROKER=SERVER["KIV_AMQP_URL"], CELERY_RECORD=record, PYTHONPATH=here)
        work = self.q("work")
        for queue, compression, node in ((self.q("compressed"), "zlib", ("DepackNode",)), (self.q("plain"), "none", ("PackNode", "zlib"))):
            done = subprocess.run(["/usr/bin/python3", os.path.join(here, "celery_app.py"), queue, "sent " + compression, compression],
                                  env=env, capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
            code, _, err = run("run", self.single(*node), *frm(queue), *dst(work), "--until-idle", "1")
            self.assertEqual(code, 0, err)
        worker = subprocess.Popen(["/usr/bin/python3", "-m", "celery", "-A", "celery_app", "worker", "-Q", work, "--pool", "solo",
                                   "--without-heartbeat", "--without-gossip", "--without-mingle", "-l", "WARNING"],
                                  env=env, cwd=here, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            for _ in range(600):
                if (os.path.exists(record) and len(read(record).splitlines()) >= 2) or worker.poll() is not None:
                    break
                time.sleep(0.1)
        finally:
            worker.terminate()
            said = worker.communicate(timeout=60)[0]
        self.assertTrue(os.path.exists(record), said[-3000:])
        self.assertEqual(sorted(read(record).decode().splitlines()), ["sent none", "sent zlib"], said[-3000:])


class Spring(QueueTest):
    def test_spring_encodings_unpack_with_and_without_the_colon_form_and_pack_as_spring_reads_them(self):
        url = SERVER["KIV_AMQP_URL"]
        text = ("zażółć gęślą jaźń; " * 100).encode("utf-8")
        for mark, body in (("gzip", gzip.compress(text)), ("deflate", zlib.compress(text)), ("zip", java_like_zip(text))):
            for before in ("", "UTF-8"):
                with self.subTest(mark=mark, before=before):
                    queue = self.q(mark + before)
                    encoding = mark + (":" + before if before else "")
                    client("raw-publish", url, queue, encoding, json.dumps({"spring_auto_decompress": True}), body.hex())
                    code, _, err = run("run", self.single("DepackNode"), *frm(queue), *dst(queue + ".out"), "--until-idle", "1")
                    self.assertEqual(code, 0, err)
                    got = client("raw-get", url, queue + ".out")
                    self.assertEqual(bytes.fromhex(got["body"]), text)
                    self.assertEqual(got["content_encoding"], before or None)
                    self.assertNotIn("spring_auto_decompress", got["headers"])
        queue = self.q("pack")
        client("raw-publish", url, queue, "UTF-8", "{}", text.hex())
        code, _, err = run("run", self.single("PackNode", "gzip"), *frm(queue), *dst(queue + ".out"), "--until-idle", "1",
                           "--convention", "spring")
        self.assertEqual(code, 0, err)
        got = client("raw-get", url, queue + ".out")
        self.assertEqual(got["content_encoding"], "gzip:UTF-8")
        self.assertEqual(got["headers"]["spring_auto_decompress"], ["bool", True])
        self.assertEqual(gzip.decompress(bytes.fromhex(got["body"])), text)
        code, _, err = run("run", self.single("PackNode", "zstd"), *frm(queue), *dst(queue + ".out"), "--convention", "spring")
        self.assertEqual(code, 2, err)
        self.assertIn("Spring AMQP names gzip and zlib (its deflate), not zstd", err)


class ContentEncoding(QueueTest):
    def test_a_character_set_the_codec_replaces_comes_back_and_a_mark_that_lies_is_the_messages_failure(self):
        url = SERVER["KIV_AMQP_URL"]
        queue = self.q("charset")
        client("raw-publish", url, queue, "iso-8859-1", "{}", b"caf\xe9 ".hex() * 100)
        code, _, err = run("run", self.single("PackNode", "zstd"), *frm(queue), *dst(queue + ".packed"), "--until-idle", "1")
        self.assertEqual(code, 0, err)
        code, _, err = run("run", self.single("DepackNode"), *frm(queue + ".packed"), *dst(queue + ".back"), "--until-idle", "1")
        self.assertEqual(code, 0, err)
        got = client("raw-get", url, queue + ".back")
        self.assertEqual((got["content_encoding"], got["headers"]), ("iso-8859-1", {}))
        self.assertEqual(bytes.fromhex(got["body"]), b"caf\xe9 " * 100)

        lying = self.q("lying")
        client("raw-publish", url, lying, "utf-8", json.dumps({"compression": "application/zstd"}), gzip.compress(b"x" * 100).hex())
        code, _, err = run("run", self.single("DepackNode"), *frm(lying), *dst(lying + ".out"), "--until-idle", "1")
        self.assertEqual(code, 1, err)
        self.assertIn("its compression header says application/zstd (zstd) but the body is gzip", err)
        self.assertEqual((depth(lying + ".out"), depth(lying + ".failed")), (0, 1))


if __name__ == "__main__":
    unittest.main()
