"""Where scripts/verify-release rebuilds a release: on this machine when its packages are the build
record's, or else in a root of the record's own system, Debian's suite and architecture with
exactly the record's package versions, as Debian rebuilds a .buildinfo file (debrebuild, on
mmdebstrap). needed() says which; unpack() makes the root's files ready in a folder, and inside()
runs a command there.

The root is made once by Debian's mmdebstrap (--variant=apt: Debian's essential packages, apt, the
record's packages at their versions, and what the commit's steps run with: EXTRAS), unprivileged
in its unshare mode, or as root where the user is root, from the Debian archive that this machine's
apt uses (deb.debian.org's when it uses none, as on Ubuntu), or the archives that
GLYPHNUM_DEBIAN_ARCHIVES names. It is kept as one tar file in the user's cache, ROOTS, named by the
suite, the architecture and a digest of the package set, with its SHA-256 beside it; before each
use the tar file must still give that digest, and the root it unpacks to must hold the record's
versions, or it is made again: a changed cache is never trusted. A command runs in the root
through unshare and chroot (util-linux's), in a mount and process namespace of its own, with the
host's /dev and a /proc of its own, and, for a user who is not root, a user namespace that maps
them to root.
"""

# Debian's own tools where they do the job: mmdebstrap makes the root (debrebuild, which does as much
# for a .buildinfo, takes a Debian source package's record); unshare and chroot enter it.
import fcntl
import glob
import hashlib
import http.client
import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

from release import buildinfo, messages
from release.messages import fail, shown

ROOTS = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache"), "glyphnum",
                     "roots")
# What the commit's own steps run with in the root, beside the tools that the record names: Python
# with asn1crypto (an older commit's steps import it when they start), Git, and what its
# scripts/setup --build looks for by name (the packages that hold the tools may be others), each
# at the version the record's packages bring, so that the build there installs nothing.
EXTRAS = "python3", "python3-asn1crypto", "git", "cmake", "ninja-build", "g++-mingw-w64-i686-posix", "binutils-mingw-w64-i686"
TOOLCHAIN_EXTRAS = {"gcc": (), "clang": ("clang", "lld", "llvm")}
DEBIAN, SECURITY = "http://deb.debian.org/debian", "http://deb.debian.org/debian-security"
# Debian's archive of every package version it ever held, or a mirror of it (and the tests' stand-in).
SNAPSHOT = os.environ.get("GLYPHNUM_SNAPSHOT", "https://snapshot.debian.org").rstrip("/")
ARCHIVED = "http://archive.debian.org/debian", "http://archive.debian.org/debian-security"
SNAPSHOT_OPTIONS = ['--aptopt=Acquire::Check-Valid-Until "false"',
                    '--aptopt=Apt::Key::gpgvcommand "/usr/libexec/mmdebstrap/gpgvnoexpkeysig"']
# Where the tools that make and enter a root are, for a user whose PATH, as Debian's login gives
# it, has no /usr/sbin (chroot is there).
SYSTEM_PATH = os.pathsep.join([os.environ.get("PATH", "/usr/bin:/bin"), "/usr/sbin", "/usr/bin", "/sbin", "/bin"])
# What a first check downloads and keeps, measured (docs/releasing.md).
DOWNLOAD, ON_DISK = "115 MB", "750 MB"
HELD = None  # the lock of this check's own rebuild folder
SUBORDINATE_IDS = "/etc/subuid", "/etc/subgid"
HERE = "or check on this machine with --here, whose verdict holds only where its packages are the record's"
# mmdebstrap's hook once the archive's lists are in (apt-cache reads them, through the apt
# configuration that mmdebstrap names: MMDEBSTRAP_APT_CONFIG from 1.4 on, as Debian 13's 1.5 has it,
# APT_CONFIG before): each recorded package's source pinned at its version, so that a package
# that the root takes unpinned comes at its recorded sibling's version (python3 brings python3.11,
# which must be python3.11-minimal's), not at a security update's.
PIN_SOURCES = (
    'for pin in $GLYPHNUM_PINNED; do package=${pin%%=*} version=${pin#*=};'
    ' source=$(APT_CONFIG=${MMDEBSTRAP_APT_CONFIG:-$APT_CONFIG} apt-cache show "$package=$version" | sed -n "s/^Source: \\([^ ]*\\).*/\\1/p" | head -n 1);'
    ' printf "Package: src:%s\\nPin: version %s\\nPin-Priority: 1001\\n\\n" "${source:-$package}" "$version";'
    ' done >"$1/etc/apt/preferences.d/glyphnum-record"')


def same_as_here(record):
    """Whether every package that the record names is installed here at the record's version."""
    packages = record["packages"]
    return all(buildinfo.installed_version(package) == version for package, version in packages.items())


def needed(record):
    """The record's system, (suite, architecture, {package: version}), when this machine's packages
    are not the record's; None when they are, or when there is no record to say."""
    if record is None or same_as_here(record):
        return None
    fields = record["fields"]
    system, architecture = fields.get("Build-Distribution"), fields.get("Build-Architecture")
    named = re.fullmatch(r"Debian GNU/Linux [0-9]+ \(([a-z]+)\)(, debian_version [0-9.]+)?", system) \
        if isinstance(system, str) else None
    if named is None:
        fail(f"the build record names the system {shown(str(system))}, which is no Debian release that a root can be made"
             f" of; {HERE}")
    here = buildinfo.run("dpkg", "--print-architecture")
    if not isinstance(architecture, str) or architecture != here:
        fail(f"the build record names the architecture {shown(str(architecture))}, and this machine's is {here}; {HERE}")
    extras = EXTRAS + TOOLCHAIN_EXTRAS.get(record["Toolchain"], ())
    return named.group(1), architecture, {**dict.fromkeys(extras), **record["packages"]}


def security(address):
    """Whether an archive's address is of Debian's security updates: a debian-security folder, as
    deb.debian.org's and snapshot.debian.org's (…/archive/debian-security/<time>) are."""
    return re.search(r"/[^/]*-security(/|$)", urllib.parse.urlsplit(address).path) is not None


def archives(suite, addresses=None):
    """The sources of the root's packages, as mmdebstrap takes them: the addresses given (a
    snapshot's), or GLYPHNUM_DEBIAN_ARCHIVES's, or this machine's Debian archives, or
    deb.debian.org's; each with the suite and its updates, a security archive with the suite's
    security updates, which deb.debian.org's gives when none is named."""
    given = addresses or os.environ.get("GLYPHNUM_DEBIAN_ARCHIVES", "").split()
    addresses = list(given or host_archives() or [DEBIAN])
    for address in addresses:
        # mmdebstrap reads the archive from inside the root, where no file of this machine's is.
        if not re.fullmatch(r"https?://[^\s\"'\\]+", address):
            fail(f"GLYPHNUM_DEBIAN_ARCHIVES names {shown(address)}, which is no http or https address of an archive")
    if not any(security(address) for address in addresses):
        # A machine's sources may lack the security archive (debootstrap writes none), which holds
        # the versions that a record made with the updates names.
        addresses.append(SECURITY)
    lines = []
    for address in addresses:
        suites = [f"{suite}-security"] if security(address) else [suite, f"{suite}-updates"]
        lines += [f"deb {address} {name} main" for name in suites]
    return lines


class Gone(Exception):
    """A version that the record names is not in the archive any more: (what apt said of it)."""


def snapshot_time(system):
    """The time of a snapshot of Debian's archive that holds every version the record names: the
    latest of the times each first appeared in the archive or its security updates, as
    snapshot.debian.org's machine-readable interface (GLYPHNUM_SNAPSHOT, or a mirror of it) gives
    them; a release is built from the archive of its day, which held them all. Exit 1, saying
    why, when it cannot say."""
    suite, architecture, packages = system
    latest = None
    for package, version in sorted(packages.items()):
        if version is None:
            continue
        name = package.split(":")[0]
        url = f"{SNAPSHOT}/mr/binary/{urllib.parse.quote(name)}/{urllib.parse.quote(version)}/binfiles?fileinfo=1"
        try:
            try:
                with urllib.request.urlopen(url, timeout=60) as answer:
                    found = json.loads(answer.read(1 << 20))
            except urllib.error.HTTPError as error:
                if error.code != 404:
                    raise
                found = {"result": [], "fileinfo": {}}  # a version it never held
            ours = {item["hash"] for item in found["result"] if item.get("architecture") in (architecture, "all")}
            seen = [info["first_seen"] for digest, infos in found["fileinfo"].items() if digest in ours for info in infos
                    if info.get("archive_name") in ("debian", "debian-security")]
        except (OSError, ValueError, KeyError, TypeError, http.client.HTTPException) as error:
            fail(f"the snapshot archive ({shown(SNAPSHOT)}) cannot say when {shown(package)} {shown(version)} was in"
                 f" Debian's archive ({shown(str(error))}): name a mirror of it that can in GLYPHNUM_SNAPSHOT, {HERE}")
        first = min((time for time in seen if re.fullmatch(r"[0-9]{8}T[0-9]{6}Z", time)), default=None)
        if first is None:
            fail(f"the snapshot archive ({shown(SNAPSHOT)}) never held {shown(package)} {shown(version)} for"
                 f" {architecture}: no Debian archive gives the record's packages, {HERE}")
        latest = max(latest or first, first)
    return latest


def snapshot_archives(moment):
    """The snapshot's archive and security updates at that moment."""
    return [f"{SNAPSHOT}/archive/debian/{moment}", f"{SNAPSHOT}/archive/debian-security/{moment}"]


# The keyrings that sign Debian's own archive: a source that another key signs (Docker's, a
# vendor's) is no Debian archive, whatever its suite is called.
DEBIAN_KEYRINGS = ("/usr/share/keyrings/debian-archive-keyring.gpg", "/usr/share/keyrings/debian-archive-keyring.pgp",
                   "/usr/share/keyrings/debian-archive-removed-keys.gpg")
SOURCES = "/etc/apt/sources.list", "/etc/apt/sources.list.d"
OS_RELEASE = "/etc/os-release"


def debian():
    """Whether this machine is Debian, by its os-release."""
    try:
        with open(OS_RELEASE, encoding="utf-8") as release:
            return re.search(r"^ID=\"?debian\"?$", release.read(), re.MULTILINE) is not None
    except OSError:
        return False


def host_archives():
    """The addresses of the Debian archives that this machine's apt uses, when it is Debian: its
    http and https sources that Debian's archive keyring signs (their Signed-By, or, without one,
    apt's own keys, Debian's on a Debian machine), never a cdrom, file or other vendor's source."""
    if not debian():
        return []
    found = []
    for path in [SOURCES[0], *sorted(glob_sources())]:
        try:
            with open(path, encoding="utf-8") as sources:
                text = sources.read()
        except OSError:
            continue
        # deb822 stanzas, and one-line entries with their [options].
        for stanza in re.split(r"\n\s*\n", text) if path.endswith(".sources") else []:
            fields = dict(re.findall(r"^([A-Za-z-]+):[ \t]*(.*)$", stanza, re.MULTILINE))
            if fields.get("Enabled", "yes").lower() != "no" and "deb" in fields.get("Types", "").split():
                found += [(uri, fields.get("Signed-By")) for uri in fields.get("URIs", "").split()]
        for options, uri in re.findall(r"^deb\s+(?:\[([^]]*)\]\s+)?(\S+)", text, re.MULTILINE):
            signed = re.search(r"(?:^|\s)signed-by=(\S+)", options)
            found.append((uri, signed.group(1) if signed else None))
    own = [uri for uri, keyring in found if re.match(r"https?://", uri) and (keyring is None or keyring in DEBIAN_KEYRINGS)]
    return list(dict.fromkeys(own))


def glob_sources():
    folder = SOURCES[1]
    return [os.path.join(folder, name) for name in os.listdir(folder) if name.endswith((".sources", ".list"))] \
        if os.path.isdir(folder) else []


def wanted(packages):
    """What the root is asked to hold, as mmdebstrap's --include takes it: PACKAGE=VERSION for each
    recorded package, then each of the others (None: at the version the rest bring) by its name."""
    return [*(f"{package}={version}" for package, version in sorted(packages.items()) if version is not None),
            *(package for package, version in packages.items() if version is None)]


def name(suite, architecture, packages):
    """The root's name in the cache: its suite, architecture and a digest of what it holds."""
    held = "\n".join(wanted(packages))
    return f"{suite}-{architecture}-{hashlib.sha256(held.encode()).hexdigest()[:16]}"


def digest(path):
    sha = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            sha.update(block)
    return sha.hexdigest()


def user_namespaces():
    """Whether this user may make a user namespace, as an unprivileged rebuild needs."""
    return subprocess.run(["unshare", "--map-root-user", "true"], capture_output=True,
                          stdin=subprocess.DEVNULL).returncode == 0


def finished(command, env):
    """command's (status, output), run in a session of its own: when this check ends before it does
    (Ctrl+C, a kill), the whole session is told to stop (mmdebstrap then removes what it made) and
    waited for, so that nothing of it runs on."""
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env,
                               start_new_session=True)
    try:
        output = process.communicate()[0]
    except BaseException:
        for signal_number, wait in (signal.SIGTERM, 60), (signal.SIGKILL, None):
            try:
                os.killpg(process.pid, signal_number)
                process.wait(wait)
                break
            except (ProcessLookupError, subprocess.TimeoutExpired):
                continue
        raise
    return process.returncode, output.decode("utf-8", "backslashreplace")


def make(suite, architecture, packages, tar, addresses=None):
    """The root, made by mmdebstrap into the tar file tar from the archives given (a snapshot's),
    or else from those archives() names; Gone when a version has left them, or else exit 1
    saying why it could not be."""
    if shutil.which("mmdebstrap", path=SYSTEM_PATH) is None:
        fail(f"mmdebstrap (Debian's package of that name) makes the root that the rebuild needs, and is not installed:"
             f" install it, {HERE}")
    root = os.geteuid() == 0
    sources = archives(suite, addresses)
    # A snapshot's Release files (and archive.debian.org's) are past their Valid-Until, and signed
    # with keys since expired. On a system that is not Debian (Ubuntu), apt's own keys are not
    # Debian's: the archive is checked with Debian's keyring, which setup --verify installs.
    dated = list(SNAPSHOT_OPTIONS) if addresses else []
    if not debian():
        dated.append(f"--keyring={DEBIAN_KEYRINGS[0]}")
    pinned = [package for package in wanted(packages) if "=" in package]
    what = f"the build record's {len(pinned)} packages" if pinned else "today's packages"
    print(f"{messages.command}: making a Debian {suite} root of {what}, once, in"
          f" {ROOTS} (about {DOWNLOAD} downloaded, {ON_DISK} kept; rm -r {ROOTS} removes it)", file=sys.stderr, flush=True)
    # A partial file of this check's own, which mmdebstrap names a tar file by; in the cache, so that
    # the next check of this root clears one that an interrupted check left (unpack()).
    partial = tempfile.mktemp(prefix=f"{os.path.basename(tar).removesuffix('.tar')}.partial.", suffix=".tar", dir=ROOTS)
    try:
        status, said = finished(["mmdebstrap", "--variant=apt", f"--mode={'root' if root else 'unshare'}",
                                 f"--architectures={architecture}", "--aptopt=APT::Get::Allow-Downgrades \"true\"", *dated,
                                 f"--essential-hook={PIN_SOURCES}", f"--include={','.join(wanted(packages))}", suite, partial,
                                 *sources], dict(os.environ, PATH=SYSTEM_PATH, GLYPHNUM_PINNED=" ".join(pinned)))
        if status != 0:
            gone = re.search(r"^E: Version '([^']+)' for '([^']+)' was not found", said, re.MULTILINE) or \
                re.search(r"^E: Unable to locate package ()(\S+)", said, re.MULTILINE)
            unreachable = re.search(r"^E: Failed to fetch (\S+)\s+(.*)$", said, re.MULTILINE)
            archive = ", ".join(dict.fromkeys(line.split()[1] for line in sources))
            if gone:
                raise Gone(f"{shown(gone.group(2))} {shown(gone.group(1))} is not in the Debian archive ({shown(archive)})"
                           " any more")
            moved = re.search(rf"/dists/{re.escape(suite)}(-updates|-security)?/(In)?Release\s+404", said)
            if moved and addresses is None:
                # A suite that Debian no longer serves moves to archive.debian.org, whose Release files
                # are past their Valid-Until too.
                print(f"{messages.command}: Debian's archive no longer serves {suite}: making the root from"
                      f" {ARCHIVED[0]}", file=sys.stderr, flush=True)
                return make(suite, architecture, packages, tar, ARCHIVED)
            if unreachable:
                fail(f"the Debian archive cannot be reached ({shown(unreachable.group(1))}: {shown(unreachable.group(2))}):"
                     f" name one that can in GLYPHNUM_DEBIAN_ARCHIVES, {HERE}")
            print(said[-3000:], end="", file=sys.stderr)
            fail(f"mmdebstrap could not make the Debian {suite} root that the build record names; {HERE}")
        for suffix, text in (".sha256", f"{digest(partial)}  {os.path.basename(tar)}\n"), \
                            (".packages", "\n".join(wanted(packages)) + "\n"):
            with open(partial + suffix, "w", encoding="utf-8") as out:
                out.write(text)
            os.replace(partial + suffix, tar + suffix)
        os.replace(partial, tar)
    finally:
        if os.path.exists(partial):
            os.remove(partial)


def installed(tree):
    """{package: version} of what the root unpacked at tree holds installed."""
    listed = subprocess.run(["dpkg-query", f"--admindir={os.path.join(tree, 'var', 'lib', 'dpkg')}", "-W",
                             "-f=${Package} ${Version} ${db:Status-Status}\n"], capture_output=True, text=True,
                            stdin=subprocess.DEVNULL).stdout
    return {package: version for package, version, status in
            (line.split(" ") for line in listed.splitlines() if line.count(" ") == 2) if status == "installed"}


def holds(tree, packages):
    """Whether the root unpacked at tree holds each package at the record's version (any, for None)."""
    found = installed(tree)
    return all(found.get(package) == version if version else package in found for package, version in packages.items())


def differing(tree, packages):
    """The record's versions that the root at tree holds otherwise, said: "P V (this root's W)", or ""."""
    found = installed(tree)
    return "; ".join(f"{package} {version} (this root's {found.get(package.split(':')[0], 'none')})"
                     for package, version in sorted(packages.items())
                     if version is not None and found.get(package.split(":")[0]) != version)


def obstacle():
    """What keeps this user from making and entering a root, as one sentence that names the missing
    piece and what an administrator does about it; None when nothing does (root needs none of it)."""
    if os.geteuid() == 0:
        return None
    user = pwd.getpwuid(os.getuid()).pw_name
    if not all(shutil.which(tool, path=SYSTEM_PATH) for tool in ("newuidmap", "newgidmap")):
        return ("uidmap (Debian's package), which maps your user's ids in the root that the rebuild needs, is not"
                " installed: ask an administrator to install it (apt-get install uidmap), or run verify-release as root")
    for file in SUBORDINATE_IDS:
        try:
            with open(file, encoding="utf-8") as ids:
                given = any(line.split(":")[0] in (user, str(os.getuid())) for line in ids if line.count(":") == 2)
        except OSError:
            given = False
        if not given:
            return (f"{file} gives your user ({shown(user)}) no subordinate ids, which the root needs: ask an administrator"
                    f" to give it a range (usermod --add-subuids 100000-165535 --add-subgids 100000-165535 {shown(user)}),"
                    " or run verify-release as root")
    if not user_namespaces():
        if not os.path.ismount("/"):
            return ("this runs in a chroot, where the kernel lets no user make a user namespace, which the root needs: run"
                    " verify-release as root there, or outside the chroot")
        return ("this system lets no user make a user namespace, which the root needs: ask an administrator to allow"
                " them (user.max_user_namespaces above 0, and on Ubuntu 24.04"
                " kernel.apparmor_restrict_unprivileged_userns=0), or run verify-release as root")
    return None


def cleared():
    """The cache cleared of the rebuild folders that interrupted checks left: each one whose lock
    no check holds any more."""
    for path in glob.glob(os.path.join(glob.escape(ROOTS), "rebuild.*")):
        if not os.path.isdir(path):
            continue
        with open(path + ".lock", "a") as lock:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                continue  # another check's, at work
            remove(path)


def unpack(system, folder, addresses=None):
    """The root of the record's system, (suite, architecture, {package: version}), unpacked into
    folder, from the cache once it is checked, made (again) when it is not there or not as made.
    One check at a time makes or reads a root of one name: a second waits for the first."""
    suite, architecture, packages = system
    why = obstacle()
    if why:
        fail(f"{why}; {HERE}")
    os.makedirs(ROOTS, exist_ok=True)
    tar = os.path.join(ROOTS, name(*system) + ".tar")
    with open(tar + ".lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        # What a check that was making this root and was stopped left.
        for partial in glob.glob(glob.escape(tar.removesuffix(".tar")) + ".partial.*"):
            os.remove(partial)
        # A package set that the archive no longer gave, a day ago at most, is not asked of it again.
        gone = tar + ".gone"
        if addresses is None and os.path.exists(gone) and time.time() - os.path.getmtime(gone) < 86400:
            with open(gone, encoding="utf-8") as said:
                raise Gone(said.read())
        for attempt in "cached", "made":
            if attempt == "cached" and not os.path.exists(tar):
                continue
            if attempt == "made":
                try:
                    make(suite, architecture, packages, tar, addresses)
                except Gone as why:
                    if addresses is None:
                        with open(gone, "w", encoding="utf-8") as said:
                            said.write(str(why))
                    raise
            try:
                with open(tar + ".sha256", encoding="utf-8") as recorded:
                    intact = recorded.read().split(" ")[0] == digest(tar)
            except OSError:
                intact = False
            if intact:
                shutil.rmtree(folder, ignore_errors=True)
                os.makedirs(folder)
                unpacked = subprocess.run(["tar", "-x", "-f", tar, "-C", folder, "--numeric-owner", "--exclude=./dev/*"],
                                          capture_output=True, stdin=subprocess.DEVNULL)
                if unpacked.returncode == 0 and holds(folder, packages):
                    return
            if attempt == "made":
                fail(f"the root that mmdebstrap made in {tar} does not hold the build record's packages; {HERE}")
            print(f"{messages.command}: the cached root {tar} is not as it was made (changed, or damaged): making it again",
                  file=sys.stderr, flush=True)


# Whom the rebuild runs as in the root when verify-release runs as root: nobody's ids, which own
# nothing of this machine's, as a user namespace cannot be made in a chroot.
NOBODY = 65534


def inside(tree, command, settings):
    """command, run in the root at tree with the settings given, {name: value}, and nothing else of
    this process's environment: (its status, what it printed). It has its own mount, process and
    network namespaces (no network: it installs nothing), the host's /dev and a new /proc, and no
    privilege: for a user who is not root, a user namespace that maps them to root, every
    capability dropped once in the root (so it cannot leave it); for root, nobody's ids, which the
    rebuild's folder is given. Every mount is private to the namespace: its / made so, or, in a
    chroot, where / is no mount point and cannot be, the root's own folder bound on itself and
    made so."""
    namespaces = ["--mount", "--propagation", "unchanged", "--pid", "--fork", "--kill-child", "--net"]
    drop = ["/usr/bin/setpriv", "--no-new-privs", "--inh-caps=-all", "--bounding-set=-all"]
    if os.geteuid() == 0:
        drop += [f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
        subprocess.run(["chown", "-R", f"{NOBODY}:{NOBODY}", os.path.join(tree, "glyphnum")], check=True)
    else:
        namespaces += ["--map-root-user"]
    enter = ('{ mount --make-rprivate / 2>/dev/null || { mount --bind "$0" "$0" && mount --make-rprivate "$0"; }; } &&'
             ' mount --rbind /dev "$0/dev" && mount -t proc proc "$0/proc" && exec /usr/sbin/chroot "$0" "$@"')
    environment = ["PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/tmp", "LC_ALL=C.UTF-8",
                   *(f"{name}={value}" for name, value in settings.items() if value is not None)]
    ran = subprocess.run(["unshare", *namespaces, "--", "sh", "-c", enter, tree, *drop, "/usr/bin/env", "-i", *environment,
                          *command], stdin=subprocess.DEVNULL, capture_output=True)
    return ran.returncode, (ran.stdout + ran.stderr).decode("utf-8", "backslashreplace")


def remove(folder):
    """Removes a rebuild's folder, never through a mount that is still there (the host's /dev, had a
    namespace's mount reached this one, as it does from a chroot whose / is no mount point): root
    unmounts it first; for another user it is left, and said."""
    real = os.path.realpath(folder)

    def mounted():
        with open("/proc/self/mounts", encoding="utf-8") as mounts:
            return sorted({line.split()[1] for line in mounts
                           if line.split()[1] == real or line.split()[1].startswith(real + "/")}, key=len, reverse=True)
    if mounted() and os.geteuid() == 0:
        for point in mounted():
            subprocess.run(["umount", "-l", point], capture_output=True, stdin=subprocess.DEVNULL)
    held = mounted()
    if held:
        print(f"{messages.command}: {folder} is left as it is: {held[-1]} is mounted in it", file=sys.stderr)
        return
    shutil.rmtree(folder, ignore_errors=True)
    if os.path.exists(folder + ".lock"):
        os.remove(folder + ".lock")


def scratch():
    """A folder for one rebuild in a root, beside the cache (a root unpacked is as large as its tar), held
    by this check (its .lock) until it is removed; what interrupted checks left goes first."""
    os.makedirs(ROOTS, exist_ok=True)
    cleared()
    folder = tempfile.mkdtemp(prefix="rebuild.", dir=ROOTS)
    global HELD
    HELD = open(folder + ".lock", "a")
    fcntl.flock(HELD, fcntl.LOCK_EX)
    return folder
