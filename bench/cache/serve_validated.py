"""Serves a folder on 127.0.0.1 (a port the system chooses, printed first) with an ETag and a
Last-Modified on every file, answering If-None-Match (else If-Modified-Since) with 304 Not Modified
when the file is unchanged. Counts every byte it writes, headers included: GET /__bytes answers
"BYTES REQUESTS NOT_MODIFIED" so far (not counted itself).
Usage: serve_validated.py FOLDER"""
import email.utils
import hashlib
import http.server
import os
import sys
import threading

folder = sys.argv[1]
lock = threading.Lock()
totals = {"bytes": 0, "requests": 0, "not_modified": 0}


class Counting:
    def __init__(self, raw):
        self.raw = raw

    def write(self, data):
        with lock:
            totals["bytes"] += len(data)
        return self.raw.write(data)

    def __getattr__(self, name):  # flush, close, closed, ... as the stream has them
        return getattr(self.raw, name)


class Validated(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/__bytes":
            with lock:
                body = ("%d %d %d\n" % (totals["bytes"], totals["requests"],
                                         totals["not_modified"])).encode()
            head = "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body)
            self.wfile.raw.write(head.encode() + body)
            return
        with lock:
            totals["requests"] += 1
        file = os.path.join(folder, os.path.basename(path))
        if not os.path.isfile(file):
            self.send_error(404)
            return
        data = open(file, "rb").read()
        etag = '"%s"' % hashlib.sha1(data).hexdigest()[:16]
        modified = email.utils.formatdate(os.path.getmtime(file), usegmt=True)
        if "If-None-Match" in self.headers:
            unchanged = self.headers["If-None-Match"] == etag
        else:
            unchanged = self.headers.get("If-Modified-Since") == modified
        self.send_response(304 if unchanged else 200)
        self.send_header("ETag", etag)
        self.send_header("Last-Modified", modified)
        if unchanged:
            with lock:
                totals["not_modified"] += 1
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        kind = "image/png" if file.endswith(".png") else "text/html; charset=utf-8"
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def setup(self):
        super().setup()
        self.wfile = Counting(self.wfile)

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 256


server = Server(("127.0.0.1", 0), Validated)
print(server.server_address[1], flush=True)
server.serve_forever()
