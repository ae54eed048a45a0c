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
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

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
SNAPSHOT = "https://snapshot.debian.org/archive/debian/<YYYYMMDD>T000000Z"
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
    packages = buildinfo.recorded_packages(buildinfo.read(record), record)
    return all(buildinfo.installed_version(package) == version for package, version in packages.items())


def needed(record):
    """The record's system, (suite, architecture, {package: version}), when this machine's packages
    are not the record's; None when they are, or when there is no record to say."""
    if record is None or same_as_here(record):
        return None
    fields = buildinfo.read(record)
    system, architecture = fields.get("Build-Distribution"), fields.get("Build-Architecture")
    named = re.fullmatch(r"Debian GNU/Linux [0-9]+ \(([a-z]+)\)(, debian_version [0-9.]+)?", system) \
        if isinstance(system, str) else None
    if named is None:
        fail(f"the build record names the system {shown(str(system))}, which is no Debian release that a root can be made"
             f" of; {HERE}")
    here = buildinfo.run("dpkg", "--print-architecture")
    if not isinstance(architecture, str) or architecture != here:
        fail(f"the build record names the architecture {shown(str(architecture))}, and this machine's is {here}; {HERE}")
    extras = EXTRAS + TOOLCHAIN_EXTRAS.get(fields.get("Toolchain"), ())
    return named.group(1), architecture, {**dict.fromkeys(extras), **buildinfo.recorded_packages(fields, record)}


def archives(suite):
    """The sources of the root's packages, as mmdebstrap takes them: GLYPHNUM_DEBIAN_ARCHIVES's
    addresses, or this machine's Debian archives, or deb.debian.org's; each with the suite and its
    updates, a security archive with the suite's security updates."""
    given = os.environ.get("GLYPHNUM_DEBIAN_ARCHIVES", "").split()
    addresses = given or host_archives() or [DEBIAN]
    if not given and not any(address.rstrip("/").endswith("-security") for address in addresses):
        # A machine's sources may lack the security archive (debootstrap writes none), which holds
        # the versions that a record made with the updates names.
        addresses.append(SECURITY)
    lines = []
    for address in addresses:
        if not re.fullmatch(r"(https?|file)://[^\s\"'\\]+", address):
            fail(f"GLYPHNUM_DEBIAN_ARCHIVES names {shown(address)}, which is no archive's address")
        suites = [f"{suite}-security"] if address.rstrip("/").endswith("-security") else [suite, f"{suite}-updates"]
        lines += [f"deb {address} {name} main" for name in suites]
    return lines


def host_archives():
    """The addresses of the Debian archives that this machine's apt uses, when it is Debian."""
    try:
        with open("/etc/os-release", encoding="utf-8") as release:
            if not re.search(r"^ID=\"?debian\"?$", release.read(), re.MULTILINE):
                return []
    except OSError:
        return []
    found = []
    for path in ["/etc/apt/sources.list", *sorted(glob_sources())]:
        try:
            with open(path, encoding="utf-8") as sources:
                text = sources.read()
        except OSError:
            continue
        found += re.findall(r"^URIs:\s*(\S+)", text, re.MULTILINE)
        found += re.findall(r"^deb\s+(?:\[[^]]*\]\s+)?(\S+)", text, re.MULTILINE)
    return list(dict.fromkeys(found))


def glob_sources():
    folder = "/etc/apt/sources.list.d"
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


def make(suite, architecture, packages, tar):
    """The root, made by mmdebstrap into the tar file tar, or exit 1 saying why it could not be."""
    if shutil.which("mmdebstrap") is None:
        fail(f"mmdebstrap (Debian's package of that name) makes the root that the rebuild needs, and is not installed:"
             f" install it, {HERE}")
    root = os.geteuid() == 0
    sources = archives(suite)
    pinned = [package for package in wanted(packages) if "=" in package]
    print(f"{messages.command}: making a Debian {suite} root of the build record's {len(pinned)} packages, once, in"
          f" {ROOTS} (about 800 MB; rm -r {ROOTS} removes it)", file=sys.stderr, flush=True)
    partial = tar.removesuffix(".tar") + ".partial.tar"  # mmdebstrap writes a tar file by its name
    made = subprocess.run(["mmdebstrap", "--variant=apt", f"--mode={'root' if root else 'unshare'}",
                           f"--architectures={architecture}", "--aptopt=APT::Get::Allow-Downgrades \"true\"",
                           f"--essential-hook={PIN_SOURCES}", f"--include={','.join(wanted(packages))}", suite, partial,
                           *sources], capture_output=True, stdin=subprocess.DEVNULL,
                          env=dict(os.environ, GLYPHNUM_PINNED=" ".join(pinned)))
    said = (made.stdout + made.stderr).decode("utf-8", "backslashreplace")
    if made.returncode != 0:
        if os.path.exists(partial):
            os.remove(partial)
        gone = re.search(r"^E: Version '([^']+)' for '([^']+)' was not found", said, re.MULTILINE) or \
            re.search(r"^E: Unable to locate package ()(\S+)", said, re.MULTILINE)
        unreachable = re.search(r"^E: Failed to fetch (\S+)\s+(.*)$", said, re.MULTILINE)
        archive = ", ".join(dict.fromkeys(line.split()[1] for line in sources))
        if gone:
            fail(f"{shown(gone.group(2))} {shown(gone.group(1))} is not in the Debian archive ({shown(archive)}) any more:"
                 f" name one that keeps old versions in GLYPHNUM_DEBIAN_ARCHIVES, such as {SNAPSHOT} of the day the"
                 f" release was made, {HERE}")
        if unreachable:
            fail(f"the Debian archive cannot be reached ({shown(unreachable.group(1))}: {shown(unreachable.group(2))}):"
                 f" name one that can in GLYPHNUM_DEBIAN_ARCHIVES, {HERE}")
        print(said[-3000:], end="", file=sys.stderr)
        fail(f"mmdebstrap could not make the Debian {suite} root that the build record names; {HERE}")
    with open(tar + ".sha256", "w", encoding="utf-8") as out:
        out.write(f"{digest(partial)}  {os.path.basename(tar)}\n")
    with open(tar + ".packages", "w", encoding="utf-8") as out:
        out.write("\n".join(wanted(packages)) + "\n")
    os.replace(partial, tar)


def holds(tree, packages):
    """Whether the root unpacked at tree holds each package at the record's version."""
    listed = subprocess.run(["dpkg-query", f"--admindir={os.path.join(tree, 'var', 'lib', 'dpkg')}", "-W",
                             "-f=${Package} ${Version} ${db:Status-Status}\n"], capture_output=True, text=True,
                            stdin=subprocess.DEVNULL).stdout
    found = {package: version for package, version, status in
             (line.split(" ") for line in listed.splitlines() if line.count(" ") == 2) if status == "installed"}
    return all(found.get(package) == version if version else package in found for package, version in packages.items())


def unpack(system, folder):
    """The root of the record's system, (suite, architecture, {package: version}), unpacked into
    folder, from the cache once it is checked, made (again) when it is not there or not as made."""
    suite, architecture, packages = system
    if os.geteuid() != 0 and not user_namespaces():
        fail("this system lets no user make a user namespace, which a rebuild in a root needs unless it runs as root (on"
             " Ubuntu, AppArmor's kernel.apparmor_restrict_unprivileged_userns; elsewhere user.max_user_namespaces or"
             f" kernel.unprivileged_userns_clone): run verify-release as root, {HERE}")
    os.makedirs(ROOTS, exist_ok=True)
    tar = os.path.join(ROOTS, name(*system) + ".tar")
    for attempt in "cached", "made":
        if attempt == "cached" and not os.path.exists(tar):
            continue
        if attempt == "made":
            make(suite, architecture, packages, tar)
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
             ' mount --rbind /dev "$0/dev" && mount -t proc proc "$0/proc" && exec chroot "$0" "$@"')
    environment = ["PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/tmp", "LC_ALL=C.UTF-8",
                   *(f"{name}={value}" for name, value in settings.items() if value is not None)]
    ran = subprocess.run(["unshare", *namespaces, "--", "sh", "-c", enter, tree, *drop, "/usr/bin/env", "-i", *environment,
                          *command], stdin=subprocess.DEVNULL, capture_output=True)
    return ran.returncode, (ran.stdout + ran.stderr).decode("utf-8", "backslashreplace")


def remove(folder):
    """Removes a rebuild's folder, but never through a mount that is still there (the host's /dev,
    had a namespace's mount reached this one): then it is left, and said."""
    real = os.path.realpath(folder)
    with open("/proc/self/mounts", encoding="utf-8") as mounts:
        held = [line.split()[1] for line in mounts if line.split()[1] == real or line.split()[1].startswith(real + "/")]
    if held:
        print(f"{messages.command}: {folder} is left as it is: {held[0]} is mounted in it", file=sys.stderr)
        return
    shutil.rmtree(folder, ignore_errors=True)


def scratch():
    """A folder for one rebuild in a root, beside the cache (a root is some 800 MB unpacked)."""
    os.makedirs(ROOTS, exist_ok=True)
    return tempfile.mkdtemp(prefix="rebuild.", dir=ROOTS)
