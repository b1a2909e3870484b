#!/usr/bin/env python3
"""The cloud token store with a real keyring: runs the cloud peer test's store cases inside a private D-Bus session
with gnome-keyring's secret service, where the tokens must reach the keyring and come back from it in a new run."""
import os
import shutil
import subprocess
import sys
import tempfile

build = os.environ.get("KESTREL_BUILD_DIR", "build")
program = os.path.join(build, "tests", "test_ResourceExplorer_cloud_peer_test")
if not os.path.exists(program) or not shutil.which("dbus-run-session") or not shutil.which("gnome-keyring-daemon"):
    print("missing %s, dbus-run-session or gnome-keyring-daemon" % program)
    sys.exit(1)

home = tempfile.mkdtemp(prefix="kestrel-keyring-")
try:
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), KESTREL_KEYRING_TEST="1",
               XDG_RUNTIME_DIR=home)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    # The password unlocks (and first creates) the login keyring, the default collection.
    os.makedirs(os.path.join(home, "data", "keyrings"), exist_ok=True)
    script = ('printf "kestrel" | gnome-keyring-daemon --unlock --components=secrets >/dev/null && '
              'exec "$0" --gtest_filter="Cloud.SignIn*:Cloud.SignOut*:Cloud.Revoked*"')
    r = subprocess.run(["dbus-run-session", "--", "sh", "-c", script, program], env=env, timeout=300)
    sys.exit(r.returncode)
finally:
    shutil.rmtree(home, ignore_errors=True)
