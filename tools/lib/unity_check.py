#!/usr/bin/env python3
"""Checks the unity builds of a configured tree: that merging changed nothing a source meant.

A unity build compiles a program's sources as one file that includes each in turn, so a name
local to one source (in an anonymous namespace, or static) meets the same name of the others.
Two definitions of one name stop the compile; two functions of one name but different
parameters do not: they become overloads, and a call may then pick the other source's. So for
every unity file of the tree this compiles each of its sources alone and the unity file, at -O0
with a section per function (no inlining: each call stays a relocation to what it calls), and
reports
- a function name defined by more than one of the sources (rename one: names stay apart);
- a function or table whose relocations (what it calls and refers to) differ between its
  source compiled alone and the unity file;
- a function of a source that the unity file does not define under the same name;
- a #define in a source (it would reach the sources after it).
Exit status 1 when anything is reported.

Usage: unity_check.py BUILD_DIR [TARGET_REGEX] [-j JOBS]
"""
import argparse
import collections
import concurrent.futures
import difflib
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

# Functions made per file, named after it or numbered in it, whatever was merged.
SKIPPED = re.compile(r"_GLOBAL__sub_I_|__static_initialization_and_destruction|_GLOBAL__sub_D_")
CLEANUP = re.compile(r"(D[012]Ev|^_Unwind_Resume)$")
# Sections of the whole file rather than of one function or variable (-ffunction-sections,
# -fdata-sections name those after their symbol).
SHARED_SECTIONS = {".text", ".text.startup", ".text.unlikely", ".text.hot", ".text.exit", ".data", ".data.rel",
                   ".data.rel.local", ".data.rel.ro", ".data.rel.ro.local", ".rodata", ".bss", ".init_array",
                   ".fini_array", ".gcc_except_table"}


def own_section(name: str) -> bool:
    return name not in SHARED_SECTIONS and not name.startswith((".debug", ".eh_frame", ".note"))


def compile_variant(command: list[str], source: str, out: str) -> str:
    """Compiles source with the unity file's command, at -O0, one section per function; without
    the launcher, the output and dependency files and the precompiled header (made for the tree's
    own flags: each source includes the header itself)."""
    args, skip = [], False
    for a in command:
        if skip:
            skip = False
            continue
        if a in ("-o", "-c", "-MF", "-MT", "-include"):
            skip = True
            continue
        # Sanitizers' checks are numbered through the file; what they check is compared anyway.
        if a in ("-MD", "-Winvalid-pch", "-Werror") or a.startswith(("-fsanitize", "-fno-sanitize")):
            continue
        if a.endswith("ccache") or a.startswith("CCACHE_"):
            continue
        args.append(a)
    if args[1:3] == ["-E", "env"]:  # cmake -E env ... compiler
        args = args[3:]
    args += ["-O0", "-g1", "-ffunction-sections", "-fdata-sections", "-w", "-c", source, "-o", out]
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return "" if result.returncode == 0 else result.stdout[-3000:]


def relocations(obj: str) -> dict[str, list[str]]:
    """Per relocated section (function or data), its relocations in order: type and target."""
    out = subprocess.run(["readelf", "-rW", obj], stdout=subprocess.PIPE, text=True, check=True).stdout
    sections: dict[str, list[str]] = {}
    current = None
    for line in out.splitlines():
        m = re.match(r"Relocation section '\.rela(\S+)'", line)
        if m:
            current = sections.setdefault(m.group(1), [])
            continue
        parts = line.split()
        if current is None or len(parts) < 5 or not re.fullmatch(r"[0-9a-f]{16}", parts[0]):
            continue
        target = parts[4]
        # A section's own symbol (strings, constants) moves with what else the file holds.
        if target.startswith("."):
            target = target.split("+")[0]
        # A clean-up on the way out of an exception (destructors, then _Unwind_Resume) is left
        # out where the compiler already knows from a function compiled before that nothing it
        # calls throws, which in a unity file is more often so: destructors are not compared.
        if CLEANUP.search(target):
            continue
        # Nor the offset: the same calls may sit at other places (another instruction form).
        current.append(f"{parts[2]} {target}")
    return sections


def grouped_sections(obj: str) -> set[str]:
    """The sections of inline functions and templates (a COMDAT group): shared by every file that
    uses them, each file may or may not make its own copy."""
    out = subprocess.run(["readelf", "-SW", obj], stdout=subprocess.PIPE, text=True, check=True).stdout
    found = set()
    for line in out.splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+[0-9a-f]+\s+[0-9a-f]+\s+(\S*)", line)
        if m and "G" in m.group(2):
            found.add(m.group(1))
    return found


def defined_functions(obj: str, source: str) -> dict[str, str]:
    """The functions the source itself defines (by the line table): bare name -> full name."""
    out = subprocess.run(["nm", "-C", "-l", "--defined-only", obj], stdout=subprocess.PIPE, text=True,
                         check=True).stdout
    names = {}
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) < 3 or parts[1] not in ("T", "t") or "\t" not in parts[2]:
            continue
        full, where = parts[2].rsplit("\t", 1)
        if SKIPPED.search(full) or os.path.realpath(where.rsplit(":", 1)[0]) != os.path.realpath(source):
            continue
        names[bare_name(full)] = full
    return names


def bare_name(demangled: str) -> str:
    """ns::f(int) -> ns::f; ns::g<int>(int) -> ns::g; a lambda keeps the name it is in."""
    text = demangled.replace("(anonymous namespace)", "{anonymous}")
    # An operator's own signs (<<, (), <) are no brackets.
    text = re.sub(r"operator\s*(\(\)|\[\]|[^\w\s(]+)", lambda m: "operator" + m.group(1).encode().hex(), text)
    depth, end = 0, len(text)
    for i, c in enumerate(text):
        if c == "(" and depth == 0:
            end = i
            break
        if c in "<({":
            depth += 1
        elif c in ">)}":
            depth -= 1
    name = text[:end]
    while name.endswith(">"):
        depth = 0
        for i in range(len(name) - 1, -1, -1):
            depth += name[i] == ">"
            depth -= name[i] == "<"
            if depth == 0:
                name = name[:i]
                break
    return name.strip()


def sources_of(unity_file: str) -> list[str]:
    with open(unity_file) as f:
        return re.findall(r'^#include "([^"]+)"', f.read(), re.M)


def check_unity(entry: dict, work: str) -> list[str]:
    unity = entry["file"]
    command = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    sources = sources_of(unity)
    if len(sources) < 2:
        return []
    tag = re.sub(r"\W", "_", os.path.relpath(unity, entry["directory"]))
    problems = []
    for s in sources:
        with open(s) as f:
            for n, line in enumerate(f, 1):
                if re.match(r"\s*#\s*define\b", line):
                    problems.append(f"{s}:{n}: #define reaches the sources after it: {line.strip()}")
    merged = os.path.join(work, tag + ".o")
    error = compile_variant(command, unity, merged)
    if error:
        return problems + [f"{unity}: does not compile:\n{error}"]
    merged_relocs = relocations(merged)
    seen: dict[str, str] = {}
    for i, s in enumerate(sources):
        alone = os.path.join(work, f"{tag}.{i}.o")
        error = compile_variant(command, s, alone)
        if error:
            problems.append(f"{s}: does not compile alone:\n{error}")
            continue
        for name, full in defined_functions(alone, s).items():
            if name in seen and seen[name] != s:
                problems.append(f"{s}: {full}: the name is also defined in {seen[name]}")
            seen.setdefault(name, s)
        grouped = grouped_sections(alone)
        for section, relocs in relocations(alone).items():
            if SKIPPED.search(section) or not own_section(section):
                continue
            other = merged_relocs.get(section)
            shown = demangle(re.sub(r"^(\.[a-z_]+)+?\.(?=_Z)", "", section))
            if other is None:
                if section in grouped:
                    continue
                problems.append(f"{s}: {shown} is not in the unity file under that name")
            elif other != relocs:
                changed = [f"    {line}" for line in difflib.unified_diff(relocs, other, "alone", "merged", n=1,
                                                                         lineterm="")][2:14]
                problems.append(f"{s}: {shown} refers to other things when merged:\n" + "\n".join(changed))
    return problems


def demangle(name: str) -> str:
    return subprocess.run(["c++filt", name], stdout=subprocess.PIPE, text=True).stdout.strip()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir")
    parser.add_argument("target", nargs="?", default="", help="regex of the targets to check")
    parser.add_argument("-j", type=int, default=os.cpu_count() or 2)
    args = parser.parse_args()
    with open(os.path.join(args.build_dir, "compile_commands.json")) as f:
        entries = [e for e in json.load(f) if re.search(r"/Unity/unity_\d+_cxx\.cxx$", e["file"])]
    pattern = re.compile(args.target)
    entries = [e for e in entries if pattern.search(e["file"])]
    counts = collections.Counter()
    with tempfile.TemporaryDirectory() as work, concurrent.futures.ThreadPoolExecutor(args.j) as pool:
        for entry, problems in zip(entries, pool.map(lambda e: check_unity(e, work), entries)):
            counts["files"] += 1
            counts["sources"] += len(sources_of(entry["file"]))
            for p in problems:
                print(p)
            counts["problems"] += len(problems)
    print(f"{counts['files']} unity files of {counts['sources']} sources checked, {counts['problems']} problems")
    return 1 if counts["problems"] else 0


if __name__ == "__main__":
    sys.exit(main())
