#!/usr/bin/env python3
"""Both shares under a full-size crowd, seen from outside: share-host of a build with 1024 descriptors, clients from
many loopback addresses (every 127/8 address is on lo).

  share-crowd.py [--tools DIR] [--nofile N] [--tries N] [--size BYTES] [--rate CURL-RATE]

newcomer: 112 FTP uploads from 5 addresses and 224 web uploads from 10 addresses, each moving 1000 bytes a second
(above the 32 KiB-a-minute floor), then a client from another address asks for an FTP login and for the web page,
--tries times each over about a minute. Prints how many tries were served.

download: an FTP download and a web download of --size bytes (60,000,000 unless told), each read by curl at --rate
(300k unless told), start first; then readers at 1000 bytes a second from 16 addresses take every place of both
servers. Prints the bytes each download got and curl's exit code, the host's "Too many open files" lines and the most
descriptors the host held (/proc).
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

    def web_up(source):
        s = connect(host.http_port, source)
        s.sendall(b"POST / HTTP/1.1\r\nHost: s\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                  b"Content-Length: 1000000000\r\n\r\n--b\r\n")
        up.add(s)
        return s

    _, nf = crowd(host, 112, ["127.0.1.%d" % i for i in range(1, 6)], ftp_up)
    _, nw = crowd(host, 224, ["127.0.2.%d" % i for i in range(1, 11)], web_up)
    print("crowd: %d FTP uploads from 5 addresses, %d web uploads from 10 addresses, %d B/s each" % (nf, nw, PACE))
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario", choices=("newcomer", "download"))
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
        (newcomer if args.scenario == "newcomer" else download)(args, host)
    finally:
        host.stop()


if __name__ == "__main__":
    main()
