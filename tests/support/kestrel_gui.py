"""The real kestrel program on an X server of its own (Xvfb with openbox), driven by xdotool, for GUI tests: the
widget map (KESTREL_WIDGET_MAP) tells where each named widget is and what it shows; screenshots go to
$KESTREL_BUILD_DIR/screenshots."""
import json
import os
import signal
import subprocess
import time

from own_display import start_xvfb
from stacks import thread_stacks

BUILD = os.environ.get("KESTREL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
KESTREL = os.path.join(BUILD, "kestrel")
# The start-up actions of KESTREL_TEST_HOOKS, preloaded into the program when a test asks for them.
TEST_HOOKS = os.path.join(BUILD, "tests", "libkestrel-test-hooks.so")
SHOTS = os.path.join(BUILD, "screenshots")
MARK = "\u25cf"  # a passcode box holding a digit


def wait_for(pred, timeout=20.0, step=0.1):
    end = time.time() + timeout
    while time.time() < end:
        value = pred()
        if value:
            return value
        time.sleep(step)
    return pred()


class Image:
    """A screenshot as RGB rows (read through ImageMagick's PPM output)."""

    def __init__(self, png):
        data = subprocess.run(["convert", png, "-depth", "8", "ppm:-"], capture_output=True, check=True).stdout
        parts = data.split(maxsplit=4)
        self.width, self.height = int(parts[1]), int(parts[2])
        self.pixels = parts[4]

    def rgb(self, x, y):
        i = (y * self.width + x) * 3
        return self.pixels[i], self.pixels[i + 1], self.pixels[i + 2]

    def region(self, rect):
        x, y, w, h = rect
        for yy in range(max(0, y), min(self.height, y + h)):
            for xx in range(max(0, x), min(self.width, x + w)):
                yield self.rgb(xx, yy)

    def mean_luma(self, rect):
        n = s = 0
        for r, g, b in self.region(rect):
            s += 0.299 * r + 0.587 * g + 0.114 * b
            n += 1
        return s / max(n, 1)

    def mean_chroma(self, rect):
        n = s = 0
        for px in self.region(rect):
            s += max(px) - min(px)
            n += 1
        return s / max(n, 1)

    def count(self, rect, pred):
        return sum(1 for px in self.region(rect) if pred(px))


def start_window_manager(env):
    """openbox on the display of `env`, once it manages the screen (it names itself on the root window)."""
    wm = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def managing():
        out = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env, capture_output=True,
                             text=True).stdout
        return "window id" in out
    if not wait_for(managing, 60):
        raise AssertionError("openbox never took the screen")
    return wm


class XServer:
    """Xvfb of a given size on a free display number, with openbox managing its windows."""

    def __init__(self, width, height):
        self.xvfb, self.display = start_xvfb(width, height)
        self.env = dict(os.environ, DISPLAY=self.display)
        self.wm = start_window_manager(self.env)
        self.size = (width, height)

    def shot(self, name):
        """The whole screen as SHOTS/<name>.png (name may hold a sub-folder)."""
        path = os.path.join(SHOTS, name + ".png")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run(["import", "-display", self.display, "-window", "root", path], check=False,
                       stderr=subprocess.DEVNULL)
        return path

    def shot_until(self, name, pred, timeout=60):
        """Screenshots (as `shot` names them) until pred(Image) holds or the time is up; the last one, for the caller
        to check and to say what it saw. A busy machine draws late: a screen is never judged by one early shot."""
        end = time.time() + timeout
        image = Image(self.shot(name))
        while not pred(image) and time.time() < end:
            time.sleep(0.25)
            image = Image(self.shot(name))
        return image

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

    def __init__(self, x, home, device, args=(), env=None, unset=(), prefix=(), default_documents=False):
        """`prefix` goes before the program (for example "ip netns exec NAME"); with `default_documents` the home is
        HOME and the program finds its Documents where a user's would be (~/.local/share/kestrel/Documents)."""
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
                        QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu")
        self.env.pop("KESTREL_HANDOVER_NAME", None)
        if default_documents:
            self.documents = os.path.join(home, ".local", "share", "kestrel", "Documents")
            self.env["HOME"] = home
            for name in ("KESTREL_DOCUMENTS", "XDG_DATA_HOME"):
                self.env.pop(name, None)
        self.env.update(env or {})
        for name in unset:
            self.env.pop(name, None)
        if self.env.get("KESTREL_TEST_HOOKS"):
            assert os.path.exists(TEST_HOOKS), f"{TEST_HOOKS} is not built"
            self.env["LD_PRELOAD"] = " ".join(filter(None, [self.env.get("LD_PRELOAD"), TEST_HOOKS]))
            # A sanitizer build wants its runtime first among the libraries; the hooks come before it here.
            self.env["ASAN_OPTIONS"] = ":".join(filter(None, [self.env.get("ASAN_OPTIONS"),
                                                               "verify_asan_link_order=0"]))
        self.device = device
        # Each run of a home keeps its own console output.
        runs = len([n for n in os.listdir(home) if n.startswith("kestrel") and n.endswith(".out")])
        self.out = open(os.path.join(home, "kestrel.out" if runs == 0 else "kestrel-%d.out" % runs), "w+")
        self.proc = subprocess.Popen([*prefix, KESTREL, *args], env=self.env, stdout=self.out,
                                     stderr=subprocess.STDOUT)
        if not wait_for(lambda: self.window(), 30):
            running = self.proc.poll() is None
            raise AssertionError(f"the window never showed (exit {self.proc.poll()}): {self.output()[-2000:]}\n"
                                 + (thread_stacks(self.proc.pid) if running else ""))
        # A tenth of a second after it loads, the root applies its orientation rule again, taking its view off the
        # window and back, and the keyboard focus with it: a round trip, two rewrites of the map after the window
        # showed, puts that behind the test's first action.
        self.round_trip()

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

    def find_all(self, name=None, text=None, cls=None, contains=None):
        out = []
        for w in self.widgets():
            if w.get("window"):
                continue
            if name is not None and w["name"] != name:
                continue
            if text is not None and w.get("text") != text:
                continue
            if contains is not None and contains not in w.get("text", ""):
                continue
            if cls is not None and not w["class"].endswith(cls):
                continue
            vx, vy, vw, vh = w["visible"]
            if vw > 4 and vh > 4:
                out.append(w)
        return out

    def find(self, name=None, text=None, cls=None, contains=None):
        found = self.find_all(name, text, cls, contains)
        return found[0] if found else None

    def wait(self, name=None, text=None, cls=None, contains=None, timeout=20):
        """The widget once it is on screen; a screenshot "missing" and a failure when it never comes."""
        w = wait_for(lambda: self.find(name, text, cls, contains), timeout)
        if not w:
            self.x.shot("missing")
            raise AssertionError(f"not on screen: {name} {text} {contains}")
        return w

    def click_widget(self, w, button="1"):
        x, y, cw, ch = w["visible"]
        self.x.pointer_to(x + cw // 2, y + ch // 2)
        self.x.xdotool("click", button)
        time.sleep(0.4)

    def click(self, name=None, text=None, cls=None, timeout=20, contains=None, wait=0.0):
        """Clicks the widget once it is on screen, then waits `wait` more seconds for what the click starts."""
        w = wait_for(lambda: self.find(name, text, cls, contains), timeout)
        if not w:
            self.x.shot("missing")
        assert w, f"nothing to click: {name} {text} {contains}"
        self.click_widget(w)
        time.sleep(wait)
        return w

    def click_settled(self, name=None, text=None, cls=None, contains=None, timeout=60):
        """Clicks the widget once it is on screen and holds still (a screen sliding in, or a sheet coming up, carries
        its widgets away from where a click was aimed)."""
        w = self.settled(name, text, cls, contains, timeout)
        self.click_widget(w)
        return w

    def edit_mode(self, on=True):
        """Presses a file list's edit button (the library's or an explorer's top button) and waits until the list is
        in edit mode, its select bar shown, or out of it: a touch on a row before that opens the row's file."""
        self.click_settled("topButton")
        if not wait_for(lambda: (self.find("selectBar") is not None) == on, 60):
            self.x.shot("edit-mode")
            raise AssertionError("the list never went %s edit mode" % ("into" if on else "out of"))

    def type(self, text):
        """Types into whatever has the keyboard."""
        self.x.xdotool("type", "--delay", "60", text)
        time.sleep(0.3)

    def key(self, name):
        self.x.xdotool("key", name)
        time.sleep(0.5)

    def fill(self, name, text):
        """Clicks a text field once it holds still and types (after what it holds); done once the field shows the
        typed text at its end (a field whose text the map leaves out, a password's, is taken as it is)."""
        self.click_settled(name)
        self.type(text)

        def typed():
            w = self.find(name)
            return w is not None and w.get("text", text).endswith(text)
        if not wait_for(typed, 60):
            self.x.shot("untyped")
            raise AssertionError(f"{name} shows {(self.find(name) or {}).get('text')!r}, not the typed {text!r}")

    def swipe_left(self, name=None, text=None):
        """A leftward drag across the widget, as a finger uncovers a row's Delete."""
        x, y, w, h = self.wait(name, text)["visible"]
        cy = y + h // 2
        self.x.xdotool("mousemove", "--sync", str(x + w - 20), str(cy), "mousedown", "1")
        for i in range(1, 9):
            self.x.xdotool("mousemove", "--sync", str(x + w - 20 - 20 * i), str(cy))
        self.x.xdotool("mouseup", "1")
        time.sleep(0.5)

    def type_into(self, name, text):
        """Clicks a text field once it holds still, replaces its text by typing, and presses Return once the field
        shows what was typed (a field whose text the map leaves out, a password's, is taken as it is)."""
        self.click_settled(name)
        self.x.xdotool("key", "--clearmodifiers", "ctrl+a")
        self.x.xdotool("type", "--delay", "30", text)
        self.wait_text(name, text)
        self.x.xdotool("key", "Return")
        time.sleep(0.3)

    def wait_text(self, name, text, timeout=60):
        """Waits until the field `name` shows `text` (when the map gives its text at all)."""
        def typed():
            w = self.find(name)
            return w is not None and w.get("text", text) == text
        if not wait_for(typed, timeout):
            self.x.shot("untyped")
            raise AssertionError(f"{name} shows {(self.find(name) or {}).get('text')!r}, not the typed {text!r}")

    def enter_code(self, code):
        """Touches the passcode pad's keys once the pad holds still, each key once the box of the one before shows
        its mark (the pad takes no digit while it checks four); the fourth key's outcome is the caller's to wait
        for."""
        self.settled("key" + code[0])
        for i, digit in enumerate(code):
            self.click_widget(self.wait("key" + digit))
            if i < 3 and not wait_for(lambda: (self.find("number%d" % (i + 1)) or {}).get("text") == MARK, 60):
                self.x.shot("unmarked")
                raise AssertionError("the pad shows no mark for digit %d" % (i + 1))

    def still(self, pred=lambda w: True, timeout=60):
        """The widget map once the widgets that pred picks hold still: the same before and after a round trip
        through the program's main loop (a layout may still be on its way after a resize or a slide)."""
        def picked():
            return sorted(json.dumps(w, sort_keys=True) for w in self.widgets() if not w.get("window") and pred(w))

        def same():
            before = picked()
            self.round_trip(timeout)
            return before == picked()

        if not wait_for(same, timeout, step=0):
            self.x.shot("unsettled")
            raise AssertionError("the screen never held still")
        return self.widgets()

    def xid(self):
        """The program's main window. Looked up again once the one found before has gone (showing the first web
        view replaces it); menus and alerts have windows of their own: the main one is the one of the size the map
        gives it."""
        kept = getattr(self, "_xid", None)
        if kept and subprocess.run(["xdotool", "getwindowgeometry", kept], env=self.x.env,
                                   capture_output=True).returncode == 0:
            return kept

        def find():
            ids = self.x.xdotool("search", "--onlyvisible", "--pid", str(self.proc.pid)).split()
            if len(ids) <= 1:
                return ids[0] if ids else None
            size = (self.window() or {}).get("rect", [])[2:]
            for i in ids:
                shell = dict(line.split("=", 1) for line in self.x.xdotool("getwindowgeometry", "--shell", i).split()
                             if "=" in line)
                if [int(shell.get("WIDTH", -1)), int(shell.get("HEIGHT", -1))] == size:
                    return i
            return ids[0]
        self._xid = wait_for(find)
        if not self._xid:
            raise AssertionError("the program shows no window")
        return self._xid

    def background_and_back(self):
        """Minimises the window and brings it back: the program's return to the foreground."""
        xid = self.xid()
        self.x.xdotool("windowminimize", "--sync", xid)
        # The program reads the window's state when it gets to the event; restored before that, it never sees the
        # background at all.
        if not wait_for(lambda: (self.window() or {}).get("background"), 30):
            raise AssertionError("the program never went to the background")
        self.x.xdotool("windowactivate", "--sync", xid)
        if not wait_for(lambda: (self.window() or {}).get("background") is False, 30):
            raise AssertionError("the program never came back from the background")

    def round_trip(self, timeout=20):
        """A round trip through the program's main loop: the window is made a pixel taller and back, and the widget
        map is waited for to show each shape. What the program had queued before is handled by the time the map shows
        the taller shape, so the map read after this holds any late report of what came before."""
        w, h = self.window()["rect"][2:]
        for size in ([w, h + 1], [w, h]):
            def shown():
                return (self.window() or {}).get("rect", [])[2:] == size

            sent = []

            def took():
                # Sent again until the map shows it: the window it went to may be the one a web view replaces a
                # moment later (the new one keeps the old size), so the window is looked up again for each resend.
                if not shown():
                    if sent:
                        self._xid = None
                    sent.append(size)
                    subprocess.run(["xdotool", "windowsize", self.xid(), *map(str, size)], env=self.x.env,
                                   capture_output=True)
                return wait_for(shown, 5)
            if not wait_for(took, timeout, step=0):
                raise AssertionError(f"the window never took the size {size}: {self.window()}")

    def settled(self, name=None, text=None, cls=None, contains=None, timeout=60):
        """The widget once it is on screen and holds still: at the same place before and after a round trip through
        the program's main loop (a screen sliding in carries its widgets away from where a click was aimed)."""
        def still():
            before = self.wait(name, text, cls, contains, timeout)["visible"]
            self.round_trip(timeout)
            after = self.find(name, text, cls, contains)
            return after if after and after["visible"] == before else None

        w = wait_for(still, timeout, step=0)
        if not w:
            self.x.shot("unsettled")
            raise AssertionError(f"never held still: {name} {text} {contains}")
        return w

    def wm_state(self):
        out = subprocess.run(["xprop", "-display", self.x.display, "-id", self.xid(), "WM_STATE"],
                             capture_output=True, text=True).stdout
        return "Iconic" if "Iconic" in out else ("Normal" if "Normal" in out else out)

    def quit_with_ctrl_q(self):
        # Real key presses to the focused window. (Sent to the window itself, the presses outlive it: xdotool fails
        # on the vanished window before it releases the keys, and the held keys repeat into the next program.)
        self.x.xdotool("windowactivate", "--sync", self.xid())
        self.x.xdotool("key", "ctrl+q")
        code = self.proc.wait(20)
        self.x.xdotool("keyup", "ctrl", "q")
        return code

    def output(self):
        self.out.flush()
        with open(self.out.name, encoding="utf-8", errors="replace") as f:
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


class Keyring:
    """A session bus of the test's own with an unlocked Secret Service (gnome-keyring) in a fresh home; `env` is
    what a program needs to reach it."""

    def __init__(self, home):
        self.home = home
        os.makedirs(os.path.join(home, "run"), mode=0o700, exist_ok=True)
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                     "--address=unix:path=%s/bus" % home], stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, start_new_session=True)
        self.address = self.bus.stdout.readline().decode().strip()
        self.env = dict(DBUS_SESSION_BUS_ADDRESS=self.address, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"))
        self.daemon = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                       env=dict(os.environ, XDG_RUNTIME_DIR=os.path.join(home, "run"), **self.env),
                                       stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       start_new_session=True)
        self.daemon.stdin.write(b"kestrel-test")  # unlocks (and first creates) the login keyring
        self.daemon.stdin.close()
        if not wait_for(self.unlocked, 60):
            self.close()
            raise AssertionError("the Secret Service never came up with its keyring unlocked")

    def unlocked(self):
        """Whether the Secret Service is on the bus with its default keyring open (asked only once the daemon owns
        the name, so that the question starts no second one)."""
        env = dict(os.environ, **self.env)

        def call(dest, path, method, *args):
            return subprocess.run(["gdbus", "call", "--session", "--dest", dest, "--object-path", path, "--method",
                                   method, *args], env=env, capture_output=True, text=True).stdout
        if "true" not in call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                              "org.freedesktop.secrets"):
            return False
        return "(<false>,)" in call("org.freedesktop.secrets", "/org/freedesktop/secrets/aliases/default",
                                    "org.freedesktop.DBus.Properties.Get", "org.freedesktop.Secret.Collection",
                                    "Locked")

    def close(self):
        for p in (self.daemon, self.bus):
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait()
