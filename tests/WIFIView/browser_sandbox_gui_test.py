"""The Browser tab of the real `kestrel` program run as root without the web engine's sandbox switch in its
environment (as `scripts/run` runs in a container), on an X server of the test's own with openbox and driven by
real pointer and key events (xdotool): the page renders and the program lives; a page process that dies leaves the
program running, and the next address renders again. Pages come from a server of the test's own on 127.0.0.1.
Screenshots go to <build>/screenshots/browser/sandbox-*.png."""
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from kestrel_gui import KESTREL, Image, Kestrel, XServer, wait_for  # noqa: E402

TOOLS = os.environ.get("KESTREL_TOOLS_DIR") or os.path.join(os.path.dirname(KESTREL), "tests", "tools")
COLOURS = {"/blue.html": (32, 80, 160), "/green.html": (32, 160, 80)}


class Pages(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        colour = COLOURS.get(self.path)
        if not colour:
            self.send_error(404)
            return
        body = ("<!doctype html><html><body style='margin:0;background:rgb%s'><h1>%s</h1></body></html>"
                % (str(colour), self.path)).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def page_processes(pid):
    """The web engine's page processes below pid: the children of its zygote (they keep the zygote's command
    line)."""
    parent, command = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                parent[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                command[int(entry)] = f.read().replace(b"\0", b" ").decode(errors="replace")
        except (OSError, ValueError, IndexError):
            continue

    def below(p):
        while p in parent and p != pid:
            p = parent[p]
        return p == pid

    zygotes = {p for p, cmd in command.items() if "--type=zygote" in cmd and below(p)}
    return [p for p in zygotes if parent.get(p) in zygotes] + \
        [p for p, cmd in command.items() if "--type=renderer" in cmd and below(p)]


class BrowserSandbox(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("the case is a program run as root")
        if not shutil.which("xdotool") or not os.path.exists(KESTREL):
            self.skipTest("needs xdotool and the kestrel program")
        self.home = tempfile.mkdtemp(prefix="kestrel-browser-root-")
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Pages)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.base = "http://127.0.0.1:%d" % self.server.server_address[1]

    def tearDown(self):
        self.server.shutdown()
        shutil.rmtree(self.home, ignore_errors=True)

    def page_colour(self, x, k, name):
        web = k.find("webView")
        if not web:
            return None
        wx, wy, ww, wh = web["visible"]
        image = Image(x.shot("browser/sandbox-%s" % name))
        return image.rgb(wx + ww // 2, wy + wh * 3 // 4)

    def shows(self, x, k, name, colour):
        return wait_for(lambda: all(abs(a - b) < 12 for a, b in zip(self.page_colour(x, k, name) or (0, 0, 0),
                                                                      colour)), 60, 1.0)

    def test_browser_renders_as_root_and_outlives_its_page_process(self):
        documents = os.path.join(self.home, "Documents")
        os.makedirs(documents)
        # The last address the user had (no page of the outside world is asked for).
        subprocess.run([os.path.join(TOOLS, "store-tool"), documents, "set", "browserAddress",
                        self.base + "/blue.html"], check=True, capture_output=True)
        x = XServer(768, 1024)
        k = Kestrel(x, self.home, "pad", unset=("QTWEBENGINE_DISABLE_SANDBOX",))
        try:
            self.assertNotIn("QTWEBENGINE_DISABLE_SANDBOX", k.env)
            k.click("btnBrowserView")
            self.assertTrue(self.shows(x, k, "blue", COLOURS["/blue.html"]), k.output()[-2000:])
            self.assertIsNone(k.proc.poll(), k.output()[-2000:])
            # The page's process dies: the program goes on, and the next address gets a page process of its own.
            renderers = page_processes(k.proc.pid)
            self.assertTrue(renderers)
            for pid in renderers:
                os.kill(pid, 9)
            # The window still answers (a round trip through its loop), and the next page below shows it whole.
            k.round_trip()
            self.assertIsNone(k.proc.poll(), k.output()[-2000:])
            x.shot("browser/sandbox-killed")
            k.type_into("adressField", self.base + "/green.html")
            self.assertTrue(self.shows(x, k, "green", COLOURS["/green.html"]), k.output()[-2000:])
            self.assertIsNone(k.proc.poll())
        finally:
            k.stop()
            x.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
