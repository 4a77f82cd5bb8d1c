"""kelvane.exe from the Windows zip asking over HTTPS through Windows' own
TLS (Schannel, as Wine provides it) and through the user's proxy settings,
on the virtual desktop that scripts/with-desktop.sh prepared.

Wine's Schannel checks no certificate chain by itself; libcurl checks it
when it is given a bundle of trust anchors (its manual validation, through
the system's chain engine). Where the chain matters the tests name the test
CA that way (KELVANE_TEST_CA_BUNDLE), to the same program built for the
tests ($KELVANE_TESTING_EXE): the one that ships reads no such variable."""

import base64
import hashlib
import os
import shutil
import socket
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "fake_provider"))
from wine_case import TRIGGER, KelvaneUnderWine, press_until, require_zip  # noqa: E402
from desktop import docked_windows  # noqa: E402
from kelvane_e2e import FakeProvider, app_windows, run, wait_for  # noqa: E402
from connect_proxy import ConnectProxy  # noqa: E402

INTERNET_SETTINGS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings"


def pem_to_der(path):
    with open(path, encoding="ascii") as f:
        body = "".join(line.strip() for line in f if not line.startswith("-----"))
    return base64.b64decode(body)


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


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
        # The program built for the tests, beside the shipped one (the same
        # DLLs).
        cls.testing_exe = os.path.join(cls.app_dir, "kelvane-testing.exe")
        shutil.copy(os.environ["KELVANE_TESTING_EXE"], cls.testing_exe)

    def ask_once(self, provider, host="127.0.0.1", exe=None, **extra_env):
        """Starts kelvane.exe (or `exe`) beside a focused notepad and presses
        the trigger until the provider receives a question, or the program
        reports a failure; gives the stored last answer and the log."""
        self.write_config(self.config_for(provider.url.replace("127.0.0.1", host), {"zhipu": "zk-net-1"}))
        self.open_notepad()
        self.start(exe or self.exe, **extra_env)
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
        stored, log = self.ask_once(provider, host="localhost", exe=self.testing_exe,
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

    # ---- the user's proxy settings ---------------------------------------------

    def proxy(self, auth=None):
        proxy = ConnectProxy(auth=auth)
        self.addCleanup(proxy.close)
        return proxy

    def provider(self, *rules):
        provider = FakeProvider(tls_dir=self.tls_dir)
        self.addCleanup(provider.close)
        provider.add_rules(*rules)
        return provider

    def set_internet_settings(self, **values):
        """Values under Internet Settings, as Windows' proxy settings page
        writes them; all of them gone again after the test."""
        for name, value in values.items():
            kind = "REG_DWORD" if isinstance(value, int) else "REG_SZ"
            self.wine.reg_add(INTERNET_SETTINGS, name, kind, value)
        self.addCleanup(self.wine.reg_add, INTERNET_SETTINGS, "ProxyEnable", "REG_DWORD", 0)
        for name in ("ProxyServer", "ProxyOverride", "AutoConfigURL"):
            self.addCleanup(self.wine.run, "reg", "delete", INTERNET_SETTINGS, "/v", name, "/f")

    def use_proxy(self, server):
        # The provider is on this machine, which Windows exempts unless told
        # <-loopback>.
        self.set_internet_settings(ProxyEnable=1, ProxyServer=server, ProxyOverride="<-loopback>")

    def ask_again(self, answer):
        """Presses the trigger in the running program until `answer` is
        stored or a further failure is logged; gives the stored answer."""
        failures = self.log_text().count("api failed: ")

        def outcome():
            return self.answered(answer) or self.log_text().count("api failed: ") > failures

        self.assertTrue(press_until((TRIGGER,), outcome, timeout=90), "the question got no answer and no failure")
        return self.config().get("last_answer", "")

    def log_text(self):
        try:
            return self.data("debug.log").decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def test_the_users_proxy_setting_carries_the_question(self):
        proxy = self.proxy()
        provider = self.provider({"answer": "经代理的答案"})
        self.use_proxy(f"127.0.0.1:{proxy.port}")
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
        # Wine's own teardown of the process took up to 2.7 s on a loaded
        # machine. A program that waited for the answer would end about
        # 30 s after its icon went; one hung in a detach, never.
        self.assertLess(ended - taken, delay / 4, "kelvane.exe did not end soon after taking its icon away")
        self.assertLess(ended - asked, delay, "kelvane.exe waited for the answer")
        self.assertEqual(self.config()["last_answer"], "旧答案")

    def test_a_proxy_switched_off_is_not_used_by_the_next_question(self):
        # As a proxy client does when it quits: its proxy stops, and it
        # clears Windows' setting. The same host is asked both times.
        proxy = self.proxy()
        provider = self.provider({"answer": "经代理", "times": 1}, {"answer": "直连"})
        self.use_proxy(f"127.0.0.1:{proxy.port}")
        answer, log = self.ask_once(provider)
        self.assertEqual(answer, "经代理", log)
        proxy.close()
        # While the program runs (reg_add would wait for it to end).
        done = self.wine.run("reg", "add", INTERNET_SETTINGS, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f")
        self.assertEqual(done.returncode, 0, done)
        self.assertEqual(self.ask_again("直连"), "直连", self.log_text())
        self.assertEqual(len(provider.chat_requests()), 2)

    # Not shown here, because Wine cannot: an http_proxy variable beside
    # Windows' proxy (Wine's WinINet itself takes http_proxy and no_proxy
    # from the environment as the user's setting), and auto-configuration
    # scripts with their lists of proxies (Wine fetches no AutoConfigURL
    # script). The Win32 unit tests and the Linux tests cover those rules.

    def test_a_proxy_that_wants_a_windows_sign_in_is_offered_the_users(self):
        # The proxy lets nobody through; what Wine can show is that the
        # program answers the challenge with an NTLM negotiate message of
        # the system's own sign-in (Wine's runs ntlm_auth, from winbind).
        proxy = self.proxy(auth="ntlm")
        provider = self.provider({"answer": "不应到达"})
        self.use_proxy(f"127.0.0.1:{proxy.port}")
        answer, log = self.ask_once(provider)
        self.assertEqual(answer, "", log)
        self.assertRegex(log, r"api failed: .*407")
        signed = [h[1] for r in proxy.requests for h in r["headers"] if h[0].lower() == "proxy-authorization"]
        self.assertTrue(signed, f"no sign-in offered: {proxy.requests}")
        self.assertTrue(signed[0].startswith("NTLM TlRMTVNTUAABAAAA"), signed)
        self.assertEqual(provider.chat_requests(), [])


if __name__ == "__main__":
    require_zip()
    if not os.path.isfile(os.environ.get("KELVANE_TESTING_EXE", "")):
        sys.exit("KELVANE_TESTING_EXE must name kelvane-testing.exe of the same build")
    unittest.main(verbosity=2)
