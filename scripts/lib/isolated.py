"""Runs a release command, a Python launcher in scripts/ over the release's package
(scripts/release/), isolated from its environment and from every file that nobody committed:

    python3 -I -B scripts/lib/isolated.py scripts/COMMAND [ARG...]     (each launcher's one step)

Python runs a script with the script's folder first on its path, where a file nobody committed
(scripts/shutil.py) would stand in for a standard module, and takes a module's bytecode from the
__pycache__ beside it, whoever wrote it. So a launcher hands over to this isolated (-I: no script
folder on the path, no PYTHON* setting, no user site) and writing no bytecode (-B); this reads none
of the tree's (its cache prefix is below os.devnull, where nothing can be) and puts scripts/ last on
the path, for the release package alone. A command that holds a signing key, sign-release, and
package when GLYPHNUM_SIGN_CERT names one, is refused before anything of the package is imported
when scripts/ holds a file that is not as committed, changed or untracked (a __pycache__ aside,
which is never read), each file compared with its blob; a password is on a pipe before then, so
that nothing that runs (git) has it. -h and --help, and the options these commands refuse, run
nothing, and are left to the command; -- is refused.

package and verify-release run the commit's own steps with this interpreter, and those import
asn1crypto, as manifests imports yaml (Debian's python3-asn1crypto and python3-yaml, for Debian's
own Python): a Python without it (a pyenv's, a virtual environment's) hands over to
/usr/bin/python3, once scripts/setup has installed it there; where that cannot be, the command says
what to install.
"""

import ast
import hashlib
import importlib
import importlib.util
import os
import signal
import subprocess
import sys

SCRIPTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TREE = os.path.dirname(SCRIPTS)
# Each command's module in scripts/release/ and the function there that runs it.
COMMANDS = {"package": ("package", "main"), "sign-release": ("signrelease", "main"), "verify-release": ("verify", "main"),
            "check-tag": ("tag", "main"), "release-notes": ("notes", "main"), "manifests": ("manifests", "main")}
# The module of Debian's own Python that each command's steps import: (module, its Debian package,
# the set-up that installs it with what the command needs and no more). package completes the
# build's set itself when it signs, and verify-release the check's once it knows where it rebuilds.
NEEDS = {"package": ("asn1crypto", "python3-asn1crypto", "--build"),
         "verify-release": ("asn1crypto", "python3-asn1crypto", "--verify"),
         "manifests": ("yaml", "python3-yaml", "--publish")}
DEBIAN_PYTHON = "/usr/bin/python3"
PASSWORD = "GLYPHNUM_SIGN_PASSWORD"
PIPE_HOLDS = 4096  # what a pipe takes in one write, at once (PIPE_BUF), on every Linux


def refuse(command, message):
    print(f"{command}: {message}", file=sys.stderr)
    sys.exit(1)


def git(*args):
    """git in this tree, reading none of the configuration that could start a program of its own
    (an fsmonitor, a filter): only ls-tree and rev-parse run, which read objects alone."""
    return subprocess.run(["git", "-c", "core.fsmonitor=false", "-C", TREE, *args], capture_output=True,
                          stdin=subprocess.DEVNULL, env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "GIT_NO_REPLACE_OBJECTS": "1"})


def not_committed(command):
    """The files below scripts/ that are not as this checkout's commit holds them (changed, added,
    or of another kind), but for bytecode caches, which are never read; [] when the tree is no
    checkout (the files that git archive gave a release build). Each file is compared with the
    commit's own blob, so that no flag of the index (assume-unchanged, skip-worktree) hides a
    change; a checkout that git cannot read is refused: nothing would be checked."""
    if not os.path.lexists(os.path.join(TREE, ".git")):
        return []
    try:
        listed = git("ls-tree", "-r", "-z", "--full-tree", "HEAD", "--", "scripts")
        kind = git("rev-parse", "--show-object-format")
    except OSError as error:
        refuse(command, f"git cannot be run ({error.strerror}), so nothing can say that scripts/ is as committed")
    if listed.returncode != 0 or kind.returncode != 0:
        said = (listed.stderr or kind.stderr).decode("utf-8", "backslashreplace").strip().splitlines()
        refuse(command, f"git cannot say that scripts/ is as committed: {ascii(said[0] if said else '')[1:-1]}")
    committed = {}
    for entry in filter(None, listed.stdout.split(b"\0")):
        header, path = entry.split(b"\t", 1)
        mode, _, blob = header.decode().split(" ")
        committed[os.fsdecode(path)] = mode, blob
    algorithm = kind.stdout.decode().strip() or "sha1"
    found = []
    for folder, folders, names in os.walk(os.path.join(TREE, "scripts")):
        folders[:] = [name for name in folders if name != "__pycache__"]
        for name in [*names, *(name for name in folders if os.path.islink(os.path.join(folder, name)))]:
            path = os.path.relpath(os.path.join(folder, name), TREE)
            mode, blob = committed.pop(path, (None, None))
            if os.path.islink(os.path.join(TREE, path)):
                data, kind_wanted = os.fsencode(os.readlink(os.path.join(TREE, path))), "120000"
            else:
                with open(os.path.join(TREE, path), "rb") as file:
                    data, kind_wanted = file.read(), mode if mode in ("100644", "100755") else "100644"
            if mode != kind_wanted or hashlib.new(algorithm, b"blob %d\0" % len(data) + data).hexdigest() != blob:
                found.append(path)
    return sorted(found + list(committed))


def secret_to_pipe():
    """A password in GLYPHNUM_SIGN_PASSWORD moved to a pipe, GLYPHNUM_SIGN_PASSWORD_FD, and this
    command started again without it (see scripts/release/password.py), before anything runs: a
    process's first environment stays readable in /proc/PID/environ, and git would run with it."""
    secret = os.environ.pop(PASSWORD, None)
    if secret is None:
        return
    data = os.fsencode(secret)
    if len(data) > PIPE_HOLDS:
        print(f"{PASSWORD} is longer than any password ({PIPE_HOLDS} bytes)", file=sys.stderr)
        sys.exit(1)
    reader, writer = os.pipe()
    os.write(writer, data)  # a pipe holds PIPE_HOLDS bytes unread: nothing waits for a reader
    os.close(writer)
    os.set_inheritable(reader, True)
    os.environ[PASSWORD + "_FD"] = str(reader)
    os.execv(sys.executable, [sys.executable, *sys.orig_argv[1:]])


def has(python, module):
    if not os.path.isfile(python):
        return False
    found = subprocess.run([python, "-I", "-c", f"import importlib.util, sys; sys.exit(not importlib.util.find_spec({module!r}))"],
                           stdin=subprocess.DEVNULL, capture_output=True)
    return found.returncode == 0


def main():
    secret_to_pipe()
    launcher, args = os.path.abspath(sys.argv[1]), sys.argv[2:]
    command = os.path.basename(launcher)
    sys.pycache_prefix = os.devnull
    if "--" in args:
        # A release command takes no argument that begins with "-" but its options.
        refuse(command, "-- is not taken: name a folder or file that begins with - as ./-NAME")
    answered = any(arg.startswith("-") for arg in args)
    keyed = command == "sign-release" or command == "package" and os.environ.get("GLYPHNUM_SIGN_CERT")
    if keyed and not answered:
        stray = not_committed(command)
        if stray:
            shown = ", ".join(ascii(path)[1:-1] for path in stray[:5]) + (", …" if len(stray) > 5 else "")
            refuse(command, f"scripts/ holds files that are not as committed: {shown}; a command that holds the key runs"
                            " only its commit's own steps: commit them, or remove them")
    module, package, profile = NEEDS.get(command, (None, None, None))
    if module and importlib.util.find_spec(module) is None:
        # By its name: a virtual environment's python3 is Debian's own binary, with other modules.
        other = os.path.isfile(DEBIAN_PYTHON) and sys.executable != DEBIAN_PYTHON
        if not answered and not has(DEBIAN_PYTHON, module):
            if subprocess.run([os.path.join(SCRIPTS, "setup"), profile], stdin=subprocess.DEVNULL).returncode != 0:
                sys.exit(1)
            importlib.invalidate_caches()
        if importlib.util.find_spec(module) is None:
            if other and has(DEBIAN_PYTHON, module):
                os.execv(DEBIAN_PYTHON, [DEBIAN_PYTHON, "-I", "-B", os.path.abspath(__file__), launcher, *args])
            if not answered:
                refuse(command, f"this Python ({sys.executable}) has no {module}, which the release's steps import:"
                                f" install Debian's {package} (scripts/setup does), and run it with {DEBIAN_PYTHON}")
    with open(launcher, encoding="utf-8") as file:
        header = ast.get_docstring(ast.parse(file.read()), clean=False)
    sys.argv[0] = launcher
    sys.path.append(SCRIPTS)
    module, function = COMMANDS[command]
    # A kill ends the command as Ctrl+C does: through its clean-ups, which stop what it started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    try:
        getattr(importlib.import_module(f"release.{module}"), function)(args, header)
    except KeyboardInterrupt:
        refuse(command, "stopped (Ctrl+C); what it had made is removed")


main()
