"""A release's build record, NAME.buildinfo (see layout.py): what a rebuild needs to give the
same bytes, in the deb822 form of Debian's .buildinfo files: write() makes it for a release that
scripts/package made, signed() once scripts/sign-release has signed it; load() reads and checks
one into the one value that every command takes, and compare() says which of its package
versions this machine lacks.

The record names the commit, its SOURCE_DATE_EPOCH, the toolchain, the publisher settings, the
system the build ran in as far as it can see it (its os-release name and Debian's point release,
which a container's image fixes), the exact Debian versions of the packages that shape the bytes
(the compiler, resource compiler and linker, with their own libraries; the MinGW-w64 headers and import libraries; CMake and ninja;
Python and the zlib that compresses the ZIP; osslsigncode when signed), each such tool that no
package holds by its path and version (a Python of pyenv's, a ninja of one's own), and the SHA-256
of the ZIP and of its Glyphnum.exe. A record is read as untrusted text: every field it is asked for must be
well formed, or it exits 1, saying which.
"""

import hashlib
import os
import re
import shutil
import sys
import subprocess
import zlib

from release import layout, messages
from release.archive import release_time

# Not Debian's dpkg-genbuildinfo: it needs a Debian source package, and names every package
# installed, not the tools whose files ran for this build, nor a tool that no package holds.
FIELDS = ["Format", "Source", "Version", "Commit", "Source-Date-Epoch", "Toolchain", "Publisher", "Website",
          "Signed", "Build-Architecture", "Build-Distribution", "Installed-Build-Depends", "Unpackaged-Build-Tools",
          "Checksums-Sha256"]
# What each field a rebuild uses must look like. The publisher settings take what the build takes:
# no control character, double quote, backslash or percent sign.
FORMS = {
    "Commit": r"[0-9a-f]{40}",
    "Source-Date-Epoch": r"[0-9]{1,10}",
    "Toolchain": r"gcc|clang",
    "Publisher": r"[^\x00-\x1f\x7f-\x9f\"\\%]+",
    "Website": r"[^\x00-\x1f\x7f-\x9f\"\\%]+",
    "Version": r"[0-9]+(\.[0-9]+){3}",
    "Signed": r"yes|no",
}
# A Debian package name and version (Debian Policy 5.6.1, 5.6.12): nothing a terminal acts on.
# A record is a few KiB; one larger than this is none.
RECORD_CHARACTERS = 64 << 10
PACKAGE = re.compile(r"([a-z0-9][a-z0-9+.-]+(?::[a-z0-9-]+)?) \(= ((?:[0-9]+:)?[0-9][A-Za-z0-9.+~:-]*)\)")


fail = messages.fail


def run(*command):
    return subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL).stdout.strip()


def cmake_cache(build):
    """The build's settings: its cache, and what CMake found of the compilers, which a toolchain
    file sets outside the cache."""
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as cache:
        values = dict(re.findall(r"^([A-Za-z_0-9]+):[A-Z]+=(.*)$", cache.read(), re.MULTILINE))
    for language in "CXX", "RC":
        path = os.path.join(build, "CMakeFiles", values["CMAKE_CACHE_MAJOR_VERSION"] + "." + values["CMAKE_CACHE_MINOR_VERSION"]
                            + "." + values["CMAKE_CACHE_PATCH_VERSION"], f"CMake{language}Compiler.cmake")
        with open(path, encoding="utf-8") as found:
            values.update(re.findall(r'^set\((CMAKE_\w+) "([^"]*)"\)$', found.read(), re.MULTILINE))
    return values


def tool_files(cache, signed):
    """The files whose packages shape the bytes, for the build whose cache this is."""
    compiler = cache["CMAKE_CXX_COMPILER"]
    files = [compiler, cache["CMAKE_RC_COMPILER"], cache["CMAKE_LINKER"], cache["CMAKE_MAKE_PROGRAM"],
             cache["CMAKE_COMMAND"], "/usr/share/mingw-w64/include/windows.h",
             "/usr/i686-w64-mingw32/lib/libkernel32.a", sys.executable]
    if cache.get("CMAKE_CXX_COMPILER_ID") == "GNU":
        files.append(run(compiler, "-print-prog-name=cc1plus"))
    else:
        # clang and lld do their work in LLVM's shared libraries.
        for tool in compiler, cache["CMAKE_LINKER"]:
            files += re.findall(r"=> (\S*lib(?:LLVM|clang-cpp|lld)\S*)", run("ldd", os.path.realpath(tool)))
    # The zlib that Python compresses with is the one it has loaded.
    zlib.crc32(b"")
    with open("/proc/self/maps") as maps:
        files += sorted({line.split()[-1] for line in maps if re.search(r"/libz\.so", line)})
    if signed:
        files.append(shutil.which("osslsigncode") or "osslsigncode")
    return files


def installed_version(package):
    """The version installed here, of this machine's own architecture when a package is installed for
    more than one (Wine's 32-bit part brings i386 libraries)."""
    if ":" not in package:
        native = run("dpkg-query", "-W", "-f=${Version}", f"{package}:{run('dpkg', '--print-architecture')}")
        if native:
            return native
    return run("dpkg-query", "-W", "-f=${Version}\n", package).split("\n")[0]


def owners(files, unowned=None):
    """{package: version} of the Debian packages that hold these files, as installed here; the files
    that no package holds are added to the list unowned, when one is given."""
    found = {}
    for file in files:
        held = False
        # With /usr merged, dpkg may know a file by its path without /usr.
        real = os.path.realpath(file)
        for path in {file, real, real[4:] if real.startswith("/usr/") else real}:
            for line in run("dpkg-query", "-S", path).splitlines():
                holders = line.rpartition(": ")[0]
                if holders.startswith("diversion"):
                    continue
                held = True
                for package in holders.split(", "):
                    found[package.split(":")[0]] = installed_version(package)
        if not held and unowned is not None:
            unowned.append(file)
    return found


def unpackaged(files):
    """Unpackaged-Build-Tools' lines: each tool that no Debian package holds, by its path and what
    its --version says first (a library, by its path alone)."""
    lines = []
    for file in sorted(set(files)):
        real = os.path.realpath(file)
        version = ""
        if os.access(real, os.X_OK) and not re.search(r"\.so(\.|$)", real):
            version = run(real, "--version").split("\n")[0].strip()
        lines.append(f"{real} ({version or 'no version given'})")
    return lines


def distribution():
    """The system the build ran in: its os-release name and /etc/debian_version, which names
    Debian's point release (12.12, say)."""
    try:
        with open("/etc/os-release", encoding="utf-8") as release:
            named = re.search(r'^PRETTY_NAME="?([^"\n]*)"?$', release.read(), re.MULTILINE)
    except OSError:
        named = None
    try:
        with open("/etc/debian_version", encoding="utf-8") as debian:
            point = debian.read().strip()
    except OSError:
        point = ""
    text = (named.group(1) if named else "an unnamed system") + (f", debian_version {point}" if point else "")
    return re.sub(r"[\x00-\x1f\x7f-\x9f]", "?", text)


def sha256(path):
    """(SHA-256, size in bytes) of the file at path."""
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest(), os.path.getsize(path)


def release_files(directory, version):
    zip_name, _, record_name = layout.outputs(version)
    return (os.path.join(directory, record_name), os.path.join(directory, zip_name), layout.shipped_program(directory),
            os.path.exists(layout.signed_program(directory)))


def render(fields):
    lines = []
    for name in FIELDS:
        if name not in fields:
            continue
        value = fields[name]
        if isinstance(value, list):
            lines.append(f"{name}:")
            lines += [f" {item}" for item in value]
        else:
            lines.append(f"{name}: {value}")
    return "\n".join(lines) + "\n"


def depends(packages):
    """Installed-Build-Depends' lines for {package: version}, in order, joined by commas."""
    return [f"{package} (= {version}){',' if i < len(packages) - 1 else ''}"
            for i, (package, version) in enumerate(sorted(packages.items()))]


def checksums(zip_path, exe):
    return [f"{digest} {size} {os.path.basename(path)}" for path in (zip_path, exe) for digest, size in [sha256(path)]]


def write(directory, commit, seconds, version):
    cache = cmake_cache(layout.cmake_build(directory))
    path, zip_path, exe, signed = release_files(directory, version)
    unowned = []
    packages = owners(tool_files(cache, signed), unowned)
    fields = {
        "Format": "1.0",
        "Source": "Glyphnum",
        "Version": version,
        "Commit": commit,
        "Source-Date-Epoch": seconds,
        "Toolchain": "gcc" if cache.get("CMAKE_CXX_COMPILER_ID") == "GNU" else "clang",
        "Publisher": cache["GLYPHNUM_PUBLISHER"],
        "Website": cache["GLYPHNUM_WEBSITE"],
        "Signed": "yes" if signed else "no",
        "Build-Architecture": run("dpkg", "--print-architecture"),
        "Build-Distribution": distribution(),
        "Installed-Build-Depends": depends(packages),
        "Checksums-Sha256": checksums(zip_path, exe),
    }
    if unowned:
        fields["Unpackaged-Build-Tools"] = unpackaged(unowned)
    with open(path, "w", encoding="utf-8") as record:
        record.write(render(fields))


# Not Debian's python3-debian: its deb822 reader skips a line that is no field and takes the last of
# two fields of one name (checked with 0.1.49), where a record from a download is refused at its
# first line that is none, and at a field given twice.
def read(path):
    """The record's fields as written: {name: text, or [lines] for a multi-line field}; ValueError,
    saying why, when it is no record. load() checks them; signed() writes them back."""
    try:
        with open(path, encoding="utf-8") as record:
            text = record.read(RECORD_CHARACTERS + 1)
    except (OSError, UnicodeDecodeError) as error:
        raise ValueError(f"{ascii(path)} cannot be read as a build record: {error}") from None
    if len(text) > RECORD_CHARACTERS:
        raise ValueError(f"{ascii(path)} is not a build record: it is longer than any ({RECORD_CHARACTERS >> 10} KiB)")
    fields, current = {}, None
    for line in text.splitlines():
        if line.startswith(" ") and current:
            fields[current].append(line.strip())
        elif ":" in line:
            name, value = line.split(":", 1)
            if name in fields:
                raise ValueError(f"{ascii(path)} is not a build record: it gives the field {ascii(name[:60])} twice")
            fields[name] = value.strip() or []
            current = None if fields[name] else name
        elif line.strip():
            raise ValueError(f"{ascii(path)} is not a build record: it holds the line {ascii(line[:60])}")
    return fields


def checked(path):
    """The record at path, read once and checked whole, as the one value that every command takes:
    {"path", "fields" (every field as read), each field of FORMS well formed, "packages"
    ({package: version}), "checksums" ({file: SHA-256})}. ValueError, saying what is wrong: nothing
    it says can reach a terminal as more than text."""
    fields = read(path)
    record = {"path": path, "fields": fields}
    for name, form in FORMS.items():
        value = fields.get(name)
        if not isinstance(value, str) or not re.fullmatch(form, value):
            raise ValueError(f"{ascii(path)} has no well-formed {name} field: {ascii(value)[:80]}")
        record[name] = value
    record["packages"] = recorded_packages(fields, path)
    record["checksums"] = {}
    for line in fields.get("Checksums-Sha256", []):
        if not re.fullmatch(r"[0-9a-f]{64} [0-9]{1,12} [A-Za-z0-9._-]+", line):
            raise ValueError(f"{ascii(path)} has a checksum line that is not one: {ascii(line)[:80]}")
        record["checksums"][line.rpartition(" ")[2]] = line.split(" ")[0]
    return record


def load(path):
    """checked(path), or exit 1, saying what is wrong; its time checked as every release's is."""
    try:
        record = checked(path)
    except ValueError as error:
        fail(str(error))
    release_time(record["Source-Date-Epoch"], ascii(path))
    return record


def recorded_packages(fields, path):
    packages = {}
    for item in fields.get("Installed-Build-Depends", []):
        match = PACKAGE.fullmatch(item.rstrip(","))
        if not match:
            raise ValueError(f"{ascii(path)} names a build dependency that is no Debian package and version:"
                             f" {ascii(item)[:80]}")
        packages[match.group(1)] = match.group(2)
    return packages


def signed(directory, version):
    path, zip_path, exe, is_signed = release_files(directory, version)
    record = load(path)
    fields, packages = record["fields"], record["packages"]
    unowned = []
    packages.update(owners([shutil.which("osslsigncode") or "osslsigncode"], unowned))
    if unowned:
        fields["Unpackaged-Build-Tools"] = fields.get("Unpackaged-Build-Tools", []) + unpackaged(unowned)
    fields["Signed"] = "yes" if is_signed else "no"
    fields["Installed-Build-Depends"] = depends(packages)
    fields["Checksums-Sha256"] = checksums(zip_path, exe)
    with open(path, "w", encoding="utf-8") as record:
        record.write(render(fields))


def compare(record):
    """Which of the record's package versions this machine lacks, said."""
    recorded = record["packages"]
    here = {package: installed_version(package) for package in recorded}
    differ = [f"{package} {recorded[package]}, this machine has {here[package] or 'none'}"
              for package in sorted(recorded) if here[package] != recorded[package]]
    if differ:
        said = "the record's package versions that differ from this machine's: " + "; ".join(differ)
    else:
        said = "every package version in the build record is this machine's"
    recorded_system = record["fields"].get("Build-Distribution")
    if isinstance(recorded_system, str) and recorded_system != distribution():
        said += f" (the build ran in {messages.shown(recorded_system)}, this machine is {distribution()})"
    return said
