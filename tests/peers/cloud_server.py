#!/usr/bin/env python3
"""A fake of the two cloud services (Drive v3 with its OAuth endpoints, and the Dropbox v2 API with its OAuth and
content endpoints) over HTTPS with a test CA, on a free loopback port. It records every request it gets.

    python3 tests/peers/cloud_server.py [--file /REMOTE/PATH=LOCAL_FILE ...]

prints one JSON line {"port", "base", "ca", "log", "dir", "google_email", "dropbox_email", "files": {...}} and serves
until its standard input closes. "log" is a file of JSON lines, one per request: method, path, query, headers, body.

Both drives hold the same tree (Drive by id, Dropbox by path):
    /Movies/            a folder with clip.bin (300,001 bytes)
    /Many/              2,500 files f0000.bin ... f2499.bin of 1 byte
    /big.bin            200 MiB (generated, never on disk)
    /empty.txt          0 bytes
and each --file adds a real local file (its folders must be among those above). Listings come in pages of 1,000
(Drive) and 900 (Dropbox) entries. File bytes are a fixed pseudo-random block
repeated; the SHA-256 of each file is in "files".

Control (plain POST to the same server, no token needed):
    /_control/expire        every access token issued so far is refused from now on (401)
    /_control/revoke        every refresh token issued so far is answered "invalid_grant"
    /_control/fail?path=P   listings of the folder P fail with 500 from now on (no path: none fail)
    /_control/stall?path=P  listings of the folder P get no answer until the client gives up (no path: none)
"""
import base64
import hashlib
import http.server
import json
import os
import random
import re
import select
import shutil
import socketserver
import ssl
import sys
import tempfile
import threading
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402  (the test CA)

GOOGLE_EMAIL = "gina.drive@example.com"
DROPBOX_EMAIL = "dave+box@example.com"
BLOCK = random.Random(7).randbytes(1000003)  # a prime length: an offset error never lines up with the pattern
BIG = 200 * 1024 * 1024
DRIVE_PAGE = 1000
DROPBOX_PAGE = 900
FOLDER_MIME = "application/vnd.google-apps.folder"


def content(size, start, end):
    """Bytes [start, end) of a file of the given size."""
    out = bytearray()
    pos = start
    while pos < end:
        off = pos % len(BLOCK)
        n = min(end - pos, len(BLOCK) - off)
        out += BLOCK[off:off + n]
        pos += n
    return bytes(out)


def sha256_of(size):
    h = hashlib.sha256()
    pos = 0
    while pos < size:
        n = min(size - pos, 8 << 20)
        h.update(content(size, pos, pos + n))
        pos += n
    return h.hexdigest()


class Tree:
    """Entries: path -> {"id", "name", "folder", "size", "parent"}."""

    def __init__(self):
        self.by_path = {}
        self.by_id = {}
        self.add("/", None, True, 0, "root")
        self.add("/Movies", "/", True, 0, "fMovies")
        self.add("/Movies/clip.bin", "/Movies", False, 300001, "fClip")
        self.add("/Many", "/", True, 0, "fMany")
        for i in range(2500):
            self.add("/Many/f%04d.bin" % i, "/Many", False, 1, "fMany%04d" % i)
        self.add("/big.bin", "/", False, BIG, "fBig")
        self.add("/empty.txt", "/", False, 0, "fEmpty")

    def add(self, path, parent, folder, size, fid, local=None):
        e = {"id": fid, "name": path.rsplit("/", 1)[-1], "folder": folder, "size": size, "parent": parent,
             "path": path, "local": local}
        self.by_path[path.lower()] = e
        self.by_id[fid] = e

    def children(self, path):
        return [e for e in self.by_path.values() if e["parent"] == path]


TREE = Tree()


class State:
    lock = threading.Lock()
    codes = {}        # code -> (challenge, client_id, redirect_uri, service)
    access = {}       # token -> service
    refresh = {}      # token -> service
    expired = set()
    revoked = set()
    failing = ""      # a folder path (lower case) whose listings fail
    stalling = ""     # a folder path (lower case) whose listings get no answer
    cursors = {}      # dropbox cursor -> (path, offset)
    links = {}        # link token -> entry
    log = None
    counter = 0

    @classmethod
    def token(cls, prefix):
        with cls.lock:
            cls.counter += 1
            return "%s-%d-%s" % (prefix, cls.counter, base64.urlsafe_b64encode(os.urandom(9)).decode())


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    # ---- plumbing ----
    def record(self, body):
        u = urllib.parse.urlsplit(self.path)
        entry = {"method": self.command, "path": u.path, "query": u.query,
                 "headers": {k.lower(): v for k, v in self.headers.items()},
                 "body": body.decode("utf-8", "replace")}
        with State.lock:
            State.log.write(json.dumps(entry) + "\n")
            State.log.flush()

    def send(self, status, obj=None, raw=None, headers=None, ctype="application/json"):
        data = raw if raw is not None else (json.dumps(obj).encode() if obj is not None else b"")
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if data or obj is not None:
            self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def hold(self):
        """Answers nothing until the client closes the connection (or the stall is lifted, then with 503)."""
        while State.stalling:
            readable, _, _ = select.select([self.connection], [], [], 0.2)
            if readable:
                try:
                    gone = not self.connection.recv(1)
                except (OSError, ValueError):
                    gone = True
                if gone:
                    self.close_connection = True
                    return None
        return self.send(503, {"error": {"code": 503, "message": "stalled"}})

    def bearer(self, service):
        auth = self.headers.get("Authorization", "")
        tok = auth[7:] if auth.startswith("Bearer ") else ""
        with State.lock:
            return State.access.get(tok) == service and tok not in State.expired

    def serve_file(self, entry):
        size = entry["size"]
        start, end = 0, size
        status = 200
        m = re.match(r"bytes=(\d+)-(\d*)$", self.headers.get("Range", ""))
        if m:
            start = int(m.group(1))
            if m.group(2):
                end = min(size, int(m.group(2)) + 1)
            if start >= size and size > 0:
                self.send(416, raw=b"", headers={"Content-Range": "bytes */%d" % size})
                return
            status = 206
        self.send_response(status)
        self.send_header("Content-Length", str(max(0, end - start)))
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Type", "application/octet-stream")
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, max(start, end - 1), size))
        self.end_headers()
        pos = start
        try:
            if entry.get("local"):
                with open(entry["local"], "rb") as f:
                    f.seek(start)
                    self.wfile.write(f.read(end - start))
                return
            while pos < end:
                n = min(end - pos, 1 << 20)
                self.wfile.write(content(size, pos, pos + n))
                pos += n
        except OSError:
            pass

    # ---- dispatch ----
    def do_GET(self):
        self.dispatch(b"")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        self.dispatch(self.rfile.read(length) if length else b"")

    def dispatch(self, body):
        self.record(body)
        u = urllib.parse.urlsplit(self.path)
        q = urllib.parse.parse_qs(u.query, keep_blank_values=True)
        p = u.path
        try:
            if p == "/_control/expire":
                with State.lock:
                    State.expired.update(State.access.keys())
                return self.send(200, {})
            if p == "/_control/revoke":
                with State.lock:
                    State.revoked.update(State.refresh.keys())
                return self.send(200, {})
            if p == "/_control/stall":
                with State.lock:
                    State.stalling = q.get("path", [""])[0].lower()
                return self.send(200, {})
            if p == "/_control/fail":
                with State.lock:
                    State.failing = q.get("path", [""])[0].lower()
                return self.send(200, {})
            if p in ("/o/oauth2/auth", "/oauth2/authorize"):
                return self.authorize(q, "google" if p == "/o/oauth2/auth" else "dropbox")
            if p in ("/oauth2/v4/token", "/oauth2/token"):
                return self.token(body, "google" if p == "/oauth2/v4/token" else "dropbox")
            if p.startswith("/drive/v3/"):
                return self.drive(p, q)
            if p.startswith("/2/"):
                return self.dropbox(p, body)
            if p.startswith("/dl/"):
                with State.lock:
                    entry = State.links.get(p[4:])
                return self.serve_file(entry) if entry else self.send(404, {"error": "no such link"})
            self.send(404, {"error": "not here"})
        except (ValueError, KeyError) as e:
            self.send(400, {"error": "bad request: %s" % e})

    # ---- OAuth ----
    def authorize(self, q, service):
        redirect = q["redirect_uri"][0]
        if q.get("code_challenge_method", [""])[0] != "S256" or not q.get("code_challenge", [""])[0]:
            return self.send(400, {"error": "PKCE required"})
        if not re.match(r"^http://127\.0\.0\.1:\d+/$", redirect):
            return self.send(400, {"error": "redirect must be loopback"})
        code = State.token("code")
        with State.lock:
            State.codes[code] = (q["code_challenge"][0], q["client_id"][0], redirect, service)
        loc = redirect + "?" + urllib.parse.urlencode({"code": code, "state": q["state"][0]})
        self.send(302, raw=b"", headers={"Location": loc})

    def token(self, body, service):
        f = {k: v[0] for k, v in urllib.parse.parse_qs(body.decode(), keep_blank_values=True).items()}
        grant = f.get("grant_type")
        if grant == "authorization_code":
            with State.lock:
                saved = State.codes.pop(f.get("code", ""), None)
            if not saved:
                return self.send(400, {"error": "invalid_grant"})
            challenge, client, redirect, svc = saved
            verifier = f.get("code_verifier", "").encode()
            made = base64.urlsafe_b64encode(hashlib.sha256(verifier).digest()).rstrip(b"=").decode()
            if made != challenge or client != f.get("client_id") or redirect != f.get("redirect_uri") or svc != service:
                return self.send(400, {"error": "invalid_grant"})
            refresh = State.token("refresh")
            with State.lock:
                State.refresh[refresh] = service
        elif grant == "refresh_token":
            refresh = f.get("refresh_token", "")
            with State.lock:
                known = State.refresh.get(refresh) == service and refresh not in State.revoked
            if not known:
                return self.send(400, {"error": "invalid_grant", "error_description": "Token has been revoked."})
        else:
            return self.send(400, {"error": "unsupported_grant_type"})
        access = State.token("access")
        with State.lock:
            State.access[access] = service
        reply = {"access_token": access, "token_type": "bearer", "expires_in": 3600}
        if grant == "authorization_code":
            reply["refresh_token"] = refresh
        self.send(200, reply)

    # ---- Drive ----
    def drive(self, p, q):
        if not self.bearer("google"):
            return self.send(401, {"error": {"code": 401, "message": "Invalid Credentials"}})
        if p == "/drive/v3/about":
            return self.send(200, {"user": {"emailAddress": GOOGLE_EMAIL, "displayName": "Gina"}})
        if p == "/drive/v3/files":
            m = re.match(r"^'((?:[^'\\]|\\.)*)' in parents", q.get("q", [""])[0])
            if not m:
                return self.send(400, {"error": {"code": 400, "message": "bad q"}})
            fid = re.sub(r"\\(.)", r"\1", m.group(1))
            folder = TREE.by_id.get(fid)
            if not folder or not folder["folder"]:
                return self.send(404, {"error": {"code": 404, "message": "File not found"}})
            if State.stalling and folder["path"].lower() == State.stalling:
                return self.hold()
            if State.failing and folder["path"].lower() == State.failing:
                return self.send(500, {"error": {"code": 500, "message": "Backend Error"}})
            kids = sorted(TREE.children(folder["path"]), key=lambda e: e["name"])
            start = int(q.get("pageToken", ["0"])[0] or 0)
            page = kids[start:start + DRIVE_PAGE]
            files = []
            for e in page:
                item = {"id": e["id"], "name": e["name"],
                        "mimeType": FOLDER_MIME if e["folder"] else "application/octet-stream"}
                if not e["folder"]:
                    item["size"] = str(e["size"])
                files.append(item)
            reply = {"files": files}
            if start + DRIVE_PAGE < len(kids):
                reply["nextPageToken"] = str(start + DRIVE_PAGE)
            return self.send(200, reply)
        m = re.match(r"^/drive/v3/files/([^/]+)$", p)
        if m and q.get("alt") == ["media"]:
            e = TREE.by_id.get(urllib.parse.unquote(m.group(1)))
            if not e or e["folder"]:
                return self.send(404, {"error": {"code": 404, "message": "File not found"}})
            return self.serve_file(e)
        self.send(404, {"error": {"code": 404}})

    # ---- Dropbox ----
    def dropbox_entry(self, e):
        if e["folder"]:
            return {".tag": "folder", "name": e["name"], "path_lower": e["path"].lower(), "path_display": e["path"]}
        return {".tag": "file", "name": e["name"], "path_lower": e["path"].lower(), "path_display": e["path"],
                "size": e["size"]}

    def dropbox_page(self, path, start):
        kids = sorted(TREE.children(path), key=lambda e: e["name"])
        page = kids[start:start + DROPBOX_PAGE]
        more = start + DROPBOX_PAGE < len(kids)
        cursor = State.token("cursor")
        with State.lock:
            State.cursors[cursor] = (path, start + DROPBOX_PAGE)
        return {"entries": [self.dropbox_entry(e) for e in page], "cursor": cursor, "has_more": more}

    def dropbox(self, p, body):
        if not self.bearer("dropbox"):
            return self.send(401, {"error_summary": "expired_access_token/", "error": {".tag": "expired_access_token"}})
        if p == "/2/users/get_current_account":
            return self.send(200, {"account_id": "dbid:1", "email": DROPBOX_EMAIL})
        if p == "/2/files/download":
            arg = json.loads(self.headers.get("Dropbox-API-Arg", "{}"))
            e = TREE.by_path.get(arg.get("path", "").lower())
            if not e or e["folder"]:
                return self.send(409, {"error_summary": "path/not_found/"})
            return self.serve_file(e)
        args = json.loads(body.decode() or "null")
        if p == "/2/files/list_folder":
            path = args["path"]
            if path != "" and not path.startswith("/"):
                return self.send(400, {"error_summary": "bad path"})
            e = TREE.by_path.get(path.lower() or "/")
            if not e or not e["folder"]:
                return self.send(409, {"error_summary": "path/not_found/"})
            if State.stalling and e["path"].lower() == State.stalling:
                return self.hold()
            if State.failing and e["path"].lower() == State.failing:
                return self.send(500, {"error_summary": "internal_error/"})
            return self.send(200, self.dropbox_page(e["path"], 0))
        if p == "/2/files/list_folder/continue":
            with State.lock:
                saved = State.cursors.pop(args["cursor"], None)
            if not saved:
                return self.send(409, {"error_summary": "reset/"})
            return self.send(200, self.dropbox_page(*saved))
        if p == "/2/files/get_temporary_link":
            e = TREE.by_path.get(args["path"].lower())
            if not e or e["folder"]:
                return self.send(409, {"error_summary": "path/not_found/"})
            link = State.token("link")
            with State.lock:
                State.links[link] = e
            host = self.headers.get("Host", "127.0.0.1")
            return self.send(200, {"metadata": self.dropbox_entry(e), "link": "https://%s/dl/%s" % (host, link)})
        self.send(404, {"error_summary": "not here"})


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def file_sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def main():
    args = sys.argv[1:]
    while args[:1] == ["--file"] and len(args) >= 2:
        remote, local = args[1].split("=", 1)
        TREE.add(remote, remote.rsplit("/", 1)[0] or "/", False, os.path.getsize(local), "fx%d" % len(TREE.by_id),
                 local)
        args = args[2:]
    folder = tempfile.mkdtemp(prefix="kestrel-cloud-")
    ca, cert, key = peers.make_ca(folder)
    log_path = os.path.join(folder, "requests.log")
    State.log = open(log_path, "w")
    server = Server(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    port = server.server_address[1]
    files = {e["path"]: {"size": e["size"], "id": e["id"],
                         "sha256": file_sha(e["local"]) if e["local"] else sha256_of(e["size"])}
             for e in TREE.by_path.values() if not e["folder"] and e["parent"] != "/Many"}
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"port": port, "base": "https://127.0.0.1:%d" % port, "ca": ca, "log": log_path,
                      "dir": folder, "google_email": GOOGLE_EMAIL, "dropbox_email": DROPBOX_EMAIL,
                      "files": files}), flush=True)
    try:
        sys.stdin.read()
    finally:
        server.shutdown()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
