#!/usr/bin/env python3
"""Tests of path_open_check.py: a tree with every module of its scope, one source put in at a
time; the check must name each job by path text (file:line) and pass everything else.

Usage: path_open_check_test.py   (exit status 0 when every case holds)
"""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import path_open_check  # noqa: E402

# (what, source text, the findings expected: line numbers)
CASES = [
    ("a system open by path", 'int f(const char* p) {\n    return ::open(p, O_RDONLY);\n}\n', [2]),
    ("fopen", 'FILE* f = std::fopen(name.c_str(), "r");\n', [1]),
    ("stat and lstat", 'struct stat st;\nif (::stat(p, &st) == 0 && lstat(q, &st) == 0) {}\n', [2]),
    ("a file stream", 'std::ifstream in(path);\n', [1]),
    ("std::filesystem", 'if (fs::exists(p)) fs::remove_all(p);\n', [1]),
    ("the by-path family", 'AtomicWriteFile(path, data);\nReadWholeFile(path, text);\n', [1, 2]),
    ("an IniFile by path", 'IniFile ini;\nini.Load(folder + "/Launcher.ini");\nini.Save();\n', [2, 3]),
    ("an ...at call from the current folder", 'int fd = ::openat(AT_FDCWD, p, O_RDONLY);\n', [1]),
    ("the held folder's jobs", 'AtomicWriteFileIn(game, "a", d);\nReadWholeFileIn(game, "a", t);\n'
                               'int fd = ::openat(dir, "a", O_RDONLY);\nini.LoadIn(game, "a");\n', []),
    ("member functions of the same name", 'file.open(p);\nstream->remove(x);\nFoo::open(p);\n', []),
    ("comments and strings", '// ::open(path) is never called here\nconst char* t = "fopen(x)";\n'
                             '/* stat(p)\n   lstat(p) */\n', []),
    ("a declaration of a function of that name", 'bool remove(const std::string& name);\n', []),
    ("an annotated line", 'int fd = ::open("/proc/self/stat", O_RDONLY);  // path-text: /proc, no game folder\n', []),
    ("an annotation above", '// path-text: the program\'s own settings beside it\nReadProfileString(p, "a", "b");\n', []),
    ("an annotation without its reason", 'int fd = ::open(p, 0);  // path-text:\n', [1]),
    ("an annotation two code lines up", '// path-text: the program\'s own settings beside it\nint a = 0;\n'
                                        'ReadProfileString(p, "a", "b");\n', [3]),
]


class PathOpenCheckTest(unittest.TestCase):
    def make_tree(self, root):
        for entry in path_open_check.SCOPE:
            full = os.path.join(root, entry)
            if os.path.splitext(entry)[1]:
                os.makedirs(os.path.dirname(full), exist_ok=True)
                open(full, "w").close()
            else:
                os.makedirs(full, exist_ok=True)

    def run_check(self, root):
        return subprocess.run([sys.executable, os.path.join(HERE, "path_open_check.py"), root],
                              capture_output=True, text=True)

    def test_cases(self):
        for what, text, lines in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                self.make_tree(root)
                with open(os.path.join(root, "launcher/core/sample.cpp"), "w") as f:
                    f.write(text)
                run = self.run_check(root)
                found = [int(line.split(":")[1]) for line in run.stdout.splitlines()
                         if line.startswith("launcher/core/sample.cpp:")]
                self.assertEqual(found, lines, run.stdout)
                self.assertEqual(run.returncode, 1 if lines else 0, run.stdout + run.stderr)

    def test_outside_the_scope_and_tests_are_not_looked_at(self):
        with tempfile.TemporaryDirectory() as root:
            self.make_tree(root)
            for rel in ("updater/tests/x_test.cpp", "launcher/core/fuzz/x_fuzz.cpp", "tools/x.cpp",
                        "p2p/sha1.cpp"):
                os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
                with open(os.path.join(root, rel), "w") as f:
                    f.write("int fd = ::open(p, 0);\n")
            run = self.run_check(root)
            self.assertEqual(run.returncode, 0, run.stdout)
            with open(os.path.join(root, "p2p/torrent.cpp"), "w") as f:
                f.write("int fd = ::open(p, 0);\n")
            run = self.run_check(root)
            self.assertEqual(run.returncode, 1)
            self.assertIn("p2p/torrent.cpp:1: ::open", run.stdout)

    def test_a_tree_without_the_modules_is_a_usage_error(self):
        with tempfile.TemporaryDirectory() as root:
            self.assertEqual(self.run_check(root).returncode, 2)


if __name__ == "__main__":
    unittest.main()
