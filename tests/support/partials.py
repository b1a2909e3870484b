"""Where a download keeps its partial file: the internal folder of Documents, which the shares never serve, under a
name made from the path of the file it will become."""
import hashlib
import os


def partial_path(documents, target):
    name = hashlib.sha256(target.encode()).hexdigest()[:40] + ".part"
    return os.path.join(documents, ".__InternalData__", "downloading", name)


def put_partial(documents, target, data):
    """A partial file of `target` holding `data`, as an interrupted download leaves it."""
    path = partial_path(documents, target)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return path
