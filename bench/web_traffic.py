#!/usr/bin/env python3
"""Traffic of the browser board's page (a benchmark, not a test).

Starts vboard, answers the date dialogue through the API, then measures what
a page's WebSocket carries and the board's CPU use: with no page, one page
idle (only the clock ticks), during a customer call, and how far behind the
board a client on a 20 KB/s link is after 60 s (the board drops frames for it
instead of queueing them); then the memory the history for going back holds,
and how long going back 1 s and 60 s takes.

  bench/web_traffic.py VBOARD --firmware ELF --assets MAP --web-root DIR
"""
import base64
import json
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time


def start_board(argv):
    p = subprocess.Popen(argv + ['--port', '0', '--quiet', '--rtc', '23-12-24-12:00:00'],
                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         text=True)
    for line in p.stderr:
        m = re.search(r'the board is at http://([^/:]+):(\d+)/', line)
        if m:
            threading.Thread(target=lambda: p.stderr.read(), daemon=True).start()
            return p, m.group(1), int(m.group(2))
    sys.exit('vboard did not start')


def request(host, port, method, target, body=b''):
    s = socket.create_connection((host, port))
    head = (f'{method} {target} HTTP/1.1\r\nHost: {host}:{port}\r\nX-Vboard: 1\r\n'
            f'Content-Type: text/plain\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n')
    s.sendall(head.encode() + body)
    data = b''
    while True:
        d = s.recv(65536)
        if not d:
            break
        data += d
    s.close()
    return data.split(b'\r\n\r\n', 1)[1]


class Stream:
    """A page's WebSocket, read at `rate` bytes per second (None: at once)."""

    def __init__(self, host, port, rate=None):
        self.sock = socket.socket()
        if rate:
            # A slow link holds little: the bytes wait at the sender.
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.connect((host, port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f'GET /ws HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n'
                           f'Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n'
                           f'Sec-WebSocket-Version: 13\r\n\r\n').encode())
        self.rate, self.bytes, self.lag, self.buf = rate, 0, 0.0, b''
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def frames(self):
        """Whole frames in the buffer: pings answered, the status's wall clock read."""
        while True:
            b = self.buf
            if len(b) < 2:
                return
            n, at = b[1] & 0x7f, 2
            if n == 126:
                if len(b) < 4:
                    return
                n, at = struct.unpack('>H', b[2:4])[0], 4
            elif n == 127:
                if len(b) < 10:
                    return
                n, at = struct.unpack('>Q', b[2:10])[0], 10
            if len(b) < at + n:
                return
            op, data = b[0] & 0x0f, b[at:at + n]
            self.buf = b[at + n:]
            if op == 9:  # ping: a masked pong with the same data
                mask = os.urandom(4)
                body = bytes(c ^ mask[i % 4] for i, c in enumerate(data))
                self.sock.sendall(bytes([0x8a, 0x80 | len(data)]) + mask + body)
            elif op in (0, 1):
                for m in re.finditer(rb'"w":(\d+)', data):
                    self.lag = time.time() - int(m.group(1)) / 1000

    def run(self):
        t0 = time.monotonic()
        head = b''
        while b'\r\n\r\n' not in head:
            head += self.sock.recv(1)
        while not self.stop:
            if self.rate:
                allowed = self.rate * (time.monotonic() - t0) - self.bytes
                if allowed < 512:
                    time.sleep(0.01)
                    continue
                n = int(min(allowed, 4096))
            else:
                n = 65536
            try:
                d = self.sock.recv(n)
            except OSError:
                return
            if not d:
                return
            self.bytes += len(d)
            self.buf += d
            self.frames()

    def close(self):
        self.stop = True
        self.sock.close()


def cpu_seconds(pid):
    # utime and stime of /proc/PID/stat, in clock ticks
    fields = open(f'/proc/{pid}/stat').read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


def rate_over(stream, seconds, pid):
    """Bytes per second the stream carried, and the board's CPU use (one core = 100 %)."""
    b0, c0 = stream.bytes, cpu_seconds(pid)
    time.sleep(seconds)
    return (stream.bytes - b0) / seconds, 100 * (cpu_seconds(pid) - c0) / seconds


def main():
    argv = sys.argv[1:]
    board, host, port = start_board(argv)
    try:
        request(host, port, 'POST', '/api/type', b'24\n12\n23\n12\n0\n0\n')
        time.sleep(3)
        c0 = cpu_seconds(board.pid)
        time.sleep(5)
        print(f'no page, at 1x:        board CPU {100 * (cpu_seconds(board.pid) - c0) / 5:5.1f} %')
        fast = Stream(host, port)
        time.sleep(2)  # the history and the first picture
        idle, cpu = rate_over(fast, 10, board.pid)
        print(f'idle, clock ticking:   {idle / 1024:6.2f} KB/s, board CPU {cpu:5.1f} %')

        def key(k):
            request(host, port, 'POST', f'/api/key?key={k}&down=1')
            time.sleep(0.1)
            request(host, port, 'POST', f'/api/key?key={k}&down=0')
            time.sleep(0.3)
        key(10); key(3); key(14)  # A 3 opens checkout 3, E: a customer is called
        call, cpu = rate_over(fast, 4, board.pid)
        print(f'customer call (4 s):   {call / 1024:6.2f} KB/s, board CPU {cpu:5.1f} %')
        fast.close()

        slow = Stream(host, port, rate=20 * 1024)
        worst = 0.0
        for i in range(60):
            time.sleep(1)
            if i % 15 == 5:
                key(3)  # checkout 3 free again: another call, the screen redrawn
            if i >= 10:
                worst = max(worst, slow.lag)
        print(f'20 KB/s client lag after 60 s: {slow.lag:5.2f} s (worst after the first 10 s: '
              f'{worst:.2f} s; {slow.bytes / 60 / 1024:.2f} KB/s carried)')
        slow.close()

        # The history the page goes back with, after these 80 s, and what
        # going back takes (the answer comes once the board is there).
        st = json.loads(request(host, port, 'GET', '/state'))['status']
        if 'history_bytes' in st:
            print(f'history for going back: {st["history_bytes"] / 2**20:5.2f} MB after '
                  f'{st["t"]:.0f} s of emulated time')
            for ms in (1000, 60000):
                t0 = time.monotonic()
                request(host, port, 'POST', f'/api/back?ms={ms}')
                print(f'back {ms / 1000:g} s: {1000 * (time.monotonic() - t0):6.1f} ms')
        return 0 if worst < 2 else 1
    finally:
        board.terminate()
        board.wait()


sys.exit(main())
