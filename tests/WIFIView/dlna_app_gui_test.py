"""The DLNA source of the real `kestrel` program, driven by real pointer events (xdotool) on an X server of the test's
own under openbox, with a fresh HOME and the default Documents. The program runs in a network namespace of the
test's own joined by a veth pair to a second one, where a small media server (tests/peers/fake_dlna_server.py)
answers SSDP searches, Browse requests and event subscriptions; every address exists only inside the two namespaces.

The refresh button at the server list sends a new search. Leaving DLNA gives the hub back at once, while the server
still holds a Browse and the UNSUBSCRIBE of the teardown unanswered (nothing of it may wait on the window's
thread), and DLNA can be opened again at once. While a Browse goes unanswered the rows on screen take no touches;
it fails within the SOAP time-out with the usual message and the rows it left take touches again. Screenshots:
<build>/screenshots/dlna/."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from kestrel_gui import KESTREL, Kestrel, XServer, wait_for  # noqa: E402

CLIENT, SERVER = "10.77.0.1", "10.77.0.2"
PORT = 8200


def sh(*args):
    return subprocess.run(list(args), capture_output=True, text=True)


class NetnsPair:
    """Two namespaces joined by a veth pair: "en0" (the name the event server looks for) on the program's side."""

    def __init__(self, extra_server_addresses=()):
        tag = "kdlna%d" % os.getpid()
        self.cp, self.srv = tag + "c", tag + "s"
        steps = [
            ["ip", "netns", "add", self.cp], ["ip", "netns", "add", self.srv],
            ["ip", "link", "add", "en0", "netns", self.cp, "type", "veth", "peer", "name", "srv0", "netns", self.srv],
            ["ip", "-n", self.cp, "addr", "add", CLIENT + "/24", "dev", "en0"],
            ["ip", "-n", self.srv, "addr", "add", SERVER + "/24", "dev", "srv0"],
            ["ip", "-n", self.cp, "link", "set", "lo", "up"], ["ip", "-n", self.srv, "link", "set", "lo", "up"],
            ["ip", "-n", self.cp, "link", "set", "en0", "up"], ["ip", "-n", self.srv, "link", "set", "srv0", "up"],
            ["ip", "-n", self.cp, "route", "add", "224.0.0.0/4", "dev", "en0"],
            ["ip", "-n", self.srv, "route", "add", "224.0.0.0/4", "dev", "srv0"],
        ] + [["ip", "-n", self.srv, "addr", "add", a + "/24", "dev", "srv0"] for a in extra_server_addresses]
        for step in steps:
            r = sh(*step)
            if r.returncode != 0:
                self.close()
                raise unittest.SkipTest("cannot make the network namespaces: %s %s" % (" ".join(step), r.stderr))

    def close(self):
        for ns in (self.cp, self.srv):
            sh("ip", "netns", "del", ns)


@unittest.skipUnless(shutil.which("xdotool") and shutil.which("ip") and os.path.exists(KESTREL),
                     "needs xdotool, ip and the kestrel program")
class DlnaApp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("network namespaces need root")
        cls.tmp = tempfile.mkdtemp(prefix="kestrel-dlna-")
        cls.net = NetnsPair()
        cls.log = os.path.join(cls.tmp, "server.log")
        cls.server = subprocess.Popen(
            ["ip", "netns", "exec", cls.net.srv, sys.executable, os.path.join(HERE, "..", "peers",
                                                                              "fake_dlna_server.py"),
             SERVER, str(PORT), cls.log], stdin=subprocess.PIPE)
        if not wait_for(lambda: "ready" in cls.lines(), 20):
            raise AssertionError("the media server did not start")
        cls.x = XServer(1600, 1200)

    @classmethod
    def tearDownClass(cls):
        cls.x.close()
        open(cls.log + ".release", "w").close()
        cls.server.stdin.close()
        try:
            cls.server.wait(10)
        except subprocess.TimeoutExpired:
            cls.server.kill()
        cls.net.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def lines(cls):
        try:
            with open(cls.log) as f:
                return f.read().splitlines()
        except OSError:
            return []

    def count(self, prefix):
        return len([l for l in self.lines() if l.startswith(prefix)])

    def open_dlna(self):
        """kestrel in a fresh home inside the namespace, at the list of media servers."""
        home = tempfile.mkdtemp(prefix="kestrel-dlna-home-")
        self.addCleanup(shutil.rmtree, home, True)
        app = Kestrel(self.x, home, "pad", prefix=["ip", "netns", "exec", self.net.cp], default_documents=True)
        self.addCleanup(app.stop)
        app.click("btnWifiView")
        app.click_settled("btnDNLA")
        app.wait("title", "Fake Server", timeout=60)
        return app, lambda name: app.x.shot("dlna/%s" % name)

    def test_refresh_searches_and_leaving_never_waits(self):
        app, shot = self.open_dlna()
        shot("servers")
        self.assertTrue(os.path.isdir(app.documents), "the default Documents were made")

        # Refresh at the server list: a new search goes out.
        searches = self.count("search %s" % CLIENT)
        app.click("btnRefresh", wait=0.5)
        self.assertTrue(wait_for(lambda: self.count("search %s" % CLIENT) > searches, 60),
                        "no search after the refresh: %s" % self.lines())
        app.wait("title", "Fake Server", timeout=30)
        shot("refreshed")

        # Into the server (its ContentDirectory subscribes to events), then a folder whose Browse the server holds.
        app.click_settled("title", "Fake Server")
        app.wait("title", "Slow", timeout=60)
        self.assertTrue(wait_for(lambda: self.count("subscribe") >= 1, 60))
        app.click_settled("title", "Slow")
        self.assertTrue(wait_for(lambda: "held browse" in self.lines(), 60))
        shot("slow-folder")

        # Leaving gives the hub back while the server still holds that Browse: nothing waited for it. (The hub's
        # buttons stay in the widget map under the explorer; the explorer's own controls going tells it has left.)
        app.click("btnExit")
        self.assertTrue(wait_for(lambda: not app.find("btnExit") and not app.find("title", "Slow"), 60))
        self.assertNotIn("dropped browse", self.lines(), "the window waited for the Browse to give up")
        shot("left")
        # The teardown's UNSUBSCRIBE, held too, keeps nobody waiting: DLNA opens again and lists the server.
        app.click_settled("btnDNLA")
        app.wait("title", "Fake Server", timeout=60)
        self.assertNotIn("dropped browse", self.lines())
        shot("reopened")
        app.click("btnExit")
        self.assertTrue(wait_for(lambda: not app.find("btnExit"), 60))
        self.assertIsNone(app.proc.poll())

    def test_z_a_browse_that_never_answers_keeps_the_rows_waiting_then_fails(self):
        app, shot = self.open_dlna()
        app.click_settled("title", "Fake Server")
        app.wait("title", "Slow", timeout=60)
        held = self.count("held browse")
        app.click_settled("title", "Slow")
        self.assertTrue(wait_for(lambda: self.count("held browse") > held, 60))
        # Pending: the rows on screen are the server's root, not the folder asked for; a tap on one does nothing.
        browses = self.count("browse ")
        app.click("title", "Fast", wait=0.5)
        shot("stalled-pending")
        # The Browse gives up within the SOAP time-out and says so; the root's rows stay, and take touches again.
        self.assertTrue(wait_for(lambda: app.find(text="Reading from the network failed."), 60),
                        app.output()[-2000:])
        shot("stalled-failed")
        self.assertEqual(self.count("browse "), browses, "a row took a touch while the Browse was pending")
        self.assertTrue(app.find("title", "Slow") and app.find("title", "Fast"))
        app.click_settled("title", "Fast")
        app.wait("title", "Song One.mp3", timeout=60)
        shot("stalled-after")


SECOND = "10.77.0.3"


@unittest.skipUnless(shutil.which("xdotool") and shutil.which("ip") and os.path.exists(KESTREL),
                     "needs xdotool, ip and the kestrel program")
class DlnaServerOnTwoAddresses(unittest.TestCase):
    """One media server reached through two addresses, announcing itself from both in turn: the list keeps it where
    it was found while that address answers (the other is never fetched), and follows it once that address stops."""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("network namespaces need root")
        cls.tmp = tempfile.mkdtemp(prefix="kestrel-dlna2-")
        cls.net = NetnsPair([SECOND])
        cls.log = os.path.join(cls.tmp, "server.log")
        cls.server = subprocess.Popen(
            ["ip", "netns", "exec", cls.net.srv, sys.executable,
             os.path.join(HERE, "..", "peers", "fake_dlna_server.py"), SERVER + "," + SECOND, str(PORT), cls.log],
            stdin=subprocess.PIPE)
        if not wait_for(lambda: "ready" in cls.lines(), 20):
            raise AssertionError("the media server did not start")
        cls.x = XServer(1600, 1200)

    @classmethod
    def tearDownClass(cls):
        cls.x.close()
        open(cls.log + ".release", "w").close()
        cls.server.stdin.close()
        try:
            cls.server.wait(10)
        except subprocess.TimeoutExpired:
            cls.server.kill()
        cls.net.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def lines(cls):
        try:
            with open(cls.log) as f:
                return f.read().splitlines()
        except OSError:
            return []

    def count(self, line):
        return self.lines().count(line)

    def test_the_list_stays_with_the_address_that_answers(self):
        home = tempfile.mkdtemp(prefix="kestrel-dlna2-home-")
        self.addCleanup(shutil.rmtree, home, True)
        app = Kestrel(self.x, home, "pad", prefix=["ip", "netns", "exec", self.net.cp], default_documents=True)
        self.addCleanup(app.stop)
        shot = lambda name: app.x.shot("dlna/two-addresses-%s" % name)  # noqa: E731
        app.click("btnWifiView")
        app.click_settled("btnDNLA")
        app.wait("title", "Fake Server", timeout=60)
        self.assertTrue(wait_for(lambda: self.count("describe %s" % SERVER) >= 1, 60))

        # Announcements from both addresses in turn. Each one from the second makes the program look whether the
        # first still answers (a bare connection there): wait for that after the tenth.
        open(self.log + ".notify", "w").close()

        def looked_after_tenth():
            lines = self.lines()
            notes = [i for i, l in enumerate(lines) if l == "notify %s" % SECOND]
            return len(notes) >= 10 and "connection %s" % SERVER in lines[notes[9] + 1:]

        self.assertTrue(wait_for(looked_after_tenth, 60), self.lines()[-20:])
        self.assertEqual(self.count("describe %s" % SECOND), 0, "the second address was fetched")
        self.assertEqual(self.count("describe %s" % SERVER), 1, "the server was described again")
        self.assertEqual(len(app.find_all("title", "Fake Server")), 1)
        shot("kept")

        # The first address stops answering: the server is described from the second and stays listed.
        open(self.log + ".stop-first", "w").close()
        self.assertTrue(wait_for(lambda: self.count("describe %s" % SECOND) >= 1, 60), self.lines()[-20:])
        app.wait("title", "Fake Server", timeout=60)
        shot("moved")
        app.click("btnExit")
        self.assertTrue(wait_for(lambda: not app.find("btnExit"), 60))
        self.assertIsNone(app.proc.poll())


if __name__ == "__main__":
    unittest.main()
