#!/usr/bin/env python3
"""Fails when an include points up a layer.

The layers, what each links and the headers each keeps private come from the CMake files
(tovo_layer(<name> <libraries> PRIVATE_HEADERS <headers>) and target_link_libraries of a tovo_
library). A file under src/<layer>/ or tests/<layer>/ may include its own layer and the headers
the layers its layer links (directly or through them) do not keep private; tests may also include
their shared helpers. A layer may not declare a library it never includes either: the declared
dependencies are what the includes need, no more and no less.

  scripts/check-layers.py              check this checkout
  scripts/check-layers.py --root DIR   check another tree
  scripts/check-layers.py --self-test  show that an upward include and an unused link fail
"""
import os
import re
import sys
import tempfile

LAYER_CALL = re.compile(r"^\s*tovo_layer\(\s*(\w+)([^)]*)\)", re.M)
LINK_CALL = re.compile(r"^\s*target_link_libraries\(\s*tovo_(\w+)([^)]*)\)", re.M)
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
TEST_HELPERS = {"support"}


def declared_layers(root):
    """{layer: set of tovo_ layers it links directly}, {layer: set of its private headers}"""
    layers = {}
    private = {}
    texts = []
    for folder, subfolders, files in os.walk(root):
        # Build trees and hidden folders hold no CMake files of the project.
        subfolders[:] = [d for d in subfolders if not d.startswith(("build", ".")) and d != "node_modules"]
        if "CMakeLists.txt" in files:
            with open(os.path.join(folder, "CMakeLists.txt"), encoding="utf-8") as f:
                texts.append(f.read())
    for text in texts:
        for name, args in LAYER_CALL.findall(text):
            links, _, hidden = args.partition("PRIVATE_HEADERS")
            layers.setdefault(name, set()).update(re.findall(r"\btovo_(\w+)", links))
            private.setdefault(name, set()).update(hidden.split())
    for text in texts:
        for name, args in LINK_CALL.findall(text):
            # Only libraries that live in a src/ folder of their own are layers.
            if os.path.isdir(os.path.join(root, "src", name)):
                layers.setdefault(name, set()).update(re.findall(r"\btovo_(\w+)", args))
    return layers, private


def visible(layers, layer):
    seen = set()
    stack = [layer]
    while stack:
        current = stack.pop()
        if current in seen:
            continue
        seen.add(current)
        stack.extend(layers.get(current, ()))
    return seen


def sources(folder):
    if not os.path.isdir(folder):
        return
    for current, _, files in os.walk(folder):
        for name in sorted(files):
            if name.endswith((".cpp", ".hpp")):
                yield os.path.join(current, name)


def check(root):
    layers, private = declared_layers(root)
    problems = []
    used = {layer: set() for layer in layers}
    count = 0
    for layer in sorted(layers):
        allowed = visible(layers, layer)
        for kind in ("src", "tests"):
            for path in sources(os.path.join(root, kind, layer)):
                count += 1
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for target in INCLUDE.findall(text):
                    top = target.split("/", 1)[0]
                    if "/" not in target or (kind == "tests" and top in TEST_HELPERS):
                        continue
                    if top not in layers:
                        continue
                    where = f"{os.path.relpath(path, root)}:{text[: text.find(target)].count(chr(10)) + 1}"
                    if top not in allowed:
                        problems.append(f"{where}: includes {target}, but {layer} does not link {top}")
                    elif top != layer and target.split("/", 1)[1] in private.get(top, ()):
                        problems.append(f"{where}: includes {target}, which {top} keeps private (PRIVATE_HEADERS)")
                    elif kind == "src" and top != layer:
                        used[layer].add(top)
    for layer in sorted(layers):
        for dependency in sorted(layers[layer] - used[layer]):
            problems.append(f"CMake: {layer} links {dependency} but includes none of its headers")
    return count, problems


def self_test():
    cases = [
        ("clean", {"src/core/a.hpp": "", "src/config/b.hpp": '#include "core/a.hpp"\n'}, True),
        ("upward", {"src/core/a.hpp": '#include "config/b.hpp"\n', "src/config/b.hpp": ""}, False),
        ("unused link", {"src/core/a.hpp": "", "src/config/b.hpp": ""}, False),
        ("test above its layer", {"src/core/a.hpp": "", "src/config/b.hpp": '#include "core/a.hpp"\n',
                                  "tests/core/a_test.cpp": '#include "config/b.hpp"\n'}, False),
        ("own private header", {"src/core/a.hpp": "", "src/config/b.hpp": '#include "core/a.hpp"\n',
                                "src/core/a.cpp": '#include "core/hidden.hpp"\n'}, True),
        ("private header below", {"src/core/a.hpp": "", "src/config/b.hpp": '#include "core/hidden.hpp"\n'}, False),
    ]
    cmake = "tovo_layer(core nlohmann_json::nlohmann_json PRIVATE_HEADERS hidden.hpp)\ntovo_layer(config tovo_core)\n"
    failed = 0
    for name, files, should_pass in cases:
        with tempfile.TemporaryDirectory() as root:
            with open(os.path.join(root, "CMakeLists.txt"), "w", encoding="utf-8") as f:
                f.write(cmake)
            for path, content in files.items():
                os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                    f.write(content)
            _, problems = check(root)
            if (not problems) != should_pass:
                failed += 1
                print(f"self-test '{name}': expected {'pass' if should_pass else 'failure'}, got {problems}")
    if failed:
        return 1
    print(f"Layer check self-test: {len(cases)} cases behave.")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    if len(argv) == 3 and argv[1] == "--root":
        root = argv[2]
    elif len(argv) != 1:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    count, problems = check(os.path.abspath(root))
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f"Layer check failed: {len(problems)} problem(s).", file=sys.stderr)
        return 1
    print(f"Layer check: {count} files, every include points to its own layer or one below.")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
