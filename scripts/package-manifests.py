#!/usr/bin/env python3
"""Writes the package-manager manifests of a Windows release, from the
version file and the SHA256SUMS that scripts/build-windows.sh writes beside
the two downloads:

  winget/manifests/k/Kelvane/Kelvane/<version>/   winget's multi-file form
      Kelvane.Kelvane.yaml                        (version, installer and
      Kelvane.Kelvane.installer.yaml              default-locale files, laid
      Kelvane.Kelvane.locale.en-US.yaml           out as winget-pkgs keeps them)
  scoop/kelvane.json                              a Scoop manifest of the zip

  package-manifests.py DOWNLOAD_URL [--homepage URL] [--build DIR] [--out DIR]

DOWNLOAD_URL is the https:// folder that will hold kelvane-setup.exe and
kelvane-win64.zip; --homepage defaults to it. --build is the folder of the
downloads (default build-win64/), --out where the manifests go (default
manifests/ in it). Prints the paths of the files written. Exit status 2 for
bad arguments, 1 when the downloads and SHA256SUMS disagree."""

import argparse
import hashlib
import json
import os
import re
import sys
import urllib.parse

import yaml

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SETUP = "kelvane-setup.exe"
ZIP = "kelvane-win64.zip"
IDENTIFIER = "Kelvane.Kelvane"
# The name and publisher that the installer writes to its uninstall entry,
# and the entry's key name (what winget calls a nullsoft installer's
# product code); scripts/windows-installer/kelvane.nsi.
NAME = "Kelvane"
PUBLISHER = "Kelvane"
PRODUCT_CODE = "Kelvane"
MANIFEST_VERSION = "1.10.0"
LOCALE = "en-US"
DESCRIPTION = ("Asks a vision chat model about the monitor under the mouse pointer on a hotkey "
               "and shows the short answer in a small box that never takes the keyboard focus.")


class Refused(Exception):
    def __init__(self, text, status=1):
        super().__init__(text)
        self.status = status


def https_url(text, what):
    """An absolute https:// address, as given; refuses anything else."""
    parts = urllib.parse.urlsplit(text)
    if parts.scheme != "https" or not parts.hostname or parts.query or parts.fragment:
        raise Refused(f"{what} must be an https:// address without query or fragment: {text!r}", 2)
    if re.search(r"[\s\"'<>\\]", text) or any(ord(c) < 0x20 or ord(c) == 0x7F for c in text):
        raise Refused(f"{what} holds a space, quote or control character: {text!r}", 2)
    return text


def read_sums(build):
    """{file name: sha256} from SHA256SUMS, checked against the files."""
    path = os.path.join(build, "SHA256SUMS")
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError as e:
        raise Refused(f"no SHA256SUMS in {build} (scripts/build-windows.sh writes it): {e.strerror}") from e
    sums = {}
    for line in lines:
        m = re.fullmatch(r"([0-9a-f]{64}) [ *](.+)", line)
        if not m:
            raise Refused(f"{path}: not a sha256sum line: {line!r}")
        sums[m.group(2)] = m.group(1)
    for name in (SETUP, ZIP):
        if name not in sums:
            raise Refused(f"{path} names no {name}")
        with open(os.path.join(build, name), "rb") as f:
            if hashlib.sha256(f.read()).hexdigest() != sums[name]:
                raise Refused(f"{name} is not the file {path} was written for")
    return sums


def winget_manifests(version, setup_url, sha256, homepage):
    """{file name: document} of winget's multi-file form."""
    common = {"PackageIdentifier": IDENTIFIER, "PackageVersion": version}
    return {
        f"{IDENTIFIER}.yaml": {
            **common,
            "DefaultLocale": LOCALE,
            "ManifestType": "version",
            "ManifestVersion": MANIFEST_VERSION,
        },
        f"{IDENTIFIER}.installer.yaml": {
            **common,
            "InstallerLocale": "zh-CN",
            "InstallerType": "nullsoft",
            "Scope": "user",
            "InstallModes": ["interactive", "silent", "silentWithProgress"],
            # NSIS's own: /S silent, /D= the folder (last, unquoted).
            "InstallerSwitches": {"Silent": "/S", "SilentWithProgress": "/S",
                                  "InstallLocation": "/D=<INSTALLPATH>"},
            "UpgradeBehavior": "install",
            # The installer's exit status besides 0 (README, "Command line").
            "ExpectedReturnCodes": [
                {"InstallerReturnCode": 1, "ReturnResponse": "cancelledByUser"},
                {"InstallerReturnCode": 2, "ReturnResponse": "packageInUse"},
            ],
            "ProductCode": PRODUCT_CODE,
            "AppsAndFeaturesEntries": [
                {"DisplayName": NAME, "Publisher": PUBLISHER, "ProductCode": PRODUCT_CODE},
            ],
            "Installers": [
                {"Architecture": "x64", "InstallerUrl": setup_url, "InstallerSha256": sha256.upper()},
            ],
            "ManifestType": "installer",
            "ManifestVersion": MANIFEST_VERSION,
        },
        f"{IDENTIFIER}.locale.{LOCALE}.yaml": {
            **common,
            "PackageLocale": LOCALE,
            "Publisher": PUBLISHER,
            "PackageName": NAME,
            "PackageUrl": homepage,
            "License": "MIT",
            "ShortDescription": DESCRIPTION,
            "Moniker": "kelvane",
            "Tags": ["screenshot", "ocr", "vision", "ai", "tray"],
            "ManifestType": "defaultLocale",
            "ManifestVersion": MANIFEST_VERSION,
        },
    }


def scoop_manifest(version, zip_url, sha256, homepage):
    # No "persist": config.json and the log live in %APPDATA%\kelvane, which
    # an update leaves alone; keys.txt is read once, on the first start.
    return {
        "version": version,
        "description": DESCRIPTION,
        "homepage": homepage,
        "license": "MIT",
        "architecture": {"64bit": {"url": zip_url, "hash": sha256}},
        "extract_dir": f"kelvane-{version}",
        "bin": "kelvane.exe",
        "shortcuts": [["kelvane.exe", NAME]],
        "notes": ["Type the API keys in the tray menu's settings (设置), or put keys.txt into $dir "
                  "before the first start."],
    }


def yaml_text(document):
    kind = document["ManifestType"]
    body = yaml.safe_dump(document, sort_keys=False, allow_unicode=True, default_flow_style=False, width=1000)
    return (f"# yaml-language-server: $schema=https://aka.ms/winget-manifest.{kind}.{MANIFEST_VERSION}.schema.json\n"
            + body)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    print(os.path.relpath(path, ROOT) if path.startswith(ROOT + os.sep) else path)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("download_url")
    parser.add_argument("--homepage")
    parser.add_argument("--build", default=os.path.join(ROOT, "build-win64"))
    parser.add_argument("--out")
    args = parser.parse_args(argv)
    try:
        base = https_url(args.download_url, "the download address").rstrip("/") + "/"
        homepage = https_url(args.homepage or base, "the home page")
        with open(os.path.join(ROOT, "VERSION"), encoding="utf-8") as f:
            version = f.readline().strip()
        if not re.fullmatch(r"\d+\.\d+\.\d+", version):
            raise Refused(f"VERSION holds {version!r}, not x.y.z")
        sums = read_sums(args.build)
    except Refused as e:
        print(f"package-manifests: {e}", file=sys.stderr)
        return e.status
    out = args.out or os.path.join(args.build, "manifests")

    winget = os.path.join(out, "winget", "manifests", IDENTIFIER[0].lower(), *IDENTIFIER.split("."), version)
    for name, document in winget_manifests(version, base + SETUP, sums[SETUP], homepage).items():
        write(os.path.join(winget, name), yaml_text(document))
    scoop = scoop_manifest(version, base + ZIP, sums[ZIP], homepage)
    write(os.path.join(out, "scoop", "kelvane.json"), json.dumps(scoop, indent=4, ensure_ascii=False) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
