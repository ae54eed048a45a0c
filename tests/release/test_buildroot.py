"""scripts/verify-release on a machine whose packages are not the build record's: it rebuilds in a
Debian root that mmdebstrap makes of the record's suite, architecture and exact package versions,
and accepts the genuine release there, refuses one whose program differs, and keeps the root in
this machine's cache for the next check; with --here it rebuilds on this machine, and says that a
difference there is the tools'. A version gone from the archive gives way to today's packages,
then to the snapshot archive's; an archive that cannot be reached and a system that is no Debian
release are each refused in a sentence. The record is the unsigned release's, each package at the
version the Debian archive has now (what apt here says), and one package more that this machine
lacks: a machine whose packages differ from the record's, whose root the archive can still give.
What needs no real root (a damaged cache, two checks at once, a stopped check, what keeps a user
from the root, the archives and the snapshot's time) is proved with stand-ins."""

import glob
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import time
import unittest
import urllib.parse
import zipfile

from release.archive import write as write_zip
from processes import SOURCE, read, run, scratch_folder, script
from releases import PROGRAM, in_release
from signing import NAME, UNSIGNED_RELEASE, serve

COMMIT_LINE = " is the release of commit "
# A package that no build needs, and this machine has not.
ABSENT = "hello"


def candidate(package):
    """The version of package that the Debian archive has now, as apt here knows it, or None."""
    said = run(["apt-cache", "policy", package], capture_output=True, text=True).stdout
    found = re.search(r"^\s*Candidate: (\S+)$", said, re.MULTILINE)
    return None if found is None or found.group(1) == "(none)" else found.group(1)


def serve_json(answers):
    """A loopback HTTP server that answers each path of answers with its JSON, and 404 otherwise."""
    return serve({path: json.dumps(answer).encode() for path, answer in answers.items()})


class Environment(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = scratch_folder("buildroot-test-", cls.addClassCleanup)
        # The roots are this machine's user's own cache, as a check's are: made once a machine, for
        # every run and every clone after it. Damaging one is proved on a stand-in's (below).
        cls.env = {}
        with open(os.path.join(UNSIGNED_RELEASE, f"{NAME}.buildinfo"), encoding="utf-8") as file:
            record = file.read()
        if "Toolchain: gcc\n" not in record:
            raise unittest.SkipTest("the unsigned release is not of the gcc toolchain")
        listed = re.findall(r"^ (\S+) \(= [^)]+\),?$", record, re.MULTILINE)
        versions = {package: candidate(package) for package in [*listed, ABSENT]}
        missing = [package for package, version in versions.items() if version is None]
        if missing:
            raise unittest.SkipTest(f"apt here knows no version of {', '.join(missing)}: run apt-get update")
        if run(["dpkg-query", "-W", ABSENT], capture_output=True).returncode == 0:
            raise unittest.SkipTest(f"this machine has {ABSENT}, which the record must name and it lack")
        lines = [f" {package} (= {versions[package]})" for package in sorted(versions)]
        # The root is of the system the release was made on: this machine's, Debian 12 or 13.
        suite = re.search(r"^Build-Distribution: Debian GNU/Linux \d+ \((\w+)\)", record, re.MULTILINE).group(1)
        cls.in_root = f"built with the gcc toolchain in a Debian {suite} root of the build record's packages"
        cls.making = f"verify-release: making a Debian {suite} root of the build record's"
        cls.suite = suite
        cls.record = re.sub(r"^Installed-Build-Depends:\n(?: .*\n)+", "Installed-Build-Depends:\n" + ",\n".join(lines) + "\n",
                            record, flags=re.MULTILINE)

    def release(self, name, record=None, program=None):
        """A folder with the unsigned release's ZIP, its program replaced when given, and the record
        (this suite's, or the one given), which names that ZIP."""
        folder = os.path.join(self.scratch, name)
        os.mkdir(folder)
        package = os.path.join(folder, f"{NAME}.zip")
        shutil.copy(os.path.join(UNSIGNED_RELEASE, f"{NAME}.zip"), package)
        record = record or self.record
        if program is not None:
            with zipfile.ZipFile(package) as opened:
                entries = {entry.split("/", 1)[1]: opened.read(entry) for entry in opened.namelist()}
            seconds = int(re.search(r"^Source-Date-Epoch: (\d+)$", record, re.MULTILINE).group(1))
            genuine = hashlib.sha256(read(package)).hexdigest()
            write_zip(package, seconds, NAME, dict(entries, **{PROGRAM: program}))
            record = record.replace(genuine, hashlib.sha256(read(package)).hexdigest())
        with open(os.path.join(folder, f"{NAME}.buildinfo"), "w", encoding="utf-8") as file:
            file.write(record)
        return package

    def verify(self, package, *options, **env):
        return script("verify-release", *options, package, check=False, env={**self.env, **env})

    def test_rebuilds_in_the_records_root_and_keeps_it_checked(self):
        package = self.release("genuine")
        first = self.verify(package)
        if "is not in the Debian archive" in first.stderr:
            self.skipTest(f"apt's lists here are older than the archive: {first.stderr.splitlines()[-1]}")
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertIn(f"{COMMIT_LINE}", first.stdout)
        self.assertIn(self.in_root, first.stdout.splitlines()[-1])

        # Again: from the cache, made no more.
        again = self.verify(package)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertNotIn(self.making, again.stderr)

        # A program with one byte changed is not the commit's, in the record's own root.
        program = bytearray(read(in_release(UNSIGNED_RELEASE, "program")))
        program[len(program) // 2] ^= 1
        changed = self.verify(self.release("changed", program=bytes(program)))
        self.assertEqual(changed.returncode, 1, changed.stdout)
        self.assertIn("verify-release: Glyphnum.exe is not the program that the commit builds", changed.stderr)
        self.assertIn("the rebuild had the record's own packages", changed.stderr)
        self.assertNotIn(COMMIT_LINE, changed.stdout)

        # With --here, this machine's tools build it: the genuine release is theirs too, and a
        # difference is said to be the tools', which are not the record's.
        here = self.verify(package, "--here")
        self.assertEqual(here.returncode, 0, here.stderr)
        self.assertIn("built with the gcc toolchain on this machine", here.stdout)
        changed_here = self.verify(self.release("changed-here", program=bytes(program)), "--here")
        self.assertEqual(changed_here.returncode, 1, changed_here.stdout)
        self.assertIn("verify-release: Glyphnum.exe is not the program that this machine's tools, which are not the"
                      " build record's, build of the commit", changed_here.stderr)
        self.assertNotIn("is not the program that the commit builds", changed_here.stderr)


    def test_a_version_gone_from_the_archive_gives_way_to_todays_packages_then_the_snapshots(self):
        gone = re.sub(rf"^ {ABSENT} \(= [^)]+\)", f" {ABSENT} (= 0.0-gone)", self.record, flags=re.MULTILINE)
        # A stand-in for the snapshot archive's interface, which knows every recorded version but
        # the gone one.
        known = {f"/mr/binary/{urllib.parse.quote(package)}/{urllib.parse.quote(version)}/binfiles?fileinfo=1":
                 {"result": [{"hash": package, "architecture": "amd64"}],
                  "fileinfo": {package: [{"archive_name": "debian", "first_seen": "20240101T000000Z"}]}}
                 for package, version in re.findall(r"^ (\S+) \(= ([^)]+)\)", self.record, re.MULTILINE) if package != ABSENT}
        address, stop = serve_json(known)
        self.addCleanup(stop)
        env = {"GLYPHNUM_SNAPSHOT": address}
        accepted = self.verify(self.release("gone", gone), **env)
        if "is not in the Debian archive" not in accepted.stderr:
            self.skipTest(f"the archive still has {ABSENT} 0.0-gone")
        self.assertEqual(accepted.returncode, 0, accepted.stderr)
        self.assertIn(f"verify-release: {ABSENT} 0.0-gone is not in the Debian archive (", accepted.stderr)
        self.assertIn(f"any more: trying the Debian {self.suite} packages of today, whose rebuild must give the release"
                      " byte for byte", accepted.stderr)
        # The verdict names each recorded version that the root holds otherwise: the gone one among
        # them (others too, where apt's lists here are older than the archive).
        self.assertRegex(accepted.stdout.splitlines()[-1], rf"built with the gcc toolchain in a Debian {self.suite} root of"
                         rf" today's packages \(where the build record names (.*; )?{ABSENT} 0\.0-gone \(this root's"
                         r" [^)]+\)(; .*)?\)$")
        # Its program changed: today's packages give another ZIP, and the record's own are asked of
        # the snapshot archive, which says it never held one of them.
        program = bytearray(read(in_release(UNSIGNED_RELEASE, "program")))
        program[len(program) // 2] ^= 1
        refused = self.verify(self.release("gone-changed", gone, program=bytes(program)), **env)
        self.assertEqual(refused.returncode, 1, refused.stdout)
        self.assertIn(f"verify-release: the snapshot archive ({address}) never held {ABSENT} 0.0-gone for", refused.stderr)
        self.assertNotIn(COMMIT_LINE, refused.stdout)

    def test_says_in_a_sentence_why_no_root_can_be_made(self):
        other_system = re.sub(r"^Build-Distribution: .*$", "Build-Distribution: Ubuntu 24.04.1 LTS", self.record,
                              flags=re.MULTILINE)
        cases = {
            "an archive that cannot be reached": (None, {"GLYPHNUM_DEBIAN_ARCHIVES": "http://127.0.0.1:9/debian"},
                                                  "verify-release: the Debian archive cannot be reached"),
            "a system that is no Debian release": (other_system, {}, "verify-release: the build record names the system "
                                                                     "Ubuntu 24.04.1 LTS, which is no Debian release"),
        }
        for number, (name, (record, env, message)) in enumerate(cases.items()):
            with self.subTest(case=name):
                # A cache of its own, so that no root made before stands in for the one to make.
                result = self.verify(self.release(f"refused-{number}", record),
                                     **{"XDG_CACHE_HOME": os.path.join(self.scratch, f"cache-{number}"), **env})
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(message, result.stderr)
                self.assertIn("or check on this machine with --here", result.stderr)
                self.assertNotIn("is not the program", result.stderr)
                self.assertNotIn("Traceback", result.stderr)


class WithoutARoot(unittest.TestCase):
    """What the root's making depends on, proved with stand-ins: no root is made."""

    def setUp(self):
        self.scratch = scratch_folder("buildroot-stand-in-", self.addCleanup)
        from release import buildroot

        self.buildroot = buildroot

    def patched(self, name, value):
        old = getattr(self.buildroot, name)
        setattr(self.buildroot, name, value)
        self.addCleanup(setattr, self.buildroot, name, old)

    def written(self, name, text, mode=0o644):
        path = os.path.join(self.scratch, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as file:
            file.write(text)
        os.chmod(path, mode)
        return path

    def test_the_root_takes_only_debians_own_archive_from_this_machines_sources(self):
        listed = self.written("sources.list", "deb http://deb.debian.org/debian bookworm main\n"
                              "deb cdrom:[Debian GNU/Linux 12]/ bookworm main\n"
                              "deb [arch=amd64 signed-by=/etc/apt/keyrings/docker.gpg] https://download.docker.com/linux/debian"
                              " bookworm stable\n"
                              "deb file:///srv/local bookworm main\n")
        self.written("sources.list.d/debian.sources", "Types: deb\nURIs: http://mirror.example.net/debian-security\n"
                     "Suites: bookworm-security\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\n"
                     "Types: deb\nURIs: https://vendor.example.com/apt\nSuites: bookworm\n"
                     "Signed-By: /usr/share/keyrings/vendor.gpg\n\n"
                     "Types: deb\nURIs: http://off.example.org/debian\nSuites: bookworm\nEnabled: no\n")
        self.patched("SOURCES", (listed, os.path.join(self.scratch, "sources.list.d")))
        self.patched("OS_RELEASE", self.written("os-release", 'ID=debian\n'))
        self.assertEqual(self.buildroot.host_archives(),
                         ["http://deb.debian.org/debian", "http://mirror.example.net/debian-security"])
        self.patched("OS_RELEASE", self.written("os-release", 'ID=ubuntu\n'))
        self.assertEqual(self.buildroot.host_archives(), [])

    def test_the_snapshot_that_holds_every_recorded_version(self):
        # What the snapshot archive's interface says of two packages: each version's files, by
        # digest and architecture, and when each first appeared, in which archive.
        def answer(hashes):
            result = [{"hash": digest, "architecture": architecture} for digest, architecture, _ in hashes]
            info = {digest: [{"archive_name": archive, "first_seen": seen} for archive, seen in seen_in]
                    for digest, _, seen_in in hashes}
            return {"result": result, "fileinfo": info}
        answers = {
            "/mr/binary/zlib1g/1%3A1.2.13/binfiles?fileinfo=1": answer([
                ("aa", "amd64", [("debian", "20240301T000000Z"), ("debian", "20240105T120000Z")]),
                ("bb", "i386", [("debian", "20250101T000000Z")])]),
            "/mr/binary/python3.11-minimal/3.11.2-6%2Bdeb12u6/binfiles?fileinfo=1": answer([
                ("cc", "amd64", [("debian-security", "20240210T093000Z"), ("debian-ports", "20240101T000000Z")])]),
        }
        address, stop = serve_json(answers)
        self.addCleanup(stop)
        self.patched("SNAPSHOT", address)
        system = ("bookworm", "amd64", {"zlib1g": "1:1.2.13", "python3.11-minimal": "3.11.2-6+deb12u6", "git": None})
        moment = self.buildroot.snapshot_time(system)
        self.assertEqual(moment, "20240210T093000Z")
        self.assertEqual(self.buildroot.archives("bookworm", self.buildroot.snapshot_archives(moment)), [
            f"deb {address}/archive/debian/{moment} bookworm main", f"deb {address}/archive/debian/{moment} bookworm-updates main",
            f"deb {address}/archive/debian-security/{moment} bookworm-security main"])
        with self.assertRaises(SystemExit):
            self.buildroot.snapshot_time(("bookworm", "amd64", {"hello": "0.0-gone"}))

    def test_takes_the_archives_it_is_told_as_the_docs_say(self):
        os.environ["GLYPHNUM_DEBIAN_ARCHIVES"] = "https://mirror.example.net/debian"
        self.addCleanup(os.environ.pop, "GLYPHNUM_DEBIAN_ARCHIVES")
        # Without a security archive, deb.debian.org's gives the security updates.
        self.assertEqual(self.buildroot.archives("bookworm")[-1],
                         "deb http://deb.debian.org/debian-security bookworm-security main")
        os.environ["GLYPHNUM_DEBIAN_ARCHIVES"] = "file:///srv/mirror"
        with self.assertRaises(SystemExit):
            self.buildroot.archives("bookworm")

    def test_says_in_a_sentence_what_keeps_a_user_from_the_root(self):
        # A user who is not root, on a machine whose tools and settings are stand-ins.
        tools = os.path.join(self.scratch, "bin")
        os.makedirs(tools)
        self.patched("SYSTEM_PATH", tools)
        self.patched("user_namespaces", lambda: True)
        getuid, geteuid = os.getuid, os.geteuid
        os.getuid = os.geteuid = lambda: 65534
        self.addCleanup(setattr, os, "getuid", getuid)
        self.addCleanup(setattr, os, "geteuid", geteuid)
        subuid = self.written("subuid", "someone:100000:65536\n")
        self.patched("SUBORDINATE_IDS", (subuid, subuid))
        self.assertIn("uidmap (Debian's package), which maps your user's ids in the root that the rebuild needs, is not"
                      " installed: ask an administrator to install it (apt-get install uidmap), or run verify-release as"
                      " root", self.buildroot.obstacle())
        for tool in "newuidmap", "newgidmap":
            self.written(f"bin/{tool}", "#!/bin/sh\n", 0o755)
        self.assertIn(f"{subuid} gives your user (nobody) no subordinate ids, which the root needs: ask an administrator to"
                      " give it a range (usermod --add-subuids", self.buildroot.obstacle())
        self.written("subuid", "nobody:100000:65536\n")
        self.assertIsNone(self.buildroot.obstacle())
        self.patched("user_namespaces", lambda: False)
        self.assertIn("user namespace, which the root needs", self.buildroot.obstacle())

    def release_needing_a_root(self, name):
        """The unsigned release's ZIP with a record that names a package this machine lacks."""
        with open(os.path.join(UNSIGNED_RELEASE, f"{NAME}.buildinfo"), encoding="utf-8") as file:
            record = re.sub(r"^Installed-Build-Depends:\n(?: .*\n)+", f"Installed-Build-Depends:\n {ABSENT} (= 0.0-stand-in)\n",
                            file.read(), flags=re.MULTILINE)
        folder = os.path.join(self.scratch, name)
        os.mkdir(folder)
        shutil.copy(os.path.join(UNSIGNED_RELEASE, f"{NAME}.zip"), folder)
        self.written(f"{name}/{NAME}.buildinfo", record)
        return os.path.join(folder, f"{NAME}.zip")

    def stand_in_mmdebstrap(self):
        """PATH with a stand-in for mmdebstrap first, which takes its time and makes a root whose
        package list holds what it was asked for (and nothing to build with), and the file where
        it writes a line each time it runs."""
        made = os.path.join(self.scratch, "made")
        shim = os.path.dirname(self.written("shim/mmdebstrap", f"""#!/bin/sh
echo once >>{made}
sleep 2
for argument; do case $argument in --include=*) include=${{argument#--include=}} ;; *.tar) target=$argument ;; esac; done
tree=$(mktemp -d)
mkdir -p "$tree/var/lib/dpkg"
for package in $(echo "$include" | tr , ' '); do
  version=${{package#*=}}; [ "$version" != "$package" ] || version=1
  printf 'Package: %s\nStatus: install ok installed\nVersion: %s\nArchitecture: amd64\n\n' "${{package%%=*}}" "$version"
done >"$tree/var/lib/dpkg/status"
tar -C "$tree" -cf "$target" .
rm -rf "$tree"
""", 0o755))
        return f"{shim}:{os.environ['PATH']}", made

    def test_two_checks_at_once_share_one_root(self):
        # Two checks at once with an empty cache make the root once, and neither trips over the other.
        path, made = self.stand_in_mmdebstrap()
        cache = os.path.join(self.scratch, "cache")
        checks = [subprocess.Popen([os.path.join(SOURCE, "scripts", "verify-release"), self.release_needing_a_root(f"at-once-{n}")],
                                   env=dict(os.environ, XDG_CACHE_HOME=cache, PATH=path),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                  for n in range(2)]
        for check in checks:
            self.addCleanup(check.kill)
            _, err = check.communicate(timeout=120)
            # The stand-in's root holds no Python: each check gets as far as the build, and says so.
            self.assertIn("could not be built in a Debian", err)
            self.assertNotIn("Traceback", err)
        self.assertEqual(read(made), b"once\n")
        roots = os.path.join(cache, "glyphnum", "roots")
        left = sorted(name for name in os.listdir(roots) if not name.endswith(".lock"))
        self.assertEqual([name.rpartition(".tar")[2] for name in left], ["", ".packages", ".sha256"], left)

        # One byte more in the cached root: it is found, and the root made again.
        (cached,) = glob.glob(os.path.join(roots, "*.tar"))
        with open(cached, "ab") as file:
            file.write(b"\0")
        again = script("verify-release", self.release_needing_a_root("damaged"), check=False,
                       env={"XDG_CACHE_HOME": cache, "PATH": path})
        self.assertIn(f"verify-release: the cached root {cached} is not as it was made (changed, or damaged): making it"
                      " again", again.stderr)
        self.assertEqual(read(made), b"once\nonce\n")

    def test_a_stopped_check_stops_mmdebstrap_and_leaves_nothing(self):
        # A stand-in for mmdebstrap that writes its process id and waits: verify-release, told to
        # stop while the root is made, stops it, and leaves no partial root or rebuild folder.
        package = self.release_needing_a_root("stopped")
        started = os.path.join(self.scratch, "mmdebstrap-pid")
        shim = os.path.dirname(self.written("shim/mmdebstrap", f"#!/bin/sh\necho $$ >{started}\nexec sleep 600\n", 0o755))
        cache = os.path.join(self.scratch, "cache")
        check = subprocess.Popen([os.path.join(SOURCE, "scripts", "verify-release"), package],
                                 env=dict(os.environ, XDG_CACHE_HOME=cache, PATH=f"{shim}:{os.environ['PATH']}"),
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(check.kill)
        while not os.path.exists(started) and check.poll() is None:
            time.sleep(0.1)
        self.assertIsNone(check.poll(), check.stderr.read() if check.poll() is not None else "")
        time.sleep(0.5)
        check.send_signal(signal.SIGINT)
        out, err = check.communicate(timeout=90)
        self.assertEqual(check.returncode, 1, out)
        self.assertEqual(err.splitlines()[-1], "verify-release: stopped (Ctrl+C); what it had made is removed")
        self.assertNotIn("Traceback", err)
        with open(started, encoding="utf-8") as file:
            stand_in = int(file.read())
        with self.assertRaises(ProcessLookupError):
            os.kill(stand_in, 0)
        roots = os.path.join(cache, "glyphnum", "roots")
        self.assertEqual([name for name in os.listdir(roots) if not name.endswith(".lock")], [])


if __name__ == "__main__":
    unittest.main()
