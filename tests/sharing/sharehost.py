"""Starts share-host on a temporary Documents folder (free ports picked by the server itself) for the sharing tests."""
import hashlib
import os
import resource
import signal
import subprocess
import tempfile
import time

TOOLS = os.environ.get("KESTREL_TOOLS_DIR", os.path.join(os.path.dirname(__file__), "../../build/tests/tools"))
SHARE_HOST = os.path.join(TOOLS, "share-host")


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def sha256_bytes(data):
    return hashlib.sha256(data).hexdigest()


class ShareHost:
    """One server on a fresh folder: self.docs is the shared root, self.outside a sentinel folder beside it."""

    def __init__(self, env=None, fsize_limit=None, nofile_limit=None):
        self.tmp = tempfile.TemporaryDirectory(prefix="kestrel-share-")
        self.base = self.tmp.name
        self.docs = os.path.join(self.base, "Documents")
        self.outside = os.path.join(self.base, "outside")
        os.makedirs(os.path.join(self.docs, ".__InternalData__"))
        os.makedirs(self.outside)
        with open(os.path.join(self.docs, ".__InternalData__", "auth.plist"), "w") as f:
            f.write("token")
        with open(os.path.join(self.outside, "secret.txt"), "w") as f:
            f.write("outside")
        self.log_path = os.path.join(self.base, "share-host.log")
        full_env = dict(os.environ, KESTREL_DOCUMENTS=self.docs, **(env or {}))

        def limit():
            if fsize_limit:
                resource.setrlimit(resource.RLIMIT_FSIZE, (fsize_limit, fsize_limit))
            if nofile_limit:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile_limit, nofile_limit))

        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([SHARE_HOST, self.docs, "0", "0"], stdout=subprocess.PIPE, stderr=self.log,
                                     env=full_env, preexec_fn=limit)
        ports = {}
        while True:
            line = self.proc.stdout.readline().decode()
            if not line:
                raise RuntimeError("share-host did not start: " + open(self.log_path).read())
            if line.strip() == "ready":
                break
            key, value = line.split()
            ports[key] = int(value)
        self.ftp_port = ports["ftp"]
        self.http_port = ports["http"]

    def path(self, *parts):
        return os.path.join(self.docs, *parts)

    def write(self, rel, data):
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
        return p

    def url(self, rel=""):
        return f"http://127.0.0.1:{self.http_port}/{rel}"

    def ftp_url(self, rel=""):
        return f"ftp://127.0.0.1:{self.ftp_port}/{rel}"

    def log_text(self):
        self.log.flush()
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def fd_count(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def connections(self):
        """The server's TCP sockets that are not listening (sessions and data links, open or closing)."""
        inodes = set()
        for fd in os.listdir(f"/proc/{self.proc.pid}/fd"):
            try:
                link = os.readlink(f"/proc/{self.proc.pid}/fd/{fd}")
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
        out = []
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            with open(table) as f:
                for line in f.read().splitlines()[1:]:
                    fields = line.split()
                    if fields[9] in inodes and fields[3] != "0A":
                        out.append(line)
        return out

    def wait_idle(self, timeout=60):
        """Waits until the server holds no connection (earlier clients have all gone); returns its descriptor count
        then."""
        deadline = time.time() + timeout
        while self.connections() and time.time() < deadline:
            time.sleep(0.1)
        if self.connections():
            raise AssertionError("the server still holds connections: %s" % self.connections())
        return self.fd_count()

    def wait_fds(self, target, timeout=20):
        """Waits until the server holds at most `target` descriptors; returns the last count."""
        deadline = time.time() + timeout
        n = self.fd_count()
        while n > target and time.time() < deadline:
            time.sleep(0.2)
            n = self.fd_count()
        return n

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.log.close()
        self.tmp.cleanup()


def lock_folder(host, folder, code="1234"):
    """Locks a folder the way the library does (its lock list in the internal folder)."""
    tool = os.path.join(TOOLS, "folderlocks")
    subprocess.run([tool, "lock", folder, code], check=True, env=dict(os.environ, KESTREL_DOCUMENTS=host.docs))
