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
    linker options, `__has_include`), or a file includes what the check cannot
    follow (`#include MACRO`);
  - a file lies in no module: every source and header under the checked
    folders belongs to the module of its folder or of the nearest folder above
    it that holds one (a sub-folder without its own CMakeLists.txt is part of
    the module above it);
  - a stand-in system library links a module it does not declare, or declares
    a module outside the Pal that it does not link;
  - a program's module uses the simulated host (HostSim is for the Pal's
    clients of it and for tests), or a Pal facility that is no client of the
    simulated host declares a HostSim module.
Declared dependencies that nothing includes and whose library nothing uses are
listed, without failing the build.

Usage: check_modules.py <source dir> <manifest> <libraries> <nm> <stamp>
"""
import os
import re
import subprocess
import sys

SOURCE_SUFFIXES = (".cpp", ".cc", ".cxx", ".c", ".h", ".hh", ".hpp", ".hxx", ".inc", ".ipp", ".tcc")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
# Any include line, and the forms of it the check cannot follow.
ANY_INCLUDE = re.compile(r'^\s*#\s*include(_next)?\b(.*)$', re.M)
HAS_INCLUDE = re.compile(r'^\s*#\s*(el)?if.*__has_include(_next)?\b', re.M)  # valid only in #if and #elif
# Test files: the module's tests and the helpers that only tests include.
TEST_FILE = re.compile(r"(_test\.cpp|test_util\.h|test_support\.h|_fixture\.h)$")
TEST_SUPPORT = "korvo_testsupport"
TEST_SUPPORT_DIR = "tests/support"
PAL_INCLUDE_DIR = "Pal/include"
# The Windows base header declares the whole subset; the facility behind each
# function it declares is tied by the symbol check instead.
BASE_HEADERS = {"windows.h"}
BASE_MODULE = "pal_base"


NON_PROGRAM_AREAS = ("Pal", "HostSim", "Basekit", "tests", "tools", "bench", "fuzz")
# Areas whose files are tests or test harnesses: they may use what tests use.
TEST_AREAS = ("tests", "bench", "fuzz")


def area_of(directory):
    top = directory.split("/", 1)[0]
    if top in NON_PROGRAM_AREAS:
        return top
    return "program:" + top


class Unit:
    """A module or a program: its folder, its declarations, its files."""

    def __init__(self, kind, name, directory, deps, test_deps, sources, links):
        self.kind, self.name, self.dir = kind, name, directory
        self.deps, self.test_deps, self.sources, self.links = deps, test_deps, sources, links
        self.files = []


def read_manifest(path, root):
    units, lists = [], {}
    split = lambda text: [x for x in text.split(";") if x]
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("|")
            if len(fields) == 2:  # a named list: "hostsim-leaves|a;b"
                lists.setdefault(fields[0], set()).update(split(fields[1]))
                continue
            kind, name, directory, deps, test_deps, sources = fields[:6]
            links = split(fields[6]) if len(fields) > 6 else None
            directory = os.path.relpath(directory, root)
            sources = [os.path.relpath(s, root) for s in split(sources)]
            units.append(Unit(kind, name, directory, split(deps), split(test_deps), sources, links))
    return units, lists


def source_files(root, directory):
    """Every source and header at or below `directory`, as paths relative to the root."""
    found = []
    for here, dirs, names in os.walk(os.path.join(root, directory)):
        dirs.sort()
        for n in sorted(names):
            if n.endswith(SOURCE_SUFFIXES):
                found.append(os.path.relpath(os.path.join(here, n), root))
    return found


def assign_files(root, units):
    """Gives every file of the checked areas to its unit; returns the files that have none.

    A file belongs to the program that lists it as a source, else to the unit of
    its folder or of the nearest folder above it that has one."""
    by_dir = {}
    for u in units:
        if u.kind != "program" or u.dir not in by_dir:
            by_dir[u.dir] = u  # a module and a program in one folder: the folder's files are the module's
    programs_of = {}
    for u in units:
        if u.kind == "program":
            for s in u.sources:
                programs_of[s] = u
    tops = sorted({u.dir.split("/", 1)[0] for u in units if u.dir != "."})
    orphans = []
    for top in tops:
        for path in source_files(root, top):
            if path in programs_of:
                programs_of[path].files.append(path)
                continue
            directory = os.path.dirname(path)
            if directory in (PAL_INCLUDE_DIR, TEST_SUPPORT_DIR):
                continue
            owner = None
            while directory:
                owner = by_dir.get(directory)
                if owner:
                    break
                directory = os.path.dirname(directory)
            if owner:
                owner.files.append(path)
            else:
                orphans.append(path)
    return orphans


def declaration_place(root, u):
    """Where a unit is declared: its CMakeLists.txt and the line that names it, else its folder."""
    lists = os.path.join(root, u.dir, "CMakeLists.txt")
    try:
        with open(lists, encoding="utf-8", errors="replace") as f:
            for number, text in enumerate(f, 1):
                if re.search(r"\b" + re.escape(u.name) + r"\b", text):
                    return f"{os.path.join(u.dir, 'CMakeLists.txt')}:{number}"
    except OSError:
        pass
    return u.dir


def main():
    root, manifest, libraries, nm, stamp = sys.argv[1:6]
    units, lists = read_manifest(manifest, root)
    below_hostsim = lists.get("hostsim-leaves", set())
    hostsim_clients = lists.get("hostsim-clients", set())
    modules = {u.name: u for u in units if u.kind != "program"}
    module_of_dir = {u.dir: u.name for u in modules.values()}
    errors = []
    uses = {u.name: set() for u in units}  # the declared modules each unit is seen to use
    orphans = assign_files(root, units)
    for path in orphans:
        errors.append(f"{path}:1: lies in no module (no folder at or above it declares one)")
    for u in units:
        if u.kind == "harness":
            u.deps = sorted(modules)  # a harness links every library of the project

    def module_of_header(path):
        """The modules that including `path` uses, or None outside the modules."""
        directory = os.path.dirname(path)
        if directory == TEST_SUPPORT_DIR:
            return {TEST_SUPPORT}
        if directory == PAL_INCLUDE_DIR:
            return windows_header(os.path.basename(path))
        while directory:
            if directory in module_of_dir:
                return {module_of_dir[directory]}
            directory = os.path.dirname(directory)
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
        # The tree's root and the Windows headers are on the include path, for both forms.
        candidates.append(name)
        candidates.append(os.path.join(PAL_INCLUDE_DIR, name))
        for c in candidates:
            c = os.path.normpath(c)
            if not c.startswith("..") and os.path.isfile(os.path.join(root, c)):
                return c
        return None

    def resolve_all(path):
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for m in INCLUDE.finditer(text):
            target = resolve(path, m.group(1), m.group(2))
            if target:
                yield text.count("\n", 0, m.start()) + 1, target

    def unfollowable(path):
        """The lines of `path` that find a file in ways the check cannot follow."""
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for m in ANY_INCLUDE.finditer(text):
            operand = m.group(2).strip()
            if m.group(1) or not operand[:1] in ('"', "<"):
                line = text.count("\n", 0, m.start()) + 1
                yield line, f"includes {operand or 'nothing'} by a form the check cannot follow"
        for m in HAS_INCLUDE.finditer(text):
            line = text.count("\n", 0, m.start()) + 1
            yield line, "tests for a file with __has_include: a module is found by its name only"

    def crosses_programs(area, to):
        return area.startswith("program:") and to.startswith("program:") and area != to

    def is_image_header(path):
        owner = module_of_header(path)
        return bool(owner) and all(modules[o].kind == "image" for o in owner if o in modules)

    # ---- the layers and the form of the declarations ----
    allowed = {
        "Pal": {"Pal", "HostSim"},
        "HostSim": {"HostSim"},
        "Basekit": {"Basekit", "Pal"},
    }
    for u in units:
        area = area_of(u.dir)
        place = declaration_place(root, u)
        for dep in u.deps + u.test_deps:
            if dep.startswith("-") or "$<" in dep:
                errors.append(f"{place}: {u.name} finds a dependency by other means than its name: {dep}")
        if u.kind == "harness":
            continue
        for dep, is_test in [(d, False) for d in u.deps] + [(d, True) for d in u.test_deps]:
            if dep not in modules:
                continue
            to = area_of(modules[dep].dir)
            ok = to in allowed.get(area, {to}) or (area == "HostSim" and dep in below_hostsim)
            if u.kind == "standin" and to == "Pal":
                ok = True  # a stand-in system library implements what the Pal declares
            if area == "Basekit" and is_test and to == "HostSim":
                ok = True  # tests of the WMI wrappers run a simulated host
            if area == "Pal" and to == "HostSim" and not is_test and u.name not in hostsim_clients:
                ok = False  # only the Pal's clients of the simulated host reach it
            if area.startswith("program:") and to == "HostSim" and not is_test:
                ok = False  # a program reaches the simulated host through the Pal only
            if not ok:
                errors.append(f"{place}: {u.name} ({area}) must not use {dep} ({to})")
            elif crosses_programs(area, to) and modules[dep].kind != "image":
                errors.append(f"{place}: {u.name} must not use {dep} of another program's folder ({to})")
        if u.kind == "standin" and u.links is not None:
            linked = {l for l in u.links if l in modules}
            for dep in sorted(linked - set(u.deps)):
                errors.append(f"{place}: {u.name} links {dep}, which it does not declare")
            for dep in sorted(set(u.deps) - linked):
                if dep in modules and area_of(modules[dep].dir) != "Pal":
                    errors.append(f"{place}: {u.name} declares {dep}, which it does not link")

    # ---- includes ----
    for u in units:
        own = {u.name} if u.kind != "program" else set()
        declared = own | set(u.deps)
        for path in u.files:
            for line, what in unfollowable(path):
                errors.append(f"{path}:{line}: {what}")
            testing = TEST_FILE.search(path) or area_of(u.dir) in TEST_AREAS
            allowed_here = declared | (set(u.test_deps) | {TEST_SUPPORT} if testing else set())
            for line, target in resolve_all(path):
                to = area_of(os.path.dirname(target))
                if crosses_programs(area_of(u.dir), to) and not is_image_header(target):
                    errors.append(f"{path}:{line}: includes {target} of another program's folder ({to})")
                    continue
                used = module_of_header(target)
                if used is None:
                    continue
                uses[u.name] |= used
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
            if owner:
                uses[name].add(owner)
            if owner and owner not in declared:
                needed.setdefault(owner, symbol)
        for owner, symbol in sorted(needed.items()):
            demangled = subprocess.run(["c++filt", symbol], capture_output=True, text=True).stdout.strip() or symbol
            errors.append(f"{modules[name].dir}: {name} uses {demangled} of {owner} without declaring it")

    # ---- declarations that nothing uses (listed, not failed) ----
    unused = []
    for u in units:
        if u.kind != "module":
            continue
        for dep in u.deps:
            if dep not in modules or dep in uses[u.name] or modules[dep].kind != "module":
                continue
            if u.name not in libs and area_of(modules[dep].dir) == "Pal":
                continue  # a module without a library ties its users to the Pal by symbols the check cannot see
            unused.append(f"{declaration_place(root, u)}: {u.name} declares {dep}, which nothing of it uses")
    if unused:
        sys.stdout.write("Declared dependencies that nothing uses:\n")
        for line in unused:
            sys.stdout.write("  " + line + "\n")

    if errors:
        sys.stderr.write("Module dependencies that are not declared:\n")
        for e in errors:
            sys.stderr.write("  " + e + "\n")
        sys.exit(1)
    with open(stamp, "w", encoding="utf-8") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main()
