#!/usr/bin/python3
"""A scriptable HTTP/1.1 server for the cache tests, on the loopback.

Prints its port on the first line of standard output and serves until its
standard input closes. POST /_script {"path": P, "responses": [...]} sets the
answers for GET P, used in order (the last one repeats). A response may hold:
  status (default 200), headers {name: value}, body (text), size (generated
  body of that many bytes, byte i = i % 251), truncate (send only that many
  bytes of the body, then close; 0 closes right after the headers), hold
  (wait until POST /_release/<name> before answering), pause and pause_at
  (after pause_at bytes of the body, wait until POST /_release/<pause>; a
  name never released stalls the answer for two minutes), chunked (send the
  body in chunks without Content-Length; with truncate, close before the
  last chunk), location (a redirect target), file (serve that file's bytes).
GET /_log gives the paths requested so far, in order of arrival.
"""
import json
import os
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
scripts = {}
log = []
events = {}

BLOCK = bytes(i % 251 for i in range(251 * 4177))


def event(name):
    with lock:
        return events.setdefault(name, threading.Event())


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", ctype="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        n = int(self.headers.get("Content-Length", 0))
        data = self.rfile.read(n)
        if self.path == "/_script":
            script = json.loads(data)
            with lock:
                scripts[script["path"]] = list(script["responses"])
            self.reply(200, b"ok")
        elif self.path.startswith("/_release/"):
            event(self.path[len("/_release/"):]).set()
            self.reply(200, b"ok")
        else:
            self.reply(404)

    def do_GET(self):
        try:
            self.serve_get()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def serve_get(self):
        if self.path == "/_log":
            with lock:
                data = json.dumps(log).encode()
            self.reply(200, data, "application/json")
            return
        with lock:
            log.append(self.path)
            todo = scripts.get(self.path)
            resp = None
            if todo:
                resp = todo.pop(0) if len(todo) > 1 else todo[0]
        if resp is None:
            self.reply(404, b"no such file")
            return
        if "hold" in resp:
            event(resp["hold"]).wait(120)
        status = resp.get("status", 200)
        if "size" in resp:
            size = int(resp["size"])
            body = None
        elif "file" in resp:
            with open(resp["file"], "rb") as f:
                body = f.read()
            size = len(body)
        else:
            body = resp.get("body", "").encode()
            size = len(body)
        self.send_response(status)
        for k, v in resp.get("headers", {}).items():
            self.send_header(k, v)
        if "location" in resp:
            self.send_header("Location", resp["location"])
        chunked = bool(resp.get("chunked"))
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(size))
        self.end_headers()
        limit = int(resp.get("truncate", size))
        pause_at = int(resp.get("pause_at", 0)) if "pause" in resp else None

        def pause():
            self.wfile.flush()
            event(resp["pause"]).wait(120)

        sent = 0
        if pause_at == 0:
            pause()
        while sent < limit:
            end = limit if pause_at is None or sent >= pause_at else min(limit, pause_at)
            if body is not None:
                chunk = body[sent:end]
            else:
                start = sent % len(BLOCK)
                chunk = BLOCK[start:start + min(len(BLOCK) - start, end - sent)]
            if chunked:
                self.wfile.write(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
            else:
                self.wfile.write(chunk)
            sent += len(chunk)
            if sent == pause_at:
                pause()
        if chunked and limit == size:
            self.wfile.write(b"0\r\n\r\n")
        if limit < size:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    # Held requests may still wait; end at once.
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
