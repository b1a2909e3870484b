"""A TCP relay on a free loopback port in front of a real server that stops answering a connection once the client
sends a given text (an FTP command or an HTTP request line naming a folder): the server's side goes on, the client
hears nothing more and the connection stays open, as a server that hangs. Everything else is relayed both ways."""
import select
import socket
import threading


class StallProxy:
    def __init__(self, upstream_port, trigger):
        self.upstream = ("127.0.0.1", upstream_port)
        self.trigger = trigger
        self.stalled = 0
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(16)
        self.port = self.server.getsockname()[1]
        self.closed = False
        self.sockets = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closed:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            try:
                up = socket.create_connection(self.upstream, timeout=10)
            except OSError:
                client.close()
                continue
            self.sockets += [client, up]
            threading.Thread(target=self._relay, args=(client, up), daemon=True).start()

    def _relay(self, client, up):
        stalled = False
        seen = b""
        try:
            while not self.closed:
                readable, _, _ = select.select([client, up], [], [], 0.2)
                for s in readable:
                    data = s.recv(65536)
                    if not data:
                        if s is client or not stalled:
                            return
                        continue
                    if s is client:
                        seen = (seen + data)[-4096:]
                        if not stalled and self.trigger in seen:
                            stalled = True
                            self.stalled += 1
                        if not stalled:
                            up.sendall(data)
                    elif not stalled:
                        client.sendall(data)
        except OSError:
            pass
        finally:
            for s in (client, up):
                try:
                    s.close()
                except OSError:
                    pass

    def close(self):
        self.closed = True
        self.server.close()
        for s in self.sockets:
            try:
                s.close()
            except OSError:
                pass
