"""The Bonjour server search against a real avahi-daemon: a network namespace of the test's own (a veth pair, its own
system bus and daemon), services published with avahi-publish for each searched type, then the search tool's report:
protocol numbers, ports, the IPv4 address and the decoded host name. A service whose host has no address never
resolves: the pass ends after the resolution time-out without a report; one whose host has only an IPv6 address makes
the search start again. Needs root (network namespaces); skips
otherwise."""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import uuid

BUILD = os.environ.get("KESTREL_BUILD_DIR", "build")
TOOLS = os.environ.get("KESTREL_TOOLS_DIR") or os.path.join(BUILD, "tests", "tools")
SEARCH = os.path.join(TOOLS, "bonjour-search")

# type, protocol number of the network-file layer, port
TYPES = [("_smb._tcp", 0, 445), ("_ftp._tcp", 3, 2121), ("_sftp._tcp", 1, 2222), ("_ftps._tcp", 2, 990),
         ("_webdav._tcp", 5, 8080), ("_webdavs._tcp", 4, 8443)]

BUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=%s</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/>
<allow receive_sender="*"/></policy></busconfig>
"""

AVAHI_CONF = """[server]
host-name=kestrel-test
use-ipv4=yes
use-ipv6=yes
allow-interfaces=kb0
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
"""


def missing_tools():
    return [t for t in ("ip", "unshare", "dbus-daemon", "avahi-daemon", "avahi-publish") if not shutil.which(t)]


class Namespace:
    """A network namespace with a veth pair (avahi does not use loopback), a system bus and an avahi-daemon. The
    daemon gets a private, empty /run with its runtime folder made there: daemons of other tests do not meet its pid
    file, and the folder need not exist on the machine (it does only where the package's service has run once)."""

    def __init__(self):
        self.name = "kbrowse-%d-%s" % (os.getpid(), uuid.uuid4().hex[:6])
        self.dir = tempfile.mkdtemp(prefix="kestrel-bonjour-")
        self.procs = []
        self.bus = os.path.join(self.dir, "bus")
        subprocess.run(["ip", "netns", "add", self.name], check=True, capture_output=True)
        try:
            for cmd in (["ip", "link", "set", "lo", "up"],
                        ["ip", "link", "add", "kb0", "type", "veth", "peer", "name", "kb1"],
                        ["ip", "addr", "add", "10.77.0.1/24", "dev", "kb0"],
                        ["ip", "link", "set", "kb0", "up"], ["ip", "link", "set", "kb1", "up"]):
                self.run(*cmd)
            with open(os.path.join(self.dir, "bus.conf"), "w") as f:
                f.write(BUS_CONF % self.bus)
            with open(os.path.join(self.dir, "avahi.conf"), "w") as f:
                f.write(AVAHI_CONF)
            self.start("dbus", "dbus-daemon", "--config-file=" + os.path.join(self.dir, "bus.conf"), "--nofork",
                       "--nopidfile")
            self.wait_for(lambda: os.path.exists(self.bus), "the system bus")
            self.daemon = self.start(
                "avahi", "unshare", "-m", "sh", "-c",
                "mount -t tmpfs -o mode=755 tmpfs /run && mkdir /run/avahi-daemon && "
                "exec avahi-daemon -f %s --no-drop-root --no-chroot "
                "--no-rlimits" % os.path.join(self.dir, "avahi.conf"))
            self.wait_for(lambda: "Server startup complete" in self.log("avahi"), "avahi-daemon")
        except Exception:
            self.close()
            raise

    def env(self):
        env = dict(os.environ)
        env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + self.bus
        env["KESTREL_WIFI_IF"] = "kb0"
        return env

    def run(self, *cmd):
        return subprocess.run(["ip", "netns", "exec", self.name, *cmd], check=True, capture_output=True, text=True,
                              env=self.env())

    def start(self, tag, *cmd):
        out = open(os.path.join(self.dir, tag + ".log"), "w")
        p = subprocess.Popen(["ip", "netns", "exec", self.name, *cmd], stdout=out, stderr=subprocess.STDOUT,
                             env=self.env())
        out.close()  # the child has its own copy
        self.procs.append(p)
        return p

    def log(self, tag):
        with open(os.path.join(self.dir, tag + ".log")) as f:
            return f.read()

    def wait_for(self, pred, what, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if pred():
                return
            time.sleep(0.1)
        raise AssertionError("%s did not start" % what)

    def publish(self, tag, *args):
        """Starts an avahi-publish and waits until the daemon has established it."""
        p = self.start(tag, "avahi-publish", *args)
        self.wait_for(lambda: "Established" in self.log(tag), "publication " + tag)
        return p

    def unpublish(self, p):
        p.terminate()
        p.wait(10)
        self.procs.remove(p)

    def search(self, seconds):
        r = subprocess.run(["ip", "netns", "exec", self.name, SEARCH, str(seconds)], capture_output=True, text=True,
                           env=self.env(), timeout=seconds + 30)
        return r.stdout + r.stderr

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)


def reports(output):
    """Every report: a list of (protocol, port, ip, host)."""
    out, current = [], None
    for line in output.splitlines():
        if line.startswith("report "):
            current = []
            out.append(current)
        m = re.match(r"server protocol=(\d+) port=(\d+) ip=(\S+) host=(.*)$", line)
        if m and current is not None:
            current.append((int(m.group(1)), int(m.group(2)), m.group(3), m.group(4)))
    return out


@unittest.skipIf(os.geteuid() != 0, "network namespaces need root: Bonjour search test skipped")
@unittest.skipIf(missing_tools(), "missing %s: Bonjour search test skipped" % " ".join(missing_tools()))
class BonjourSearch(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ns = Namespace()

    @classmethod
    def tearDownClass(cls):
        cls.ns.close()

    def test_1_unresolvable_service_ends_after_the_time_out_without_report(self):
        # A host name without any address record: the service is found but never resolves.
        ghost = self.ns.publish("ghost", "-s", "-H", "nowhere.local", "Ghost", "_ftp._tcp", "21")
        try:
            out = self.ns.search(25)
        finally:
            self.ns.unpublish(ghost)
        self.assertEqual([], reports(out), out)
        m = re.search(r"^settled (\d+)", out, re.M)
        self.assertTrue(m, "the pass never ended:\n" + out)
        print("the unresolvable pass ended after %s ms" % m.group(1))

    def test_2_every_type_is_found_with_its_protocol_port_address_and_host(self):
        pubs = [self.ns.publish("addr", "-a", "-R", "Office Mac.local", "10.77.0.20")]
        try:
            for i, (kind, _, port) in enumerate(TYPES):
                pubs.append(self.ns.publish("svc%d" % i, "-s", "-H", "Office Mac.local", "Server %d" % i, kind,
                                            str(port)))
            out = self.ns.search(15)
        finally:
            for p in pubs:
                self.ns.unpublish(p)
        found = reports(out)
        self.assertTrue(found, out)
        # Later reports repeat earlier finds; the last one holds every server once.
        last = sorted(found[-1])
        want = sorted((proto, port, "10.77.0.20", "Office Mac.local") for _, proto, port in TYPES)
        self.assertEqual(want, last, out)

    def test_3_a_server_with_only_an_ipv6_address_starts_the_search_again(self):
        pubs = [self.ns.publish("addr6", "-a", "-R", "h6.local", "fd00::5")]
        try:
            pubs.append(self.ns.publish("svc6", "-s", "-H", "h6.local", "Six", "_smb._tcp", "445"))
            out = self.ns.search(20)
        finally:
            for p in pubs:
                self.ns.unpublish(p)
        # No report, and every abandoned report starts a new pass 5 s later (each pass settles again).
        self.assertEqual([], reports(out), out)
        self.assertIn("Six has no IPv4 address on this network; searching again", out)
        self.assertGreaterEqual(len(re.findall(r"^settled ", out, re.M)), 2, out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
