#!/usr/bin/env python3
"""Prints the tests a ctest run skipped, one line each with the reason the test gave.

Reads the JUnit file that `ctest --output-junit` wrote. GoogleTest prints a skipped test's
reason on the line after "Skipped"; a test that printed none is listed without one.
Usage: skipped_tests.py PASS JUNIT_FILE
"""
import sys
import xml.etree.ElementTree as ET


def reason(output: str) -> str:
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if line.rstrip().endswith(": Skipped") and i + 1 < len(lines):
            text = lines[i + 1].strip()
            if text and not text.startswith("[  SKIPPED ]"):
                return text
    return "no reason given"


def main() -> int:
    name, path = sys.argv[1], sys.argv[2]
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError):
        return 0
    for case in root.iter("testcase"):
        if case.get("status") != "skipped" and case.find("skipped") is None:
            continue
        out = case.find("system-out")
        print(f"{name}: {case.get('name')}: {reason(out.text if out is not None and out.text else '')}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
