#!/usr/bin/env python3
"""The layering check fails, naming the file, the line and the include, on trees that break
the rules, and passes trees that keep them."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), "..", "..", "tools", "layering", "check_includes.py")

RULES = """
# a component split into layers, and two components over it
stack: platform
stack/base:
stack/pool: stack/base
stack/engine: stack/pool
core/common: platform
core/kdx: core/common
platform: platform
"""


def run(files):
    with tempfile.TemporaryDirectory() as root:
        with open(os.path.join(root, "rules.txt"), "w") as rules:
            rules.write(RULES)
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as out:
                out.write(text)
        done = subprocess.run(
            [sys.executable, CHECK, "--root", root, "--rules", os.path.join(root, "rules.txt")],
            capture_output=True, text=True)
        return done.returncode, done.stdout


class LayeringCheckTest(unittest.TestCase):
    def test_trees_that_keep_the_rules_pass(self):
        code, out = run({
            "src/stack/engine/Engine.cpp": '#include "stack/engine/Engine.h"\n'
                                           '#include "stack/base/Base.h"\n'
                                           '#include "platform/ltport/LtPort.h"\n',
            "src/stack/Top.cpp": '#include "stack/engine/Engine.h"\n',
            "src/core/kdx/Server.cpp": '#include "core/common/Json.h"\n'
                                       '#include "platform/url/Url.h"\n#include <vector>\n',
            "src/platform/serial/Line.cpp": "#include <termios.h>\n#include <sys/ioctl.h>\n"
                                            '#include "platform/process/Process.h"\n',
            # Tests may drive devices at the wire with the system's own calls.
            "tests/core/kdx/PtyTest.cpp": '#include <unistd.h>\n#include "core/kdx/Server.h"\n',
            # Includes from outside the source areas are not the rules' business.
            "tests/core/kdx/Other.cpp": '#include "sim/Peer.h"\n',
        })
        self.assertEqual(0, code, out)
        self.assertEqual("", out)

    def test_breaking_includes_are_named_with_file_and_line(self):
        cases = [
            ("a lower sub-folder including a higher one",
             {"src/stack/pool/Pool.cpp": '#include "stack/pool/Pool.h"\n'
                                         '#include "stack/engine/Engine.h"\n'},
             'src/stack/pool/Pool.cpp:2: "stack/engine/Engine.h" is not allowed in stack/pool'),
            ("a component reaching up",
             {"src/core/common/Json.cpp": '#include "core/kdx/Server.h"\n'},
             'src/core/common/Json.cpp:1: "core/kdx/Server.h" is not allowed in core/common'),
            ("a test reaching above its component",
             {"tests/core/common/JsonTest.cpp": '\n#include "core/kdx/Server.h"\n'},
             'tests/core/common/JsonTest.cpp:2: "core/kdx/Server.h" is not allowed in '
             "core/common"),
            ("an operating-system header outside src/platform",
             {"src/core/kdx/Port.cpp": '#include "core/kdx/Port.h"\n#  include <sys/stat.h>\n'},
             "src/core/kdx/Port.cpp:2: operating-system header <sys/stat.h> outside "
             "src/platform"),
            ("a plain POSIX header",
             {"src/stack/base/File.cpp": "#include <unistd.h>\n"},
             "src/stack/base/File.cpp:1: operating-system header <unistd.h>"),
            ("a component without a rule",
             {"src/newarea/thing/Thing.cpp": '#include "core/common/Json.h"\n'},
             "src/newarea/thing/Thing.cpp:1: no layering rule covers this file"),
        ]
        for name, files, message in cases:
            with self.subTest(name):
                code, out = run(files)
                self.assertNotEqual(0, code, out)
                self.assertIn(message, out)


if __name__ == "__main__":
    unittest.main()
