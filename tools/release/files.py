"""The release's files: where the repository is, and files written new and
read only when regular, never through a link."""

import hashlib
import os
import stat

from tools.release.report import Refused

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                     os.pardir, os.pardir))
HERE = os.path.dirname(os.path.abspath(__file__))


def file_digest(path, algorithm):
    digest = hashlib.new(algorithm)
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 16), b""):
            digest.update(block)
    return digest.hexdigest()


def sha256_of(path):
    return file_digest(path, "sha256")


def sha1_of(path):
    return file_digest(path, "sha1")


def create(path, data, mode=0o644):
    """Writes a new file: refused if anything, a link included, has the name."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, mode)
    with os.fdopen(fd, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)


def read_regular(path, limit=None):
    """A regular file's bytes, never through a link."""
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            raise Refused(f"{path}: not a regular file")
        data = f.read() if limit is None else f.read(limit + 1)
    if limit is not None and len(data) > limit:
        raise Refused(f"{path}: more than {limit} bytes")
    return data


def copy_new(source, destination):
    create(destination, read_regular(source))

