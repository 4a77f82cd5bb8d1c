#!/usr/bin/env python3
"""A recording HTTP proxy on 127.0.0.1 for Kelvane's tests: it only tunnels
(CONNECT), only to this machine, and records every request it was sent.

Python 3 standard library only. As a module: ConnectProxy(). As a program:

    connect_proxy.py [--record FILE] [--auth SCHEME[:USER:PASSWORD]]

prints "PORT <n>" once listening and runs until its stdin is closed. Every
request is appended to FILE as one JSON line, before it is answered:
{"method", "target", "headers" (a list of [name, value] pairs)}.

--auth ntlm (or negotiate) answers every CONNECT with 407 and that scheme
in Proxy-Authenticate, as a proxy that wants a Windows sign-in does before
the handshake; --auth basic:USER:PASSWORD tunnels only requests that carry
those credentials, and answers 407 to the others.
"""

import argparse
import base64
import json
import os
import socket
import sys
import threading


class ConnectProxy:
    def __init__(self, record=None, auth=None):
        self.requests = []  # dicts as recorded, oldest first
        self.lock = threading.Lock()
        self.record_file = record
        self.auth = auth
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(16)
        self.port = self.server.getsockname()[1]
        self.closing = False
        self.open_sockets = set()
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def targets(self):
        with self.lock:
            return [r["target"] for r in self.requests]

    def close(self):
        """Stops as a proxy program that quits: no new connections, and the
        tunnels it carried are cut."""
        self.closing = True
        self.server.close()
        with self.lock:
            sockets, self.open_sockets = self.open_sockets, set()
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _accept(self):
        while not self.closing:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            with self.lock:
                self.open_sockets.add(client)
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _record(self, entry):
        with self.lock:
            self.requests.append(entry)
            if self.record_file:
                with open(self.record_file, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry) + "\n")

    def _allowed(self, headers):
        if not self.auth:
            return True
        scheme, _, credentials = self.auth.partition(":")
        if scheme.lower() != "basic":
            return False
        expected = "Basic " + base64.b64encode(credentials.encode()).decode()
        return any(k.lower() == "proxy-authorization" and v == expected for k, v in headers)

    def _serve(self, client):
        with client:
            buffered = b""
            # A client that signs in keeps the connection for its next try.
            while True:
                while b"\r\n\r\n" not in buffered:
                    chunk = client.recv(4096)
                    if not chunk:
                        return
                    buffered += chunk
                head, buffered = buffered.split(b"\r\n\r\n", 1)
                lines = head.decode("latin-1").split("\r\n")
                words = lines[0].split()
                headers = [[k.strip(), v.strip()] for k, _, v in (line.partition(":") for line in lines[1:])]
                entry = {"method": words[0] if words else "", "target": words[1] if len(words) > 1 else "",
                         "headers": headers}
                self._record(entry)
                if entry["method"] != "CONNECT":
                    client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                    return
                if not self._allowed(headers):
                    scheme = self.auth.partition(":")[0].lower()
                    challenge = {"basic": 'Basic realm="test"', "ntlm": "NTLM"}.get(scheme, "Negotiate")
                    client.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: " +
                                   challenge.encode() + b"\r\nContent-Length: 0\r\n\r\n")
                    continue
                break
            host, port = entry["target"].rsplit(":", 1)
            if host not in ("127.0.0.1", "localhost"):  # never out of this machine
                client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                return
            try:
                upstream = socket.create_connection((host, int(port)), timeout=30)
            except OSError:
                client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                return
            with upstream:
                with self.lock:
                    self.open_sockets.add(upstream)
                upstream.settimeout(None)
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                if buffered:
                    upstream.sendall(buffered)
                done = threading.Event()

                def pump(src, dst):
                    try:
                        while True:
                            data = src.recv(65536)
                            if not data:
                                break
                            dst.sendall(data)
                    except OSError:
                        pass
                    try:
                        dst.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
                    done.set()

                threading.Thread(target=pump, args=(upstream, client), daemon=True).start()
                pump(client, upstream)
                done.wait(30)


def main(argv):
    parser = argparse.ArgumentParser(description="Recording CONNECT proxy for tests.")
    parser.add_argument("--record")
    parser.add_argument("--auth")
    args = parser.parse_args(argv)
    proxy = ConnectProxy(args.record, args.auth)
    sys.stdout.write("PORT %d\n" % proxy.port)
    sys.stdout.flush()
    # Ends with the test that holds the other end of stdin.
    while os.read(0, 4096):
        pass
    proxy.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
