"""The real kestrel program on an X server of its own (Xvfb with openbox), driven by xdotool, for GUI tests: the
widget map (KESTREL_WIDGET_MAP) tells where each named widget is and what it shows; screenshots go to
$KESTREL_BUILD_DIR/screenshots."""
import json
import os
import subprocess
import time

BUILD = os.environ.get("KESTREL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
KESTREL = os.path.join(BUILD, "kestrel")
SHOTS = os.path.join(BUILD, "screenshots")


def wait_for(pred, timeout=20.0, step=0.1):
    end = time.time() + timeout
    while time.time() < end:
        value = pred()
        if value:
            return value
        time.sleep(step)
    return pred()


class XServer:
    """Xvfb of a given size on a free display number, with openbox managing its windows."""

    def __init__(self, width, height):
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", f"{width}x{height}x24",
                                      "-nolisten", "tcp"], pass_fds=(w,), stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(r, 16)
            if not chunk:
                break
            number += chunk
        os.close(r)
        self.display = ":" + number.decode().strip()
        self.env = dict(os.environ, DISPLAY=self.display)
        self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        time.sleep(0.5)

    def shot(self, name):
        os.makedirs(SHOTS, exist_ok=True)
        subprocess.run(["import", "-display", self.display, "-window", "root", os.path.join(SHOTS, name + ".png")],
                       check=False, stderr=subprocess.DEVNULL)

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True).stdout.strip()

    def pointer_to(self, x, y):
        """Moves the pointer to (x, y) and waits until it is there. "--sync" waits for the pointer to move, which
        never happens when it is there already (xdotool gives up after some 15 s): step aside first, as a hand
        would (the widget under the pointer may have been replaced since)."""
        if self.xdotool("getmouselocation", "--shell").split("\n")[:2] == ["X=%d" % x, "Y=%d" % y]:
            self.xdotool("mousemove", "--sync", str(x + 3), str(y + 3))
        self.xdotool("mousemove", "--sync", str(x), str(y))

    def close(self):
        for p in (self.wm, self.xvfb):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()


class Kestrel:
    """One run of the program in a home of its own (Documents, config, runtime folder)."""

    def __init__(self, x, home, device, args=(), env=None):
        self.x = x
        self.home = home
        self.map = os.path.join(home, "widgets.json")
        if os.path.exists(self.map):
            os.remove(self.map)
        os.makedirs(os.path.join(home, "run"), mode=0o700, exist_ok=True)
        self.documents = os.path.join(home, "Documents")
        self.env = dict(x.env, KESTREL_DEVICE=device, KESTREL_DOCUMENTS=self.documents,
                        XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_RUNTIME_DIR=os.path.join(home, "run"),
                        KESTREL_WIDGET_MAP=self.map, QT_QPA_PLATFORM="xcb", LIBGL_ALWAYS_SOFTWARE="1",
                        SDL_AUDIODRIVER="dummy", QTWEBENGINE_DISABLE_SANDBOX="1",
                        QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu", **(env or {}))
        self.env.pop("KESTREL_HANDOVER_NAME", None)
        self.out = open(os.path.join(home, "kestrel.out"), "w+")
        self.proc = subprocess.Popen([KESTREL, *args], env=self.env, stdout=self.out, stderr=subprocess.STDOUT)
        if not wait_for(lambda: self.window(), 30):
            raise AssertionError(f"the window never showed (exit {self.proc.poll()}): {self.output()[-2000:]}")
        time.sleep(0.5)

    def widgets(self):
        try:
            with open(self.map) as f:
                return json.load(f)
        except (OSError, ValueError):
            return []

    def window(self):
        for w in self.widgets():
            if w.get("window") and w["name"] == "window":
                return w
        return None

    def find_all(self, name=None, text=None, cls=None):
        out = []
        for w in self.widgets():
            if w.get("window"):
                continue
            if name is not None and w["name"] != name:
                continue
            if text is not None and w.get("text") != text:
                continue
            if cls is not None and not w["class"].endswith(cls):
                continue
            vx, vy, vw, vh = w["visible"]
            if vw > 4 and vh > 4:
                out.append(w)
        return out

    def find(self, name=None, text=None, cls=None):
        found = self.find_all(name, text, cls)
        return found[0] if found else None

    def click_widget(self, w, button="1"):
        x, y, cw, ch = w["visible"]
        self.x.pointer_to(x + cw // 2, y + ch // 2)
        self.x.xdotool("click", button)
        time.sleep(0.4)

    def click(self, name=None, text=None, cls=None, timeout=10):
        w = wait_for(lambda: self.find(name, text, cls), timeout)
        assert w, f"nothing to click: {name} {text}"
        self.click_widget(w)
        return w

    def type_into(self, name, text):
        """Clicks a text field, replaces its text by typing, and presses Return."""
        self.click(name)
        self.x.xdotool("key", "--clearmodifiers", "ctrl+a")
        self.x.xdotool("type", "--delay", "30", text)
        self.x.xdotool("key", "Return")
        time.sleep(0.3)

    def xid(self):
        if not getattr(self, "_xid", None):
            self._xid = wait_for(
                lambda: self.x.xdotool("search", "--onlyvisible", "--pid", str(self.proc.pid)).split("\n")[0])
        return self._xid

    def background_and_back(self):
        """Minimises the window and brings it back: the program's return to the foreground."""
        xid = self.xid()
        self.x.xdotool("windowminimize", "--sync", xid)
        time.sleep(0.5)
        self.x.xdotool("windowactivate", "--sync", xid)
        time.sleep(0.3)

    def output(self):
        self.out.flush()
        with open(self.out.name) as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        self.out.close()

    def settings(self):
        path = os.path.join(self.documents, ".__InternalData__", "settings.dat")
        with open(path, "rb") as f:
            return f.read()
