"""Where a download keeps its partial file: the internal folder of Documents, which the shares never serve, under a
name made from the remote file's URL (without password; an FTP job's URL names its login's user) and the path of
the file it will become. What the file was fetched against is kept in a user attribute."""
import hashlib
import os
import urllib.parse

VALIDATOR = "user.kestrel.validator"


def source(url):
    """The source a URL's partial file is kept for: the URL without its password."""
    u = urllib.parse.urlsplit(url)
    if "@" in u.netloc:
        user = u.netloc.rsplit("@", 1)[0].split(":", 1)[0]
        netloc = user + "@" + u.netloc.rsplit("@", 1)[1]
        u = u._replace(netloc=netloc)
    return urllib.parse.urlunsplit(u)


def partial_path(documents, url, target):
    key = (source(url) + "\0" + target).encode()
    name = hashlib.sha256(key).hexdigest()[:40] + ".part"
    return os.path.join(documents, ".__InternalData__", "downloading", name)


def partial_files(documents):
    folder = os.path.join(documents, ".__InternalData__", "downloading")
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def put_partial(documents, url, target, data, record=None):
    """A partial file of `url` into `target` holding `data`, as an interrupted download leaves it; `record` is what
    it was fetched against (for a server that names no validator: "length TOTAL")."""
    path = partial_path(documents, url, target)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if record:
        os.setxattr(path, VALIDATOR, record.encode())
    return path
