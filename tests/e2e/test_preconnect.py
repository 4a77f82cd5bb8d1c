"""Connecting ahead of a question: opening the counter (or pressing the
trigger) starts connecting to the provider asked first, off the
user-interface thread. A provider that hangs in the middle of that handshake
must not hold anything up: the program still quits at once."""

import socket
import threading
import unittest

from kelvane_e2e import E2ETestCase, app_windows, counter_window, make_config, press, run, tray_icons, wait_for

MULTI = "ctrl+shift+0"


class SilentServer:
    """Accepts TCP connections and never says a word: a TLS handshake
    against it waits for the server's first message forever."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.accepted = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted.append(conn)

    def close(self):
        self.sock.close()
        for conn in self.accepted:
            conn.close()


class PreconnectTest(E2ETestCase):
    def test_quit_from_the_tray_while_a_preconnect_hangs_ends_at_once(self):
        server = SilentServer()
        self.addCleanup(server.close)
        self.start_with_config(make_config("https://127.0.0.1:%d" % server.port, {"zhipu": "zk-test"},
                                           last_answer="旧答案"))
        press(MULTI)
        self.assertTrue(wait_for(lambda: counter_window(self.app.pid)), "no counter")
        self.assertTrue(wait_for(lambda: server.accepted), "no pre-connect was started")
        shown = len(app_windows(self.app.pid))
        icon = tray_icons(self.app.pid)[0]
        run("xdotool", "mousemove", "--window", str(icon), "5", "5", "click", "1")
        self.assertTrue(wait_for(lambda: len(app_windows(self.app.pid)) > shown), "no tray menu")
        press("Up", "Return")  # the last entry of the menu: 退出
        # The hung pre-connect would hold a program that waited for it far
        # longer: until the connection's time limit.
        self.assertEqual(self.app.wait(timeout=40), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
