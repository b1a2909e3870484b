#!/usr/bin/python3
"""A read-only FUSE file system whose one file, clip.mp4 (10 MB), opens at once and never answers a read: a mount
whose server hangs. Mounts on MOUNTPOINT in the foreground until killed; prints "read" each time a read starts.

  stalled_fs.py MOUNTPOINT

Runs on Debian's python3, which has python3-fusepy (a mount needs root, or the fusermount helper)."""
import errno
import stat
import sys
import threading
import time

from fusepy import FUSE, FuseOSError, Operations

SIZE = 10_000_000


class Stalled(Operations):
    def getattr(self, path, fh=None):
        now = time.time()
        if path == "/":
            return dict(st_mode=stat.S_IFDIR | 0o755, st_nlink=2, st_ctime=now, st_mtime=now, st_atime=now)
        if path == "/clip.mp4":
            return dict(st_mode=stat.S_IFREG | 0o644, st_nlink=1, st_size=SIZE, st_ctime=now, st_mtime=now,
                        st_atime=now)
        raise FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        return [".", "..", "clip.mp4"]

    def open(self, path, flags):
        return 0

    def read(self, path, size, offset, fh):
        print("read", flush=True)
        threading.Event().wait()


if __name__ == "__main__":
    FUSE(Stalled(), sys.argv[1], foreground=True, ro=True)
