"""The Windows downloads are reproducible: scripts/build-windows.sh, run
again in a fresh folder on the same libraries, gives SHA256SUMS, the
installer and the zip byte for byte as the first build made them, and
nothing that ships names the machine it was built on (its folders, home,
user or host)."""

import getpass
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BUILD = os.environ.get("KELVANE_WIN_BUILD", "")
VERSION = os.environ.get("KELVANE_VERSION", "")
DOWNLOADS = ("SHA256SUMS", "kelvane-setup.exe", "kelvane-win64.zip")


def tree(folder):
    out = {}
    for base, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, folder)] = f.read()
    return out


def first_difference(a, b):
    """Where two byte strings first differ, said for a reader; for a PE file
    also which header field lies there."""
    at = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
    said = f"first difference at byte {at} of {len(a)} / {len(b)}"
    if a[:2] == b"MZ" and len(a) > 0x40:
        pe = int.from_bytes(a[0x3C:0x40], "little")
        for offset, size, field in ((8, 4, "TimeDateStamp"), (24 + 64, 4, "CheckSum")):
            if pe + offset <= at < pe + offset + size:
                said += f" (the PE header's {field})"
    return said


class Rebuild(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        with open(os.path.join(BUILD, ".libraries"), encoding="utf-8") as f:
            cls.libraries = f.read().strip()
        # Beside the first build, so its path differs from the first's.
        cls.again = tempfile.mkdtemp(prefix="rebuild-", dir=BUILD)
        env = dict(os.environ, KELVANE_WIN_BUILD_DIR=cls.again, KELVANE_WIN64_LIBS=cls.libraries,
                   KELVANE_WIN_BUILD_TESTS="OFF")
        # Below the Wine tests that may run beside it, which wait on windows.
        cls.done = subprocess.run(["nice", "-n", "10", os.path.join(ROOT, "scripts", "build-windows.sh")],
                                  env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, timeout=1800)
        cls.output = cls.done.stdout.decode("utf-8", "replace")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.again, ignore_errors=True)

    def setUp(self):
        self.assertEqual(self.done.returncode, 0, self.output[-4000:])

    def stamp(self, build):
        with open(os.path.join(build, ".source-date-epoch"), encoding="utf-8") as f:
            return f.read().strip()

    def test_the_last_lines_name_the_sums_the_installer_and_the_zip(self):
        relative = os.path.relpath(self.again, ROOT)
        self.assertEqual(self.output.splitlines()[-3:], [os.path.join(relative, n) for n in DOWNLOADS])

    def test_a_second_build_in_a_fresh_folder_gives_the_same_bytes(self):
        self.assertEqual(self.stamp(BUILD), self.stamp(self.again),
                         "the first build was made at another commit: run scripts/build-windows.sh again")
        # What ships first, file by file, so that a difference names its file.
        folder = f"dist/kelvane-{VERSION}"
        first, second = tree(os.path.join(BUILD, folder)), tree(os.path.join(self.again, folder))
        self.assertEqual(sorted(first), sorted(second), "the portable folders hold other files")
        differing = [f"{name}: {first_difference(first[name], second[name])}"
                     for name in sorted(first) if first[name] != second[name]]
        self.assertEqual(differing, [], "the portable folder's files differ")
        for name in DOWNLOADS:
            with self.subTest(name):
                with open(os.path.join(BUILD, name), "rb") as f:
                    a = f.read()
                with open(os.path.join(self.again, name), "rb") as f:
                    b = f.read()
                self.assertTrue(a == b, f"{name}: {first_difference(a, b)}")

    def test_sha256sums_checks_out_with_sha256sum(self):
        done = subprocess.run(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=self.again,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertEqual(done.stdout.splitlines(), ["kelvane-setup.exe: OK", "kelvane-win64.zip: OK"])

    def test_nothing_that_ships_names_the_build_machine(self):
        home = os.path.expanduser("~")
        cache = os.path.dirname(os.path.dirname(os.path.realpath(os.path.join(self.libraries, "qt"))))
        marks = {ROOT, BUILD, self.again, cache, os.path.realpath(self.libraries)}
        if home not in ("/", ""):
            marks.add(home)
        user = getpass.getuser()
        marks |= {f"/home/{user}/", f"\\Users\\{user}\\"}
        # A short host name ("vm") is a word of many texts; a longer one is the machine's.
        host = socket.gethostname()
        if len(host) >= 6:
            marks.add(host)
        forms = {m: (m.encode("utf-8"), m.encode("utf-16-le")) for m in marks}
        files = tree(os.path.join(self.again, f"dist/kelvane-{VERSION}"))
        with zipfile.ZipFile(os.path.join(self.again, "kelvane-win64.zip")) as z:
            self.assertEqual(sorted(n for n in z.namelist() if not n.endswith("/")),
                             sorted(f"kelvane-{VERSION}/{n}" for n in files))
        for name in ("kelvane-setup.exe", "kelvane-win64.zip"):
            with open(os.path.join(self.again, name), "rb") as f:
                files[name] = f.read()
        found = sorted(f"{name}: {mark}" for name, data in files.items()
                       for mark, encoded in forms.items() if any(e in data for e in encoded))
        self.assertEqual(found, [])


if __name__ == "__main__":
    if not BUILD or not os.path.isfile(os.path.join(BUILD, "SHA256SUMS")) or not VERSION:
        sys.exit("KELVANE_WIN_BUILD must name the first build (scripts/build-windows.sh) and KELVANE_VERSION"
                 " the version")
    unittest.main(verbosity=2)
