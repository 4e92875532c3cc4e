#!/usr/bin/env python3
"""The module rule, checked at build time.

Every module (one folder, `korvo_module`) and every program (`korvo_program`)
declares the modules it uses. This check fails the build when
  - a source or header of a module includes a header of a module that the
    module does not declare (the module of a header is the one defined in the
    header's folder; tests may also use the module's TEST_DEPS and the test
    support library);
  - a module's library uses a function or object defined in the library of a
    module that it does not declare (that is how the Win32 functions that
    <windows.h> declares are tied to their Pal facility);
  - a declaration crosses the layers: programs -> Basekit -> Pal, HostSim
    beside the Pal and reached by the Pal only, HostSim using no Pal module but
    the leaves named below it;
  - a program's folder reaches into another program's: a module there uses,
    or a file there (its tests too) includes, a module or header of the
    other's folder. What two programs share lives below them (the contract of
    the service and its WMI proxy is a Basekit module); only a program's image,
    the program carried as data by those that start it (kind "image"), may be
    used from another program's folder;
  - a module is found by anything but its name (generator expressions,
    linker options).

Usage: check_modules.py <source dir> <manifest> <libraries> <nm> <stamp>
"""
import os
import re
import subprocess
import sys

SOURCE_SUFFIXES = (".cpp", ".c", ".h", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
# Test files: the module's tests and the helpers that only tests include.
TEST_FILE = re.compile(r"(_test\.cpp|test_util\.h|test_support\.h|_fixture\.h)$")
TEST_SUPPORT = "korvo_testsupport"
TEST_SUPPORT_DIR = "tests/support"
PAL_INCLUDE_DIR = "Pal/include"
# The Windows base header declares the whole subset; the facility behind each
# function it declares is tied by the symbol check instead.
BASE_HEADERS = {"windows.h"}
BASE_MODULE = "pal_base"


def area_of(directory):
    top = directory.split("/", 1)[0]
    if top in ("Pal", "HostSim", "Basekit", "tests", "tools"):
        return top
    return "program:" + top


class Unit:
    """A module or a program: its folder, its declarations, its files."""

    def __init__(self, kind, name, directory, deps, test_deps, files):
        self.kind, self.name, self.dir = kind, name, directory
        self.deps, self.test_deps, self.files = deps, test_deps, files


def read_manifest(path, root):
    units, below_hostsim = [], set()
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("|")
            if fields[0] == "hostsim-leaves":
                below_hostsim.update(x for x in fields[1].split(";") if x)
                continue
            kind, name, directory, deps, test_deps, sources = fields
            directory = os.path.relpath(directory, root)
            split = lambda text: [x for x in text.split(";") if x]
            if kind in ("module", "standin", "image"):
                files = sorted(
                    os.path.join(directory, n)
                    for n in os.listdir(os.path.join(root, directory))
                    if n.endswith(SOURCE_SUFFIXES) and not n.endswith("_main.cpp"))
            else:
                files = [os.path.relpath(s, root) for s in split(sources)]
            units.append(Unit(kind, name, directory, split(deps), split(test_deps), files))
    return units, below_hostsim


def main():
    root, manifest, libraries, nm, stamp = sys.argv[1:6]
    units, below_hostsim = read_manifest(manifest, root)
    modules = {u.name: u for u in units if u.kind != "program"}
    module_of_dir = {u.dir: u.name for u in modules.values()}
    errors = []

    def module_of_header(path):
        """The modules that including `path` uses, or None outside the modules."""
        directory = os.path.dirname(path)
        if directory == TEST_SUPPORT_DIR:
            return {TEST_SUPPORT}
        if directory == PAL_INCLUDE_DIR:
            return windows_header(os.path.basename(path))
        if directory in module_of_dir:
            return {module_of_dir[directory]}
        return None

    windows_cache = {}

    def windows_header(name):
        # A Windows-named header stands for the facilities whose headers it includes.
        if name in BASE_HEADERS:
            return {BASE_MODULE}
        if name not in windows_cache:
            used = set()
            for _, target in resolve_all(os.path.join(PAL_INCLUDE_DIR, name)):
                if os.path.dirname(target) != PAL_INCLUDE_DIR:
                    used |= module_of_header(target) or set()
                elif os.path.basename(target) != name:
                    used |= windows_header(os.path.basename(target))
            windows_cache[name] = used or {BASE_MODULE}
        return windows_cache[name]

    def resolve(including, quote, name):
        candidates = []
        if quote == '"':
            candidates.append(os.path.join(os.path.dirname(including), name))
            candidates.append(name)
        candidates.append(os.path.join(PAL_INCLUDE_DIR, name))
        for c in candidates:
            c = os.path.normpath(c)
            if os.path.isfile(os.path.join(root, c)):
                return c
        return None

    def resolve_all(path):
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for m in INCLUDE.finditer(text):
            target = resolve(path, m.group(1), m.group(2))
            if target:
                yield text.count("\n", 0, m.start()) + 1, target

    def crosses_programs(area, to):
        return area.startswith("program:") and to.startswith("program:") and area != to

    def is_image_header(path):
        owner = module_of_dir.get(os.path.dirname(path))
        return owner is not None and modules[owner].kind == "image"

    # ---- the layers and the form of the declarations ----
    allowed = {
        "Pal": {"Pal", "HostSim"},
        "HostSim": {"HostSim"},
        "Basekit": {"Basekit", "Pal"},
    }
    for u in units:
        area = area_of(u.dir)
        for dep in u.deps + u.test_deps:
            if dep.startswith("-") or "$<" in dep:
                errors.append(f"{u.dir}: {u.name} finds a dependency by other means than its name: {dep}")
        for dep, is_test in [(d, False) for d in u.deps] + [(d, True) for d in u.test_deps]:
            if dep not in modules:
                continue
            to = area_of(modules[dep].dir)
            ok = to in allowed.get(area, {to}) or (area == "HostSim" and dep in below_hostsim)
            if u.kind == "standin" and to == "Pal":
                ok = True  # a stand-in system library implements what the Pal declares
            if area == "Basekit" and is_test and to == "HostSim":
                ok = True  # tests of the WMI wrappers run a simulated host
            if not ok:
                errors.append(f"{u.dir}: {u.name} ({area}) must not use {dep} ({to})")
            elif crosses_programs(area, to) and modules[dep].kind != "image":
                errors.append(f"{u.dir}: {u.name} must not use {dep} of another program's folder ({to})")

    # ---- includes ----
    for u in units:
        own = {u.name} if u.kind != "program" else set()
        declared = own | set(u.deps)
        for path in u.files:
            testing = TEST_FILE.search(path) or area_of(u.dir) == "tests"
            allowed_here = declared | (set(u.test_deps) | {TEST_SUPPORT} if testing else set())
            for line, target in resolve_all(path):
                to = area_of(os.path.dirname(target))
                if crosses_programs(area_of(u.dir), to) and not is_image_header(target):
                    errors.append(f"{path}:{line}: includes {target} of another program's folder ({to})")
                    continue
                used = module_of_header(target)
                if used is None:
                    continue
                missing = sorted(used - allowed_here)
                if missing:
                    errors.append(f"{path}:{line}: includes {target} of {', '.join(missing)}, "
                                  f"which {u.name} does not declare")

    # ---- symbols of the libraries ----
    libs = {}
    with open(libraries, encoding="utf-8") as f:
        for line in f:
            name, path = line.rstrip("\n").split("|")
            if name in modules:
                libs[name] = path
    defined, undefined = {}, {}
    for name, path in libs.items():
        out = subprocess.run([nm, "-g", "-P", path], capture_output=True, text=True, check=True).stdout
        undefined[name] = set()
        for row in out.splitlines():
            parts = row.split()
            if len(parts) < 2 or row.endswith(":"):
                continue
            symbol, kind = parts[0], parts[1]
            if kind == "U":
                undefined[name].add(symbol)
            elif kind in "TDBR":
                defined.setdefault(symbol, name)
    for name in sorted(libs):
        declared = {name} | set(modules[name].deps)
        needed = {}
        for symbol in undefined[name]:
            owner = defined.get(symbol)
            if owner and owner not in declared:
                needed.setdefault(owner, symbol)
        for owner, symbol in sorted(needed.items()):
            demangled = subprocess.run(["c++filt", symbol], capture_output=True, text=True).stdout.strip() or symbol
            errors.append(f"{modules[name].dir}: {name} uses {demangled} of {owner} without declaring it")

    if errors:
        sys.stderr.write("Module dependencies that are not declared:\n")
        for e in errors:
            sys.stderr.write("  " + e + "\n")
        sys.exit(1)
    with open(stamp, "w", encoding="utf-8") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main()
