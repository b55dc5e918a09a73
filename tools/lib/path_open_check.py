#!/usr/bin/env python3
"""Finds every file job by path text in the code that works below a game folder.

A game folder, its work area and what the older modules keep in it are reached only through
the held folder (platform/folder.h: Folder, OpenPlainFileIn and the other "...In" jobs, the
torrent storage's OpenBeneath below a held descriptor): the kernel never resolves a path text
there, so nothing another player of a shared install puts at a name (a pipe, his link, a
folder) is waited on or followed. This check keeps it so. In the product sources of the
modules that work below a game folder it reports each call that names a file by path:

- the by-path family of platform/files.h and platform/ini_file.h (AtomicWriteFile,
  ReplaceFile, RemoveTree, ReadWholeFile, PathExists, ..., ReadProfileString, ...), an
  IniFile loaded or saved by path, and the by-path helpers of common/util/folders.h and of
  the packed-file and torrent formats (DecompressLzmaFile, Sha1OfFile, ...);
- the system's calls that take a path (open, fopen, stat, lstat, access, unlink, rename,
  mkdir, opendir, realpath, dlopen, ...; an ...at call with AT_FDCWD);
- C++ file streams and std::filesystem's operations.

A line that truly names a file outside every game folder (the launcher's own settings beside
it, the user's runtime folder, /proc) says so where it stands, reviewed like the code:

    const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);  // path-text: /proc, no game folder

The annotation "path-text:" with its reason is on the line itself or on a comment line right
above it. Nothing else is exempt: there is no list of allowed files or cases here.

Usage: path_open_check.py [SOURCE_ROOT]   (the checkout's root; default: this file's checkout)
Exit status 0 when nothing is found, 1 when something is (each as file:line: what), 2 on a
usage error. Needs nothing built.
"""
import os
import re
import sys

# The modules that read or write below a game folder, as folders (every product source in
# them) or single files (the torrent storage and what it uses of the engine).
SCOPE = [
    "launcher/core",
    "launcher/ui",
    "updater",
    "wrapper",
    "gamemodules",
    "p2p/torrent_storage.cpp",
    "p2p/disk_manager.cpp",
    "p2p/disk_manager.h",
    "p2p/open_file_cache.cpp",
    "p2p/open_file_cache.h",
    "p2p/checked_pieces.cpp",
    "p2p/torrent.cpp",
    "p2p/p2p_session.cpp",
]
# Folders of a module that hold no product code.
NOT_PRODUCT = {"tests", "fuzz", "testing", "bench"}
SOURCE_SUFFIXES = (".cpp", ".cc", ".c", ".h", ".hpp")

ANNOTATION = re.compile(r"//.*\bpath-text:\s*(\S.{7,})")

# Our own jobs by path (platform/files.h, platform/ini_file.h, common/util/folders.h, the
# packed-file and torrent formats). A name followed by "In" (AtomicWriteFileIn) is another name.
OWN_BY_PATH = [
    "AtomicWriteFile", "ReplaceFile", "RemoveTree", "ReadWholeFile", "GetFileSize", "PathExists",
    "IsRegularFile", "IsDirectory", "GetDiskFreeSpace", "MakeDirectories", "SyncDirectory",
    "ReadMountTable", "ReadProfileString", "ReadProfileInt", "WriteProfileString", "DeleteProfileSection",
    "DeleteDirectoryTree", "CreateDirectoryPath", "GetOrCreateFullPath", "DecompressLzmaFile",
    "CompressLzmaFile", "Sha1OfFile", "ReadTorrentMetainfo",
]
# The system's calls that take a path text.
SYSTEM_BY_PATH = [
    "open", "open64", "creat", "fopen", "fopen64", "freopen", "stat", "stat64", "lstat", "lstat64", "access",
    "euidaccess", "eaccess", "unlink", "remove", "rename", "mkdir", "rmdir", "chmod", "chown", "lchown", "truncate",
    "opendir", "scandir", "nftw", "ftw", "realpath", "canonicalize_file_name", "readlink", "symlink", "link",
    "mkfifo", "mknod", "utime", "utimes", "lutimes", "statvfs", "statfs", "chdir", "dlopen", "execv", "execve",
    "execvp", "execl", "execlp", "posix_spawn", "posix_spawnp", "getxattr", "setxattr", "mkstemp", "mkdtemp",
]
# ...at calls are by descriptor unless they are given AT_FDCWD.
AT_CALLS = r"(?:openat|openat2|fstatat|newfstatat|statx|unlinkat|renameat2?|mkdirat|readlinkat|fchmodat|fchownat|" \
           r"utimensat|faccessat2?|linkat|symlinkat|mkfifoat|mknodat|name_to_handle_at)"
FILESYSTEM_OPS = [
    "exists", "remove", "remove_all", "rename", "copy", "copy_file", "copy_symlink", "create_directory",
    "create_directories", "create_symlink", "create_hard_link", "file_size", "status", "symlink_status",
    "is_regular_file", "is_directory", "is_symlink", "is_fifo", "is_other", "is_empty", "directory_iterator",
    "recursive_directory_iterator", "last_write_time", "permissions", "resize_file", "canonical",
    "weakly_canonical", "read_symlink", "equivalent", "space", "hard_link_count", "current_path",
]

OWN_RE = re.compile(r"(?<![\w.>])(?:qv::)?(" + "|".join(OWN_BY_PATH) + r")\s*\(")
SYSTEM_RE = re.compile(r"(?<![\w.>])((?:::|std::)?)(" + "|".join(SYSTEM_BY_PATH) + r")\s*\(")
AT_RE = re.compile(r"(?<![\w.>])(?:::)?" + AT_CALLS + r"\s*\(\s*AT_FDCWD\b")
STREAM_RE = re.compile(r"\bstd::(ifstream|ofstream|fstream|filebuf|basic_ifstream|basic_ofstream|basic_fstream)\b")
FILESYSTEM_RE = re.compile(r"\b(?:std::filesystem|std::experimental::filesystem|fs)::(" +
                           "|".join(FILESYSTEM_OPS) + r")\b")
INI_DECL_RE = re.compile(r"\b(?:qv::)?IniFile\s+(\w+)\s*([;({=])")
INI_PATH_CTOR_RE = re.compile(r"\b(?:qv::)?IniFile\s+\w+\s*\(\s*[^)\s]")


def strip_code(text):
    """The text with comments and string and character literals blanked (newlines kept), so
    what is matched is code; raw strings are blanked too."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i + 2)
            delim = text[i + 2:open_paren] if open_paren >= 0 else ""
            end = text.find(")" + delim + '"', open_paren + 1) if open_paren >= 0 else -1
            j = n if end < 0 else end + len(delim) + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + (c if j - i >= 2 else ""))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def annotated(raw_lines, index):
    """True when line index (0-based) or the comment line right above it carries the reason."""
    if ANNOTATION.search(raw_lines[index]):
        return True
    k = index - 1
    while k >= 0 and raw_lines[k].strip().startswith("//"):
        if ANNOTATION.search(raw_lines[k]):
            return True
        k -= 1
    return False


def findings(path, rel):
    with open(path, encoding="utf-8", errors="replace") as f:
        raw = f.read()
    code = strip_code(raw)
    raw_lines = raw.split("\n")
    code_lines = code.split("\n")
    ini_names = {m.group(1) for m in INI_DECL_RE.finditer(code)}
    ini_use = re.compile(r"\b(" + "|".join(map(re.escape, sorted(ini_names))) + r")\s*(?:\.|->)\s*(Load|Save)\s*\(") \
        if ini_names else None
    found = []
    for index, line in enumerate(code_lines):
        what = []
        what += [m.group(1) + " (a job by path)" for m in OWN_RE.finditer(line)]
        for m in SYSTEM_RE.finditer(line):
            qualifier, name = m.group(1), m.group(2)
            # A member or another class's function of the same name (Foo::open) is no system call.
            before = line[:m.start()]
            if qualifier == "" and re.search(r"\w\s*::\s*$", before):
                continue
            if qualifier == "std::" and name not in ("remove", "rename", "fopen", "freopen"):
                continue
            # A declaration or definition of a function of that name is not a call of the system's.
            if re.search(r"\b(?:bool|int|void|auto|ssize_t|FILE\s*\*|DIR\s*\*|char\s*\*)\s*$", before):
                continue
            what.append(qualifier + name + " (a system call by path)")
        what += ["an ...at call from AT_FDCWD" for _ in AT_RE.finditer(line)]
        what += ["std::" + m.group(1) + " (a file stream by path)" for m in STREAM_RE.finditer(line)]
        what += ["std::filesystem::" + m.group(1) for m in FILESYSTEM_RE.finditer(line)]
        if INI_PATH_CTOR_RE.search(line):
            what.append("IniFile made with a path")
        if ini_use:
            what += [m.group(1) + "." + m.group(2) + " (an IniFile by path)" for m in ini_use.finditer(line)]
        if what and not annotated(raw_lines, index):
            found.append("%s:%d: %s" % (rel, index + 1, ", ".join(what)))
    return found


def sources(root):
    for entry in SCOPE:
        full = os.path.join(root, entry)
        if os.path.isfile(full):
            yield full
            continue
        for folder, subfolders, files in os.walk(full):
            subfolders[:] = sorted(s for s in subfolders if s not in NOT_PRODUCT)
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES) and not name.endswith("_test.cpp"):
                    yield os.path.join(folder, name)


def main(argv):
    if len(argv) > 2 or (len(argv) == 2 and argv[1] in ("-h", "--help")):
        print(__doc__.strip().split("\n\n")[-2], file=sys.stderr)
        return 2
    root = argv[1] if len(argv) == 2 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    root = os.path.abspath(root)
    missing = [e for e in SCOPE if not os.path.exists(os.path.join(root, e))]
    if missing:
        print("path_open_check: not in %s: %s" % (root, ", ".join(missing)), file=sys.stderr)
        return 2
    found = []
    count = 0
    for path in sources(root):
        count += 1
        found += findings(path, os.path.relpath(path, root))
    for line in found:
        print(line)
    print("path_open_check: %d file job(s) by path text in %d source(s) that work below a game folder%s" %
          (len(found), count, "" if not found else
           " (reach the file through the held folder, or say why it lies outside every game folder"
           " with a \"path-text:\" comment)"))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
