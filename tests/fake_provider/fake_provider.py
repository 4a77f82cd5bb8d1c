#!/usr/bin/env python3
"""A fake OpenAI-compatible chat-completions provider for Kelvane's tests.

Python 3 standard library only (plus the openssl command line for HTTPS).
Run it with /usr/bin/python3.

Commands
--------
serve [options]
    Listens on 127.0.0.1 and answers every POST like a chat-completions
    endpoint, following the rules it was given (below). Once listening it
    prints one line "PORT <n>" on stdout.

      --port N          port to listen on; 0 (default) picks a free one
      --port-file FILE  also write the port number to FILE (atomically)
      --tls-dir DIR     serve HTTPS with DIR/server.pem and DIR/server.key,
                        made by make-certs first when they are missing; trust
                        DIR/ca.pem in the client
      --scenario FILE   a JSON file holding a list of rules to start with
      --record FILE     also append every request as one JSON line to FILE
      --lifetime SECS   exit after this many seconds (default 600)
      --idle-close SECS close a kept-alive connection that has been idle
                        this long, as real servers do
      --ignore-stdin    do not exit when stdin reaches end of file
      --verbose         log each request on stderr

    The server exits when its stdin is closed (so it dies with the test
    that holds the other end of the pipe), after --lifetime seconds, or on
    SIGTERM/SIGINT. Start it with stdin connected to a pipe you keep open,
    not to /dev/null (or pass --ignore-stdin).

make-certs DIR [--crl-url URL]
    Writes a fresh test CA (ca.pem, ca.key) and a server certificate it
    signed for 127.0.0.1 and localhost (server.pem, server.key) into DIR.
    With --crl-url the server certificate names that revocation list (one
    that cannot be fetched makes its revocation status unknown).

Control endpoints (not recorded)
--------------------------------
    POST   /__rules     add one rule (a JSON object) or several (an array)
    DELETE /__rules     remove all rules
    GET    /__requests  every request received so far, oldest first
    DELETE /__requests  forget the requests received so far
    GET    /__wait_requests?count=N  waits until more than N requests are
                        recorded (at most 60 s), then lists them all
                        without their bodies
    GET    /__connections  the connections that carried no control request,
                        oldest first: {"id", "requests" (chat requests on
                        it), "closed" (null while open, else "idle" when the
                        server closed it for idleness, "peer" or "server")}
    POST   /__settings  {"idle_close": SECS or null}, as --idle-close;
                        {"continue": false}: never send "100 Continue" (a
                        client that waits for it sends its body a second late)
    POST   /__release   {"name": NAME}: lets the replies held under NAME go
                        (see "held_as"), and those that come later

A recorded request is an object with "method", "path", "headers" (a list
of [name, value] pairs in the order received), "body" (the body as text,
exactly as sent when it is UTF-8), "time" (seconds since the epoch) and
"connection" (the id of the connection it came on).

Rules
-----
Each request is answered by the first rule that matches it; without one the
default answer is a 200 reply whose content is "fake answer from <model>".
A rule is a JSON object:

    Matching (all that are given must hold):
      "path"         the exact request path
      "path_prefix"  the start of the request path
      "model"        the "model" member of the request's JSON body
      "times"        use the rule this many times, then drop it

    What to send:
      "answer"          shorthand for a 200 chat-completion reply whose
                        message "content" is this text (null allowed)
      "reasoning"       with "answer": also a "reasoning_content"
      "finish_reason"   with "answer": the choice's finish_reason ("stop")
      "status"          the status code (default 200)
      "json"            a JSON value to send as the body
      "body"            a text to send as the body (UTF-8 unless "charset")
      "body_base64"     raw body bytes
      "charset"         encode "body" with this codec and declare it
      "content_type"    the Content-Type (default application/json, or
                        "text/plain; charset=<charset>" with "charset")
      "headers"         further response headers, an object
      "delay"           seconds to wait before answering
      "held_as"         a name: hold the reply until a test releases that
                        name (POST /__release), however long it takes; the
                        request is recorded at once
      "gather"          hold the reply until this many requests taken by
                        "gather" rules are held at once, then answer them
                        together (at most 60 s); a test that sends the
                        missing requests itself releases a held reply
      "byte_interval"   send the body one byte at a time, pausing this long
                        between bytes
      "persona"         answer as that preset provider does: "zhipu",
                        "deepseek", "qwen", "doubao" or "kimi" (personas.py
                        lists what it refuses and its further members)
      "action"          "respond" (default); "stall": read the request and
                        never answer; "reset": drop the connection with a TCP
                        reset; "close": close it without a reply
"""

import argparse
import base64
import json
import os
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# The tests run this script from the source tree, which must stay clean.
sys.dont_write_bytecode = True
import personas  # noqa: E402


def make_certs(folder, crl_url=None):
    """A test CA and a server certificate for 127.0.0.1 and localhost,
    naming crl_url as its revocation list when given."""
    os.makedirs(folder, exist_ok=True)

    def path(name):
        return os.path.join(folder, name)

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", path("ca.key"), "-out", path("ca.pem"),
            "-days", "3", "-subj", "/CN=Kelvane Test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", *ec, "-keyout", path("server.key"), "-out", path("server.csr"),
            "-subj", "/CN=127.0.0.1")
    with open(path("server.ext"), "w") as ext:
        ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                  "basicConstraints=CA:FALSE\n"
                  "keyUsage=critical,digitalSignature\n"
                  "extendedKeyUsage=serverAuth\n")
        if crl_url:
            ext.write(f"crlDistributionPoints=URI:{crl_url}\n")
    openssl("x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"),
            "-CAkey", path("ca.key"), "-set_serial", str(int.from_bytes(os.urandom(8), "big")),
            "-days", "3", "-extfile", path("server.ext"), "-out", path("server.pem"))


def completion(model, answer, reasoning=None, finish_reason="stop"):
    message = {"role": "assistant", "content": answer}
    if reasoning is not None:
        message["reasoning_content"] = reasoning
    return {
        "id": "chatcmpl-fake",
        "object": "chat.completion",
        "created": int(time.time()),
        "model": model,
        "choices": [{"index": 0, "message": message, "finish_reason": finish_reason}],
    }


class State:
    def __init__(self, rules, record_file, idle_close=None):
        self.lock = threading.Lock()
        self.recorded = threading.Condition(self.lock)
        self.rules = list(rules)
        self.requests = []
        self.record_file = record_file
        self.stopping = threading.Event()
        self.idle_close = idle_close
        self.send_continue = True
        self.connections = []  # dicts, see /__connections
        self.control_connections = set()
        self.released = set()  # names of "held_as" that replies may pass
        self.release_changed = threading.Condition(self.lock)
        self.gathered = 0  # requests taken by "gather" rules so far

    def open_connection(self):
        with self.lock:
            entry = {"id": len(self.connections) + 1, "requests": 0, "closed": None}
            self.connections.append(entry)
            return entry

    def close_connection(self, entry, how):
        with self.lock:
            if entry["closed"] is None:
                entry["closed"] = how

    def add_rules(self, rules):
        if isinstance(rules, dict):
            rules = [rules]
        if not isinstance(rules, list) or not all(isinstance(r, dict) for r in rules):
            raise ValueError("rules must be an object or a list of objects")
        with self.lock:
            self.rules.extend(rules)

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)
            self.recorded.notify_all()
            if self.record_file:
                with open(self.record_file, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry, ensure_ascii=False) + "\n")

    def gather(self, count):
        """Holds the caller until `count` gathered requests, this one among
        them, have arrived: the first `count` go together, then the next."""
        with self.lock:
            self.gathered += 1
            group_end = -(-self.gathered // count) * count
            self.recorded.notify_all()
            self.recorded.wait_for(lambda: self.gathered >= group_end, timeout=60)

    def take_rule(self, path, model):
        with self.lock:
            for rule in self.rules:
                if "path" in rule and rule["path"] != path:
                    continue
                if "path_prefix" in rule and not path.startswith(rule["path_prefix"]):
                    continue
                if "model" in rule and rule["model"] != model:
                    continue
                if "times" in rule:
                    rule["times"] -= 1
                    if rule["times"] <= 0:
                        self.rules.remove(rule)
                return dict(rule)
        return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeProvider/1"

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("fake_provider: " + (fmt % args) + "\n")

    def handle(self):
        # The keep-alive loop of BaseHTTPRequestHandler, with an idle limit
        # between requests (and only there) when one is set.
        state = self.server.state
        self.close_connection = True
        self.idle_closed = False
        self.handle_one_request()
        while not self.close_connection:
            limit = state.idle_close
            self.connection.settimeout(limit)
            try:
                ready = self.rfile.peek(1) if limit else b"x"
            except (socket.timeout, TimeoutError):
                self.idle_closed = True
                return
            except OSError:
                return
            if not ready:
                return
            self.connection.settimeout(None)
            self.handle_one_request()

    def finish(self):
        super().finish()
        state = self.server.state
        if self.is_control:
            return
        state.close_connection(self.conn_entry, "idle" if self.idle_closed else
                               ("server" if self.server_closed else "peer"))

    def setup(self):
        super().setup()
        self.is_control = False
        self.server_closed = False
        self.conn_entry = self.server.state.open_connection()

    def _mark_control(self):
        state = self.server.state
        if not self.is_control:
            self.is_control = True
            with state.lock:
                if self.conn_entry in state.connections:
                    state.connections.remove(self.conn_entry)

    def handle_expect_100(self):
        if self.server.state.send_continue:
            return super().handle_expect_100()
        return True

    def _read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _send(self, status, body, content_type, headers=None, byte_interval=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        if byte_interval:
            for i in range(len(body)):
                self.wfile.write(body[i:i + 1])
                self.wfile.flush()
                if self.server.state.stopping.wait(byte_interval):
                    return
        else:
            self.wfile.write(body)

    def _send_json(self, status, value):
        self._send(status, json.dumps(value, ensure_ascii=False).encode("utf-8"),
                   "application/json")

    # Control endpoints.

    def do_GET(self):
        self._read_body()
        self._mark_control()
        if self.path == "/__requests":
            with self.server.state.lock:
                snapshot = list(self.server.state.requests)
            self._send_json(200, snapshot)
        elif self.path.startswith("/__wait_requests?"):
            # Blocks until more than `count` requests are recorded (or 60 s
            # pass), then lists them without their bodies: a benchmark waits
            # here without polling, so it takes no processor time from the
            # program it is timing.
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
            count = int(query.get("count", ["0"])[0])
            state = self.server.state
            with state.recorded:
                state.recorded.wait_for(lambda: len(state.requests) > count, timeout=60)
                snapshot = [{k: v for k, v in r.items() if k != "body"} for r in state.requests]
            self._send_json(200, snapshot)
        elif self.path == "/__connections":
            with self.server.state.lock:
                snapshot = [dict(c) for c in self.server.state.connections]
            self._send_json(200, snapshot)
        else:
            self._send_json(404, {"error": {"message": "no such endpoint"}})

    def do_DELETE(self):
        self._read_body()
        self._mark_control()
        state = self.server.state
        if self.path == "/__rules":
            with state.lock:
                state.rules.clear()
        elif self.path == "/__requests":
            with state.lock:
                state.requests.clear()
        else:
            self._send_json(404, {"error": {"message": "no such endpoint"}})
            return
        self._send_json(200, {"ok": True})

    def do_POST(self):
        raw = self._read_body()
        state = self.server.state
        if self.path == "/__settings":
            self._mark_control()
            try:
                settings = json.loads(raw.decode("utf-8"))
                if "idle_close" in settings:
                    state.idle_close = settings["idle_close"]
                if "continue" in settings:
                    state.send_continue = bool(settings["continue"])
            except (ValueError, AttributeError) as e:
                self._send_json(400, {"error": {"message": str(e)}})
                return
            self._send_json(200, {"ok": True})
            return
        if self.path == "/__release":
            self._mark_control()
            try:
                name = json.loads(raw.decode("utf-8"))["name"]
            except (ValueError, KeyError, TypeError) as e:
                self._send_json(400, {"error": {"message": "no name: %s" % e}})
                return
            with state.lock:
                state.released.add(name)
                state.release_changed.notify_all()
            self._send_json(200, {"ok": True})
            return
        if self.path == "/__rules":
            self._mark_control()
            try:
                state.add_rules(json.loads(raw.decode("utf-8")))
            except ValueError as e:
                self._send_json(400, {"error": {"message": str(e)}})
                return
            self._send_json(200, {"ok": True})
            return

        state.record({
            "method": "POST",
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": raw.decode("utf-8", errors="replace"),
            "time": time.time(),
            "connection": self.conn_entry["id"],
        })
        with state.lock:
            self.conn_entry["requests"] += 1
        try:
            request = json.loads(raw.decode("utf-8"))
        except ValueError:
            request = None
        model = request.get("model") if isinstance(request, dict) else None
        rule = state.take_rule(self.path, model) or {"answer": "fake answer from %s" % model}
        self._act(rule, model, request)

    def _act(self, rule, model, request):
        state = self.server.state
        if rule.get("gather"):
            state.gather(int(rule["gather"]))
        if rule.get("delay") and state.stopping.wait(float(rule["delay"])):
            return
        if "held_as" in rule:
            with state.lock:
                # Woken by a release, or now and then to see whether the
                # server is stopping.
                while rule["held_as"] not in state.released:
                    if state.stopping.is_set():
                        return
                    state.release_changed.wait(0.5)
        action = rule.get("action", "respond")
        if action == "stall":
            state.stopping.wait()
            self.close_connection = True
            return
        if action in ("reset", "close"):
            if action == "reset":
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                           struct.pack("ii", 1, 0))
            self.close_connection = True
            self.server_closed = True
            self.connection.close()
            return

        if "persona" in rule:
            status, body, content_type = personas.respond(rule, request, self.headers)
            self._send(status, body, content_type, rule.get("headers"), rule.get("byte_interval"))
            return
        status = int(rule.get("status", 200))
        content_type = rule.get("content_type")
        if "answer" in rule:
            body = json.dumps(completion(model, rule["answer"], rule.get("reasoning"),
                                         rule.get("finish_reason", "stop")),
                              ensure_ascii=False).encode("utf-8")
        elif "json" in rule:
            body = json.dumps(rule["json"], ensure_ascii=False).encode("utf-8")
        elif "body_base64" in rule:
            body = base64.b64decode(rule["body_base64"])
        elif "charset" in rule:
            body = rule.get("body", "").encode(rule["charset"])
            content_type = content_type or "text/plain; charset=" + rule["charset"]
        else:
            body = rule.get("body", "").encode("utf-8")
        self._send(status, body, content_type or "application/json", rule.get("headers"),
                   rule.get("byte_interval"))


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False

    def __init__(self, port, state, tls, verbose):
        self.state = state
        self.tls = tls
        self.verbose = verbose
        super().__init__(("127.0.0.1", port), Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, on the connection's own thread, so a
        # client that refuses the certificate holds up nobody else.
        # As production servers do: a reply written in several pieces goes
        # out at once instead of waiting for the client's delayed ACK.
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.tls:
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError) as e:
                if self.verbose:
                    sys.stderr.write("fake_provider: TLS handshake failed: %s\n" % e)
                return
        try:
            self.RequestHandlerClass(request, client_address, self)
        finally:
            if self.tls:
                request.close()

    def handle_error(self, request, client_address):
        if self.verbose:
            super().handle_error(request, client_address)


def write_atomically(path, text):
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=".port-")
    with os.fdopen(fd, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def serve(args):
    rules = []
    if args.scenario:
        with open(args.scenario, encoding="utf-8") as f:
            rules = json.load(f)
        if isinstance(rules, dict):
            rules = [rules]
    tls = None
    if args.tls_dir:
        if not (os.path.exists(os.path.join(args.tls_dir, "server.pem"))
                and os.path.exists(os.path.join(args.tls_dir, "server.key"))):
            make_certs(args.tls_dir)
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(os.path.join(args.tls_dir, "server.pem"),
                            os.path.join(args.tls_dir, "server.key"))

    state = State(rules, args.record, args.idle_close)
    server = Server(args.port, state, tls, args.verbose)
    port = server.server_address[1]
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1},
                              daemon=True)
    thread.start()

    def stop(*_):
        state.stopping.set()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if not args.ignore_stdin:
        def watch_stdin():
            # os.read, not sys.stdin: a thread blocked inside the buffered
            # reader holds its lock and aborts the interpreter's shutdown.
            try:
                while os.read(0, 4096):
                    pass
            finally:
                stop()
        threading.Thread(target=watch_stdin, daemon=True).start()

    if args.port_file:
        write_atomically(args.port_file, "%d\n" % port)
    sys.stdout.write("PORT %d\n" % port)
    sys.stdout.flush()

    state.stopping.wait(args.lifetime)
    state.stopping.set()
    server.shutdown()
    server.server_close()
    return 0


def main(argv):
    parser = argparse.ArgumentParser(description="Fake OpenAI-compatible provider for tests.")
    commands = parser.add_subparsers(dest="command", required=True)
    p = commands.add_parser("serve", help="run the server")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--port-file")
    p.add_argument("--tls-dir")
    p.add_argument("--scenario")
    p.add_argument("--record")
    p.add_argument("--lifetime", type=float, default=600.0)
    p.add_argument("--ignore-stdin", action="store_true")
    p.add_argument("--idle-close", type=float)
    p.add_argument("--verbose", action="store_true")
    c = commands.add_parser("make-certs", help="write a test CA and a server certificate")
    c.add_argument("dir")
    c.add_argument("--crl-url")
    args = parser.parse_args(argv)
    if args.command == "make-certs":
        make_certs(args.dir, args.crl_url)
        return 0
    return serve(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
