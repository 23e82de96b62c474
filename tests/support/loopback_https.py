#!/usr/bin/env python3
"""A loopback HTTPS server for the update tests.

  loopback_https.py CERT KEY ROOT

Serves the files of ROOT on 127.0.0.1 at a free port and prints "PORT <n>" once it listens:
  /files/<name>     the file, with Content-Length
  /nolength/<name>  the file without Content-Length; the body ends when the connection closes
anything else, a missing file included, is 404 Not Found. Lines on standard input:
  hold <name>       from now on a body of that file stops after its first half ...
  release <name>    ... until this line, which lets every held one go on
Each such line is answered "DONE <line>" once in force. Every request is printed as
"REQUEST <path> <Accept header>", and "HELD <name>" once a held body's first half is out.
The server ends with its standard input.
"""

import http.server
import os
import ssl
import sys
import threading

CHUNK = 16 * 1024

holds = {}
holds_lock = threading.Lock()
print_lock = threading.Lock()


def say(line):
    with print_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def current_hold(name):
    with holds_lock:
        return holds.get(name)


def read_commands():
    for line in sys.stdin:
        words = line.split()
        if len(words) != 2:
            continue
        with holds_lock:
            if words[0] == "hold":
                holds.setdefault(words[1], threading.Event())
            elif words[0] == "release" and words[1] in holds:
                holds.pop(words[1]).set()
        say("DONE %s %s" % (words[0], words[1]))
    # The test is gone: end with it.
    os._exit(0)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        say("REQUEST %s %s" % (self.path, self.headers.get("Accept", "-")))
        parts = self.path.split("/")
        if len(parts) != 3 or parts[1] not in ("files", "nolength") or not parts[2] or parts[2].startswith("."):
            return self.send_error(404)
        mode, name = parts[1], parts[2]
        try:
            with open(os.path.join(self.root, name), "rb") as f:
                body = f.read()
        except OSError:
            return self.send_error(404)

        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if mode == "nolength":
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.flush()

        hold = current_hold(name)
        if hold:
            half = len(body) // 2
            self.write(body[:half])
            say("HELD %s" % name)
            hold.wait()
            body = body[half:]
        self.write(body)

    def write(self, data):
        for i in range(0, len(data), CHUNK):
            self.wfile.write(data[i:i + CHUNK])
            self.wfile.flush()


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Refused handshakes and clients that hang up early are part of the tests.
        say("DROPPED %s" % sys.exc_info()[0].__name__)


def main():
    cert, key, root = sys.argv[1:4]
    Handler.root = root
    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    # The handshake happens in the request's own thread, so a client that refuses the
    # certificate holds up nobody else.
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    threading.Thread(target=read_commands, daemon=True).start()
    say("PORT %d" % server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
