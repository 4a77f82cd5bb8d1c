"""Fails when C++ sources use a name reserved for the implementation: one
that starts with an underscore and a capital letter, or holds two
underscores in a row. Names the system headers define are allowed."""

import pathlib
import re
import sys

ALLOWED = {"_Exit", "_WIN32", "_WIN64", "_UNICODE", "_MSC_VER", "__cplusplus", "__has_include",
           "__attribute__", "__GNUC__", "__clang__", "__FILE__", "__LINE__", "__func__",
           "__declspec", "__stdcall", "__linux__", "__APPLE__", "__has_feature",
           "__SANITIZE_ADDRESS__", "__BYTE_ORDER__", "__ORDER_LITTLE_ENDIAN__", "__x86_64__", "__aarch64__",
           "__builtin_trap", "_SC_PAGESIZE"}
NAME = re.compile(r"(?<![A-Za-z0-9_])(_[A-Z]\w*|[A-Za-z_]\w*__\w*|__\w+)")
# Strings, characters and comments, which may quote anything.
NOISE = re.compile(r'R"(?P<d>[^(\s]*)\(.*?\)(?P=d)"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'|//[^\n]*|/\*.*?\*/',
                   re.S)


def offending(text):
    code = NOISE.sub(" ", text)
    return sorted({m.group(1) for m in NAME.finditer(code)} - ALLOWED)


def main(roots):
    found = []
    for root in roots:
        for path in sorted(pathlib.Path(root).rglob("*")):
            if path.suffix in (".h", ".hpp", ".cpp", ".c") and path.is_file():
                for name in offending(path.read_text(encoding="utf-8", errors="replace")):
                    found.append(f"{path}: {name}")
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
