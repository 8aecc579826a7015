"""Fails when two object files of the module define a symbol under one name that only one
file may own, and lists them.

Anonymous namespaces all mangle alike, and a compiler may give an entity of one vague
linkage (a template specialized on a method description, say): the linker then keeps one
file's definition for every file's, and the linked module shows a single symbol. So the
objects the two halves are linked from are read, not the modules.

Reported, when two or more object files define it:
  - a name in an anonymous namespace (`_GLOBAL__N`), whatever its binding;
  - any other file-local symbol (internal linkage), except the clones GCC makes of an
    inline function that many files share. A namespace-scope constant of a header that
    is not `inline` is reported too: each includer would define its own copy.
Not reported: the weak and unique definitions of inline functions, template
instantiations, vtables, typeinfo and guard variables (nm types W, V, u), which every
user defines alike; COMDAT group signatures (n); names that are not mangled; global
definitions, which the extension repeats on purpose for the functions it forwards to the
Arrow half (module/arrow_loader.cpp), a link of its own, and which one link refuses twice.

Usage: check_unique_symbols.py NM OBJECT...
"""

import collections
import os
import re
import subprocess
import sys

UNNAMED_NAMESPACE = "_GLOBAL__N"
# The suffixes GCC appends to a clone of a function it specialised, split or localised.
CLONE = re.compile(r"\.(isra|constprop|part|cold|lto_priv|localalias)(\.\d+)?")
LOCAL_DEFINITIONS = set("bdgrst")


def reported(name, types):
    if UNNAMED_NAMESPACE in name:
        return True
    # Our own file-local names are all mangled. The others are the static inline functions
    # of a C header (Python.h's Py_XDECREF, where a sanitized build does not inline it),
    # which each includer keeps its own copy of, and what the compiler makes: labels
    # (.LC0) and the sanitizers' constructors (_sub_I_00099_1).
    if not name.startswith("_Z"):
        return False
    return bool(types & LOCAL_DEFINITIONS) and not CLONE.search(name)


def list_symbols(nm, obj, options):
    """(nm type, name) of every symbol obj defines, in the order of its symbol table."""
    try:
        out = subprocess.run(
            [nm, "--defined-only", "--no-sort", *options, obj], capture_output=True, text=True, check=True
        ).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        sys.exit(f"cannot list the symbols of {obj} with {nm!r}: {e}")
    # "address type name"; a demangled name may hold spaces.
    return [tuple(line.split(maxsplit=2)[1:]) for line in out.splitlines()]


def main(argv):
    if len(argv) < 3:
        sys.exit("usage: check_unique_symbols.py NM OBJECT...")
    nm, objects = argv[1], [os.path.normpath(o) for o in argv[2:]]
    missing = [o for o in objects if not os.path.isfile(o)]
    if missing:
        sys.exit("no such object file: " + ", ".join(missing))
    # An object file always defines something: an empty listing means nm did not read it.
    definitions = collections.defaultdict(dict)  # name -> {object: nm type}
    shown = {}  # name -> demangled name
    for obj in objects:
        mangled, demangled = (list_symbols(nm, obj, options) for options in ([], ["--demangle"]))
        if not mangled or len(mangled) != len(demangled):
            sys.exit(f"{nm} lists no symbols in {obj}")
        for (symbol_type, name), (_, readable) in zip(mangled, demangled):
            definitions[name].setdefault(obj, symbol_type)
            shown[name] = readable

    clashes = {
        name: owners
        for name, owners in definitions.items()
        if len(owners) > 1 and reported(name, set(owners.values()))
    }
    print(f"{len(objects)} object files, {len(definitions)} defined names")
    if not clashes:
        return
    prefix = os.path.commonpath(objects) + os.sep if len(objects) > 1 else ""
    print(f"{len(clashes)} names defined in more than one object file:")
    for name in sorted(clashes, key=lambda n: (shown[n], n)):
        print(f"  {shown[name]}")
        if shown[name] != name:
            print(f"    {name}")
        for obj, symbol_type in sorted(clashes[name].items()):
            print(f"    {symbol_type} {obj.removeprefix(prefix)}")
    sys.exit(1)


if __name__ == "__main__":
    main(sys.argv)
