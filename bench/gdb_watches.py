#!/usr/bin/env python3
"""Host cost of gdb watchpoints: N one-byte Z2 requests over the remote
protocol, then the connection dropped. Prints how many the board took, the
time to insert them, vboard's resident memory with them, and how long vboard
takes to end once the debugger is gone. Never run as a test.

  bench/gdb_watches.py build/bin/vboard --firmware F --assets M [N ...]
"""

import argparse
import socket
import subprocess
import time


def frame(p):
    return b"$" + p.encode() + b"#%02x" % (sum(p.encode()) % 256)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def run(args, n):
    port = free_port()
    vb = subprocess.Popen([args.vboard, "--firmware", args.firmware, "--assets", args.assets,
                           "--headless", "--fast", "--gdb", str(port)],
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    while "for gdb on" not in vb.stderr.readline():
        pass
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    taken = 0
    t0 = time.monotonic()
    for i in range(n):
        s.sendall(frame("Z2,%x,1" % (0x0C600000 + i)))
        buf = b""
        while not (b"#" in buf and len(buf.split(b"#", 1)[1]) >= 2):
            buf += s.recv(4096)
        s.sendall(b"+")
        taken += buf.split(b"$", 1)[1].split(b"#", 1)[0] == b"OK"
    t1 = time.monotonic()
    with open("/proc/%d/status" % vb.pid) as f:
        rss = int(f.read().split("VmRSS:")[1].split()[0])
    s.close()
    vb.wait()
    t2 = time.monotonic()
    print("%6d asked, %5d taken: insert %.2f s, vboard %.1f MB resident, ends %.2f s after the "
          "drop" % (n, taken, t1 - t0, rss / 1024, t2 - t1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("vboard")
    ap.add_argument("--firmware", required=True)
    ap.add_argument("--assets", required=True)
    ap.add_argument("n", nargs="*", type=int, default=[1, 4096, 65536])
    args = ap.parse_args()
    for n in args.n:
        run(args, n)


if __name__ == "__main__":
    main()
