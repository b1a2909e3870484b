#!/usr/bin/env python3
"""Both shares under a full-size crowd, seen from outside: share-host of a build with 1024 descriptors, clients from
many loopback addresses (every 127/8 address is on lo).

  share-crowd.py newcomer|download|phone [--tools DIR] [--nofile N] [--tries N] [--size BYTES] [--rate CURL-RATE]
                [--server ftp|web] [--second running|paused] [--addresses N]

newcomer: 112 FTP uploads from 5 addresses and 224 web uploads from 10 addresses (--addresses N: N on both), each
moving 1000 bytes a second (above the 32 KiB-a-minute floor), then a client from another address asks for an FTP
login and for the web page, --tries times each over about a minute. Prints how many tries were served.

download: an FTP download and a web download of --size bytes (60,000,000 unless told), each read by curl at --rate
(300k unless told), start first; then readers at 1000 bytes a second from 16 addresses take every place of both
servers. Prints the bytes each download got and curl's exit code, the host's "Too many open files" lines and the most
descriptors the host held (/proc).

phone: a phone reads two downloads of --size bytes from one address on --server (ftp or web): curl at 40k, and a
second curl at 40k or (--second paused) a client that stops reading after 64 KiB. Then uploads moving 1000 bytes a
second, one from each fresh address, fill the server until it turns one away, and a client from another address asks
--tries times over about a minute. Prints the crowd's size, what the newcomer got, and what became of each of the
phone's downloads (still running, or ended by the server, with the bytes it had got).
"""
import argparse
import ftplib
import os
import resource
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../tests/sharing"))
import sharehost  # noqa: E402

PACE = 1000
STEP = 0.2


def connect(port, source, rcvbuf=None):
    s = socket.socket()
    s.settimeout(10)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def ftp_login(port, source):
    ftp = ftplib.FTP()
    try:
        ftp.connect("127.0.0.1", port, timeout=10, source_address=(source, 0))
        ftp.login("crowd", "x")
    except (ftplib.Error, OSError):
        ftp.close()
        raise
    return ftp


def pasv(ftp, source, rcvbuf=None):
    _, port = ftplib.parse227(ftp.sendcmd("PASV"))
    return connect(port, source, rcvbuf)


class Pacer:
    """Moves PACE bytes a second on every socket (sends or reads) from one thread until stopped."""

    def __init__(self, send):
        self.send, self.sockets, self.stop = send, [], threading.Event()
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def add(self, s):
        s.setblocking(False)
        with self.lock:
            self.sockets.append(s)

    def run(self):
        chunk = b"x" * int(PACE * STEP)
        while not self.stop.wait(STEP):
            with self.lock:
                for s in self.sockets:
                    try:
                        s.send(chunk) if self.send else s.recv(len(chunk))
                    except OSError:
                        pass

    def close(self):
        self.stop.set()
        self.thread.join(10)
        for s in self.sockets:
            s.close()


def crowd(host, count, addresses, member):
    held, n = [], 0
    for i in range(count * 2):  # refused members are tried again from the next address
        if n == count:
            break
        try:
            held.append(member(addresses[i % len(addresses)]))
            n += 1
        except (ftplib.Error, OSError):
            pass
    return held, n


def web_upload(host, pacer, source):
    """An upload the server has let in (it answered 100 Continue), moved on by the pacer; else it raises."""
    s = connect(host.http_port, source)
    s.sendall(b"POST / HTTP/1.1\r\nHost: s\r\nExpect: 100-continue\r\n"
              b"Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 1000000000\r\n\r\n")
    if not s.recv(64).startswith(b"HTTP/1.1 100"):
        s.close()
        raise OSError("refused")
    pacer.add(s)
    return s


def newcomer(args, host):
    up = Pacer(send=True)
    keep = []

    def ftp_up(source):
        ftp = ftp_login(host.ftp_port, source)
        d = pasv(ftp, source)
        ftp.sendcmd("STOR crowd-%s-%d" % (source, d.getsockname()[1]))
        keep.append(ftp)
        up.add(d)
        return d

    na = {"ftp": args.addresses or 5, "web": args.addresses or 10}
    _, nf = crowd(host, 112, ["127.0.1.%d" % i for i in range(1, na["ftp"] + 1)], ftp_up)
    _, nw = crowd(host, 224, ["127.0.2.%d" % i for i in range(1, na["web"] + 1)], lambda a: web_upload(host, up, a))
    print("crowd: %d FTP uploads from %d addresses, %d web uploads from %d addresses, %d B/s each" %
          (nf, na["ftp"], nw, na["web"], PACE))
    served = {"ftp": 0, "web": 0}
    for i in range(args.tries):
        try:
            ftp_login(host.ftp_port, "127.0.9.1").quit()
            served["ftp"] += 1
        except (ftplib.Error, OSError):
            pass
        r = subprocess.run(["curl", "-s", "--max-time", "10", "--interface", "127.0.9.1", "-o", "/dev/null", "-w",
                            "%{http_code}", host.url("")], capture_output=True)
        served["web"] += r.stdout == b"200"
        time.sleep(60 / args.tries)
    print("newcomer from another address served: FTP %d of %d, web %d of %d" %
          (served["ftp"], args.tries, served["web"], args.tries))
    up.close()
    for f in keep:
        f.close()


def download(args, host):
    with open(host.path("big.bin"), "wb") as f:
        f.truncate(1 << 30)
    with open(host.path("honest.bin"), "wb") as f:
        f.write(os.urandom(args.size))
    outs = {k: os.path.join(host.base, k + ".out") for k in ("ftp", "web")}
    honest = {
        "ftp": subprocess.Popen(["curl", "-s", "--limit-rate", args.rate, "--interface", "127.0.8.1", "-o", outs["ftp"],
                                 host.ftp_url("honest.bin")]),
        "web": subprocess.Popen(["curl", "-s", "--limit-rate", args.rate, "--interface", "127.0.8.2", "-o", outs["web"],
                                 host.url("honest.bin")]),
    }
    while not all(os.path.exists(p) and os.path.getsize(p) > 0 for p in outs.values()):
        time.sleep(0.1)
    reader = Pacer(send=False)
    keep = []

    def ftp_read(source):
        ftp = ftp_login(host.ftp_port, source)
        d = pasv(ftp, source, rcvbuf=4096)
        ftp.sendcmd("RETR big.bin")
        keep.append(ftp)
        reader.add(d)
        return d

    def web_read(source):
        s = connect(host.http_port, source, rcvbuf=4096)
        s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: s\r\n\r\n")
        reader.add(s)
        return s

    addresses = ["127.0.3.%d" % i for i in range(1, 17)]
    _, nf = crowd(host, 16 * 24, addresses, ftp_read)
    _, nw = crowd(host, 16 * 24, addresses, web_read)
    print("crowd: %d FTP readers let in, %d web readers tried, from 16 addresses, %d B/s each" % (nf, nw, PACE))
    peak = 0
    while any(p.poll() is None for p in honest.values()):
        peak = max(peak, host.fd_count())
        time.sleep(0.5)
    for kind, p in honest.items():
        print("%s download: %d of %d bytes, curl exit %d" % (kind, os.path.getsize(outs[kind]), args.size,
                                                             p.returncode))
    print("'Too many open files' lines: %d; most descriptors held: %d of %d" %
          (host.log_text().count("Too many open files"), peak, args.nofile))
    reader.close()
    for f in keep:
        f.close()


def phone(args, host):
    with open(host.path("phone.bin"), "wb") as f:
        f.truncate(args.size)
    url = host.ftp_url("phone.bin") if args.server == "ftp" else host.url("phone.bin")
    outs = [os.path.join(host.base, "phone%d.out" % i) for i in (1, 2)]
    curls = [subprocess.Popen(["curl", "-s", "--limit-rate", "40k", "--interface", "127.0.8.1", "-o", outs[0], url])]
    paused = None
    if args.second == "running":
        curls.append(subprocess.Popen(["curl", "-s", "--limit-rate", "40k", "--interface", "127.0.8.1", "-o", outs[1],
                                       url]))
    elif args.server == "ftp":
        control = ftp_login(host.ftp_port, "127.0.8.1")
        paused = pasv(control, "127.0.8.1", rcvbuf=16384)
        control.sendcmd("RETR phone.bin")
    else:
        paused = connect(host.http_port, "127.0.8.1", rcvbuf=16384)
        paused.sendall(b"GET /phone.bin HTTP/1.1\r\nHost: s\r\nConnection: close\r\n\r\n")
    got_paused = 0
    if paused:
        paused.settimeout(30)
        while got_paused < 65536:
            chunk = paused.recv(65536 - got_paused)
            if not chunk:
                break
            got_paused += len(chunk)
    while not all(os.path.exists(p) and os.path.getsize(p) > 0 for p in outs[:len(curls)]):
        time.sleep(0.1)
    up = Pacer(send=True)
    keep = []

    def member(source):
        if args.server == "ftp":
            ftp = ftp_login(host.ftp_port, source)
            d = pasv(ftp, source)
            ftp.sendcmd("STOR crowd-%s" % source)
            keep.append(ftp)
            up.add(d)
            return d
        return web_upload(host, up, source)

    n = 0
    for i in range(4096):
        try:
            member("127.%d.%d.%d" % (10 + i // 62500, i // 250 % 250, i % 250 + 1))
            n += 1
        except (ftplib.Error, OSError):
            break
    print("%s share, %d descriptors: a phone with two downloads (second %s), then %d crowd addresses of one upload "
          "each at %d B/s before one was turned away" % (args.server, args.nofile, args.second, n, PACE))
    answers = {}
    for i in range(args.tries):
        if args.server == "ftp":
            try:
                ftp = ftp_login(host.ftp_port, "127.0.9.1")
                answer = "230"
                ftp.quit()
            except (ftplib.Error, OSError) as e:
                answer = str(e)
        else:
            r = subprocess.run(["curl", "-s", "--max-time", "10", "--interface", "127.0.9.1", "-o", "/dev/null", "-w",
                                "%{http_code}", host.url("")], capture_output=True)
            answer = "%s (curl exit %d)" % (r.stdout.decode(), r.returncode)
        answers[answer] = answers.get(answer, 0) + 1
        time.sleep(60 / args.tries)
    print("newcomer from another address: " + ", ".join("%d x %s" % (v, k) for k, v in answers.items()))
    # A download the server ended may still be reading what the kernel had buffered: ask /proc what the host holds.
    phone_hex = "0108007F"  # 127.0.8.1 as /proc/net/tcp writes it (after ::ffff: in tcp6)
    held = sum(1 for line in host.connections() if line.split()[2].split(":")[0].endswith(phone_hex))
    print("the host holds %d connections from the phone (%d for two downloads)" %
          (held, 4 if args.server == "ftp" else 2))
    for i, p in enumerate(curls):
        state = "running" if p.poll() is None else "ended by the server (curl exit %d)" % p.returncode
        print("phone download %d: %s at %d of %d bytes" % (i + 1, state, os.path.getsize(outs[i]), args.size))
        if p.poll() is None:
            p.terminate()
            p.wait()
    if paused:
        # The server ended it when the socket has reached its end before the whole file arrived.
        paused.settimeout(30)
        total = got_paused
        while True:
            chunk = paused.recv(1 << 20)
            if not chunk:
                break
            total += len(chunk)
        print("paused download: resumed and got %d of %d bytes (the reply header too on the web)" % (total, args.size))
        paused.close()
    up.close()
    for f in keep:
        f.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario", choices=("newcomer", "download", "phone"))
    parser.add_argument("--server", choices=("ftp", "web"), default="web")
    parser.add_argument("--second", choices=("running", "paused"), default="running")
    parser.add_argument("--addresses", type=int, help="newcomer: the crowd's addresses on both servers")
    parser.add_argument("--tools", default=sharehost.TOOLS)
    parser.add_argument("--nofile", type=int, default=1024)
    parser.add_argument("--tries", type=int, default=12)
    parser.add_argument("--size", type=int, default=60000000)
    parser.add_argument("--rate", default="300k")
    args = parser.parse_args()
    sharehost.SHARE_HOST = os.path.join(args.tools, "share-host")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    host = sharehost.ShareHost(nofile_limit=args.nofile)
    try:
        {"newcomer": newcomer, "download": download, "phone": phone}[args.scenario](args, host)
    finally:
        host.stop()


if __name__ == "__main__":
    main()
