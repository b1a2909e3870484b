"""Runs a command on an X server of its own: Xvfb on a free display number (chosen by the server itself, so that
tests started side by side never share one), 1600x1200x24 like the suite's, stopped when the command ends.
Usage: own_display.py COMMAND [ARG...]; the exit status is the command's."""
import os
import subprocess
import sys


def start_xvfb(width, height):
    """Starts Xvfb of that size on a display number it picks itself; gives the process and ":N" ("" if it failed)."""
    r, w = os.pipe()
    # -noreset: an X server resets when its last client leaves, and a program started right after one closed (a
    # test starting the program again) can find it resetting and fail to connect.
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp",
                             "-noreset"], pass_fds=(w,), stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            break
        number += chunk
    os.close(r)
    return xvfb, (":" + number.decode().strip()) if number.strip() else ""


def main():
    xvfb, display = start_xvfb(1600, 1200)
    if not display:
        print("own_display: Xvfb did not start", file=sys.stderr)
        return 1
    env = dict(os.environ, DISPLAY=display)
    try:
        return subprocess.call(sys.argv[1:], env=env)
    finally:
        xvfb.terminate()
        try:
            xvfb.wait(5)
        except subprocess.TimeoutExpired:
            xvfb.kill()


if __name__ == "__main__":
    sys.exit(main())
