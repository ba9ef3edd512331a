"""Serves a folder on 127.0.0.1 with a port the system chooses; prints the port, then serves."""
import functools
import http.server
import sys


class Quiet(http.server.SimpleHTTPRequestHandler):
    # HTTP/1.1 so that both clients may keep connections alive, as real servers allow.
    protocol_version = "HTTP/1.1"
    # Headers and body go out in separate writes: without this, Nagle's algorithm and the
    # client's delayed acknowledgement stall every response by some 40 ms.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(
    ("127.0.0.1", 0), functools.partial(Quiet, directory=sys.argv[1]))
print(server.server_address[1], flush=True)
server.serve_forever()
