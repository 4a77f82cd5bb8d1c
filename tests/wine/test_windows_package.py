"""What the Windows zip holds besides the program, and what Windows shows
about kelvane.exe: its version resource and its manifest, read from the
file itself; the one version in the program, the installer and the zip's
folder, as Windows' version API reads it under Wine; the DLLs it loads; the
program's own licence and the licence texts of every library that ships,
with where each source came from."""

import os
import re
import shutil
import struct
import sys
import tempfile
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from wine_prefix import WinePrefix  # noqa: E402

ZIP = os.environ.get("KELVANE_ZIP", "")
SETUP = os.environ.get("KELVANE_SETUP", "")
FILE_VERSION = os.environ.get("KELVANE_FILE_VERSION", "")
VERSION = os.environ.get("KELVANE_VERSION", "")
TOP = f"kelvane-{VERSION}/"  # the zip's one folder


def utf16(text):
    return text.encode("utf-16-le")


def imported_functions(exe):
    """{DLL name (lower case): [function names]} from a 64-bit PE file's
    import table, as the Windows loader reads it before the program runs."""
    pe = struct.unpack_from("<I", exe, 0x3C)[0]
    assert exe[pe:pe + 4] == b"PE\0\0", "not a PE file"
    sections, optional_size = struct.unpack_from("<H12xH", exe, pe + 6)
    optional = pe + 24
    assert struct.unpack_from("<H", exe, optional)[0] == 0x20B, "not a 64-bit PE file"
    import_rva = struct.unpack_from("<I", exe, optional + 112 + 8)[0]  # data directory 1
    table = optional + optional_size
    spans = [struct.unpack_from("<8xIIII", exe, table + 40 * i) for i in range(sections)]

    def at(rva):
        for size, address, raw_size, raw in spans:
            if address <= rva < address + max(size, raw_size):
                return raw + rva - address
        raise ValueError(f"RVA {rva:#x} lies in no section")

    def text(rva):
        start = at(rva)
        return exe[start:exe.index(b"\0", start)].decode("ascii")

    imports = {}
    entry = at(import_rva)
    while True:
        lookup, _, _, name, thunks = struct.unpack_from("<IIIII", exe, entry)
        if not name:
            return imports
        functions = imports.setdefault(text(name).lower(), [])
        slot = at(lookup or thunks)
        while (value := struct.unpack_from("<Q", exe, slot)[0]) != 0:
            if not value >> 63:  # by name: a hint, then the name
                functions.append(text(value + 2))
            slot += 8
        entry += 20


def imported_dlls(image):
    """The DLL names a PE32+ image's import table names (lower case)."""
    return list(imported_functions(image))


class WindowsPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.zip = zipfile.ZipFile(ZIP)
        cls.names = cls.zip.namelist()
        cls.exe = cls.zip.read(TOP + "kelvane.exe")

    @classmethod
    def tearDownClass(cls):
        cls.zip.close()

    def string_value(self, key):
        """A value of the version resource's string table: the key, its
        terminating NUL, padding to four bytes, then the value (UTF-16)."""
        found = re.search(re.escape(utf16(key)) + rb"\x00\x00(?:\x00\x00)?((?:[^\x00].|\x00[^\x00])+?)\x00\x00",
                          self.exe, re.DOTALL)
        self.assertIsNotNone(found, f"no {key} in the version resource")
        return found.group(1).decode("utf-16-le")

    def test_version_resource_names_the_program_and_its_version(self):
        self.assertIn(utf16("VS_VERSION_INFO"), self.exe)
        for key, expected in (("FileDescription", "Kelvane"), ("ProductName", "Kelvane"),
                              ("CompanyName", "Kelvane"), ("OriginalFilename", "kelvane.exe"),
                              ("FileVersion", VERSION), ("ProductVersion", VERSION)):
            self.assertEqual(self.string_value(key), expected, key)

    def test_the_zip_holds_one_folder_named_after_the_version(self):
        self.assertEqual({n.split("/")[0] for n in self.names}, {TOP.rstrip("/")})
        self.assertIn(TOP + "kelvane.exe", self.names)

    def test_windows_shows_the_one_version_of_the_program_and_of_the_installer(self):
        # As the file's properties show it: Windows' version API, under Wine.
        root = tempfile.mkdtemp(prefix="kelvane-version-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        wine = WinePrefix(os.path.join(root, "prefix"), os.path.join(root, "home")).make()
        self.addCleanup(wine.end_session)
        exe = os.path.join(root, "kelvane.exe")
        with open(exe, "wb") as f:
            f.write(self.exe)
        numbers = ".".join((VERSION.split(".") + ["0"])[:4])
        for name, path, description in (("kelvane.exe", exe, "Kelvane"), ("kelvane-setup.exe", SETUP, "Kelvane 安装程序")):
            with self.subTest(name):
                done = wine.run(FILE_VERSION, path, timeout=120)
                self.assertEqual(done.returncode, 0, done.stdout)
                shown = dict(line.split(" ", 1) for line in done.stdout.decode("utf-8").splitlines()
                             if " " in line and not line.startswith(("wine:", "fixme:", "err:")))
                self.assertEqual(shown, {"fixed-file": numbers, "fixed-product": numbers,
                                         "FileVersion": VERSION, "ProductVersion": VERSION,
                                         "ProductName": "Kelvane", "FileDescription": description})

    def test_manifest_asks_for_themed_controls_and_names_the_systems_without_dpi(self):
        found = re.search(rb"<assembly [^>]*>.*?</assembly>", self.exe, re.DOTALL)
        self.assertIsNotNone(found, "no manifest in the program")
        manifest = found.group(0).decode("utf-8")
        self.assertIn('name="Microsoft.Windows.Common-Controls" version="6.0.0.0"', manifest)
        for windows in ("8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a", "1f676c76-80e1-4239-95bb-83d0f6d0da78",
                        "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38", "35138b9a-5d96-4fbd-8e2d-a2440225f93a"):
            self.assertIn(f'<supportedOS Id="{{{windows}}}"/>', manifest)
        self.assertIn('level="asInvoker"', manifest)
        # The program declares its DPI awareness itself; a manifest entry
        # would make that declaration fail.
        self.assertNotRegex(manifest.lower(), r"dpiaware|dpiawareness")
        self.assertEqual(len(re.findall(rb"<assembly ", self.exe)), 1, "more than one manifest")

    def test_ffmpeg_is_loaded_from_dlls_that_ship_beside_the_program(self):
        # Linked as DLLs, a user can put a rebuilt FFmpeg in their place.
        imports = [name.lower() for name in imported_dlls(self.exe)]
        shipped = {n[len(TOP):].lower() for n in self.names if n.count("/") == 1}
        for library in ("swscale", "avutil"):
            with self.subTest(library):
                dlls = [d for d in imports if re.fullmatch(rf"{library}-\d+\.dll", d)]
                self.assertEqual(len(dlls), 1, f"kelvane.exe imports {imports}")
                self.assertIn(dlls[0], shipped)
        swscale = [n for n in self.names if re.fullmatch(re.escape(TOP) + r"swscale-\d+\.dll", n)]
        self.assertEqual(len(swscale), 1, "no swscale DLL beside the program")
        avutil = [d.lower() for d in imported_dlls(self.zip.read(swscale[0])) if d.lower().startswith("avutil-")]
        self.assertEqual(len(avutil), 1)
        self.assertIn(avutil[0], shipped)

    def test_the_programs_own_licence_ships_beside_it(self):
        licence = self.zip.read(TOP + "LICENSE.txt").decode("utf-8")
        self.assertIn("MIT License", licence)
        self.assertIn("Copyright (c) 2026 The Kelvane developers", licence)
        self.assertIn("Permission is hereby granted, free of charge", licence)
        readme = self.zip.read(TOP + "licenses/README.txt").decode("utf-8")
        self.assertIn("MIT licence (LICENSE.txt", readme)

    def test_the_program_starts_on_windows_7_without_its_later_updates(self):
        # A function missing from the system's kernel32 keeps the program
        # from starting at all; SetDefaultDllDirectories came to Windows 7
        # only with an update, so the program looks it up when it runs.
        kernel32 = imported_functions(self.exe).get("kernel32.dll", [])
        self.assertIn("GetProcAddress", kernel32, "the import table was not read")
        self.assertNotIn("SetDefaultDllDirectories", kernel32)

    def test_the_shipped_program_reads_no_variable_meant_for_tests(self):
        # Such a variable would replace the system's certificate store. The
        # program built for the tests has the name, in the form the code
        # uses (UTF-16), so the search looks for the right bytes.
        name = utf16("KELVANE_TEST_CA_BUNDLE")
        with open(os.environ["KELVANE_TESTING_EXE"], "rb") as f:
            self.assertTrue(name in f.read(), "the test build names no KELVANE_TEST_CA_BUNDLE")
        for form in (name, b"KELVANE_TEST_CA_BUNDLE"):
            self.assertFalse(form in self.exe, f"the shipped kelvane.exe holds {form!r}")

    def test_every_shipped_library_comes_with_its_licence_and_source(self):
        def texts(folder):
            return [n for n in self.names if n.startswith(f"{TOP}licenses/{folder}/") and not n.endswith("/")]

        expected = {
            "qt": ("LICENSE.LGPL3", "qtbase-opensource-src"),
            "curl": ("COPYING", "curl"),
            "libjpeg-turbo": ("LICENSE.md", "libjpeg-turbo"),
            "ffmpeg": ("COPYING.LGPLv2.1", "ffmpeg"),
            # Header-only: Debian's copyright file carries its MIT notice.
            "nlohmann-json": ("debian-copyright", "nlohmann-json3"),
        }
        for folder, (licence, package) in expected.items():
            with self.subTest(folder):
                names = texts(folder)
                self.assertIn(f"{TOP}licenses/{folder}/{licence}", names)
                self.assertIn(f"{TOP}licenses/{folder}/debian-copyright", names)
                source = self.zip.read(f"{TOP}licenses/{folder}/SOURCE").decode("utf-8")
                self.assertRegex(source, rf"Debian source package {re.escape(package)} \({re.escape(package)}_\S+\.dsc\)")
        runtime = texts("mingw-w64-runtime")
        self.assertIn(TOP + "licenses/mingw-w64-runtime/gcc-mingw-w64-x86-64-posix-runtime-copyright", runtime)
        self.assertIn(TOP + "licenses/mingw-w64-runtime/mingw-w64-x86-64-dev-copyright", runtime)
        self.assertIn("GCC RUNTIME LIBRARY EXCEPTION",
                      self.zip.read(TOP + "licenses/mingw-w64-runtime/gcc-mingw-w64-x86-64-posix-runtime-copyright")
                      .decode("utf-8", "replace").upper())
        self.assertIn("Permission is hereby granted",
                      self.zip.read(TOP + "licenses/nlohmann-json/debian-copyright").decode("utf-8"))

    def test_the_licences_readme_says_how_to_get_each_source_and_offers_it(self):
        readme = self.zip.read(TOP + "licenses/README.txt").decode("utf-8")
        folders = {n.split("/")[2] for n in self.names
                   if n.startswith(TOP + "licenses/") and n.count("/") == 3}
        for folder in folders:
            with self.subTest(folder):
                self.assertRegex(readme, rf"(?m)^  {re.escape(folder)} ")
        for how in ("apt-get source PACKAGE=VERSION", "https://snapshot.debian.org/package/PACKAGE/VERSION/",
                    "dpkg-source -x", "Written offer", "three years", "complete corresponding source"):
            self.assertIn(how, readme)


if __name__ == "__main__":
    if not ZIP or not os.path.isfile(ZIP) or not os.path.isfile(SETUP) or not FILE_VERSION or not VERSION:
        sys.exit("KELVANE_ZIP and KELVANE_SETUP must name the Windows zip and installer, KELVANE_FILE_VERSION"
                 " the version reader and KELVANE_VERSION the project's version")
    unittest.main(verbosity=2)
