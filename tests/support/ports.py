"""A free TCP port for a server a test starts or has the program start."""
import random
import socket

# Below the range the system hands out for outgoing connections and for servers bound to port 0 (32768-60999 here):
# a port found free there was taken again by another test's connection before the program bound it.
LOW, HIGH = 20000, 32767


def free_port():
    """A port no one listens on, on every address (the program's shares bind them all)."""
    for _ in range(200):
        port = random.randint(LOW, HIGH)
        with socket.socket() as s:
            try:
                s.bind(("", port))
            except OSError:
                continue
            return port
    with socket.socket() as s:
        s.bind(("", 0))
        return s.getsockname()[1]
