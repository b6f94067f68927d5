#!/usr/bin/env python3
"""The cross script's source entries, written against copies of apt's configuration in each of its three
layouts (sources.list, *.list files, deb822 *.sources files of any name) and read back by apt itself
(`apt-get indextargets`, which needs no download)."""
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get("SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(SOURCE_DIR, "scripts", "apt_source_entries.py")
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"

LAYOUTS = {
    "sources.list alone": {
        "sources.list": f"""# the classic layout
deb [signed-by={KEYRING}] http://deb.example.org/debian bookworm main contrib
deb http://deb.example.org/debian bookworm-updates main   # trailing comment
deb-src http://deb.example.org/debian bookworm-updates main
deb http://security.example.org/debian-security bookworm-security main
deb http://security.example.org/debian-security bookworm-security main
""",
    },
    "one-line files of any name": {
        "sources.list.d/mirror.list": "deb http://deb.example.org/debian bookworm main\n",
        "sources.list.d/zz-more.list": "deb [arch=amd64 trusted=yes] http://other.example.org/repo stable main\n"
                                       "deb http://deb.example.org/debian bookworm main\n",
        "sources.list.d/ignored.list.disabled": "deb http://ignored.example.org/debian bookworm main\n",
    },
    "deb822 files of any name": {
        "sources.list.d/archive.sources": f"""Types: deb
# a comment inside the stanza
URIs: http://deb.example.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: {KEYRING}

Types: deb deb-src
URIs: http://both.example.org/debian
Suites: bookworm
Components: main

Enabled: no
Types: deb
URIs: http://disabled.example.org/debian
Suites: bookworm
Components: main
""",
        "sources.list.d/vendor.sources": """Types: deb
URIs: http://vendor.example.org/apt
Suites: nodistro
Components: main
Architectures: amd64
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mDMEZAAAABYJKwYBBAHaRw8BAQdA
 -----END PGP PUBLIC KEY BLOCK-----
""",
    },
}

# The source entries each layout must give: (URI, suite), each once.
EXPECTED = {
    "sources.list alone": [("http://deb.example.org/debian", "bookworm"),
                           ("http://security.example.org/debian-security", "bookworm-security")],
    "one-line files of any name": [("http://deb.example.org/debian", "bookworm"),
                                   ("http://other.example.org/repo", "stable")],
    "deb822 files of any name": [("http://deb.example.org/debian", "bookworm"),
                                 ("http://deb.example.org/debian", "bookworm-updates"),
                                 ("http://vendor.example.org/apt", "nodistro")],
}


def write_layout(etc, files):
    os.makedirs(os.path.join(etc, "sources.list.d"), exist_ok=True)
    for name, text in files.items():
        with open(os.path.join(etc, name), "w") as f:
            f.write(text)


def read(path):
    with open(path) as f:
        return f.read()


def run_script(etc):
    return subprocess.run([sys.executable, SCRIPT, "--etc", etc], capture_output=True, text=True, check=True).stdout.strip()


def apt_source_targets(etc, lists):
    """(URI, suite) of every Sources index apt would fetch with this configuration."""
    out = subprocess.run(
        ["apt-get", "indextargets", "--no-release-info", "-o", f"Dir::State::Lists={lists}",
         "-o", f"Dir::Etc::SourceParts={etc}/sources.list.d", "-o", f"Dir::Etc::SourceList={etc}/sources.list",
         "--format", "$(IDENTIFIER) $(REPO_URI) $(RELEASE)"],
        capture_output=True, text=True, check=True).stdout
    targets = set()
    for line in out.splitlines():
        kind, uri, suite = line.split()
        if kind == "Sources":
            targets.add((uri.rstrip("/"), suite))
    return targets


class SourceEntries(unittest.TestCase):
    def test_each_layout_gets_each_binary_entry_once_as_a_source(self):
        for layout, files in LAYOUTS.items():
            with self.subTest(layout=layout), tempfile.TemporaryDirectory() as work:
                etc = os.path.join(work, "etc")
                write_layout(etc, files)
                before = apt_source_targets(etc, work)
                self.assertEqual(run_script(etc), "changed")
                ours = os.path.join(etc, "sources.list.d", "kivnodes-deb-src.sources")
                text = read(ours)
                self.assertTrue(text.startswith("# Written by the kivnodes scripts"), text)
                written = [tuple(stanza.split("\n")[0:2]) for stanza in text.split("Types: deb-src\n")[1:]]
                self.assertEqual(sorted(written), sorted((f"URIs: {u}", f"Suites: {s}") for u, s in EXPECTED[layout]), text)
                self.assertEqual(apt_source_targets(etc, work) - before, set(EXPECTED[layout]))
                self.assertNotIn("disabled.example.org", text)
                self.assertNotIn("ignored.example.org", text)
                self.assertNotIn("Architectures", text)
                # A second run changes nothing.
                self.assertEqual(run_script(etc), "unchanged")
                self.assertEqual(read(ours), text)

    def test_options_and_inline_keys_carry_over(self):
        with tempfile.TemporaryDirectory() as work:
            etc = os.path.join(work, "etc")
            write_layout(etc, {**LAYOUTS["sources.list alone"], **LAYOUTS["deb822 files of any name"]})
            run_script(etc)
            text = read(os.path.join(etc, "sources.list.d", "kivnodes-deb-src.sources"))
            self.assertIn(f"Signed-By: {KEYRING}", text)
            self.assertIn("Signed-By:\n -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n", text)
            self.assertEqual(text.count("URIs: http://deb.example.org/debian\nSuites: bookworm\n"), 1,
                             "an entry in two files is written once")

    def test_nothing_missing_removes_our_file_and_earlier_ones(self):
        with tempfile.TemporaryDirectory() as work:
            etc = os.path.join(work, "etc")
            write_layout(etc, LAYOUTS["one-line files of any name"])
            run_script(etc)
            write_layout(etc, {"sources.list.d/src.list": "deb-src http://deb.example.org/debian bookworm main\n"
                                                          "deb-src http://other.example.org/repo stable main\n",
                               "sources.list.d/kivnodes-sources.list": "deb-src http://old.example.org x main\n"})
            self.assertEqual(run_script(etc), "changed")
            self.assertEqual(sorted(os.listdir(os.path.join(etc, "sources.list.d"))),
                             ["ignored.list.disabled", "mirror.list", "src.list", "zz-more.list"])


if __name__ == "__main__":
    unittest.main()
