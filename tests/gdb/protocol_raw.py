#!/usr/bin/env python3
"""Speaks the remote protocol to `vemlik-sim --gdb 0` directly: bad checksums, unknown and
malformed packets, Ctrl-C, a debugger that goes away, and a port already in use; monitor
commands that fail, the pace of a continue at a set speed; what the server does with a
packet past its size, a second debugger, and a debugger that never reads.

usage: protocol_raw.py VEMLIK_SIM IMAGE
"""
import re
import socket
import subprocess
import sys
import time

sim, image = sys.argv[1:3]
failures = []


def check(what, ok, got):
    print("%s: %s (%r)" % ("ok" if ok else "FAILED", what, got))
    if not ok:
        failures.append(what)


def frame(data):
    return b"$" + data + b"#" + b"%02x" % (sum(data) & 0xFF)


class Client:
    def __init__(self, port):
        # The timeout only decides that the server hangs.
        self.s = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.buf = b""

    def read_until(self, pattern):
        while not re.search(pattern, self.buf, re.S):
            chunk = self.s.recv(4096)
            if not chunk:
                break
            self.buf += chunk
        m = re.search(pattern, self.buf, re.S)
        if not m:
            return None
        self.buf = self.buf[m.end():]
        return m

    def reply(self):
        """The next reply's payload, with the ack in front of it."""
        m = self.read_until(rb"^([+-]*)\$((?!O[0-9a-f])[^#]*|OK)#[0-9a-f]{2}")
        return (m.group(1), m.group(2)) if m else (None, None)

    def monitor(self, text):
        return self.monitor_reply(text)[0]

    def monitor_reply(self, text):
        """What a monitor command printed, and its final reply (OK, or E.. when it failed)."""
        self.s.sendall(frame(b"qRcmd," + text.encode().hex().encode()))
        out = b""
        while True:
            m = self.read_until(rb"\$([^#]*)#[0-9a-f]{2}")
            if m is None:
                return out.decode(), None
            if m.group(1).startswith(b"O") and m.group(1) != b"OK":
                out += bytes.fromhex(m.group(1)[1:].decode())
            else:
                return out.decode(), m.group(1)

    def closed(self):
        """True once the server has closed the connection (what it sent before is read)."""
        try:
            while True:
                chunk = self.s.recv(65536)
                if not chunk:
                    return True
                self.buf += chunk
        except (ConnectionResetError, BrokenPipeError):
            return True
        except socket.timeout:
            return False  # the socket's timeout: the server hangs on to it


server = subprocess.Popen([sim, "--image", image, "--gdb", "0"], stderr=subprocess.PIPE,
                          stdout=subprocess.DEVNULL, text=True)
port = None
for line in server.stderr:
    m = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
    if m:
        port = int(m.group(1))
        break
if port is None:
    sys.exit("the server gave no port")

try:
    c = Client(port)
    # A bad checksum is refused with -, and the packet sent again is served.
    c.s.sendall(b"$qC#00")
    m = c.read_until(rb"^-")
    check("bad checksum gets -", m is not None, m and m.group(0))
    c.s.sendall(frame(b"qC"))
    ack, data = c.reply()
    check("the packet sent again is served", ack == b"+" and data == b"QC1", (ack, data))

    cases = [
        (b"vNoSuchThing", b""),        # unknown: the empty reply
        (b"qNoSuchQuery", b""),
        (b"mzz,4", b"E01"),            # malformed
        (b"m20000000", b"E01"),
        (b"p99", b"E01"),
        (b"Z2,20000000,0", b"E01"),
        (b"M20000000,2:abc", b"E01"),
        (b"m20000000,4", None),        # well formed: eight hex digits
    ]
    for packet, want in cases:
        c.s.sendall(frame(packet))
        ack, data = c.reply()
        ok = (re.fullmatch(rb"[0-9a-f]{8}", data or b"x") is not None) if want is None \
            else data == want
        check("%s -> %r" % (packet.decode(), want), ack == b"+" and ok, data)

    # Ctrl-C halts the running board: the board ran meanwhile, and stands still after. A
    # Ctrl-C may come before the board has run a slice, so continue and interrupt until it
    # has (the bound only decides that the board never runs).
    def t_ms(text):
        m = re.search(r'"t_ms":([0-9.]+)', text)
        return float(m.group(1)) if m else None
    t0 = t_ms(c.monitor("show"))
    t1 = t0
    for _ in range(1000):
        c.s.sendall(frame(b"c"))
        c.read_until(rb"^\+")
        c.s.sendall(b"\x03")
        ack, data = c.reply()
        if data != b"T02":
            break
        t1 = t_ms(c.monitor("show"))
        if t1 is None or t0 is None or t1 > t0:
            break
    check("Ctrl-C stops with SIGINT", data == b"T02", data)
    check("the board ran until the interrupt", t0 is not None and t1 is not None and t1 > t0,
          (t0, t1))
    # Halted, the board stands still however many requests the debugger makes meanwhile.
    for _ in range(50):
        c.s.sendall(frame(b"m20000000,4"))
        c.reply()
    t2 = t_ms(c.monitor("show"))
    check("halted, board time stands still", t1 == t2, (t1, t2))

    # A monitor command that fails says why and replies with an error; one that holds, OK.
    # Expectations among them: a failed one is a failure.
    cases = [("expect t_ms ~ %.3f 0.01" % t2, "", b"OK"),
             ("expect t_ms 1", "expect failed: t_ms is %s, expected 1" % ("%.3f" % t2).rstrip("0").rstrip("."), b"E01"),
             ("expect row1 \"nothing\"", "expect failed: row1 is", b"E01"),
             ("nonsense", "error: unknown step", b"E01"),
             ("gdb", "gdb: this debugger is attached", b"OK"),
             ("speed 0", "error: write it as: speed X", b"E01"),
             ("speed fast", "error: write it as: speed X", b"E01")]
    for command, text, want in cases:
        out, final = c.monitor_reply(command)
        check("monitor %s -> %r, %r" % (command, text, want),
              text in out and final == want and (text or out == ""), (out, final))

    # At speed 1 a continue runs in step with the wall clock, never ahead of it (flat out it
    # runs some hundred times as fast); `speed max` runs flat out again. The board runs from
    # one SysTick interrupt to the next (a breakpoint on its handler: a state, however long
    # the machine takes to get there) until half a second of board time has passed; the wall
    # time that took may be no less than that board time, a bound a slow machine only makes
    # easier to meet. The loop's bound only decides that the board never gets there.
    out, final = c.monitor_reply("speed 1")
    check("speed 1 is taken", final == b"OK", (out, final))
    nm = subprocess.run(["arm-none-eabi-nm", image], capture_output=True, text=True).stdout
    tick = int(re.search(r"^([0-9a-f]+) [tT] systick_isr$", nm, re.M).group(1), 16) & ~1
    c.s.sendall(frame(b"Z0,%x,2" % tick))
    check("a breakpoint on the tick handler", c.reply()[1] == b"OK", tick)
    before = time.monotonic()
    t3 = t2
    for _ in range(1000):
        c.s.sendall(frame(b"c"))
        ack, data = c.reply()
        t3 = t_ms(c.monitor("show"))
        if not (data or b"").startswith(b"T05") or t3 is None or t3 - t2 >= 500:
            break
        # Off the breakpoint as a debugger leaves one: out, a step, in again.
        for packet in (b"z0,%x,2" % tick, b"s", b"Z0,%x,2" % tick):
            c.s.sendall(frame(packet))
            c.reply()
    wall = time.monotonic() - before
    check("at speed 1, board time moved no faster than the wall clock",
          (data or b"").startswith(b"T05") and t3 - t2 >= 500 and (t3 - t2) / 1000 <= wall + 0.05,
          (t3 - t2, wall))
    # The breakpoint out, and the board halted by an interrupt again, as the cases below
    # expect to find it.
    c.s.sendall(frame(b"z0,%x,2" % tick))
    c.reply()
    c.s.sendall(frame(b"c"))
    c.read_until(rb"^\+")
    c.s.sendall(b"\x03")
    c.reply()
    t3 = t_ms(c.monitor("show"))
    check("speed max is taken", c.monitor_reply("speed max")[1] == b"OK", None)
    t2 = t3

    # A second debugger while one is attached gets the reason at once, and the connection
    # closes; the first is still served.
    second = Client(port)
    second.s.sendall(frame(b"qSupported:multiprocess+"))
    m = second.read_until(rb"\$E\.([^#]*)#[0-9a-f]{2}")
    check("a second debugger is told another is attached",
          m is not None and b"another debugger is attached" in m.group(1), m and m.group(0))
    check("and its connection closes", second.closed(), second.buf)
    silent = Client(port)  # one that sends nothing is told all the same
    m = silent.read_until(rb"\$E\.([^#]*)#[0-9a-f]{2}")
    check("a silent second debugger is told too", m is not None, silent.buf)
    gdb = subprocess.run(["gdb-multiarch", "-q", "-batch", "-nx", "-ex",
                          "target remote :%d" % port, image],
                         capture_output=True, text=True, timeout=60)
    check("gdb as a second debugger shows why it was refused",
          "another debugger is attached" in gdb.stdout + gdb.stderr, gdb.stdout + gdb.stderr)
    c.s.sendall(frame(b"?"))
    ack, data = c.reply()
    check("the first debugger is still served", data == b"T02", data)

    # A packet longer than the size the server offers ends the connection (it is not
    # buffered whole); the next debugger is served.
    c.s.sendall(frame(b"qSupported"))
    ack, data = c.reply()
    size = int(re.search(rb"PacketSize=([0-9a-f]+)", data).group(1), 16)
    c.s.sendall(b"$" + b"m" * (size + 64))
    check("a packet past PacketSize drops the connection", c.closed(), c.buf[-40:])
    c = Client(port)
    c.s.sendall(frame(b"?"))
    ack, data = c.reply()
    check("the next debugger is served after an oversized packet", data == b"T02", data)

    # A debugger that sends requests and never reads the replies is let go once a send has
    # waited its time; the next debugger is then served, not refused.
    hog = socket.socket()
    hog.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    c.s.close()
    hog.connect(("127.0.0.1", port))
    request = frame(b"m08000000,800")
    hog.sendall(request * 4000)  # some 16 MB of replies, more than the sockets hold
    served = None
    deadline = time.monotonic() + 120  # wall clock: only to call a server that never lets go hung
    while served is None and time.monotonic() < deadline:
        c = Client(port)
        c.s.sendall(frame(b"qC"))
        ack, data = c.reply()
        if data == b"QC1":
            served = c
        else:
            c.s.close()
            time.sleep(0.5)  # the next try; only the deadline above decides, and only a hang
    check("a debugger that never reads is let go, and the next one served", served is not None,
          None)
    hog.close()
    c = served or Client(port)

    # A debugger that goes away leaves the server waiting for the next.
    c.s.close()
    c = Client(port)
    c.s.sendall(frame(b"?"))
    ack, data = c.reply()
    check("the next debugger is served", data is not None and data.startswith(b"T"), data)
    check("the board is where it was", t_ms(c.monitor("show")) == t2, t2)

    # A second server on the same port says which port it could not have (the timeout only
    # decides that it hangs instead).
    second = subprocess.run([sim, "--image", image, "--gdb", str(port), "--gdb-once"],
                            capture_output=True, text=True, timeout=30)
    check("a port in use is an error naming it",
          second.returncode != 0 and ("port %d" % port) in second.stderr, second.stderr)

    c.s.sendall(frame(b"k"))
    ack, data = c.reply()
    # server.wait's timeout only decides that the server hangs on k.
    check("k ends the server", data == b"OK" and server.wait(timeout=30) == 0, data)
finally:
    if server.poll() is None:
        server.kill()
sys.exit(1 if failures else 0)
