"""The Debian package as packaging/build-deb makes it from this build, checked with dpkg-deb,
lintian, man and systemd-analyze (the unit verified inside the unpacked package)."""
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import deploytest as dt


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, **kw)


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="sw-deb-")
        agent = os.environ["SW_AGENT"]
        r = run([os.path.join(dt.SOURCE_DIR, "packaging", "build-deb"), os.path.dirname(agent),
                 cls.dir], env=dict(os.environ, SW_DEB_COMPRESSION="gzip"))
        if r.returncode != 0:
            shutil.rmtree(cls.dir)
            raise AssertionError(f"build-deb failed:\n{r.stderr}")
        cls.deb = r.stdout.strip().splitlines()[-1]
        cls.version = run([agent, "-version"]).stdout.split()[1].removeprefix("v")
        cls.root = os.path.join(cls.dir, "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name]).stdout.strip()

    def test_name_and_control_fields(self):
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        self.assertEqual(os.path.basename(self.deb), f"sigwarden_{self.version}_{arch}.deb")
        self.assertEqual(self.field("Version"), self.version)
        depends = [d.strip().split(" ")[0] for d in self.field("Depends").split(",")]
        # dpkg-shlibdeps found the libraries the binary links (libc, SRT, SQLite, Net-SNMP).
        for lib in ("libc6", "adduser"):
            self.assertIn(lib, depends)
        for prefix in ("libsrt", "libsqlite3", "libsnmp", "libcurl"):
            self.assertTrue(any(d.startswith(prefix) for d in depends), (prefix, depends))
        self.assertEqual(self.field("Recommends"), "ffmpeg")
        self.assertNotIn("ffmpeg", self.field("Depends"))

    def test_contents_owners_and_modes(self):
        listing = run(["dpkg-deb", "--contents", self.deb]).stdout
        entries = {}
        for line in listing.splitlines():
            perm, owner, _, _, _, path = line.split(None, 5)
            entries[path.removeprefix(".").rstrip("/")] = (perm, owner)
        want = {
            "/usr/bin/sigwarden": "-rwxr-xr-x",
            "/lib/systemd/system/sigwarden.service": "-rw-r--r--",
            "/usr/share/snmp/mibs/SIGWARDEN-MIB.txt": "-rw-r--r--",
            "/usr/share/man/man1/sigwarden.1.gz": "-rw-r--r--",
            "/etc/sigwarden/sigwarden.env": "-rw-------",  # it holds secrets
            "/usr/share/doc/sigwarden/copyright": "-rw-r--r--",
            "/usr/share/doc/sigwarden/examples/sigwarden-rules.yml": "-rw-r--r--",
            "/usr/share/doc/sigwarden/examples/sigwarden.json": "-rw-r--r--",
        }
        for path, perm in want.items():
            with self.subTest(path=path):
                self.assertEqual(entries.get(path), (perm, "root/root"))
        self.assertEqual(set(o for _, o in entries.values()), {"root/root"})
        ctl = os.path.join(self.dir, "control")
        subprocess.run(["dpkg-deb", "-e", self.deb, ctl], check=True)
        with open(os.path.join(ctl, "conffiles")) as f:
            self.assertEqual(f.read().split(), ["/etc/sigwarden/sigwarden.env"])
        for script in ("postinst", "prerm", "postrm"):
            with self.subTest(script=script):
                self.assertEqual(run(["sh", "-n", os.path.join(ctl, script)]).returncode, 0)

    def test_man_page_has_every_option_and_no_warnings(self):
        page = os.path.join(self.root, "usr/share/man/man1/sigwarden.1.gz")
        with gzip.open(page, "rt", encoding="utf-8") as f:
            roff = f.read()
        usage = run([os.environ["SW_AGENT"], "-h"]).stderr
        options = re.findall(r"^  -([\w-]+)", usage, re.M)
        self.assertGreater(len(options), 20)
        for o in options:
            self.assertIn("\\fB\\-" + o.replace("-", "\\-") + "\\fR", roff, o)
        self.assertIn(self.version, roff)
        # What lintian's manpage check runs: groff must have nothing to say.
        r = run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page],
                env=dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")

    def test_lintian_is_clean(self):
        if not shutil.which("lintian"):
            self.skipTest("lintian missing")
        # The test build is a sanitizer build: its hardening and its size are not the package's.
        r = run(["lintian", "--no-tag-display-limit", "--fail-on", "error,warning",
                 "--suppress-tags", "hardening-no-fortify-functions", self.deb])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_unit_verifies_inside_the_package(self):
        # systemd-analyze verify reads the unit from the unpacked package (it checks that
        # ExecStart exists and that the man page in Documentation= opens); the system's own
        # units supply the targets it is ordered against.
        os.makedirs(os.path.join(self.root, "usr/lib/systemd"), exist_ok=True)
        shutil.copytree("/usr/lib/systemd/system", os.path.join(self.root, "usr/lib/systemd/system"),
                        symlinks=True, dirs_exist_ok=True)
        r = run(["systemd-analyze", "verify", f"--root={self.root}", "sigwarden.service"],
                env=dict(os.environ, MANPATH=os.path.join(self.root, "usr/share/man")))
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

    def test_unit_exposure_score(self):
        unit = os.path.join(self.root, "lib/systemd/system/sigwarden.service")
        r = run(["systemd-analyze", "security", "--offline=true", "--threshold=20", unit])
        m = re.search(r"Overall exposure level for sigwarden.service: ([\d.]+)", r.stdout)
        self.assertIsNotNone(m, r.stdout + r.stderr)
        print(f"systemd-analyze security: exposure {m.group(1)}", file=sys.stderr)
        self.assertLessEqual(float(m.group(1)), 2.0, r.stdout)


if __name__ == "__main__":
    sys.exit(unittest.main(verbosity=2))
