#!/usr/bin/env python3
"""Source entries (deb-src) for `apt-get source`, derived from every binary entry (deb) that apt is
configured with, whichever of its three forms holds them: the one-line sources.list, any number of
one-line *.list files and any number of deb822 *.sources files in sources.list.d.

    apt_source_entries.py [--etc /etc/apt]

Writes sources.list.d/kivnodes-deb-src.sources (deb822, each entry once, none that the machine already
has as a source entry), or removes it when nothing is missing. Prints "changed" when the file was
written or removed, "unchanged" otherwise, so that the caller knows whether to run apt-get update.
"""
import argparse
import os
import re
import sys

OURS = "kivnodes-deb-src.sources"
# Files of ours from earlier versions of this script.
EARLIER = ("kivnodes-sources.sources", "kivnodes-sources.list")
HEADER = ("# Written by the kivnodes scripts (scripts/cross.sh): source entries for apt-get source,\n"
          "# derived from this machine's binary entries. Safe to delete.\n")

# One-line option names and their deb822 field names (sources.list(5)); others are capitalised.
FIELDS = {"arch": "Architectures", "lang": "Languages", "target": "Targets", "pdiffs": "PDiffs",
          "by-hash": "By-Hash", "signed-by": "Signed-By", "trusted": "Trusted"}


class Entry:
    """One repository: its URI, suite and components, with the options apt needs to fetch from it."""

    def __init__(self, kind, uri, suite, components, options):
        self.kind = kind
        self.uri = uri.rstrip("/")
        self.suite = suite
        self.components = components
        self.options = options  # deb822 field name -> value (a value may span lines)

    def keys(self):
        """(URI, suite, component) of each index: apt counts an index configured twice as an error."""
        return [(self.uri, self.suite, component) for component in self.components or [""]]


def one_line_entries(path):
    entries = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            options = {}
            match = re.match(r"^(deb|deb-src)\s+\[([^\]]*)\]\s+(.*)$", line)
            if match:
                kind, option_text, rest = match.groups()
                for option in option_text.split():
                    name, _, value = option.partition("=")
                    options[FIELDS.get(name, name.capitalize())] = value.replace(",", " ")
            else:
                parts = line.split(None, 1)
                if len(parts) < 2 or parts[0] not in ("deb", "deb-src"):
                    continue
                kind, rest = parts
            words = rest.split()
            if len(words) < 2:
                continue
            entries.append(Entry(kind, words[0], words[1], words[2:], options))
    return entries


def deb822_stanzas(path):
    """The stanzas of a deb822 file: field name (as written) -> value, comments dropped."""
    stanzas, fields, name = [], {}, None
    with open(path, encoding="utf-8", errors="replace") as f:
        for raw in f:
            line = raw.rstrip("\n")
            if line.startswith("#"):
                continue
            if not line.strip():
                if fields:
                    stanzas.append(fields)
                fields, name = {}, None
                continue
            if line[0] in " \t" and name is not None:
                fields[name] += "\n" + line
                continue
            name, _, value = line.partition(":")
            name = name.strip()
            fields[name] = value.strip()
    if fields:
        stanzas.append(fields)
    return stanzas


def deb822_entries(path):
    entries = []
    for stanza in deb822_stanzas(path):
        lower = {k.lower(): (k, v) for k, v in stanza.items()}
        if lower.get("enabled", ("", "yes"))[1].strip().lower() == "no":
            continue
        types = lower.get("types", ("", ""))[1].split()
        options = {k: v for k, v in stanza.items()
                   if k.lower() not in ("types", "uris", "suites", "components", "enabled")}
        components = lower.get("components", ("", ""))[1].split()
        for kind in types:
            for uri in lower.get("uris", ("", ""))[1].split():
                for suite in lower.get("suites", ("", ""))[1].split():
                    entries.append(Entry(kind, uri, suite, components, options))
    return entries


def machine_entries(etc):
    entries = []
    main = os.path.join(etc, "sources.list")
    if os.path.isfile(main):
        entries += one_line_entries(main)
    parts = os.path.join(etc, "sources.list.d")
    if os.path.isdir(parts):
        for name in sorted(os.listdir(parts)):
            path = os.path.join(parts, name)
            if name == OURS or not os.path.isfile(path):
                continue
            if name.endswith(".list"):
                entries += one_line_entries(path)
            elif name.endswith(".sources"):
                entries += deb822_entries(path)
    return entries


def stanza(entry, components):
    lines = ["Types: deb-src", "URIs: " + entry.uri, "Suites: " + entry.suite]
    if components:
        lines.append("Components: " + " ".join(components))
    for name, value in entry.options.items():
        if name.lower() == "architectures":
            continue  # sources have no architecture
        lines.append(name + ":" + (value if value.startswith("\n") else " " + value))
    return "\n".join(lines) + "\n"


def wanted_text(etc):
    entries = machine_entries(etc)
    seen = {key for e in entries if e.kind == "deb-src" for key in e.keys()}
    stanzas = []
    for entry in entries:
        if entry.kind != "deb":
            continue
        missing = [key for key in entry.keys() if key not in seen]
        if not missing:
            continue
        seen.update(missing)
        stanzas.append(stanza(entry, [component for _, _, component in missing if component]))
    return HEADER + "\n" + "\n".join(stanzas) if stanzas else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--etc", default="/etc/apt", help="apt's configuration folder (default /etc/apt)")
    args = parser.parse_args()
    parts = os.path.join(args.etc, "sources.list.d")
    changed = False
    for name in EARLIER:
        path = os.path.join(parts, name)
        if os.path.exists(path):
            os.remove(path)
            changed = True
    path = os.path.join(parts, OURS)
    old = open(path, encoding="utf-8").read() if os.path.exists(path) else None
    new = wanted_text(args.etc)
    if new != old:
        changed = True
        if new is None:
            os.remove(path)
        else:
            os.makedirs(parts, exist_ok=True)
            with open(path + ".new", "w", encoding="utf-8") as f:
                f.write(new)
            os.chmod(path + ".new", 0o644)
            os.replace(path + ".new", path)
    print("changed" if changed else "unchanged")


if __name__ == "__main__":
    sys.exit(main())
