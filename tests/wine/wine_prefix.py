"""Wine for the tests: a prefix (a Windows user of its own), the environment
its processes get, a lasting session, the user's profile folders and the
registry. Knows nothing of X or of Kelvane.

The Wine programs and the environment come from wine.env beside this file,
which wine-env.sh reads too.

Names for the tests:
  WINE, WINESERVER          the Wine programs
  environment(prefix, home=None, base=None) -> dict
                            a copy of `base` (os.environ) for Wine processes
                            of that prefix: WINEPREFIX, WINEDEBUG,
                            WINEDLLOVERRIDES, HOME when given; without the
                            caller's per-user folders, proxies, CA bundles
  run_to_end(args, env, timeout, check=False, cwd=None) -> CompletedProcess
                            a program to its end, stdout and stderr (kept
                            together in .stdout) through a file, never a pipe
  make_prefix(env, dpi_unaware=False)
                            makes env's prefix once (wineboot --init), with a
                            ready mark; a second caller waits for the first
  end_processes(processes, timeout=30) -> [problem, ...]
                            ends Popen objects: a bounded wait, then a kill
                            and another bounded wait; never raises
  read_user_reg(path) -> {key (lower case): {name: str | int | raw text}}
  WinePrefix(prefix, home)  one prefix and the Wine processes started in it
    .env                    the environment (see environment())
    .make(dpi_unaware=False)
    .run(*args, timeout=120, check=False, **extra_env) -> CompletedProcess
    .start(*args, cwd=None, **extra_env) -> Popen, ended by end_session()
    .settle(timeout=120)    waits until every Wine process of the prefix has
                            ended and the session saved the registry
    .start_session()        a lasting session (wineserver -p, then wineboot)
    .end_session() -> [problem, ...]
                            wineserver -k, the started processes reaped,
                            wineserver -w; each step bounded; never raises
    .user                   the profile's user name
    .profile                its Windows path, C:\\users\\<user>
    .appdata                the Unix path of %APPDATA%
    .unix(windows_path)     the Unix path of a C:\\ path
    .reg_add(key, name, type, data), .reg_query(key, name) -> str | int | None
    .user_reg()             HKEY_CURRENT_USER as Wine last saved it
    .copy(prefix)           a WinePrefix copied from this one (a fresh user
                            in a second or two, where making one takes ten)

Run as a program, for the shell scripts (WINEPREFIX and HOME from the
environment):
  wine_prefix.py make [--dpi-unaware]
  wine_prefix.py start-session
  wine_prefix.py end-session
"""

import fcntl
import glob
import os
import re
import shlex
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def _read_env_file(path):
    values = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            words = shlex.split(line, comments=True)
            if words:
                name, _, value = words[0].partition("=")
                values[name] = value
    return values


_SETTINGS = _read_env_file(os.path.join(HERE, "wine.env"))
WINE = _SETTINGS["KELVANE_WINE"]
WINESERVER = _SETTINGS["KELVANE_WINESERVER"]
READY_MARK = ".kelvane-prefix-ready"

# What the caller's environment may hold that would steer a Windows program
# away from the prefix's own folders, or out through a proxy or another
# trust store than the one a test sets up.
_DROPPED = ("APPDATA", "LOCALAPPDATA", "KELVANE_SMOKE", "WINEPATH", "KELVANE_TEST_CA_BUNDLE",
            "CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR",
            "http_proxy", "https_proxy", "all_proxy", "no_proxy",
            "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY")


def environment(prefix, home=None, base=None):
    env = dict(os.environ if base is None else base)
    for name in _DROPPED:
        env.pop(name, None)
    env["WINEPREFIX"] = prefix
    env["WINEDEBUG"] = _SETTINGS["WINEDEBUG"]
    env["WINEDLLOVERRIDES"] = _SETTINGS["WINEDLLOVERRIDES"]
    if home:
        env["HOME"] = home
    return env


def _wineserver(env, flag, timeout):
    """wineserver with one flag; a problem text, or None. A wineserver that
    outlives its time-out is killed, never left behind."""
    try:
        subprocess.run([WINESERVER, flag], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=timeout)
    except subprocess.TimeoutExpired:
        return f"wineserver {flag} did not return within {timeout} s"
    return None


def run_to_end(args, env, timeout, check=False, cwd=None):
    """Runs a program to its end, its output (stdout and stderr together)
    kept in the result's stdout. The output goes through a file, not a pipe:
    the Wine services a program starts inherit it and would hold a pipe
    open after the program itself has ended."""
    with tempfile.TemporaryFile() as out:
        done = subprocess.run(args, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                              timeout=timeout)
        out.seek(0)
        done.stdout = out.read()
    if check and done.returncode != 0:
        raise subprocess.CalledProcessError(done.returncode, args, done.stdout)
    return done


def make_prefix(env, dpi_unaware=False):
    """Makes the prefix of `env` unless its ready mark says it is made. The
    lock beside it lets several tests that start together make it once.
    dpi_unaware: processes start DPI unaware, as on Windows (Wine makes them
    per-monitor aware by default, which leaves a program's own declaration
    nothing to do)."""
    prefix = env["WINEPREFIX"]
    os.makedirs(os.path.dirname(os.path.abspath(prefix)), exist_ok=True)
    if env.get("HOME"):
        os.makedirs(env["HOME"], exist_ok=True)
    with open(prefix.rstrip("/") + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(os.path.join(prefix, READY_MARK)):
            return
        run_to_end([WINE, "wineboot", "--init"], env, timeout=300, check=True)
        if dpi_unaware:
            run_to_end([WINE, "reg", "add", r"HKCU\Control Panel\Desktop", "/v", "DpiScalingVer",
                        "/t", "REG_DWORD", "/d", "0x1018", "/f"], env, timeout=120, check=True)
        problem = _wineserver(env, "-w", 120)
        if problem:
            raise RuntimeError(problem)
        open(os.path.join(prefix, READY_MARK), "w").close()


def end_processes(processes, timeout=30):
    """Waits for each process up to `timeout`, kills those still running and
    waits again, boundedly. Returns what went wrong instead of raising, so
    that a clean-up in a `finally` never hides the failure that led there."""
    problems = []
    for p in processes:
        try:
            p.wait(timeout)
            continue
        except subprocess.TimeoutExpired:
            problems.append(f"{p.args[:2]} was still running after {timeout} s; killed")
        p.kill()
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            problems.append(f"{p.args[:2]} did not end after a kill")
    return problems


# ---- Wine's registry file ------------------------------------------------------

_ESCAPES = {"a": "\a", "b": "\b", "t": "\t", "n": "\n", "v": "\v", "f": "\f", "r": "\r", "e": "\x1b"}


def _unescape(text):
    """A quoted string of Wine's registry files: \\xN..., up to four hex
    digits, for anything outside printable ASCII; C escapes for the rest."""
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c != "\\":
            out.append(c)
            i += 1
            continue
        c = text[i + 1]
        if c == "x":
            m = re.match(r"[0-9a-fA-F]{1,4}", text[i + 2:])
            out.append(chr(int(m.group(0), 16)))
            i += 2 + len(m.group(0))
        else:
            out.append(_ESCAPES.get(c, c))
            i += 2
    return "".join(out)


def read_user_reg(path):
    """HKEY_CURRENT_USER as Wine saved it: {key path (lower case): {value
    name: str or int}}; string and DWORD values only, the rest as raw text."""
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        return _parse_reg(f.read(), _unescape)


def _parse_reg(text, key_name):
    """The keys and values of a registry file: Wine's own (whose key names
    are escaped like its strings, key_name=_unescape), or what reg export
    writes (key names as they are, key_name=str)."""
    keys, current = {}, None
    for line in text.splitlines():
        m = re.match(r'^\[(.*)\](?: \d+)?$', line)
        if m:
            current = keys.setdefault(key_name(m.group(1)).lower(), {})
            continue
        m = re.match(r'^(@|"(?:[^"\\]|\\.)*")=(.*)$', line)
        if current is None or not m:
            continue
        name = "" if m.group(1) == "@" else _unescape(m.group(1)[1:-1])
        raw = m.group(2)
        if raw.startswith('"') or raw.startswith('str(2):"'):
            current[name] = _unescape(raw[raw.index('"') + 1:-1])
        elif raw.startswith("dword:"):
            current[name] = int(raw[6:], 16)
        else:
            current[name] = raw
    return keys


# ---- one prefix ------------------------------------------------------------------

class WinePrefix:
    def __init__(self, prefix, home, base=None):
        self.prefix = prefix
        self.home = home
        self.env = environment(prefix, home, base)
        self.processes = []

    def make(self, dpi_unaware=False):
        make_prefix(self.env, dpi_unaware)
        return self

    def copy(self, prefix):
        """A copy of this (made, settled) prefix at `prefix`, sharing the home."""
        subprocess.run(["cp", "-a", self.prefix, prefix], check=True, timeout=300)
        return WinePrefix(prefix, self.home, self.env)

    def _env(self, extra):
        env = dict(self.env)
        env.update(extra)
        return env

    def run(self, *args, timeout=120, check=False, cwd=None, **extra_env):
        """A Wine program to its end; its output kept in the result."""
        return run_to_end([WINE, *args], self._env(extra_env), timeout, check, cwd)

    def start(self, *args, cwd=None, **extra_env):
        proc = subprocess.Popen([WINE, *args], env=self._env(extra_env), cwd=cwd, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(proc)
        return proc

    def settle(self, timeout=120):
        problem = _wineserver(self.env, "-w", timeout)
        if problem:
            raise AssertionError(problem)

    def start_session(self):
        """A wineserver that stays when its last client ends, with Wine's
        services up: the programs started afterwards start in a second."""
        problem = _wineserver(self.env, "-p", 60)
        if problem:
            raise AssertionError(problem)
        self.run("wineboot", timeout=300)

    def end_session(self):
        """Ends every Wine process of the prefix and the wineserver itself
        (which saves the registry as it goes). Returns the problems met;
        raises nothing, so that it may run in a `finally`."""
        problems = [p for p in (_wineserver(self.env, "-k", 60),) if p]
        problems += end_processes(self.processes)
        self.processes = []
        problem = _wineserver(self.env, "-w", 120)
        if problem:
            problems.append(problem)
        return problems

    # ---- the profile ------------------------------------------------------------

    @property
    def user(self):
        users = [u for u in glob.glob(os.path.join(self.prefix, "drive_c", "users", "*"))
                 if os.path.basename(u) != "Public" and not os.path.islink(u)]
        assert len(users) == 1, f"not one user profile in the prefix: {users}"
        return os.path.basename(users[0])

    @property
    def profile(self):
        return rf"C:\users\{self.user}"

    @property
    def appdata(self):
        return self.unix(self.profile + r"\AppData\Roaming")

    def unix(self, windows_path):
        assert windows_path[:3].upper() == "C:\\", windows_path
        return os.path.join(self.prefix, "drive_c", *windows_path[3:].split("\\"))

    # ---- the registry -----------------------------------------------------------

    def reg_add(self, key, name, value_type, data):
        """Writes one value through Wine's reg and waits for the session to
        save it, so that the next program and user.reg both see it."""
        done = self.run("reg", "add", key, "/v", name, "/t", value_type, "/d", str(data), "/f")
        assert done.returncode == 0, f"reg add {key} {name}: {done}"
        self.settle()

    def reg_query(self, key, name):
        """The value as the registry holds it now (str for strings, int for
        DWORDs, raw text for the rest), or None when there is none. Read
        through reg export, whose file keeps every character (what reg
        query prints goes through the console's code page)."""
        roots = {"HKCU": "HKEY_CURRENT_USER", "HKLM": "HKEY_LOCAL_MACHINE"}
        head, _, rest = key.partition("\\")
        full = (roots.get(head.upper(), head) + "\\" + rest).lower()
        with tempfile.TemporaryDirectory(dir=os.path.dirname(os.path.abspath(self.prefix))) as folder:
            path = os.path.join(folder, "key.reg")
            done = self.run("reg", "export", key, "Z:" + path.replace("/", "\\"), "/y")
            if done.returncode != 0 or not os.path.exists(path):
                return None
            with open(path, "rb") as f:
                text = f.read().decode("utf-16")
        return _parse_reg(text, str).get(full, {}).get(name)

    def user_reg(self):
        return read_user_reg(os.path.join(self.prefix, "user.reg"))


def _main(argv):
    env = environment(os.environ["WINEPREFIX"])
    wine = WinePrefix(env["WINEPREFIX"], env.get("HOME"))
    if argv[:1] == ["make"]:
        make_prefix(env, dpi_unaware="--dpi-unaware" in argv[1:])
    elif argv == ["start-session"]:
        wine.start_session()
    elif argv == ["end-session"]:
        for problem in wine.end_session():
            print("wine_prefix:", problem, file=sys.stderr)
    else:
        print(__doc__.split("Run as a program")[1], file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(_main(sys.argv[1:]))
