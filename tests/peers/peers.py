#!/usr/bin/env python3
"""Real servers on free loopback ports for network tests: vsftpd (plain, and implicit TLS), sshd (SFTP), nginx
(static files with Range, WebDAV PROPFIND through dav-ext, basic auth, TLS), a plain HTTP server that ignores Range,
an HTTP server that cuts every body mid-way, and smbd with a test share and user.

Every server serves the same data folder, runs in the foreground as a child of this process and is killed when the
peers stop. Ports are chosen free at start; everything lives in a fresh temporary folder.

From Python:
    with peers.Peers(["vsftpd", "nginx"]) as p:
        p.data            # the served folder (write test files here)
        p.url("ftp", "dir/a.bin")     # ftp://user:password@127.0.0.1:PORT/dir/a.bin (credentials percent-encoded)
        p.ca              # the test CA certificate (PEM) that signed the TLS servers' certificate

From any other program (C++ tests, benchmarks):
    python3 tests/peers/peers.py serve vsftpd nginx ...
prints one JSON line {"data", "ca", "user", "password", "ports": {kind: port}, "urls": {scheme: base URL}} once all
are up, and stops them all when its standard input closes.

Kinds: vsftpd, vsftpd_tls, sshd, nginx, plainhttp (ignores Range), cuthttp (cuts each body after 1 MiB),
noisehttp (sends noise in place of every file's bytes from 1 MiB on), smbd, apache (Apache httpd with mod_dav: WebDAV replies in its own XML dialect),
vsftpd_slow (plain FTP at SLOW_RATE bytes/s, so a transfer can be paused or cut mid-way). nginx also serves the data
folder at /slow/ at SLOW_RATE, and answers every PROPFIND below /flaky/ with 503 while the file "flaky-503" is in the
servers' folder (a listing that fails while the files stay reachable), and every path below /nocontent/ with "204 No
Content". Peers.kill(kind) and Peers.restart(kind) stop and start one server on its same port.
The servers need root (they switch to the test user "ksnpeer", which is created when missing).
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from ports import free_port  # noqa: E402,F401

USER = "ksnpeer"
PASSWORD = "k@p:s w%d"  # characters that must be percent-encoded in a URL
HERE = os.path.dirname(os.path.abspath(__file__))
ALL = ["vsftpd", "vsftpd_tls", "sshd", "nginx", "plainhttp", "cuthttp", "smbd"]
CUT_BYTES = 1 << 20
SLOW_RATE = 256 * 1024


def wait_port(port, proc, name, timeout=20.0):
    end = time.time() + timeout
    while time.time() < end:
        if proc.poll() is not None:
            raise RuntimeError("%s exited with %s" % (name, proc.returncode))
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("%s did not listen on %d" % (name, port))


def ensure_user(user=USER, password=PASSWORD):
    if subprocess.run(["id", user], capture_output=True).returncode != 0:
        # Two test programs may get here at once: whichever adds the user, it exists afterwards.
        subprocess.run(["flock", "/tmp/kestrel-%s.lock" % user, "useradd", "--no-create-home", "--home-dir", "/",
                        "--shell", "/bin/sh", user], capture_output=True)
        subprocess.run(["id", user], check=True, capture_output=True)
    # vsftpd enters the home folder before its local_root: it must exist.
    subprocess.run(["usermod", "--home", "/", user], check=True, capture_output=True)
    subprocess.run(["chpasswd"], input=("%s:%s\n" % (user, password)).encode(), check=True, capture_output=True)


def make_ca(folder):
    """A test CA and a server certificate for 127.0.0.1 and localhost, made by the openssl CLI."""
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, cert = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(folder, "san.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n")
    q = dict(check=True, capture_output=True)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
                    "-days", "3", "-subj", "/CN=Kestrel Test CA"], **q)
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                    "-subj", "/CN=127.0.0.1"], **q)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
                    "-out", cert, "-days", "3", "-extfile", ext], **q)
    return ca, cert, key


class Peers:
    def __init__(self, kinds=None, user=None, password=None):
        """Another login than the shared one (a user of its own, so that its password is ours to choose) comes
        from the arguments or from $KESTREL_PEER_USER and $KESTREL_PEER_PASSWORD."""
        self.kinds = list(kinds or ALL)
        self.procs = []
        self.spawned = {}
        self.ports = {}
        self.user = user or os.environ.get("KESTREL_PEER_USER") or USER
        self.password = password or os.environ.get("KESTREL_PEER_PASSWORD") or PASSWORD

    # ---- life cycle ----
    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        self.dir = tempfile.mkdtemp(prefix="ksn-peers-")
        os.chmod(self.dir, 0o755)
        self.data = os.path.join(self.dir, "data")
        os.mkdir(self.data)
        os.chmod(self.data, 0o777)
        ensure_user(self.user, self.password)
        self.ca, self.cert, self.key = make_ca(self.dir)
        try:
            for kind in self.kinds:
                getattr(self, "_start_" + kind)()
        except Exception:
            self.stop()
            raise

    def stop(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                except OSError:
                    pass
        for proc in reversed(self.procs):
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        self.procs = []
        # smbd starts its RPC helpers (samba-dcerpcd) as daemons of their own; they name our folder in their command
        # line, which no other process does.
        subprocess.run(["pkill", "-KILL", "-f", "--", self.dir + "/"], capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)

    def _spawn(self, name, argv, port, **kw):
        log = open(os.path.join(self.dir, name + ".log"), "wb")
        proc = subprocess.Popen(argv, stdout=kw.pop("stdout", log), stderr=log, stdin=subprocess.DEVNULL,
                                start_new_session=True, **kw)
        self.procs.append(proc)
        self.spawned[name] = (argv, port, kw, proc)
        if port:
            wait_port(port, proc, name)
        return proc

    def tree(self, kind):
        """The process ids of one server and of every process it started (vsftpd runs each session in a process of
        its own)."""
        tree, todo = [], [self.spawned[kind][3].pid]
        while todo:
            pid = todo.pop()
            tree.append(pid)
            out = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout
            todo += [int(c) for c in out.split()]
        return tree

    def kill(self, kind):
        """Kills one server at once, as a crash would: its process group and every process it started (a session
        process would otherwise finish its transfer)."""
        proc = self.spawned[kind][3]
        tree = self.tree(kind)  # collected before anything dies, while the children still name their parents
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except OSError:
            pass
        for pid in tree:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        proc.wait()

    def restart(self, kind):
        """Starts a killed server again with the same configuration and port."""
        argv, port, kw, _ = self.spawned[kind]
        end = time.time() + 10
        while True:  # the port may take a moment to be free again
            try:
                return self._spawn(kind, argv, port, **dict(kw))
            except RuntimeError:
                if time.time() > end:
                    raise
                time.sleep(0.2)

    def _file(self, name, text, mode=0o644):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    # ---- URLs ----
    def credentials(self):
        q = lambda s: urllib.parse.quote(s, safe="")
        return "%s:%s@" % (q(self.user), q(self.password))

    def base(self, scheme, auth=True):
        """The base URL of a scheme: ftp, ftps, sftp, http (nginx), https, dav-auth (nginx with basic auth),
        plainhttp, cuthttp, noisehttp, smb. sftp's base ends in the served folder's absolute path."""
        cred = self.credentials() if auth else ""
        p = self.ports
        return {
            "ftp": lambda: "ftp://%s127.0.0.1:%d" % (cred, p["vsftpd"]),
            "ftps": lambda: "ftps://%s127.0.0.1:%d" % (cred, p["vsftpd_tls"]),
            "ftp-slow": lambda: "ftp://%s127.0.0.1:%d" % (cred, p["vsftpd_slow"]),
            "sftp": lambda: "sftp://%s127.0.0.1:%d%s" % (cred, p["sshd"], self.data),
            "http": lambda: "http://127.0.0.1:%d" % p["nginx"],
            "dav-auth": lambda: "http://%s127.0.0.1:%d/auth" % (cred, p["nginx"]),
            "https": lambda: "https://%s127.0.0.1:%d" % (cred, p["nginx_tls"]),
            "plainhttp": lambda: "http://127.0.0.1:%d" % p["plainhttp"],
            "apache": lambda: "http://127.0.0.1:%d" % p["apache"],
            "cuthttp": lambda: "http://127.0.0.1:%d" % p["cuthttp"],
            "noisehttp": lambda: "http://127.0.0.1:%d" % p["noisehttp"],
            "smb": lambda: "smb://%s127.0.0.1:%d/media" % (cred, p["smbd"]),
        }[scheme]()

    def url(self, scheme, rel="", auth=True):
        return self.base(scheme, auth) + "/" + urllib.parse.quote(rel)

    def urls(self):
        out = {}
        for scheme in ["ftp", "ftps", "sftp", "http", "dav-auth", "https", "plainhttp", "cuthttp", "noisehttp", "smb",
                       "apache"]:
            try:
                out[scheme] = self.base(scheme)
            except KeyError:
                pass
        return out

    # ---- servers ----
    def _vsftpd(self, name, tls, rate=0):
        port = free_port()
        empty = os.path.join(self.dir, name + "-empty")
        os.mkdir(empty, 0o755)
        conf = [
            "listen=YES", "listen_ipv6=NO", "listen_address=127.0.0.1", "listen_port=%d" % port, "background=NO",
            "anonymous_enable=NO", "local_enable=YES", "write_enable=YES", "local_root=" + self.data,
            "chroot_local_user=NO", "secure_chroot_dir=" + empty, "pasv_enable=YES", "port_enable=YES",
            "connect_from_port_20=NO", "pasv_address=127.0.0.1", "seccomp_sandbox=NO", "isolate=NO",
            "isolate_network=NO", "xferlog_enable=YES", "log_ftp_protocol=YES", "vsftpd_log_file=%s/%s.xfer" %
            (self.dir, name), "dual_log_enable=YES", "xferlog_file=%s/%s.xferlog" % (self.dir, name),
            "pam_service_name=vsftpd", "use_localtime=NO", "max_per_ip=0", "max_clients=0",
            "utf8_filesystem=NO",
        ]
        if rate:
            conf += ["local_max_rate=%d" % rate]
        if tls:
            conf += ["ssl_enable=YES", "implicit_ssl=YES", "rsa_cert_file=" + self.cert,
                     "rsa_private_key_file=" + self.key, "force_local_logins_ssl=YES", "force_local_data_ssl=YES",
                     "require_ssl_reuse=NO", "ssl_ciphers=HIGH", "allow_anon_ssl=NO"]
        path = self._file(name + ".conf", "\n".join(conf) + "\n", 0o600)
        self._spawn(name, ["/usr/sbin/vsftpd", path], port)
        self.ports[name] = port

    def _start_vsftpd(self):
        self._vsftpd("vsftpd", False)

    def _start_vsftpd_tls(self):
        self._vsftpd("vsftpd_tls", True)

    def _start_vsftpd_slow(self):
        self._vsftpd("vsftpd_slow", False, SLOW_RATE)

    def _start_sshd(self):
        port = free_port()
        key = os.path.join(self.dir, "ssh_host_ed25519_key")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True, capture_output=True)
        self.ssh_host_key = key
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        conf = self._file("sshd_config", "\n".join([
            "Port %d" % port, "ListenAddress 127.0.0.1", "HostKey " + key, "PidFile %s/sshd.pid" % self.dir,
            "UsePAM no", "PasswordAuthentication yes", "KbdInteractiveAuthentication no", "PubkeyAuthentication no",
            "PermitRootLogin no", "AllowUsers " + self.user, "StrictModes no", "Subsystem sftp internal-sftp",
            "MaxStartups 100", "MaxSessions 100", "LogLevel ERROR",
        ]) + "\n", 0o600)
        self._spawn("sshd", ["/usr/sbin/sshd", "-D", "-e", "-f", conf], port)
        self.ports["sshd"] = port

    def _start_nginx(self):
        port, tls_port = free_port(), free_port()
        hashed = subprocess.run(["openssl", "passwd", "-apr1", self.password], check=True,
                                capture_output=True).stdout.decode().strip()
        htpasswd = self._file("htpasswd", "%s:%s\n" % (self.user, hashed))
        prefix = os.path.join(self.dir, "nginx")
        os.mkdir(prefix)
        dav = """
            dav_methods PUT DELETE MKCOL;
            dav_ext_methods PROPFIND OPTIONS;
            create_full_put_path on;
        """
        conf = self._file("nginx.conf", """
load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;
daemon off;
master_process on;
worker_processes 2;
user root;
pid %(prefix)s/nginx.pid;
error_log %(dir)s/nginx.error.log;
events { worker_connections 256; }
http {
    log_format ranges '$request_method $uri "$http_range" $status $body_bytes_sent';
    access_log %(dir)s/nginx.access.log ranges;
    client_body_temp_path %(prefix)s/body;
    proxy_temp_path %(prefix)s/proxy;
    fastcgi_temp_path %(prefix)s/fastcgi;
    uwsgi_temp_path %(prefix)s/uwsgi;
    scgi_temp_path %(prefix)s/scgi;
    default_type application/octet-stream;
    sendfile on;
    server {
        listen 127.0.0.1:%(port)d;
        root %(data)s;
        location / { %(dav)s }
        location /slow/ {
            alias %(data)s/;
            limit_rate %(rate)d;
            dav_ext_methods PROPFIND OPTIONS;
        }
        location /flaky/ {
            set $flaky "";
            if (-f %(dir)s/flaky-503) { set $flaky "on"; }
            if ($request_method = PROPFIND) { set $flaky "${flaky}-listing"; }
            if ($flaky = "on-listing") { return 503; }
            %(dav)s
        }
        location /nocontent/ { return 204; }
        location /auth/ {
            alias %(data)s/;
            auth_basic "kestrel";
            auth_basic_user_file %(htpasswd)s;
            %(dav)s
        }
    }
    server {
        listen 127.0.0.1:%(tls_port)d ssl;
        ssl_certificate %(cert)s;
        ssl_certificate_key %(key)s;
        root %(data)s;
        location / {
            auth_basic "kestrel";
            auth_basic_user_file %(htpasswd)s;
            %(dav)s
        }
    }
}
""" % dict(prefix=prefix, dir=self.dir, port=port, tls_port=tls_port, data=self.data, dav=dav, htpasswd=htpasswd,
           cert=self.cert, key=self.key, rate=SLOW_RATE))
        self.nginx_access_log = os.path.join(self.dir, "nginx.access.log")
        proc = self._spawn("nginx", ["/usr/sbin/nginx", "-p", prefix, "-e", "stderr", "-c", conf], port)
        wait_port(tls_port, proc, "nginx")
        self.ports["nginx"], self.ports["nginx_tls"] = port, tls_port

    def _start_apache(self):
        port = free_port()
        prefix = os.path.join(self.dir, "apache")
        os.mkdir(prefix)
        os.chmod(prefix, 0o777)
        mods = "/usr/lib/apache2/modules"
        conf = self._file("apache.conf", """
ServerRoot %(prefix)s
ServerName 127.0.0.1
Listen 127.0.0.1:%(port)d
PidFile %(prefix)s/httpd.pid
ErrorLog %(dir)s/apache.error.log
LogFormat "%%m %%U \\"%%{Range}i\\" %%>s" ranges
CustomLog %(dir)s/apache.access.log ranges
User %(user)s
Group %(user)s
LoadModule mpm_prefork_module %(mods)s/mod_mpm_prefork.so
LoadModule authz_core_module %(mods)s/mod_authz_core.so
LoadModule mime_module %(mods)s/mod_mime.so
LoadModule dav_module %(mods)s/mod_dav.so
LoadModule dav_fs_module %(mods)s/mod_dav_fs.so
TypesConfig /etc/mime.types
DavLockDB %(prefix)s/DavLock
StartServers 2
DocumentRoot %(data)s
<Directory %(data)s>
    Dav On
    Require all granted
</Directory>
""" % dict(prefix=prefix, port=port, dir=self.dir, user=self.user, mods=mods, data=self.data))
        self._spawn("apache", ["/usr/sbin/apache2", "-DFOREGROUND", "-f", conf], port)
        self.ports["apache"] = port

    def _http(self, name, args):
        log = open(os.path.join(self.dir, name + ".log"), "wb")
        proc = subprocess.Popen([sys.executable, os.path.join(HERE, "http_server.py"), self.data] + args,
                                stdout=subprocess.PIPE, stderr=log, stdin=subprocess.DEVNULL, start_new_session=True)
        self.procs.append(proc)
        port = int(proc.stdout.readline())
        wait_port(port, proc, name)
        self.ports[name] = port

    def _start_plainhttp(self):
        self._http("plainhttp", ["--no-range"])

    def _start_cuthttp(self):
        self._http("cuthttp", ["--cut", str(CUT_BYTES)])

    def _start_noisehttp(self):
        self._http("noisehttp", ["--garbage-from", str(CUT_BYTES)])

    def _start_smbd(self):
        port = free_port()
        s = os.path.join(self.dir, "samba")
        for sub in ("private", "lock", "state", "cache", "pid", "ncalrpc", "log"):
            os.makedirs(os.path.join(s, sub))
        conf = self._file("smb.conf", """
[global]
    server role = standalone server
    workgroup = KESTREL
    netbios name = KSNTEST
    smb ports = %(port)d
    interfaces = lo
    bind interfaces only = yes
    disable netbios = yes
    private dir = %(s)s/private
    lock directory = %(s)s/lock
    state directory = %(s)s/state
    cache directory = %(s)s/cache
    pid directory = %(s)s/pid
    ncalrpc dir = %(s)s/ncalrpc
    log file = %(s)s/log/log.%%m
    passdb backend = tdbsam:%(s)s/private/passdb.tdb
    map to guest = never
    load printers = no
    printing = bsd
    printcap name = /dev/null
    disable spoolss = yes
    unix charset = UTF-8
[media]
    path = %(data)s
    read only = no
    valid users = %(user)s
    force user = root
""" % dict(port=port, s=s, data=self.data, user=self.user))
        pw = ("%s\n%s\n" % (self.password, self.password)).encode()
        subprocess.run(["smbpasswd", "-c", conf, "-a", "-s", self.user], input=pw, check=True, capture_output=True)
        self._spawn("smbd", ["/usr/sbin/smbd", "--foreground", "--no-process-group", "--debug-stdout", "-s", conf],
                    port)
        self.ports["smbd"] = port


def main(argv):
    if len(argv) < 2 or argv[1] != "serve":
        print(__doc__, file=sys.stderr)
        return 2
    kinds = argv[2:] or ALL
    p = Peers(kinds)
    p.start()
    try:
        print(json.dumps({"data": p.data, "dir": p.dir, "ca": p.ca, "user": p.user, "password": p.password,
                          "ports": p.ports, "urls": p.urls()}), flush=True)
        sys.stdin.read()
    finally:
        p.stop()
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
    sys.exit(main(sys.argv))
