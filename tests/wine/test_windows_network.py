"""kelvane.exe from the Windows zip asking over HTTPS through Windows' own
TLS (Schannel, as Wine provides it) and through the user's proxy settings,
on the virtual desktop that scripts/with-desktop.sh prepared.

Wine's Schannel checks no certificate chain by itself; libcurl checks it
when it is given a bundle of trust anchors (its manual validation, through
the system's chain engine). The tests name the test CA that way
(KELVANE_TEST_CA_BUNDLE, which only tests set) where the chain matters."""

import base64
import hashlib
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_case import TRIGGER, KelvaneUnderWine, press_until, require_zip  # noqa: E402
from desktop import docked_windows  # noqa: E402
from kelvane_e2e import FakeProvider, app_windows, run, wait_for  # noqa: E402

INTERNET_SETTINGS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings"


def pem_to_der(path):
    with open(path, encoding="ascii") as f:
        body = "".join(line.strip() for line in f if not line.startswith("-----"))
    return base64.b64decode(body)


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


class ConnectProxy:
    """An HTTP proxy on 127.0.0.1 that only tunnels (CONNECT), and records
    every target it was asked for."""

    def __init__(self):
        self.targets = []
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(8)
        self.port = self.server.getsockname()[1]
        self.closing = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closing:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self._tunnel, args=(client,), daemon=True).start()

    def _tunnel(self, client):
        with client:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = client.recv(4096)
                if not chunk:
                    return
                head += chunk
            words = head.split(b"\r\n", 1)[0].split()
            if len(words) < 2 or words[0] != b"CONNECT":
                client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                return
            target = words[1].decode("ascii")
            self.targets.append(target)
            host, port = target.rsplit(":", 1)
            if host not in ("127.0.0.1", "localhost"):  # never out of this machine
                client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                return
            with socket.create_connection((host, int(port)), timeout=30) as upstream:
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                rest = head.split(b"\r\n\r\n", 1)[1]
                if rest:
                    upstream.sendall(rest)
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
                    done.set()

                threading.Thread(target=pump, args=(upstream, client), daemon=True).start()
                pump(client, upstream)
                done.wait(5)

    def close(self):
        self.closing = True
        self.server.close()


class WindowsNetwork(KelvaneUnderWine):
    """One Wine prefix for the class, with the test CA in the user's trusted
    root store; each test starts from an empty %APPDATA%\\kelvane and ends
    every Wine process."""

    @classmethod
    def prepare_prefix(cls):
        cls.tls_dir = os.path.join(cls.root, "tls")
        cls.other_ca_dir = os.path.join(cls.root, "other-ca")
        cls.offline_crl_dir = os.path.join(cls.root, "offline-crl")
        # A revocation list on a closed port of this machine: its fetch fails
        # at once, as where a network blocks the list servers.
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        crl_url = f"http://127.0.0.1:{closed.getsockname()[1]}/test-ca.crl"
        closed.close()
        for folder, extra in ((cls.tls_dir, []), (cls.other_ca_dir, []), (cls.offline_crl_dir, ["--crl-url", crl_url])):
            subprocess.run(["/usr/bin/python3", os.environ["KELVANE_FAKE_PROVIDER"], "make-certs", folder, *extra],
                           check=True, capture_output=True, timeout=60)
        # The test CA in the user's trusted root store, in the registry form
        # that the system's store reads: the certificate as property 32.
        der = pem_to_der(os.path.join(cls.tls_dir, "ca.pem"))
        blob = (32).to_bytes(4, "little") + (1).to_bytes(4, "little") + len(der).to_bytes(4, "little") + der
        thumbprint = hashlib.sha1(der).hexdigest().upper()
        cls.wine.reg_add(rf"HKCU\Software\Microsoft\SystemCertificates\Root\Certificates\{thumbprint}",
                         "Blob", "REG_BINARY", blob.hex().upper())

    def ask_once(self, provider, host="127.0.0.1", **extra_env):
        """Starts kelvane.exe beside a focused notepad and presses the
        trigger until the provider receives a question, or the program
        reports a failure; gives the stored last answer and the log."""
        self.write_config(self.config_for(provider.url.replace("127.0.0.1", host), {"zhipu": "zk-net-1"}))
        self.open_notepad()
        self.start(self.exe, **extra_env)
        self.wait_for_log(r"\] started$")

        def outcome():
            stored = self.config().get("last_answer", "")
            return stored or "api failed: " in self.data("debug.log").decode("utf-8", "replace")

        self.assertTrue(press_until((TRIGGER,), outcome, timeout=90), "the question got no answer and no failure")
        return self.config().get("last_answer", ""), self.data("debug.log").decode("utf-8", "replace")

    # ---- tests -----------------------------------------------------------------

    def test_https_with_the_test_ca_in_the_users_root_store(self):
        provider = FakeProvider(tls_dir=self.tls_dir)
        self.addCleanup(provider.close)
        provider.add_rules({"answer": "加密的答案"})
        answer, log = self.ask_once(provider)
        self.assertEqual(answer, "加密的答案", log)
        self.assertEqual(len(provider.chat_requests()), 1)

    def chain_case(self, bundle_dir, answer, server_dir=None):
        provider = FakeProvider(tls_dir=server_dir or self.tls_dir)
        self.addCleanup(provider.close)
        provider.add_rules({"answer": answer})
        # By name: with its own anchors libcurl matches the host against the
        # certificate's DNS names only, never an address.
        stored, log = self.ask_once(provider, host="localhost",
                                    KELVANE_TEST_CA_BUNDLE=windows_path(os.path.join(bundle_dir, "ca.pem")))
        return stored, log, provider

    def test_named_anchors_accept_a_chain_whose_revocation_cannot_be_checked(self):
        # The server's certificate names a revocation list that cannot be
        # fetched, as behind HTTPS scanning, a re-signing proxy or a network
        # that blocks the list servers: its revocation status is unknown.
        stored, log, _ = self.chain_case(self.offline_crl_dir, "链已校验", server_dir=self.offline_crl_dir)
        self.assertEqual(stored, "链已校验", log)

    def test_named_anchors_still_refuse_a_chain_of_another_ca(self):
        stored, log, provider = self.chain_case(self.other_ca_dir, "不应到达")
        self.assertEqual(stored, "", log)
        self.assertRegex(log, r"api failed: .*CertGetCertificateChain trust error")
        self.assertEqual(provider.chat_requests(), [], "a request passed an unchecked chain")

    def test_other_programs_ca_variables_leave_the_system_store_in_charge(self):
        # As some Python setups set them for every program: a bundle without
        # the test CA. Followed, it would refuse the provider.
        provider = FakeProvider(tls_dir=self.tls_dir)
        self.addCleanup(provider.close)
        provider.add_rules({"answer": "系统证书库"})
        other = windows_path(os.path.join(self.other_ca_dir, "ca.pem"))
        answer, log = self.ask_once(provider, SSL_CERT_FILE=other, CURL_CA_BUNDLE=other)
        self.assertEqual(answer, "系统证书库", log)

    def test_the_users_proxy_setting_carries_the_question(self):
        proxy = ConnectProxy()
        self.addCleanup(proxy.close)
        provider = FakeProvider(tls_dir=self.tls_dir)
        self.addCleanup(provider.close)
        provider.add_rules({"answer": "经代理的答案"})
        # As Windows' proxy settings page writes them; the provider is on
        # this machine, which Windows exempts unless told <-loopback>.
        self.wine.reg_add(INTERNET_SETTINGS, "ProxyEnable", "REG_DWORD", 1)
        self.wine.reg_add(INTERNET_SETTINGS, "ProxyServer", "REG_SZ", f"127.0.0.1:{proxy.port}")
        self.wine.reg_add(INTERNET_SETTINGS, "ProxyOverride", "REG_SZ", "<-loopback>")
        self.addCleanup(self.wine.reg_add, INTERNET_SETTINGS, "ProxyEnable", "REG_DWORD", 0)
        answer, log = self.ask_once(provider)
        self.assertEqual(answer, "经代理的答案", log)
        self.assertIn(f"127.0.0.1:{provider.port}", proxy.targets)

    def test_quit_from_the_tray_during_a_slow_https_request_ends_at_once_with_status_zero(self):
        # The question's thread waits inside Windows' TLS for an answer that
        # comes long after the program should have ended: a program that
        # waited for it, or hung in a library's detach code, would still run.
        delay = 40
        provider = FakeProvider(tls_dir=self.tls_dir)
        self.addCleanup(provider.close)
        provider.add_rules({"answer": "太晚了", "delay": delay})
        self.write_config(self.config_for(provider.url, {"zhipu": "zk-net-1"}, last_answer="旧答案"))
        self.open_notepad()
        proc, icon = self.start_program_and_wait_for_its_icon()
        self.assertTrue(press_until((TRIGGER,), provider.chat_requests), "no request reached the provider")
        asked = time.monotonic()

        before = {w[0] for w in app_windows(proc.pid)}
        run("xdotool", "mousemove", "--window", str(icon), "4", "4", "click", "1")
        menu = wait_for(lambda: [w for w in app_windows(proc.pid) if w[0] not in before and w[3] > 40 and w[4] >= 40],
                        timeout=30)
        self.assertTrue(menu, "no menu after a click on the tray icon")
        _, x, y, _, h = menu[0]
        run("xdotool", "mousemove", str(x + 20), str(y + h - 10), "click", "1")  # the last item, 退出
        # The program takes its icon away just before it ends itself (the
        # notification area, another process, removes it at once). The end
        # is timed from there: on a busy machine the click itself may take a
        # while to arrive, which is not the program's doing.
        self.assertTrue(wait_for(lambda: icon not in docked_windows(), timeout=delay - 10), "the icon stayed after 退出")
        taken = time.monotonic()
        try:
            status = proc.wait(timeout=delay)
        except subprocess.TimeoutExpired:
            self.fail(f"kelvane.exe still runs {delay} s after 退出")
        ended = time.monotonic()
        self.assertEqual(status, 0)
        self.assertLess(ended - taken, 2, "kelvane.exe did not end within 2 s of taking its icon away")
        self.assertLess(ended - asked, delay, "kelvane.exe waited for the answer")
        self.assertEqual(self.config()["last_answer"], "旧答案")


if __name__ == "__main__":
    require_zip()
    unittest.main(verbosity=2)
