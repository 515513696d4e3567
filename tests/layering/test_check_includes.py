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


REAL_RULES = os.path.join(os.path.dirname(os.path.abspath(CHECK)), "rules.txt")


def run(files, rules_text=RULES):
    with tempfile.TemporaryDirectory() as root:
        with open(os.path.join(root, "rules.txt"), "w") as rules:
            rules.write(rules_text)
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

    def test_the_project_rules_hold_the_legacy_sub_folders(self):
        with open(REAL_RULES, encoding="utf-8") as text:
            rules = text.read()
        code, out = run({
            "src/legacy/device/manager/DeviceMatcher.cpp":
                '#include "legacy/device/nspdevice/TarnDevice.h"\n'
                '#include "legacy/device/csp/CspTask.h"\n'
                '#include "legacy/parley/ports/PortManager.h"\n',
            "src/legacy/model/timeline/MoveFormatter.cpp":
                '#include "legacy/model/windows/MoveWindow.h"\n',
        }, rules)
        self.assertEqual(0, code, out)
        cases = [
            ("the device base reaching a protocol's tasks",
             "src/legacy/device/base/EndDevice.cpp", "legacy/device/nsp/ReadMemory.h",
             "legacy/device/base"),
            ("one protocol's tasks reaching another's",
             "src/legacy/device/csp/CspTask.cpp", "legacy/device/acw/AcwTask.h",
             "legacy/device/csp"),
            ("NSP tasks reaching the end devices",
             "src/legacy/device/nsp/ReadMemory.cpp", "legacy/device/nspdevice/TarnDevice.h",
             "legacy/device/nsp"),
            ("a test of the device base reaching the manager's rig",
             "tests/legacy/device/base/EndDeviceTest.cpp",
             "legacy/device/manager/DiscoveryRig.h", "legacy/device/base"),
            ("frames reaching the protocols",
             "src/legacy/parley/frames/Checksum.cpp", "legacy/parley/protocols/NspHost.h",
             "legacy/parley/frames"),
            ("base types reaching the timeline",
             "src/legacy/model/base/Unit.cpp", "legacy/model/timeline/MoveFormatter.h",
             "legacy/model/base"),
        ]
        for name, path, included, rule in cases:
            with self.subTest(name):
                code, out = run({path: f'#include "{included}"\n'}, rules)
                self.assertNotEqual(0, code, out)
                self.assertIn(f'{path}:1: "{included}" is not allowed in {rule}', out)


if __name__ == "__main__":
    unittest.main()
