#!/usr/bin/env python3
"""The sharing screens of the real kestrel program, opened from the network hub's sharing button and driven with
xdotool under Xvfb in the phone and tablet profiles: ports typed into the settings screen and a text encoding chosen
from its list are stored in settings.dat; Start opens the status screen, which shows this machine's address with both
ports, and curl and lftp reach the web and FTP servers there; Back closes both (connections refused); starting again
works; a web port held by another program is shown as an error.
Screenshots: $KESTREL_BUILD_DIR/screenshots/share-*.png."""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../support"))
from kestrel_gui import Kestrel, XServer, wait_for  # noqa: E402
from ports import free_port  # noqa: E402

FTP_PORT_OFFSET, HTTP_PORT_OFFSET, FTP_ENCODING_OFFSET = 148, 152, 156


def curl(port, path="/"):
    r = subprocess.run(["curl", "-s", "-o", "-", "-w", "\n%{http_code}", "--max-time", "10",
                        "http://127.0.0.1:%d%s" % (port, path)], capture_output=True, text=True)
    return r.stdout.rsplit("\n", 1)[-1] if r.returncode == 0 else "refused"


def lftp(port, command):
    r = subprocess.run(["lftp", "-u", "guest,x", "-e", "set net:max-retries 1; set net:timeout 5; %s; quit" % command,
                        "ftp://127.0.0.1:%d" % port], capture_output=True, text=True, timeout=60)
    return r.returncode, r.stdout


@unittest.skipUnless(shutil.which("curl") and shutil.which("lftp"), "needs curl and lftp")
class SharingScreens(unittest.TestCase):
    def run_profile(self, device):
        home = tempfile.mkdtemp(prefix="kestrel-share-")
        self.addCleanup(shutil.rmtree, home, True)
        docs = os.path.join(home, "Documents")
        os.makedirs(os.path.join(docs, "Movies"))
        with open(os.path.join(docs, "Movies", "clip one.mp4"), "wb") as f:
            f.write(b"\0" * 5000)
        x = XServer(1280, 1000)
        self.addCleanup(x.close)
        k = Kestrel(x, home, device, env={"KESTREL_WIFI_IF": "lo"})
        self.addCleanup(k.stop)

        # From the welcome screen to the network tab; its sharing button opens the settings screen.
        k.click(text="Network")
        k.click_settled("btnServer")
        x.shot("share-%s-hub" % device)
        # The settings screen: type both ports, choose an encoding.
        self.assertTrue(wait_for(lambda: k.find("tfFTPPort"), 60), k.output()[-2000:])
        ftp, http = free_port(), free_port()
        k.type_into("tfFTPPort", str(ftp))
        k.type_into("tfHTTPPort", str(http))
        k.click("btnFTPServerEncoding")
        k.click_settled(text="ISO-8859-1 (Western)")
        x.shot("share-%s-encodings" % device)
        k.click("btnBack", text="\u2039")  # the list's own back button
        self.assertTrue(wait_for(lambda: k.find("btnFTPServerEncoding", text="ISO-8859-1 (Western)"), 60))
        x.shot("share-%s-settings" % device)

        # Start: the status screen shows where to reach both servers, and they answer there.
        k.click("btnStart")
        label = wait_for(lambda: k.find("ipAddressLabel"), 60)
        self.assertTrue(wait_for(lambda: "127.0.0.1:%d" % http in (k.find("ipAddressLabel") or {}).get("text", ""),
                                 60), label)
        host = socket.gethostname()
        self.assertEqual(k.find("ipAddressLabel")["text"],
                         "http://127.0.0.1:%d \nhttp://%s.local:%d" % (http, host, http))
        self.assertEqual(k.find("ipAddressLabelFtp")["text"],
                         "ftp://127.0.0.1:%d \nftp://%s.local:%d" % (ftp, host, ftp))
        self.assertEqual(curl(http), "200")
        self.assertEqual(curl(http, "/Movies/clip%20one.mp4"), "200")
        code, out = lftp(ftp, "cls -1 /Movies")
        self.assertEqual(code, 0, out)
        self.assertIn("clip one.mp4", out)
        x.shot("share-%s-status" % device)
        image = k.settings()
        self.assertEqual(struct.unpack_from("<iii", image, FTP_PORT_OFFSET), (ftp, http, 5))

        # Back: both servers are gone.
        # The status screen's Back: over the settings screen's on a phone, below its top bar on a tablet.
        k.settled("ipAddressLabel")  # the status screen in its place
        k.click_widget(max(k.find_all("btnBack"), key=lambda w: w["rect"][1]))
        self.assertTrue(wait_for(lambda: k.find("ipAddressLabel") is None, 60))
        self.assertEqual(curl(http), "refused")
        self.assertNotEqual(lftp(ftp, "cls -1 /")[0], 0)

        # Another program takes the web port: starting again shows the error, and FTP still serves.
        blocker = socket.socket()
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("0.0.0.0", http))
        blocker.listen()
        self.addCleanup(blocker.close)
        k.click("btnStart")
        comment = wait_for(lambda: (k.find("wifiComment") or {}).get("text", "").find(str(http)) >= 0, 60)
        self.assertTrue(comment, k.find("wifiComment"))
        self.assertIn("already in use", k.find("wifiComment")["text"])
        self.assertEqual(lftp(ftp, "cls -1 /")[0], 0)
        x.shot("share-%s-port-taken" % device)

    def test_phone(self):
        self.run_profile("phone")

    def test_tablet(self):
        self.run_profile("pad")


if __name__ == "__main__":
    unittest.main()
