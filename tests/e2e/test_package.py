"""The Debian package: it builds, holds what an installation needs, its unit
passes systemd's checks, and the packaged binary starts with the packaged
configuration as the unit's user, with only the capability the unit grants."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import KOVA_BIN  # noqa: E402

BUILD_DIR = os.path.dirname(os.path.abspath(shutil.which(KOVA_BIN) or KOVA_BIN))

# What an installation needs, as dpkg-deb --contents names it.
EXPECTED_FILES = [
    "./usr/bin/kova",
    "./usr/bin/kova-inspect",
    "./etc/kova/kova.yml",
    "./lib/systemd/system/kova.service",
    "./etc/logrotate.d/kova",
    "./usr/share/man/man1/kova.1.gz",
    "./usr/share/man/man5/kova.yml.5.gz",
]

# Runs in a network namespace of its own (port 80 is free there, whatever
# the machine runs), as the unprivileged user with the unit's capability.
START_SCRIPT = r"""
set -u
ip link set lo up
run() {
  exec setpriv --reuid=nobody --regid=nogroup --clear-groups --no-new-privs \
    --inh-caps=-all,+net_bind_service --ambient-caps=-all,+net_bind_service \
    --bounding-set=-all,+net_bind_service -- "$@"
}
cd "$STATE"
(run "$ROOT/usr/bin/kova" -t -f "$ROOT/etc/kova/kova.yml") >test.out 2>&1
echo "test=$?"
(run "$ROOT/usr/bin/kova" -f "$ROOT/etc/kova/kova.yml") >console.out 2>&1 &
pid=$!
for i in $(seq 1 100); do
  code=$(curl -s -o /dev/null -w '%{http_code}' -H 'Host: localhost' http://127.0.0.1:80/ 2>/dev/null)
  [ "$code" != "000" ] && break
  sleep 0.1
done
echo "front=$code"
echo "metrics=$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:9145/metrics)"
kill -TERM $pid
wait $pid
echo "exit=$?"
"""


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=300, **kw)


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(os.path.join(BUILD_DIR, "CPackConfig.cmake")):
            raise unittest.SkipTest(f"no CPack configuration in {BUILD_DIR}")
        cls.out = tempfile.mkdtemp(prefix="kova-deb-")
        p = run(["cpack", "-G", "DEB", "-B", cls.out], cwd=BUILD_DIR)
        if p.returncode != 0:
            shutil.rmtree(cls.out, ignore_errors=True)
            raise AssertionError("cpack failed:\n" + p.stdout + p.stderr)
        debs = [f for f in os.listdir(cls.out) if f.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(cls.out, debs[0])
        cls.root = os.path.join(cls.out, "root")
        p = run(["dpkg-deb", "-x", cls.deb, cls.root])
        assert p.returncode == 0, p.stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, ignore_errors=True)

    def test_contents_and_control(self):
        p = run(["dpkg-deb", "--contents", self.deb])
        self.assertEqual(p.returncode, 0, p.stderr)
        listed = {line.split()[-1] for line in p.stdout.splitlines() if line.strip()}
        for path in EXPECTED_FILES:
            self.assertIn(path, listed, p.stdout)
        self.assertTrue(any(line.startswith("-rwxr-xr-x") and line.endswith("./usr/bin/kova")
                            for line in p.stdout.splitlines()), p.stdout)
        info = run(["dpkg-deb", "--info", self.deb]).stdout
        self.assertIn("Package: kova", info)
        self.assertRegex(info, r"Depends: .*libssl3")
        conffiles = run(["dpkg-deb", "--info", self.deb, "conffiles"]).stdout
        self.assertEqual(conffiles.split(), ["/etc/kova/kova.yml", "/etc/logrotate.d/kova"])
        self.assertIn("useradd --system", run(["dpkg-deb", "--info", self.deb, "postinst"]).stdout)

    def test_unit_passes_systemd_analyze_and_grants_only_port_binding(self):
        unit = os.path.join(self.root, "lib/systemd/system/kova.service")
        # The package's files on top of what the unit refers to on any
        # system: the standard targets and /bin/kill of ExecReload.
        verify_root = os.path.join(self.out, "verify-root")
        shutil.copytree(self.root, verify_root, symlinks=True, dirs_exist_ok=True)
        os.makedirs(os.path.join(verify_root, "bin"), exist_ok=True)
        shutil.copy("/bin/kill", os.path.join(verify_root, "bin/kill"))
        for name in os.listdir("/lib/systemd/system"):
            if name.endswith(".target"):
                shutil.copy(os.path.join("/lib/systemd/system", name),
                            os.path.join(verify_root, "lib/systemd/system", name), follow_symlinks=True)
        p = run(["systemd-analyze", "verify", "--man=no", f"--root={verify_root}",
                 os.path.join(verify_root, "lib/systemd/system/kova.service")])
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertNotIn("kova.service", p.stderr, p.stderr)  # no complaint about our unit
        settings = {}
        for line in open(unit):
            if "=" in line and not line.startswith("#"):
                k, _, v = line.strip().partition("=")
                settings[k] = v
        for key, value in {
            "User": "kova", "WorkingDirectory": "/var/lib/kova", "StateDirectory": "kova",
            "AmbientCapabilities": "CAP_NET_BIND_SERVICE", "CapabilityBoundingSet": "CAP_NET_BIND_SERVICE",
            "NoNewPrivileges": "true", "ProtectSystem": "strict", "ProtectHome": "true", "PrivateTmp": "true",
            "ReadWritePaths": "/var/lib/kova", "Restart": "on-failure",
            "ExecReload": "/bin/kill -HUP $MAINPID", "ExecStart": "/usr/bin/kova -f /etc/kova/kova.yml",
        }.items():
            self.assertEqual(settings.get(key), value, key)

    def test_logrotate_file_names_every_log_and_signals_the_service(self):
        path = os.path.join(self.root, "etc/logrotate.d/kova")
        text = open(path).read()
        for name in ("default.log", "attacks.log", "suspicious.log", "attacks.json", "access.log"):
            self.assertIn(f"/var/lib/kova/{name}", text)
        self.assertRegex(text, r"postrotate\s+systemctl kill --kill-whom=main --signal=USR1 kova.service")
        # logrotate itself reads it (debug mode changes nothing), with the
        # user of this test for the service's, which only the package creates.
        if shutil.which("logrotate"):
            import grp
            import pwd
            me = f"{pwd.getpwuid(os.getuid()).pw_name} {grp.getgrgid(os.getgid()).gr_name}"
            adapted = os.path.join(self.out, "logrotate.conf")
            with open(adapted, "w") as f:
                f.write(text.replace("kova kova", me))
            state = os.path.join(self.out, "logrotate.state")
            p = run(["logrotate", "-d", "-s", state, adapted])
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            self.assertNotIn("error", (p.stdout + p.stderr).lower())

    def test_man_page_renders(self):
        page = os.path.join(self.root, "usr/share/man/man1/kova.1.gz")
        p = run(["man", "-l", page], env=dict(os.environ, MANWIDTH="80"))
        self.assertEqual(p.returncode, 0, p.stderr)
        text = re.sub(".\b", "", p.stdout)  # bold and underline are overstruck characters
        for word in ("SIGHUP", "--test", "MetricsAddr", "JSONAttackLog"):
            self.assertIn(word, text)

    def test_configuration_reference_renders_every_key(self):
        page = os.path.join(self.root, "usr/share/man/man5/kova.yml.5.gz")
        p = run(["man", "-l", page], env=dict(os.environ, MANWIDTH="100"))
        self.assertEqual(p.returncode, 0, p.stderr)
        text = re.sub(".\b", "", p.stdout)
        for word in ("KOVA.YML(5)", "URLLength", "Ban", "Within", "Reload: fixed at start", "ROUTES", "kova(1)"):
            self.assertIn(word, text)

    def test_packaged_binary_starts_as_the_units_user(self):
        if run(["unshare", "--net", "true"]).returncode != 0:
            self.skipTest("no network namespaces here")
        state = tempfile.mkdtemp(prefix="kova-state-")
        try:
            os.chmod(state, 0o755)
            os.chown(state, 65534, 65534)
            # The unit's user reads the binary and the configuration from the package root.
            os.chmod(self.out, 0o755)
            p = run(["unshare", "--net", "sh", "-c", START_SCRIPT], env=dict(os.environ, ROOT=self.root, STATE=state))
            console = open(os.path.join(state, "console.out")).read() if os.path.exists(
                os.path.join(state, "console.out")) else ""
            results = dict(line.split("=", 1) for line in p.stdout.split() if "=" in line)
            self.assertEqual(results.get("test"), "0", p.stdout + p.stderr + console)
            # 502: the packaged route's backend is not running; kova answered on port 80.
            self.assertEqual(results.get("front"), "502", p.stdout + console)
            self.assertEqual(results.get("metrics"), "200", p.stdout + console)
            self.assertEqual(results.get("exit"), "0", p.stdout + console)
            # Logs and the example file in the working directory, owned by the user.
            for name in ("default.log", "attacks.log", "suspicious.log", "example.kova.yml"):
                path = os.path.join(state, name)
                self.assertTrue(os.path.exists(path), name)
                self.assertEqual(os.stat(path).st_uid, 65534, name)
        finally:
            shutil.rmtree(state, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
