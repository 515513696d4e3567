#!/usr/bin/env python3
"""Checks the includes of the tree against the layering rules.

Fails on a quoted include that the rules do not allow the including file's component (or
sub-folder) to use, and on an operating-system header outside src/platform. Each finding is
printed as <file>:<line>: <what>, paths relative to the root.

Which rule a file falls under:
  src/<path>                     the longest rule that names a folder of <path>
  apps/<path>                    the same, with "apps/" kept (apps/appserver)
  tests/<path>                   the rule of the component it tests (tests/core/kdx -> core/kdx);
                                 test harnesses outside a component folder (tests/sim,
                                 tests/e2e, tests/tools, ...) are not checked
  fuzz/<target>/                 the rule of the library it links (kbem, legacy_parley ->
                                 legacy/parley)
  bench/                         not checked: benchmarks measure the whole program
Operating-system headers are checked in src/ and apps/ only: tests, benchmarks and fuzz
targets simulate devices at the wire (pseudo-terminals, raw sockets) and may use them.
"""

import argparse
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c")
SCANNED = ("src", "apps", "tests", "fuzz", "bench")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
OS_HEADER = re.compile(
    r"^(sys/|netinet/|arpa/|linux/)|^(unistd|fcntl|termios|poll)\.h$")


class Rules:
    def __init__(self, path):
        self.direct = {}
        with open(path, encoding="utf-8") as lines:
            for number, line in enumerate(lines, 1):
                line = line.split("#", 1)[0].strip()
                if not line:
                    continue
                key, sep, uses = line.partition(":")
                key = key.strip().strip("/")
                if not sep or not key:
                    raise SystemExit(f"{path}:{number}: expected '<component>: <prefixes>'")
                if key in self.direct:
                    raise SystemExit(f"{path}:{number}: {key} has a rule already")
                self.direct[key] = [u.strip("/") for u in uses.split()]
        self._allowed = {}

    def parent(self, key):
        """The rule of the folder that holds this sub-folder, if any."""
        best = None
        for other in self.direct:
            if other != key and under(key, other):
                if best is None or len(other) > len(best):
                    best = other
        return best

    def rule_for(self, path):
        """The longest rule naming a folder of the path (a path relative to src/)."""
        best = None
        for key in self.direct:
            if under(path, key) and (best is None or len(key) > len(best)):
                best = key
        return best

    def allowed(self, key):
        """Every prefix the files under this rule may include."""
        if key not in self._allowed:
            self._allowed[key] = None  # guards against a cycle in the rules
            prefixes = {key}
            pending = list(self.direct[key])
            parent = self.parent(key)
            if parent is not None:
                pending += self.direct[parent]
            seen = set()
            while pending:
                prefix = pending.pop()
                if prefix in seen:
                    continue
                seen.add(prefix)
                prefixes.add(prefix)
                # A prefix stands for the components in it, with what they may use.
                for other in self.direct:
                    if other != key and under(other, prefix):
                        pending += self.direct[other]
                        other_parent = self.parent(other)
                        if other_parent is not None and other_parent != key:
                            pending += self.direct[other_parent]
            self._allowed[key] = sorted(prefixes)
        if self._allowed[key] is None:
            raise SystemExit(f"the rules of {key} form a cycle")
        return self._allowed[key]


def under(path, prefix):
    return path == prefix or path.startswith(prefix + "/")


def rule_path(relative):
    """The path that selects the rule of a file, or None when the file is not checked."""
    parts = relative.split("/")
    top = parts[0]
    if top == "src":
        return "/".join(parts[1:])
    if top == "apps":
        return relative
    if top == "tests":
        return "/".join(parts[1:])
    if top == "fuzz" and len(parts) > 2:
        return parts[1].replace("_", "/")
    return None


def check(root, rules):
    findings = []
    # Quoted includes that start with a source area are checked; others ("sim/...", generated
    # files) are not the rules' business.
    areas = {key.split("/")[0] for key in rules.direct}
    src = os.path.join(root, "src")
    if os.path.isdir(src):
        areas |= {entry for entry in os.listdir(src) if os.path.isdir(os.path.join(src, entry))}
    for top in SCANNED:
        base = os.path.join(root, top)
        for folder, dirs, files in os.walk(base):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                relative = os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")
                findings += check_file(root, relative, rules, areas)
    return findings


def check_file(root, relative, rules, areas):
    findings = []
    top = relative.split("/")[0]
    selector = rule_path(relative)
    key = rules.rule_for(selector) if selector is not None else None
    if key is None and top in ("src", "apps"):
        return [f"{relative}:1: no layering rule covers this file; add its component to the rules"]
    checks_os = top in ("src", "apps") and not relative.startswith("src/platform/")
    allowed = rules.allowed(key) if key is not None else None
    with open(os.path.join(root, relative), encoding="utf-8", errors="replace") as lines:
        for number, line in enumerate(lines, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            bracket, included = match.groups()
            if bracket == "<":
                if checks_os and OS_HEADER.search(included):
                    findings.append(f"{relative}:{number}: operating-system header <{included}> "
                                    "outside src/platform; use a platform layer")
                continue
            if allowed is None or included.split("/")[0] not in areas:
                continue
            if not any(under(included, prefix) for prefix in allowed):
                findings.append(f'{relative}:{number}: "{included}" is not allowed in {key} '
                                f"(it may use {' '.join(allowed)})")
    return findings


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(here)))
    parser.add_argument("--rules", default=os.path.join(here, "rules.txt"))
    arguments = parser.parse_args()
    rules = Rules(arguments.rules)
    findings = check(arguments.root, rules)
    for finding in findings:
        print(finding)
    if findings:
        print(f"{len(findings)} layering finding(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
