#!/usr/bin/env python3
"""The loop check names each loop and recursive call that neither charges the meter nor says
its bound, by file and line, and passes the ones that do; comments and literals hide nothing
and show nothing."""

import importlib.util
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), "..", "..", "tools", "loopcheck", "check_loops.py")

spec = importlib.util.spec_from_file_location("check_loops", CHECK)
check_loops = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_loops)


def unmarked(text):
    """Lines of the offenders in one file's text."""
    return [line for line, _, how in check_loops.check_file("x.cpp", text) if how is None]


def found(text):
    return [(line, what) for line, what, _ in check_loops.check_file("x.cpp", text)]


class LoopCheckTest(unittest.TestCase):
    def test_loops_marked_or_charged_pass_and_others_are_named(self):
        cases = [
            # (text, offending lines)
            ("void f() {\n  for (int i = 0; i < n; ++i) g(i);\n}\n", [2]),
            ("void f() {\n  for (int i = 0; i < n; ++i) {\n    meter.charge(1);\n  }\n}\n", []),
            ("void f() {\n  for (auto& m : members) mMeter->charge(m.size());\n}\n", []),
            ("void f() {\n  while (p) chargeMembers(p);\n}\n", []),
            # The bound on the loop's line, or on the line above (its reason may go on).
            ("void f() {\n  for (auto& x : v) g(x);  // bound: v holds at most 4\n}\n", []),
            ("void f() {\n  // bound: at most 64 levels, checked at registration\n"
             "  while (p) p = p->next;\n}\n", []),
            ("void f() {\n  // bound: one step a byte of the chunk,\n  // which the caller charged\n"
             "  while (p) p = p->next;\n}\n", []),
            # A bound two lines above, past code, counts for nothing; nor does another comment.
            ("void f() {\n  // bound: 4\n  int a = 0;\n  while (p) p = p->next;\n}\n", [4]),
            ("void f() {\n  // at most 4\n  while (p) p = p->next;\n}\n", [3]),
            # A charge after the body is not in it.
            ("void f() {\n  for (auto& x : v) g(x);\n  meter.charge(v.size());\n}\n", [2]),
            # A name that only contains charge is no charge.
            ("void f() {\n  for (auto& x : v) recharge(x);\n}\n", [2]),
            # A brace-less body that is itself a statement with braces.
            ("void f() {\n  for (auto& x : v)\n    if (x) { g(x); } else { h(x); }\n"
             "  meter.charge(1);\n}\n", [2]),
            ("void f() {\n  for (auto& x : v)\n    if (x) { meter.charge(1); } else h(x);\n}\n", []),
            # Nested: the outer charges through the inner's body, the inner does not.
            ("void f() {\n  for (auto& x : v) {\n    for (auto& y : x) g(y);\n"
             "    meter.charge(1);\n  }\n}\n", [3]),
            # do-while: one loop, its while no second one.
            ("void f() {\n  do {\n    p = p->next;\n  } while (p);\n}\n", [2]),
            ("void f() {\n  do {\n    meter.charge(1);\n  } while (p);\n}\n", []),
            ("void f() {\n  do p = p->next; while (p);\n  while (q) meter.charge(1);\n}\n", [2]),
            # A loop in a lambda is a loop; a charge in the lambda's loop counts.
            ("void f() {\n  auto each = [&](int n) {\n    for (int i = 0; i < n; ++i) g(i);\n"
             "  };\n}\n", [3]),
            ("void f() {\n  std::for_each(v.begin(), v.end(), [&](int x) {\n"
             "    while (x--) meter.charge(1);\n  });\n}\n", []),
            # A loop over a lambda's result, the lambda charging.
            ("void f() {\n  for (auto& x : v) run([&] { meter.charge(1); });\n}\n", []),
        ]
        for text, lines in cases:
            self.assertEqual(lines, unmarked(text), text)

    def test_comments_and_literals_hide_and_show_nothing(self):
        cases = [
            ("void f() {\n  // for (;;) g();\n  /* while (x) { } */\n}\n", []),
            ('void f() {\n  log("for (;;) while (x)");\n  char c = \'"\';\n'
             '  const char* s = "a \\" for (;;)";\n}\n', []),
            ('void f() {\n  auto s = R"x(for (;;) "while (1)" )x";\n}\n', []),
            ("void f() {\n  int n = 1'000'000;\n  for (int i = 0; i < n; ++i) g(i);\n}\n", [3]),
            # A charge in a comment or a string is no charge.
            ('void f() {\n  for (auto& x : v) {\n    g(x);  // meter.charge(1)\n'
             '    log("charge(1)");\n  }\n}\n', [2]),
            # A bound written in a string is no bound.
            ('void f() {\n  const char* b = "// bound: 4"; while (p) p = p->next;\n}\n', [2]),
            # Names holding a keyword are no loops.
            ("void f() {\n  format(x); whileLoop(y); doIt(); for_each(v);\n}\n", []),
        ]
        for text, lines in cases:
            self.assertEqual(lines, unmarked(text), text)

    def test_recursive_calls(self):
        cases = [
            ("int Walk::depth(const Node& n) {\n  int d = 0;\n  if (n.child) d = depth(*n.child);\n"
             "  return d + 1;\n}\n", [3]),
            ("int Walk::depth(const Node& n) {\n  meter.charge(1);\n"
             "  return n.child ? depth(*n.child) + 1 : 1;\n}\n", []),
            ("int Walk::depth(const Node& n) {\n  // bound: at most 64 levels, checked at parse\n"
             "  return n.child ? depth(*n.child) + 1 : 1;\n}\n", []),
            # The bound may stand on the function's first line.
            ("// bound: at most 64 levels, checked at parse\nint depth(const Node& n) {\n"
             "  return n.child ? 1 + depth(*n.child) : 1;\n}\n", []),
            ("int Walk::depth(const Node& n) {\n  return n.child ? this->depth(*n.child) : 1;\n}\n",
             [2]),
            ("int Walk::depth(const Node& n) {\n  return n.child ? Walk::depth(*n.child) : 1;\n}\n",
             [2]),
            # Another object's function of the same name, or another scope's, is not this one.
            ("int Walk::depth(const Node& n) {\n  return other.depth(n) + p->depth(n) + "
             "std::depth(n);\n}\n", []),
            # Its name in a comment or string, or its own definition, is no call.
            ('int depth(const Node& n) {\n  log("depth(n)");  // depth(n)\n  return 1;\n}\n', []),
            # Inside a class body, and in a lambda within the function.
            ("struct W {\n  int depth(const Node& n) const {\n"
             "    auto f = [&] { return depth(*n.child); };\n    return f();\n  }\n};\n", [3]),
            ("namespace a {\nclass W {\npublic:\n  W() : x{1}, y(2) {}\n"
             "  void walk(int n) { if (n) walk(n - 1); }\n  int x, y;\n};\n}\n", [5]),
        ]
        for text, lines in cases:
            self.assertEqual(lines, unmarked(text), text)

    def test_what_is_found(self):
        self.assertEqual(
            [(2, "for loop"), (3, "while loop"), (4, "do loop"), (7, "recursive call of g")],
            found("void f() {\n  for (auto& x : v) meter.charge(1);\n  while (a) meter.charge(1);\n"
                  "  do meter.charge(1); while (b);\n}\n"
                  "void g(int n) {\n  if (n) g(n - 1);\n}\n"))

    def test_command_line_names_path_and_line_and_honours_pending(self):
        with tempfile.TemporaryDirectory() as root:
            files = {
                "src/kbem/A.cpp": "void f() {\n  for (;;) meter.charge(1);\n}\n",
                "src/kbem/B.cpp": "void f() {\n\n  while (p) p = p->next;\n}\n",
                "src/kbem/sub/C.h": "inline void f() {\n  do { } while (x);\n}\n",
                "src/platform/expr/E.cpp": "int e(int n) {\n  return n ? e(n - 1) : 0;\n}\n",
                "src/other/D.cpp": "void f() {\n  while (p) p = p->next;\n}\n",
            }
            for path, text in files.items():
                full = os.path.join(root, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w") as out:
                    out.write(text)

            def run(*args):
                done = subprocess.run([sys.executable, CHECK, "--root", root] + list(args),
                                      capture_output=True, text=True)
                return done.returncode, done.stdout

            code, out = run()
            self.assertEqual(1, code, out)
            self.assertIn("src/kbem/B.cpp:3: while loop", out)
            self.assertIn("src/kbem/sub/C.h:2: do loop", out)
            self.assertIn("src/platform/expr/E.cpp:2: recursive call of e", out)
            self.assertNotIn("A.cpp", out)
            self.assertNotIn("D.cpp", out)

            pending = os.path.join(root, "pending.txt")
            with open(pending, "w") as f:
                f.write("# still to mark\nsrc/kbem/B.cpp\nsrc/kbem/sub/C.h\n"
                        "src/platform/expr/E.cpp\nsrc/kbem/A.cpp\n")
            code, out = run("--pending", pending)
            self.assertEqual(0, code, out)
            self.assertIn("src/kbem/B.cpp:3: while loop", out)
            self.assertIn("src/kbem/A.cpp: every loop is marked", out)
            with open(pending, "w") as f:
                f.write("src/kbem/B.cpp\n")
            code, out = run("--pending", pending)
            self.assertEqual(1, code, out)

            code, out = run("--list")
            self.assertEqual(0, code, out)
            self.assertIn("src/kbem/A.cpp:2: for loop: charges charge", out)
            self.assertIn("src/kbem/B.cpp:3: while loop: UNMARKED", out)


if __name__ == "__main__":
    unittest.main()
