#!/usr/bin/env python3
"""Small HTTP server for tests: serves a directory, answers redirects and chosen status codes,
and records every request it receives (one JSON line each) so tests can check its headers.

usage: http_server.py ROOT LOGFILE
Listens on 127.0.0.1 on a free port and prints "PORT <n>" once it is ready.

  /_redirect/<code>?to=<url>    answers <code> with Location: <url>
  /_status/<code>/<anything>    answers <code>
  /_chain/<n>/<path>            n redirects (302) down to /<path>
  anything else                 the file under ROOT, or 404
"""
import json
import os
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = os.path.abspath(sys.argv[1])
LOG = sys.argv[2]
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self):
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": {k: v for k, v in self.headers.items()},
        }
        with lock, open(LOG, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def reply(self, code, body=b"", headers=None):
        self.send_response(code)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_GET(self):
        self.record()
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.split("/")
        if url.path.startswith("/_redirect/"):
            to = urllib.parse.parse_qs(url.query).get("to", [""])[0]
            return self.reply(int(parts[2]), headers={"Location": to})
        if url.path.startswith("/_status/"):
            return self.reply(int(parts[2]), b"status " + parts[2].encode())
        if url.path.startswith("/_chain/"):
            n = int(parts[2])
            rest = "/".join(parts[3:])
            to = "/_chain/%d/%s" % (n - 1, rest) if n > 1 else "/" + rest
            if url.query:
                to += "?" + url.query
            return self.reply(302, headers={"Location": to})
        path = os.path.normpath(os.path.join(ROOT, urllib.parse.unquote(url.path).lstrip("/")))
        if not path.startswith(ROOT) or not os.path.isfile(path):
            return self.reply(404, b"not found")
        with open(path, "rb") as f:
            body = f.read()
        self.reply(200, body)

    do_HEAD = do_GET


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
