"""Starts the real KDXApplicationServer for a test and talks to it over a real WebSocket.

Every service runs from a uniquely named copy of the binary in its own temporary directory
on a free port, so tests may run in parallel without meeting the single-instance rule.
"""

import asyncio
import functools
import importlib.machinery
import importlib.util
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

import websockets


def _load_ask():
    """scripts/ask, whose client the tests use: one client for people and tests."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "ask")
    loader = importlib.machinery.SourceFileLoader("ask", path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("ask", loader))
    loader.exec_module(module)
    return module


ask = _load_ask()
Client = ask.Client

STARTUP_TIMEOUT = 30
EXIT_TIMEOUT = 30


def run(coroutine, timeout=60):
    return asyncio.run(asyncio.wait_for(coroutine, timeout))


def resident_kb(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def peak_kb(pid):
    """The process's peak resident size (VmHWM) in kB."""
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM")


def reset_peak_kb(pid):
    """Lowers the process's peak resident size to its resident size now, where the kernel
    lets it, and answers the peak from which a later one counts, in kB."""
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as clear:
            clear.write("5")
    except OSError:
        pass
    return peak_kb(pid)


def test_names(module):
    """Class.method of every test of a test script: CTest registers each of them on its own."""
    def flatten(suite):
        for item in suite:
            if isinstance(item, unittest.TestSuite):
                yield from flatten(item)
            else:
                yield item
    loader = unittest.TestLoader()
    for test in flatten(loader.loadTestsFromModule(module)):
        yield "%s.%s" % (type(test).__name__, test._testMethodName)


def main(module_name):
    """A test script's command line: --list (the test names, one a line), or <binary> <config
    dir> [unittest arguments]; the script's BINARY and CONFIG are set from it."""
    module = sys.modules[module_name]
    if sys.argv[1:] == ["--list"]:
        print("\n".join(test_names(module)))
        sys.exit(0)
    module.BINARY, module.CONFIG = sys.argv[1], sys.argv[2]
    unittest.main(module=module, argv=[sys.argv[0]] + sys.argv[3:])


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Service:
    def __init__(self, binary, config_dir, name=None):
        self.dir = tempfile.mkdtemp(prefix="kdx-e2e-")
        self.name = name or "KDXApplicationServer-" + uuid.uuid4().hex[:12]
        self.binary = os.path.join(self.dir, self.name)
        shutil.copy2(binary, self.binary)
        for entry in os.listdir(config_dir):
            shutil.copy2(os.path.join(config_dir, entry), self.dir)
        # Discovery would reach for every simulator on the machine, other tests' too; a test
        # that wants it switches it on.
        self.set_setting("deviceDiscoveryEnabled", "false")
        self.process = None
        self.port = None

    @functools.cached_property
    def slowdown(self):
        """How much slower than a plain build the service runs: time bounds are scaled by it."""
        with open(self.binary, "rb") as f:
            text = f.read()
        if b"__tsan_init" in text:
            return 10
        return 3 if b"__asan_init" in text else 1

    @property
    def sanitized(self):
        """Built with a sanitizer, which holds freed memory back: sizes say nothing."""
        return self.slowdown > 1

    def set_setting(self, name, value):
        """Sets one entry of the service's settings file; before start."""
        path = os.path.join(self.dir, "VellumSettings.xml")
        with open(path) as f:
            text = f.read()
        text = re.sub(r"\s*<%s>.*?</%s>" % (name, name), "", text, flags=re.S)
        text = text.replace("</settings>", "    <%s>%s</%s>\n    </settings>" % (name, value, name))
        with open(path, "w") as f:
            f.write(text)

    def log(self):
        """The whole log, rotated files first (kelvorapp.<n>.log, the highest number oldest)."""
        rotated = []
        for entry in os.listdir(self.dir):
            match = re.fullmatch(r"kelvorapp\.(\d+)\.log", entry)
            if match:
                rotated.append((int(match.group(1)), entry))
        text = ""
        for _, entry in sorted(rotated, reverse=True) + [(0, "kelvorapp.log")]:
            try:
                with open(os.path.join(self.dir, entry), errors="replace") as f:
                    text += f.read()
            except FileNotFoundError:
                pass  # rotated away while reading
        return text

    def start(self, *args, wait=True, free=True):
        """Starts the service; without arguments on a free port unless free is false."""
        if not args and free:
            self.port = free_port()
            args = (str(self.port),)
        self.process = subprocess.Popen(
            [self.binary, *args], cwd=self.dir, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True)
        # Read as it comes: the service writes a line to standard error for each connection
        # that breaks off, and once a pipe nobody reads is full its network loop would wait.
        self._stderr = []
        self._stderr_reader = threading.Thread(
            target=lambda stream=self.process.stderr: self._stderr.extend(stream), daemon=True)
        self._stderr_reader.start()
        if wait:
            self.wait_listening()
        return self.process

    def wait_listening(self):
        deadline = time.monotonic() + STARTUP_TIMEOUT
        line = self.process.stdout.readline()
        if not line.startswith("Listening port "):
            raise RuntimeError("service did not start: %r %s" % (line, self.stderr()))
        self.port = int(line.split()[2])
        # Connections are served once the resource server is built; wait until one is.
        while time.monotonic() < deadline:
            try:
                asyncio.run(self._probe())
                return
            except (OSError, asyncio.TimeoutError, websockets.exceptions.WebSocketException):
                if self.process.poll() is not None:
                    raise RuntimeError("service ended: %s" % self.stderr())
                time.sleep(0.05)
        raise RuntimeError("service not ready")

    async def _probe(self):
        async with websockets.connect(self.url, open_timeout=STARTUP_TIMEOUT):
            pass

    @property
    def url(self):
        return "ws://127.0.0.1:%d" % self.port

    def stderr(self):
        if self.process.poll() is None:
            return ""
        self._stderr_reader.join(EXIT_TIMEOUT)
        return "".join(self._stderr)

    def wait(self, timeout=EXIT_TIMEOUT):
        return self.process.wait(timeout=timeout)

    def run(self, *args, timeout=EXIT_TIMEOUT):
        """Runs to its end; answers (exit status, standard error)."""
        completed = subprocess.run([self.binary, *args], cwd=self.dir, capture_output=True,
                                   text=True, timeout=timeout)
        return completed.returncode, completed.stderr

    def signal(self, number):
        self.process.send_signal(number)

    def close(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self.process:
            self.process.stdout.close()
            self._stderr_reader.join(EXIT_TIMEOUT)
            self.process.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)
