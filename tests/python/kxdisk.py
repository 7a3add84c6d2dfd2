"""Full-disk fixtures for the durability tests: a small tmpfs of a test's
own, a filler file that takes the space left on it, and a file whose
writes fail."""

import contextlib
import errno
import os
import subprocess
import tempfile


@contextlib.contextmanager
def small_disk(test, size="8m"):
    """A tmpfs of size mounted on a fresh directory, unmounted and removed
    at the end; skips the test, saying why, where none can be mounted (not
    root, no mount rights in this namespace)."""
    where = tempfile.mkdtemp(prefix="kxsd_small_disk_")
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0755" % size, "tmpfs", where],
                       capture_output=True, text=True)
    if r.returncode != 0:
        os.rmdir(where)
        test.skipTest("no tmpfs can be mounted here: %s" % (r.stderr.strip() or "mount status %d" % r.returncode))
    try:
        yield where
    finally:
        subprocess.run(["umount", "-l", where], capture_output=True)
        os.rmdir(where)


def fill(directory, leave=0):
    """Writes a filler file in directory until the file system is full, or
    until only about leave bytes are left; its path (remove it to free the
    space again)."""
    path = os.path.join(directory, "filler")
    st = os.statvfs(directory)
    room = st.f_bavail * st.f_frsize - leave
    chunk = b"\xa5" * 65536
    with open(path, "wb", buffering=0) as f:
        while room > 0:
            try:
                room -= f.write(chunk[:min(len(chunk), room)])
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
                break
    return path


def immutable(test, path):
    """The file made immutable (its writes fail, through descriptors opened
    before too) until the end of the test; skips where chattr cannot."""
    r = subprocess.run(["chattr", "+i", path], capture_output=True, text=True)
    if r.returncode != 0:
        test.skipTest("chattr +i does not work here: %s" % (r.stderr.strip() or r.returncode))
    test.addCleanup(subprocess.run, ["chattr", "-i", path], capture_output=True)
