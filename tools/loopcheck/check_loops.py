#!/usr/bin/env python3
"""Checks that every loop and every recursive call of the codec is paid for or bounded.

In each .cpp and .h under the checked folders (src/kbem and src/platform/expr unless named),
every loop (`for`, range-`for`, `while`, `do`) and every recursive call (a function calling
itself by name inside its own body) must either
  - charge the work meter: its body (for a recursive call, the function's body) holds a call
    whose name starts with `charge` (`meter.charge(n)`, `mMeter->charge(1)`, `chargeMembers(`),
    or
  - say what bounds it: a comment `// bound: <reason>` on the loop's (or the call's) own line,
    or on the line just above it (a reason may go on over further comment lines below that
    first one). A recursive call may carry it on the function's first line instead.
Comments and string and character literals are stripped before keywords are looked for, so a
loop written in either counts for nothing. Each offender is printed as <file>:<line>: <what>,
paths relative to the root, and the check fails.

--pending FILE names files (one a line, relative to the root, `#` starts a comment) whose
offenders are still expected: they are printed but do not fail the check.
--list prints every loop and recursive call with what it charges or its bound, and fails on
nothing.
"""

import argparse
import os
import re
import sys

SUFFIXES = (".cpp", ".h")
DEFAULT_FOLDERS = ("src/kbem", "src/platform/expr")
IDENT = re.compile(r"[A-Za-z_][A-Za-z_0-9]*")
CHARGE = re.compile(r"\b(charge[A-Za-z_0-9]*)\s*\(")
BOUND = re.compile(r"//\s*bound:\s*(.*\S)")
CONTAINER_WORDS = {"namespace", "class", "struct", "union", "enum", "extern"}
CONTROL_WORDS = {"if", "for", "while", "switch", "catch", "do", "else", "try", "return",
                 "sizeof", "decltype", "alignof", "noexcept", "static_assert", "defined"}
QUALIFIERS = {"const", "override", "final", "noexcept", "mutable", "volatile", "try"}


def strip(text):
    """The text with every comment and string or character literal blanked to spaces (line
    feeds kept, so offsets and lines stay), and the comments found: line -> [comment text]."""
    out = list(text)
    comments = {}
    n = len(text)
    i = 0
    line = 1

    def blank(a, b):
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
        elif text.startswith("//", i):
            end = i
            # A backslash at the end of a line comment carries it on.
            while True:
                e = text.find("\n", end)
                if e < 0:
                    e = n
                if e > 0 and text[e - 1] == "\\" and e < n:
                    end = e + 1
                    continue
                break
            comments.setdefault(line, []).append(text[i:e])
            blank(i, e)
            line += text.count("\n", i, e)
            i = e
        elif text.startswith("/*", i):
            e = text.find("*/", i + 2)
            e = n if e < 0 else e + 2
            comments.setdefault(line, []).append(text[i:e])
            blank(i, e)
            line += text.count("\n", i, e)
            i = e
        elif c == '"' or c == "'":
            # A digit separator (1'000) is no literal: the quote follows a number's digit.
            if c == "'" and i > 0 and (text[i - 1].isalnum() or text[i - 1] == "_"):
                j = i - 1
                while j >= 0 and (text[j].isalnum() or text[j] in "_.'"):
                    j -= 1
                if text[j + 1].isdigit():
                    i += 1
                    continue
            start = i
            # Raw string: R"delim( ... )delim", with an optional prefix (u8R, LR, ...).
            j = i - 1
            while j >= 0 and (text[j].isalnum() or text[j] == "_"):
                j -= 1
            prefix = text[j + 1:i]
            if c == '"' and prefix.endswith("R") and prefix in ("R", "u8R", "uR", "UR", "LR"):
                paren = text.find("(", i + 1)
                delim = text[i + 1:paren] if paren >= 0 else ""
                close = ")" + delim + '"'
                e = text.find(close, paren + 1) if paren >= 0 else -1
                e = n if e < 0 else e + len(close)
                blank(start, e)
                line += text.count("\n", start, e)
                i = e
                continue
            i += 1
            while i < n and text[i] != c and text[i] != "\n":
                i += 2 if text[i] == "\\" else 1
            i = min(i + 1, n)
            blank(start, i)
        else:
            i += 1
    return "".join(out), comments


class Source:
    def __init__(self, text):
        self.code, self.comments = strip(text)
        self.starts = [0]
        for m in re.finditer("\n", self.code):
            self.starts.append(m.end())
        self.match = {}
        stack = []
        for k, ch in enumerate(self.code):
            if ch in "({[":
                stack.append(k)
            elif ch in ")}]":
                if stack:
                    self.match[stack.pop()] = k
        self.lines_text = self.code.split("\n")

    def line_of(self, pos):
        lo, hi = 0, len(self.starts) - 1
        while lo < hi:
            mid = (lo + hi + 1) // 2
            if self.starts[mid] <= pos:
                lo = mid
            else:
                hi = mid - 1
        return lo + 1

    def skip_space(self, pos):
        while pos < len(self.code) and self.code[pos].isspace():
            pos += 1
        return pos

    def word_at(self, pos):
        m = IDENT.match(self.code, pos)
        if m and (pos == 0 or not (self.code[pos - 1].isalnum() or self.code[pos - 1] == "_")):
            return m.group(0)
        return None

    def close_of(self, pos):
        """The offset just past the group opened at pos."""
        return self.match.get(pos, len(self.code) - 1) + 1

    def statement_end(self, pos):
        """The offset just past the statement starting at (or after) pos."""
        pos = self.skip_space(pos)
        if pos >= len(self.code):
            return pos
        if self.code[pos] == "{":
            return self.close_of(pos)
        word = self.word_at(pos)
        if word in ("if", "for", "while", "switch"):
            p = self.skip_space(pos + len(word))
            if word == "if" and self.word_at(p) == "constexpr":
                p = self.skip_space(p + len("constexpr"))
            if p < len(self.code) and self.code[p] == "(":
                p = self.close_of(p)
            end = self.statement_end(p)
            if word == "if":
                q = self.skip_space(end)
                if self.word_at(q) == "else":
                    end = self.statement_end(q + len("else"))
            return end
        if word == "do":
            end = self.statement_end(pos + 2)
            q = self.skip_space(end)
            if self.word_at(q) == "while":
                p = self.skip_space(q + 5)
                if p < len(self.code) and self.code[p] == "(":
                    p = self.close_of(p)
                p = self.skip_space(p)
                if p < len(self.code) and self.code[p] == ";":
                    p += 1
                return p
            return end
        if word == "try":
            end = self.statement_end(pos + 3)
            while True:
                q = self.skip_space(end)
                if self.word_at(q) != "catch":
                    return end
                p = self.skip_space(q + 5)
                if p < len(self.code) and self.code[p] == "(":
                    p = self.close_of(p)
                end = self.statement_end(p)
        # An expression or declaration: up to its semicolon, over any bracketed groups
        # (a lambda's body among them).
        p = pos
        while p < len(self.code):
            ch = self.code[p]
            if ch in "({[":
                p = self.close_of(p)
                continue
            if ch == ";":
                return p + 1
            if ch == "}":
                return p
            p += 1
        return p

    def bound_near(self, line):
        """The bound comment on the line or just above it (the first line of a comment that
        may go on over further comment-only lines down to the line above), or None."""
        for text in self.comments.get(line, []):
            m = BOUND.search(text)
            if m:
                return m.group(1)
        above = line - 1
        # Walk up over a run of comment-only lines ending just above.
        while above >= 1 and above in self.comments and not self.lines_text[above - 1].strip():
            for text in self.comments[above]:
                m = BOUND.search(text)
                if m:
                    return m.group(1)
            above -= 1
        return None


def charges_in(code, a, b):
    m = CHARGE.search(code, a, b)
    return m.group(1) if m else None


def loops(src):
    """(line, kind, start, end) of each loop: from its keyword to the end of its body."""
    found = []
    taken = set()
    code = src.code
    for m in re.finditer(r"\b(for|while|do)\b", code):
        pos, word = m.start(), m.group(1)
        if pos in taken:
            continue
        if pos > 0 and (code[pos - 1] in "._" or code[pos - 1].isalnum()):
            continue
        if word == "do":
            end = src.statement_end(pos)
            q = src.skip_space(src.statement_end(pos + 2))
            if src.word_at(q) == "while":
                taken.add(q)
            found.append((src.line_of(pos), "do", pos, end))
            continue
        p = src.skip_space(pos + len(word))
        if p >= len(code) or code[p] != "(":
            continue
        found.append((src.line_of(pos), word, pos, src.statement_end(pos)))
    return found


def functions(src):
    """(name, qualifier, head line, body start, body end) of each function defined outside
    another function's body."""
    code = src.code
    found = []

    def scan(a, b):
        """Walks a container scope from a to b."""
        head = a
        p = a
        while p < b:
            ch = code[p]
            if ch in ";":
                head = p + 1
                p += 1
            elif ch == "}":
                head = p + 1
                p += 1
            elif ch == "(" or ch == "[":
                p = src.close_of(p)
            elif ch == "#":
                # A preprocessor line.
                e = code.find("\n", p)
                while e > 0 and code[e - 1] == "\\":
                    e = code.find("\n", e + 1)
                p = len(code) if e < 0 else e
                head = p
            elif ch == "{":
                end = src.close_of(p)
                kind, name, qual, head_pos = classify(head, p)
                if kind == "container":
                    scan(p + 1, end - 1)
                    head = end
                elif kind == "function":
                    found.append((name, qual, src.line_of(head_pos), p, end))
                    head = end
                # An initializer's braces: the declaration goes on.
                p = end
            else:
                p += 1

    def classify(head, brace):
        text = code[head:brace]
        paren = text.find("(")
        if any(w in CONTAINER_WORDS for w in IDENT.findall(text if paren < 0 else text[:paren])):
            return "container", None, None, head
        # The name is the identifier before the first parenthesis at depth 0.
        p = head
        while p < brace:
            if code[p] == "(":
                break
            if code[p] in "[{":
                p = src.close_of(p)
                continue
            if code[p] == "=":
                # `x = {...}` or `x = f(...)`: an initializer, not a definition (but not
                # `operator=` or `==`).
                before = code[head:p].rstrip()
                if not before.endswith("operator") and code[p + 1:p + 2] != "=" and \
                        code[p - 1:p] not in "=!<>":
                    return "init", None, None, head
            p += 1
        if p >= brace:
            return "init", None, None, head
        before = code[head:p].rstrip()
        m = re.search(r"((?:[A-Za-z_][A-Za-z_0-9]*\s*(?:<[^<>]*>)?\s*::\s*)*)(~?[A-Za-z_][A-Za-z_0-9]*)$",
                      before)
        if not m or m.group(2) in CONTROL_WORDS or "operator" in before[-12:]:
            return "function", None, None, head
        # What stands between the parameters and the brace: qualifiers, a trailing return
        # type, a constructor's initializers.
        last = src.close_of(p)
        tail = code[last:brace].strip()
        if tail and not (tail.startswith(":") or tail.startswith("->") or
                         IDENT.match(tail) and IDENT.match(tail).group(0) in QUALIFIERS or
                         tail.startswith("noexcept")):
            return "init", None, None, head
        qual = re.sub(r"<[^<>]*>|\s", "", m.group(1)).rstrip(":")
        return "function", m.group(2), qual.split("::")[-1] if qual else "", head

    scan(0, len(code))
    return found


def recursions(src):
    """(line, name, head line, body start, body end) of each call of a function to itself."""
    code = src.code
    found = []
    for name, qual, head_line, a, b in functions(src):
        if not name or name.startswith("~"):
            continue
        for m in re.finditer(r"\b" + re.escape(name) + r"\s*\(", code[a:b]):
            pos = a + m.start()
            before = code[max(a, pos - 64):pos].rstrip()
            if before.endswith(".") or (before.endswith("->") and not before.endswith("this->")):
                continue
            if before.endswith("::"):
                scope = re.search(r"([A-Za-z_][A-Za-z_0-9]*)\s*::$", before)
                if not scope or scope.group(1) != qual:
                    continue
            # A declaration or a type's name (`Value name(`) is no call: look at the word before.
            prev = re.search(r"([A-Za-z_][A-Za-z_0-9]*|[>&*])\s*$", before)
            if prev and prev.group(1) not in ("return", "else", "do", "this", "co_return") and \
                    not before.endswith("::") and not before.endswith("this->") and \
                    (prev.group(1)[0].isalpha() or prev.group(1)[0] == "_" or
                     prev.group(1) in (">",)):
                continue
            found.append((src.line_of(pos), name, head_line, a, b))
    return found


def check_file(path, text):
    """(line, what, how) for each loop and recursive call; how is None when it is neither
    paid for nor bounded."""
    src = Source(text)
    results = []
    for line, kind, a, b in loops(src):
        charge = charges_in(src.code, a, b)
        bound = src.bound_near(line)
        how = ("charges " + charge) if charge else ("bound: " + bound) if bound else None
        results.append((line, kind + " loop", how))
    for line, name, head_line, a, b in recursions(src):
        charge = charges_in(src.code, a, b)
        bound = src.bound_near(line) or src.bound_near(head_line)
        how = ("charges " + charge) if charge else ("bound: " + bound) if bound else None
        results.append((line, "recursive call of " + name, how))
    results.sort()
    return results


def files_under(root, folders):
    for folder in folders:
        base = os.path.join(root, folder)
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames.sort()
            for f in sorted(filenames):
                if f.endswith(SUFFIXES):
                    yield os.path.relpath(os.path.join(dirpath, f), root)


def read_pending(path):
    pending = set()
    if path:
        with open(path) as f:
            for line in f:
                line = line.split("#", 1)[0].strip()
                if line:
                    pending.add(line)
    return pending


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), "..", ".."))
    parser.add_argument("--pending", help="files whose offenders are still expected")
    parser.add_argument("--list", action="store_true", help="list every loop and its bound")
    parser.add_argument("folders", nargs="*", default=list(DEFAULT_FOLDERS))
    args = parser.parse_args(argv)
    pending = read_pending(args.pending)
    failed = 0
    held = 0
    for rel in files_under(args.root, args.folders):
        with open(os.path.join(args.root, rel), encoding="utf-8", errors="replace") as f:
            results = check_file(rel, f.read())
        offenders = [r for r in results if r[2] is None]
        if args.list:
            for line, what, how in results:
                print("%s:%d: %s: %s" % (rel, line, what, how or "UNMARKED"))
            continue
        for line, what, _ in offenders:
            if rel in pending:
                held += 1
                print("%s:%d: %s neither charges the meter nor names its bound (pending)"
                      % (rel, line, what))
            else:
                failed += 1
                print("%s:%d: %s neither charges the meter nor names its bound"
                      % (rel, line, what))
        if rel in pending and not offenders:
            print("%s: every loop is marked; it can leave the pending list" % rel)
    if args.list:
        return 0
    if failed:
        print("%d loops or recursive calls unmarked" % failed)
        return 1
    if held:
        print("%d unmarked in pending files, none elsewhere" % held)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
