"""Names each circle of imports among the release's modules, a line each, and exits 1 when there
is one: they import one way, from the commands to what they share (docs/building.md, "Layout").

    python3 scripts/lib/import_circles.py PACKAGE-DIR

Python runs most such circles without a word, so only reading the imports finds them: every
"from release import NAME" and "from release.NAME import ...", at any depth of a module.
"""

import ast
import os
import sys


def imports(path, modules):
    with open(path, encoding="utf-8") as file:
        tree = ast.parse(file.read(), path)
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and node.module == "release":
            found |= {alias.name for alias in node.names} & modules
        elif isinstance(node, ast.ImportFrom) and (node.module or "").startswith("release."):
            found.add(node.module.split(".")[1])
    return found


def circles(graph):
    """Each circle once, as the modules along it from its first in sorted order."""
    found = set()

    def walk(path):
        for next_module in sorted(graph[path[-1]]):
            if next_module == path[0]:
                found.add(tuple(path))
            elif next_module not in path and next_module > path[0]:
                walk(path + [next_module])

    for start in sorted(graph):
        walk([start])
    return sorted(found)


def main(package):
    names = sorted(name for name in os.listdir(package) if name.endswith(".py") and name != "__main__.py")
    modules = {name[:-3] for name in names}
    graph = {name[:-3]: imports(os.path.join(package, name), modules) for name in names}
    found = circles(graph)
    for circle in found:
        print(f"{package}: {' -> '.join(f'{module}.py' for module in (*circle, circle[0]))}")
    return 1 if found else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: python3 scripts/lib/import_circles.py PACKAGE-DIR")
    sys.exit(main(sys.argv[1]))
