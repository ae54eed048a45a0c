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
which is never read). -h and --help, and the options these commands refuse, run nothing, and are
left to the command.

package and verify-release run the commit's own steps with this interpreter, and those import
asn1crypto, as manifests imports yaml (Debian's python3-asn1crypto and python3-yaml, for Debian's
own Python): a Python without it (a pyenv's, a virtual environment's) hands over to
/usr/bin/python3, once scripts/setup has installed it there; where that cannot be, the command says
what to install.
"""

import ast
import importlib
import importlib.util
import os
import subprocess
import sys

SCRIPTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TREE = os.path.dirname(SCRIPTS)
# Each command's module in scripts/release/ and the function there that runs it.
COMMANDS = {"package": ("package", "main"), "sign-release": ("signrelease", "main"), "verify-release": ("verify", "main"),
            "check-tag": ("tag", "check"), "release-notes": ("tag", "notes"), "manifests": ("manifests", "main")}
# The module of Debian's own Python that each command's steps import: (module, its Debian package).
NEEDS = {"package": ("asn1crypto", "python3-asn1crypto"), "verify-release": ("asn1crypto", "python3-asn1crypto"),
         "manifests": ("yaml", "python3-yaml")}
DEBIAN_PYTHON = "/usr/bin/python3"


def refuse(command, message):
    print(f"{command}: {message}", file=sys.stderr)
    sys.exit(1)


def not_committed(command):
    """The files below scripts/ that are not as this checkout's commit holds them, changed,
    untracked or ignored, but for bytecode caches, which are never read; [] when the tree is no
    checkout (the files that git archive gave a release build). A checkout that git cannot read
    is refused: nothing would be checked."""
    if not os.path.exists(os.path.join(TREE, ".git")):
        return []
    try:
        status = subprocess.run(["git", "-C", TREE, "status", "--porcelain", "-z", "--ignored", "--untracked-files=all",
                                 "--no-renames", "--", "scripts"], capture_output=True, stdin=subprocess.DEVNULL)
    except OSError as error:
        refuse(command, f"git cannot be run ({error.strerror}), so nothing can say that scripts/ is as committed")
    if status.returncode != 0:
        said = status.stderr.decode("utf-8", "backslashreplace").strip().splitlines()
        refuse(command, f"git cannot say that scripts/ is as committed: {ascii(said[0] if said else '')[1:-1]}")
    paths = [entry[3:].decode("utf-8", "backslashreplace") for entry in status.stdout.split(b"\0") if entry]
    return [path for path in paths if "__pycache__" not in path.split("/")]


def has(python, module):
    if not os.path.isfile(python):
        return False
    found = subprocess.run([python, "-I", "-c", f"import importlib.util, sys; sys.exit(not importlib.util.find_spec({module!r}))"],
                           stdin=subprocess.DEVNULL, capture_output=True)
    return found.returncode == 0


def main():
    launcher, args = os.path.abspath(sys.argv[1]), sys.argv[2:]
    command = os.path.basename(launcher)
    sys.pycache_prefix = os.devnull
    answered = any(arg.startswith("-") and arg != "--" for arg in args)
    keyed = command == "sign-release" or command == "package" and os.environ.get("GLYPHNUM_SIGN_CERT")
    if keyed and not answered:
        stray = not_committed(command)
        if stray:
            shown = ", ".join(ascii(path)[1:-1] for path in stray[:5]) + (", …" if len(stray) > 5 else "")
            refuse(command, f"scripts/ holds files that are not as committed: {shown}; a command that holds the key runs"
                            " only its commit's own steps: commit them, or remove them")
    module, package = NEEDS.get(command, (None, None))
    if module and importlib.util.find_spec(module) is None:
        # By its name: a virtual environment's python3 is Debian's own binary, with other modules.
        other = os.path.isfile(DEBIAN_PYTHON) and sys.executable != DEBIAN_PYTHON
        if not answered and not has(DEBIAN_PYTHON, module):
            # verify-release sets up the rest itself, once it knows where it rebuilds.
            only = ["--verify"] if command == "verify-release" else []
            if subprocess.run([os.path.join(SCRIPTS, "setup"), *only], stdin=subprocess.DEVNULL).returncode != 0:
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
    getattr(importlib.import_module(f"release.{module}"), function)(args, header)


main()
