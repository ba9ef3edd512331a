"""Serves a folder on 127.0.0.1 ... 127.0.0.N (one port the system chooses on the first, the same
on the others), every answer after a delay. Prints the port, then serves.
Usage: serve_slow.py FOLDER HOSTS DELAY_SECONDS"""
import functools
import http.server
import socket
import sys
import threading
import time

folder, hosts, delay = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])


class Slow(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def do_GET(self):
        time.sleep(delay)
        super().do_GET()

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 256


handler = functools.partial(Slow, directory=folder)
first = Server(("127.0.0.1", 0), handler)
port = first.server_address[1]
servers = [first] + [Server(("127.0.0.%d" % n, port), handler) for n in range(2, hosts + 1)]
for server in servers[1:]:
    threading.Thread(target=server.serve_forever, daemon=True).start()
print(port, flush=True)
first.serve_forever()
