#!/usr/bin/env python3
"""Traffic of the browser board's page (a benchmark, not a test).

Starts vboard, answers the date dialogue through the API, then measures what
a page's event stream carries: bytes per second idle (only the clock ticks),
during a customer call, and how far behind the board a client on a 20 KB/s
link is after 60 s (the stream drops frames for it instead of queueing them).

  bench/web_traffic.py VBOARD --firmware ELF --assets MAP --web-root DIR
"""
import json
import os
import re
import socket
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
    """A page's event stream, read at `rate` bytes per second (None: at once)."""

    def __init__(self, host, port, rate=None):
        token = json.loads(request(host, port, 'POST', '/api/page'))['page']
        self.sock = socket.socket()
        if rate:
            # A slow link holds little: the bytes wait at the sender.
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.connect((host, port))
        self.sock.sendall(f'GET /events?page={token} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n'.encode())
        self.rate, self.bytes, self.lag, self.buf = rate, 0, 0.0, b''
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        t0 = time.monotonic()
        while not self.stop:
            if self.rate:
                allowed = self.rate * (time.monotonic() - t0) - self.bytes
                if allowed < 512:
                    time.sleep(0.01)
                    continue
                n = int(min(allowed, 4096))
            else:
                n = 65536
            d = self.sock.recv(n)
            if not d:
                return
            self.bytes += len(d)
            self.buf += d
            for m in re.finditer(rb'"w":(\d+)', self.buf):
                self.lag = time.time() - int(m.group(1)) / 1000
            self.buf = self.buf[-64:]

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
        return 0 if worst < 2 else 1
    finally:
        board.terminate()
        board.wait()


sys.exit(main())
