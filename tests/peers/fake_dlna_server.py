#!/usr/bin/env python3
"""A small DLNA media server for tests, run inside a network namespace of the test's own:

    python3 tests/peers/fake_dlna_server.py ADDRESS PORT LOG [NAME]

ADDRESS may list several addresses joined by ",": one device (one UUID) is then served and announced on each, its
description on each address naming it. Searches are answered from the first address only. Once the test creates
LOG.notify, the device also announces itself (ssdp:alive) from each address in turn, one every 0.3 s, logging
"notify ADDRESS". Every GET of the description is logged as
"describe ADDRESS" and every connection as "connection ADDRESS" (the address it reached). Creating LOG.stop-first
stops the HTTP server of the first address ("stopped ADDRESS").

It answers SSDP searches on 239.255.255.250:1900 (root device, MediaServer:1 and ContentDirectory:1, with the
description at http://ADDRESS:PORT/desc.xml), serves the description and the service description, answers
ContentDirectory Browse of the root with the containers "Slow" and "Fast" and of "Fast" with one item, grants event
subscriptions, and writes one line per event into LOG: "search FROM", "browse ID", "subscribe", "unsubscribe".

Two requests are held open on purpose, so that a test can see whether its client waits for them: a Browse of "slow"
and every UNSUBSCRIBE. While one is held the log says "held KIND"; when the client gives up (closes the connection)
it says "dropped KIND"; when the test creates the file LOG.release the request is answered and the log says
"answered KIND". The server runs until its standard input closes.
"""
import http.server
import os
import select
import socket
import socketserver
import struct
import sys
import threading
import time
import xml.sax.saxutils

ADDRESSES, PORT, LOG = sys.argv[1].split(","), int(sys.argv[2]), sys.argv[3]
ADDRESS = ADDRESSES[0]
NAME = sys.argv[4] if len(sys.argv) > 4 else "Fake Server"
UUID = "uuid:5a5e0000-0000-4000-8000-%012d" % (os.getpid() % 10 ** 12)
LOCATION = "http://%s:%d/desc.xml" % (ADDRESS, PORT)


def location(address):
    return "http://%s:%d/desc.xml" % (address, PORT)
LOCK = threading.Lock()


def log(line):
    with LOCK, open(LOG, "a") as f:
        f.write(line + "\n")


DESCRIPTION = """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major><minor>0</minor></specVersion>
<device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType><friendlyName>%s</friendlyName>
<UDN>%s</UDN><serviceList><service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>
<serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId><SCPDURL>/cd.xml</SCPDURL><controlURL>/ctl</controlURL>
<eventSubURL>/evt</eventSubURL></service></serviceList></device></root>""" % (xml.sax.saxutils.escape(NAME), UUID)

SCPD = """<?xml version="1.0"?><scpd xmlns="urn:schemas-upnp-org:service-1-0"><serviceStateTable>
<stateVariable sendEvents="yes"><name>SystemUpdateID</name><dataType>ui4</dataType></stateVariable>
</serviceStateTable></scpd>"""


def didl(objects):
    return ('<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" xmlns:dc="http://purl.org/dc/elements/1.1/"'
            ' xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/">' + "".join(objects) + "</DIDL-Lite>")


def container(oid, title):
    return ('<container id="%s" parentID="0" restricted="1"><dc:title>%s</dc:title>'
            '<upnp:class>object.container.storageFolder</upnp:class></container>' % (oid, title))


def item(oid, title):
    return ('<item id="%s" parentID="fast" restricted="1"><dc:title>%s</dc:title>'
            '<upnp:class>object.item.audioItem.musicTrack</upnp:class>'
            '<res protocolInfo="http-get:*:audio/mpeg:*" size="200000">http://%s:%d/media/%s.mp3</res></item>'
            % (oid, title, ADDRESS, PORT, oid))


def browse_reply(objects):
    result = xml.sax.saxutils.escape(didl(objects))
    return ('<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:BrowseResponse xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1"><Result>%s</Result>'
            '<NumberReturned>%d</NumberReturned><TotalMatches>%d</TotalMatches><UpdateID>1</UpdateID>'
            '</u:BrowseResponse></s:Body></s:Envelope>' % (result, len(objects), len(objects)))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        log("connection %s" % self.server.server_address[0])

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def hold(self, kind):
        """Keeps the request unanswered until the test releases it, noting when the client gives up."""
        log("held " + kind)
        while not os.path.exists(LOG + ".release"):
            readable, _, _ = select.select([self.connection], [], [], 0.1)
            if readable and not self.connection.recv(1, socket.MSG_PEEK):
                log("dropped " + kind)
                self.close_connection = True
                return False
        log("answered " + kind)
        return True

    def do_GET(self):
        if self.path == "/desc.xml":
            log("describe %s" % self.server.server_address[0])
            return self.reply(200, DESCRIPTION.encode(), [("Content-Type", 'text/xml; charset="utf-8"')])
        if self.path == "/cd.xml":
            return self.reply(200, SCPD.encode(), [("Content-Type", 'text/xml; charset="utf-8"')])
        self.reply(404)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0") or 0)).decode("utf-8", "replace")
        oid = body.split("<ObjectID>", 1)[-1].split("</ObjectID>", 1)[0] if "<ObjectID>" in body else "?"
        log("browse " + oid)
        if oid == "slow" and not self.hold("browse"):
            return
        objects = {"0": [container("slow", "Slow"), container("fast", "Fast")],
                   "fast": [item("song", "Song One")]}.get(oid, [])
        self.reply(200, browse_reply(objects).encode(), [("Content-Type", 'text/xml; charset="utf-8"')])

    def do_SUBSCRIBE(self):
        log("subscribe")
        self.reply(200, headers=[("SID", "uuid:sub-%d" % time.time_ns()), ("TIMEOUT", "Second-1800")])

    def do_UNSUBSCRIBE(self):
        log("unsubscribe")
        if self.hold("unsubscribe"):
            self.reply(200)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def ssdp():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", 1900))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton(ADDRESS)))
    while True:
        data, sender = s.recvfrom(4096)
        if not data.startswith(b"M-SEARCH * HTTP/1.1\r\n"):
            continue
        log("search %s" % sender[0])
        for address in ADDRESSES[:1]:
            # The answer comes from the address its LOCATION names.
            out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
            out.bind((address, 0))
            for nt, usn in USNS:
                reply = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\nLOCATION: %s\r\n"
                         "SERVER: Linux/1 UPnP/1.0 fake/1\r\nST: %s\r\nUSN: %s\r\n\r\n"
                         % (location(address), nt, usn))
                out.sendto(reply.encode(), sender)
            out.close()


USNS = (("upnp:rootdevice", UUID + "::upnp:rootdevice"),
        ("urn:schemas-upnp-org:device:MediaServer:1", UUID + "::urn:schemas-upnp-org:device:MediaServer:1"),
        ("urn:schemas-upnp-org:service:ContentDirectory:1", UUID + "::urn:schemas-upnp-org:service:ContentDirectory:1"))


def notify():
    """ssdp:alive from each address in turn, once the test asks for it."""
    while not os.path.exists(LOG + ".notify"):
        time.sleep(0.1)
    senders = []
    for address in ADDRESSES:
        out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        out.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(address))
        out.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 2)
        out.bind((address, 0))
        senders.append((address, out))
    while True:
        for address, out in senders:
            for nt, usn in USNS:
                alive = ("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\n"
                         "LOCATION: %s\r\nNT: %s\r\nNTS: ssdp:alive\r\nSERVER: Linux/1 UPnP/1.0 fake/1\r\n"
                         "USN: %s\r\n\r\n" % (location(address), nt, usn))
                out.sendto(alive.encode(), ("239.255.255.250", 1900))
            log("notify %s" % address)
            time.sleep(0.3)


def main():
    servers = []
    for address in ADDRESSES:
        server = Server((address, PORT), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        servers.append(server)
    threading.Thread(target=ssdp, daemon=True).start()
    threading.Thread(target=notify, daemon=True).start()

    def stop_first():
        while not os.path.exists(LOG + ".stop-first"):
            time.sleep(0.1)
        servers[0].shutdown()
        servers[0].server_close()
        log("stopped %s" % ADDRESSES[0])

    threading.Thread(target=stop_first, daemon=True).start()
    log("ready")
    sys.stdin.read()
    for server in servers[1:] if os.path.exists(LOG + ".stop-first") else servers:
        server.shutdown()


if __name__ == "__main__":
    main()
