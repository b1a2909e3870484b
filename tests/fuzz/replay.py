#!/usr/bin/env python3
"""Replays a fuzz target's stored corpus once: `replay.py TARGET [CORPUS_DIR]`. TARGET is a libFuzzer program (run
with -runs=0, which executes every input of the corpus and stops) or one built with replay_main.cpp; either runs the
empty input when there is no corpus. The target's scratch files go to a temporary folder that is removed afterwards."""
import os
import shutil
import subprocess
import sys
import tempfile


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    target, corpus = argv[1], argv[2:]
    scratch = tempfile.mkdtemp(prefix="kestrel-fuzz-replay-")
    try:
        env = dict(os.environ, TMPDIR=scratch)
        env.setdefault("ASAN_OPTIONS", "abort_on_error=1:detect_leaks=1")
        env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")
        return subprocess.run([target, "-runs=0"] + corpus, env=env, cwd=scratch, timeout=300).returncode
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
