"""The package-manager manifests of a release (scripts/package-manifests.py),
checked against what winget's manifest schema 1.10.0 and Scoop's app
manifests ask of each field, and against the downloads they name: winget's
three files (version, installer, default locale) and Scoop's manifest of the
zip; and what the script refuses. That the winget manifest names the
uninstall entry the installer really writes is test_installer.py's."""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SCRIPT = os.path.join(ROOT, "scripts", "package-manifests.py")
BUILD = os.environ.get("KELVANE_WIN_BUILD", "")
VERSION = os.environ.get("KELVANE_VERSION", "")
URL = "https://downloads.example.org/kelvane/"


def generate(*args, build=None):
    return subprocess.run([sys.executable, SCRIPT, *args, "--build", build or BUILD],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


# ---- field rules: each check returns what is wrong, or None -----------------------

def text(pattern=None, low=1, high=None):
    def check(value):
        if not isinstance(value, str):
            return f"{value!r} is a {type(value).__name__}, not a string"
        if len(value) < low or (high and len(value) > high):
            return f"{value!r} is not {low} to {high} characters long"
        if pattern and not re.fullmatch(pattern, value):
            return f"{value!r} does not match {pattern}"
        return None
    return check


def one_of(*values):
    return lambda value: None if value in values else f"{value!r} is none of {values}"


def integer(low, high, never=()):
    def check(value):
        if not isinstance(value, int) or isinstance(value, bool) or not low <= value <= high or value in never:
            return f"{value!r} is not an integer from {low} to {high} other than {never}"
        return None
    return check


def list_of(item, high, low=1):
    def check(value):
        if not isinstance(value, list) or not low <= len(value) <= high:
            return f"{value!r} is not a list of {low} to {high} entries"
        if len({repr(v) for v in value}) != len(value):
            return f"{value!r} holds an entry twice"
        return next((f"[{i}]: {p}" for i, v in enumerate(value) if (p := item(v))), None)
    return check


def mapping(fields, required=(), free=()):
    """A mapping whose keys are those of `fields` (checked) or `free` (other
    fields of the format, left unchecked), with every `required` one."""
    def check(value):
        if not isinstance(value, dict):
            return f"{value!r} is not a mapping"
        missing = [k for k in required if k not in value]
        if missing:
            return f"required {missing} missing"
        unknown = [k for k in value if k not in fields and k not in free]
        if unknown:
            return f"{unknown} are no fields of this manifest"
        return next((f"{k}: {p}" for k, v in value.items() if k in fields and (p := fields[k](v))), None)
    return check


# https://github.com/microsoft/winget-pkgs/tree/master/doc/manifest/schema/1.10.0
_ID = r'[^.\s\\/:*?"<>|\x01-\x1f]{1,32}'
WINGET_ID = text(rf"{_ID}(\.{_ID}){{1,7}}", high=128)
WINGET_VERSION = text(r'[^\\/:*?"<>|\x01-\x1f]+', high=128)
WINGET_LOCALE = text(r"([a-zA-Z]{2,3}|[iI]-[a-zA-Z]+|[xX]-[a-zA-Z]{1,8})(-[a-zA-Z]{1,8})*", high=20)
WINGET_URL = text(r"[Hh][Tt][Tt][Pp][Ss]?://.+", high=2048)
WINGET_INSTALLER_TYPES = ("msix", "msi", "appx", "exe", "zip", "inno", "nullsoft", "wix", "burn", "pwa",
                          "portable", "advancedInstaller")
SWITCH = text(high=512)
RETURN_CODE = integer(-2147483648, 4294967295, never=(0,))
RETURN_RESPONSES = ("packageInUse", "packageInUseByApplication", "installInProgress", "fileInUse",
                    "missingDependency", "diskFull", "insufficientMemory", "invalidParameter", "noNetwork",
                    "contactSupport", "rebootRequiredToFinish", "rebootRequiredForInstall", "rebootInitiated",
                    "cancelledByUser", "alreadyInstalled", "downgrade", "blockedByPolicy", "systemNotSupported",
                    "custom")
PRODUCT_CODE = text(high=255)


def winget_common(manifest_type, fields, required, free=()):
    return mapping({"PackageIdentifier": WINGET_ID, "PackageVersion": WINGET_VERSION,
                    "ManifestType": one_of(manifest_type), "ManifestVersion": one_of("1.10.0"), **fields},
                   ("PackageIdentifier", "PackageVersion", "ManifestType", "ManifestVersion", *required), free)


# Fields of the installer file that may sit at its root or in an installer.
_INSTALLER_FIELDS = {
    "InstallerLocale": WINGET_LOCALE,
    "InstallerType": one_of(*WINGET_INSTALLER_TYPES),
    "Scope": one_of("user", "machine"),
    "InstallModes": list_of(one_of("interactive", "silent", "silentWithProgress"), 3),
    "InstallerSwitches": mapping({k: SWITCH for k in ("Silent", "SilentWithProgress", "Interactive",
                                                      "InstallLocation", "Log", "Upgrade", "Repair")}
                                 | {"Custom": text(high=2048)}),
    "UpgradeBehavior": one_of("install", "uninstallPrevious", "deny"),
    "ExpectedReturnCodes": list_of(mapping({"InstallerReturnCode": RETURN_CODE,
                                            "ReturnResponse": one_of(*RETURN_RESPONSES),
                                            "ReturnResponseUrl": WINGET_URL},
                                           ("InstallerReturnCode", "ReturnResponse")), 128),
    "InstallerSuccessCodes": list_of(RETURN_CODE, 16),
    "ProductCode": PRODUCT_CODE,
    "AppsAndFeaturesEntries": list_of(mapping({"DisplayName": text(high=256), "Publisher": text(high=256),
                                               "DisplayVersion": text(high=128), "ProductCode": PRODUCT_CODE,
                                               "UpgradeCode": PRODUCT_CODE,
                                               "InstallerType": one_of(*WINGET_INSTALLER_TYPES)}), 128),
}
# Fields of the format this project does not use.
_OTHER_INSTALLER_FIELDS = ("Platform", "MinimumOSVersion", "NestedInstallerType", "NestedInstallerFiles",
                           "Commands", "Protocols", "FileExtensions", "Dependencies", "PackageFamilyName",
                           "Capabilities", "RestrictedCapabilities", "InstallerAbortsTerminal",
                           "InstallLocationRequired", "RequireExplicitUpgrade", "ElevationRequirement",
                           "UnsupportedOSArchitectures", "Markets", "ExcludedMarkets", "UnsupportedArguments",
                           "DisplayInstallWarnings", "ReleaseDate", "InstallationMetadata",
                           "DownloadCommandProhibited", "RepairBehavior", "ArchiveBinariesDependOnPath",
                           "Authentication")
WINGET_RULES = {
    "version": winget_common("version", {"DefaultLocale": WINGET_LOCALE}, ("DefaultLocale",)),
    "installer": winget_common("installer", {
        **_INSTALLER_FIELDS,
        "Installers": list_of(mapping({**_INSTALLER_FIELDS,
                                       "Architecture": one_of("x86", "x64", "arm", "arm64", "neutral"),
                                       "InstallerUrl": WINGET_URL,
                                       "InstallerSha256": text(r"[A-Fa-f0-9]{64}")},
                                      ("Architecture", "InstallerUrl", "InstallerSha256"),
                                      _OTHER_INSTALLER_FIELDS + ("SignatureSha256",)), 1024),
    }, ("Installers",), _OTHER_INSTALLER_FIELDS + ("Channel",)),
    "defaultLocale": winget_common("defaultLocale", {
        "PackageLocale": WINGET_LOCALE,
        "Publisher": text(low=2, high=256),
        "PackageName": text(low=2, high=256),
        "PackageUrl": WINGET_URL,
        "License": text(low=3, high=512),
        "ShortDescription": text(low=3, high=256),
        "Moniker": text(high=40),
        "Tags": list_of(text(high=40), 16),
    }, ("PackageLocale", "Publisher", "PackageName", "License", "ShortDescription"),
        ("PublisherUrl", "PublisherSupportUrl", "PrivacyUrl", "Author", "LicenseUrl", "Copyright",
         "CopyrightUrl", "Description", "Agreements", "Documentations", "ReleaseNotes", "ReleaseNotesUrl",
         "PurchaseUrl", "InstallationNotes")),
}

# https://github.com/ScoopInstaller/Scoop/wiki/App-Manifests
SCOOP_URL = text(r"https://\S+")
SCOOP_HASH = text(r"[a-fA-F0-9]{64}|(sha1|sha256|sha512|md5):([a-fA-F0-9]{32}|[a-fA-F0-9]{40}|[a-fA-F0-9]{64}"
                  r"|[a-fA-F0-9]{128})")
SCOOP_TEXTS = lambda value: (None if isinstance(value, str) and value  # noqa: E731
                             else list_of(text(), 64)(value))
SCOOP_RULES = mapping({
    "version": text(r"[\w\-.+_]+"),
    "description": text(),
    "homepage": SCOOP_URL,
    "license": text(),
    "architecture": mapping({"64bit": mapping({"url": SCOOP_URL, "hash": SCOOP_HASH, "extract_dir": text(),
                                               "bin": SCOOP_TEXTS}, ("url", "hash"))}),
    "url": SCOOP_URL,
    "hash": SCOOP_HASH,
    "extract_dir": text(),
    "bin": SCOOP_TEXTS,
    "shortcuts": list_of(list_of(text(), 4, low=2), 16),
    "notes": SCOOP_TEXTS,
}, ("version", "description", "homepage", "license"),
    ("##", "autoupdate", "checkver", "depends", "env_add_path", "env_set", "extract_to", "innosetup",
     "installer", "persist", "post_install", "pre_install", "psmodule", "suggest", "uninstaller"))


class Manifests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out = tempfile.mkdtemp(prefix="kelvane-manifests-")
        done = generate(URL, "--out", cls.out)
        assert done.returncode == 0, done.stderr
        cls.printed = done.stdout.splitlines()
        cls.winget_dir = os.path.join(cls.out, "winget", "manifests", "k", "Kelvane", "Kelvane", VERSION)
        cls.winget = {}
        for name in sorted(os.listdir(cls.winget_dir)):
            with open(os.path.join(cls.winget_dir, name), "rb") as f:
                cls.winget[name] = f.read()
        with open(os.path.join(cls.out, "scoop", "kelvane.json"), "rb") as f:
            cls.scoop_bytes = f.read()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, ignore_errors=True)

    def documents(self):
        return {name: yaml.safe_load(data.decode("utf-8")) for name, data in self.winget.items()}

    def test_the_script_prints_the_files_it_wrote(self):
        self.assertEqual(sorted(self.printed), sorted(
            [os.path.join(self.winget_dir, n) for n in self.winget] + [os.path.join(self.out, "scoop", "kelvane.json")]))

    def test_winget_files_follow_the_schema_field_by_field(self):
        documents = self.documents()
        by_type = {d["ManifestType"]: (name, d) for name, d in documents.items()}
        self.assertEqual(sorted(by_type), ["defaultLocale", "installer", "version"])
        for manifest_type, (name, document) in by_type.items():
            with self.subTest(name):
                self.assertIsNone(WINGET_RULES[manifest_type](document))

    def test_winget_files_agree_with_each_other_and_are_named_and_placed_as_winget_pkgs_keeps_them(self):
        documents = self.documents()
        version = next(d for d in documents.values() if d["ManifestType"] == "version")
        identifier, locale = version["PackageIdentifier"], version["DefaultLocale"]
        self.assertEqual(sorted(documents), sorted([f"{identifier}.yaml", f"{identifier}.installer.yaml",
                                                    f"{identifier}.locale.{locale}.yaml"]))
        for name, document in documents.items():
            with self.subTest(name):
                self.assertEqual(document["PackageIdentifier"], identifier)
                self.assertEqual(document["PackageVersion"], VERSION)
        self.assertEqual(documents[f"{identifier}.locale.{locale}.yaml"]["PackageLocale"], locale)
        publisher, package = identifier.split(".")
        self.assertTrue(self.winget_dir.endswith(os.path.join(publisher[0].lower(), publisher, package, VERSION)))

    def test_winget_installer_is_the_built_installer_with_its_switches_and_exit_codes(self):
        installer = self.documents()["Kelvane.Kelvane.installer.yaml"]
        entry, = installer["Installers"]
        setup = os.path.join(BUILD, "kelvane-setup.exe")
        self.assertEqual(entry["InstallerUrl"], URL + "kelvane-setup.exe")
        self.assertEqual(entry["InstallerSha256"].lower(), sha256(setup))
        self.assertEqual(entry["Architecture"], "x64")
        self.assertEqual((installer["InstallerType"], installer["Scope"]), ("nullsoft", "user"))
        self.assertEqual(installer["InstallerSwitches"]["Silent"], "/S")
        self.assertEqual(installer["InstallerSwitches"]["InstallLocation"], "/D=<INSTALLPATH>")
        # The README's exit statuses: 1 cancelled on a page, 2 Kelvane runs.
        self.assertEqual({c["InstallerReturnCode"]: c["ReturnResponse"] for c in installer["ExpectedReturnCodes"]},
                         {1: "cancelledByUser", 2: "packageInUse"})

    def test_files_are_utf8_without_tabs_and_versions_stay_text(self):
        for name, data in {**self.winget, "kelvane.json": self.scoop_bytes}.items():
            with self.subTest(name):
                text = data.decode("utf-8")
                self.assertNotIn("\t", text)
                self.assertNotIn("\r", text)
        # A version such as 1.10 would read back as the number 1.1.
        self.assertRegex(self.winget["Kelvane.Kelvane.yaml"].decode(), rf"(?m)^PackageVersion: '?{re.escape(VERSION)}'?$")

    def test_scoop_manifest_follows_the_format_and_unpacks_the_built_zip(self):
        scoop = yaml.safe_load(self.scoop_bytes.decode("utf-8"))  # JSON is YAML
        self.assertIsNone(SCOOP_RULES(scoop))
        self.assertEqual(scoop["version"], VERSION)
        self.assertEqual(scoop["license"], "MIT")
        # Settings live in %APPDATA%\kelvane: nothing of the app's folder to keep.
        self.assertNotIn("persist", scoop)
        download = scoop["architecture"]["64bit"]
        zip_path = os.path.join(BUILD, "kelvane-win64.zip")
        self.assertEqual(download["url"], URL + "kelvane-win64.zip")
        self.assertEqual(download["hash"].lower(), sha256(zip_path))
        with zipfile.ZipFile(zip_path) as z:
            names = set(z.namelist())
        self.assertEqual(scoop["extract_dir"], f"kelvane-{VERSION}")
        for program in [scoop["bin"]] + [s[0] for s in scoop["shortcuts"]]:
            self.assertIn(f"{scoop['extract_dir']}/{program}", names)

    def test_refuses_what_it_cannot_publish_and_writes_nothing(self):
        stale = tempfile.mkdtemp(prefix="kelvane-stale-")
        self.addCleanup(shutil.rmtree, stale, ignore_errors=True)
        for name in ("kelvane-setup.exe", "kelvane-win64.zip", "SHA256SUMS"):
            shutil.copy(os.path.join(BUILD, name), stale)
        with open(os.path.join(stale, "kelvane-win64.zip"), "ab") as f:
            f.write(b"changed after the sums")
        empty = tempfile.mkdtemp(prefix="kelvane-empty-")
        self.addCleanup(shutil.rmtree, empty, ignore_errors=True)
        cases = [
            # (download address, build folder, exit status, what the message says)
            ("http://downloads.example.org/", BUILD, 2, "https://"),
            ("https://downloads.example.org/?v=1", BUILD, 2, "https://"),
            ("https://downloads.example.org/my folder/", BUILD, 2, "space"),
            ("downloads.example.org", BUILD, 2, "https://"),
            (URL, stale, 1, "kelvane-win64.zip is not the file"),
            (URL, empty, 1, "no SHA256SUMS"),
        ]
        for url, build, status, message in cases:
            with self.subTest(url=url, build=build):
                out = tempfile.mkdtemp(prefix="kelvane-refused-")
                self.addCleanup(shutil.rmtree, out, ignore_errors=True)
                done = generate(url, "--out", out, build=build)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(message, done.stderr)
                self.assertEqual(os.listdir(out), [])


if __name__ == "__main__":
    if not BUILD or not os.path.isfile(os.path.join(BUILD, "SHA256SUMS")) or not VERSION:
        sys.exit("KELVANE_WIN_BUILD must name the folder of the Windows downloads and KELVANE_VERSION the version")
    unittest.main(verbosity=2)
