"""What a running program is doing, for a test that gives up waiting on it: the stack of every thread (gdb, when it
is installed), so that a program stuck at start-up says where."""
import shutil
import subprocess


def thread_stacks(pid, limit=6000):
    if not shutil.which("gdb"):
        return "(no gdb to show the program's threads)"
    try:
        r = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "set pagination off",
                            "-ex", "thread apply all bt 25"], capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as e:
        return "(gdb failed: %s)" % e
    lines = [l for l in r.stdout.splitlines() if l.startswith(("Thread ", "#"))]
    return "\n".join(lines)[-limit:] or r.stderr[-2000:]
