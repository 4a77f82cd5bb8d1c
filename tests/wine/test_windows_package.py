"""What the Windows zip holds besides the program, and what Windows shows
about kelvane.exe: its version resource and its manifest, read from the
file itself; the licence texts of every library that ships."""

import os
import re
import sys
import unittest
import zipfile

ZIP = os.environ.get("KELVANE_ZIP", "")
VERSION = os.environ.get("KELVANE_VERSION", "")


def utf16(text):
    return text.encode("utf-16-le")


class WindowsPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.zip = zipfile.ZipFile(ZIP)
        cls.names = cls.zip.namelist()
        cls.exe = cls.zip.read("kelvane/kelvane.exe")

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
            return [n for n in self.names if n.startswith(f"kelvane/licenses/{folder}/") and not n.endswith("/")]

        expected = {
            "qt": ("LICENSE.LGPL3", "qtbase-opensource-src"),
            "curl": ("COPYING", "curl"),
            "libjpeg-turbo": ("LICENSE.md", "libjpeg-turbo"),
            "ffmpeg": ("COPYING.LGPLv2.1", "ffmpeg"),
        }
        for folder, (licence, package) in expected.items():
            with self.subTest(folder):
                names = texts(folder)
                self.assertIn(f"kelvane/licenses/{folder}/{licence}", names)
                self.assertIn(f"kelvane/licenses/{folder}/debian-copyright", names)
                source = self.zip.read(f"kelvane/licenses/{folder}/SOURCE").decode("utf-8")
                self.assertRegex(source, rf"Debian source package {re.escape(package)} \({re.escape(package)}_\S+\.dsc\)")
        runtime = texts("mingw-w64-runtime")
        self.assertIn("kelvane/licenses/mingw-w64-runtime/gcc-mingw-w64-x86-64-posix-runtime-copyright", runtime)
        self.assertIn("kelvane/licenses/mingw-w64-runtime/mingw-w64-x86-64-dev-copyright", runtime)
        self.assertIn("GCC RUNTIME LIBRARY EXCEPTION",
                      self.zip.read("kelvane/licenses/mingw-w64-runtime/gcc-mingw-w64-x86-64-posix-runtime-copyright")
                      .decode("utf-8", "replace").upper())
        self.assertIn("kelvane/licenses/README.txt", self.names)


if __name__ == "__main__":
    if not ZIP or not os.path.isfile(ZIP) or not VERSION:
        sys.exit("KELVANE_ZIP must name the Windows zip and KELVANE_VERSION the project's version")
    unittest.main(verbosity=2)
