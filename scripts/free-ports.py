#!/usr/bin/env python3
"""Prints N distinct free loopback ports (default 1), one per line, for servers the scripts start.

The ports come from below the system's ephemeral range: a port the kernel handed out for bind(0) and let go
can be taken by the next outgoing connection before the server binds it (tests run side by side make many),
while ports below that range are only ever taken by someone binding them on purpose."""
import random
import socket
import sys


def ephemeral_start():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def main():
    wanted = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    high = max(ephemeral_start(), 12000)
    held = []
    tried = set()
    while len(held) < wanted:
        if len(tried) > 5000:
            sys.exit("free-ports.py: no free port found below %d" % high)
        port = random.randrange(10000, high)
        if port in tried:
            continue
        tried.add(port)
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            s.close()
            continue
        held.append(s)
    for s in held:
        print(s.getsockname()[1])
        s.close()


main()
