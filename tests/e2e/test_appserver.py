"""End-to-end tests of KDXApplicationServer through a real WebSocket client.

Run as: python3 test_appserver.py <binary> <config dir> [unittest arguments]
     or: python3 test_appserver.py --list (the test names, one a line)
"""

import asyncio
import copy
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest
import zipfile
from xml.etree import ElementTree

import websockets

import service as svc

BINARY = None
CONFIG = None


class ServiceTest(unittest.TestCase):
    def setUp(self):
        self.service = svc.Service(BINARY, CONFIG)
        self.addCleanup(self.service.close)

    def start_legacy_simulator(self, binary, port, *args):
        """The legacy simulator listening on the port with the arguments, stopped at cleanup;
        answers the process and how to stop it earlier."""
        simulator = subprocess.Popen(
            [binary, "--listen", str(port), *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)

        def stop():
            if simulator.poll() is None:
                simulator.stdin.close()
                try:
                    simulator.wait(30)
                except subprocess.TimeoutExpired:
                    simulator.kill()
                    simulator.wait()
            simulator.stdout.close()
        self.addCleanup(stop)
        self.assertEqual(int(simulator.stdout.readline()), port)
        return simulator, stop


class Requests(ServiceTest):
    def test_version_and_service_list(self):
        self.service.start()

        async def scenario():
            client = await svc.Client.connect(self.service.url)
            await client.send("GET", "kelvor://KDX/Version", request_id=7)
            answer = await client.receive()
            self.assertEqual(answer["RequestId"], 7)
            self.assertEqual(answer["Type"], "Response")
            self.assertEqual(answer["Method"], "GET")
            self.assertEqual(answer["Status"], 200)
            self.assertIn("2.72.3", json.dumps(answer["Body"]))

            listing = await client.request("GET", "kelvor://KDX")
            self.assertEqual(listing["Status"], 200)
            self.assertIn("Version", json.dumps(listing["Body"]))
            self.assertIn("EventListener", json.dumps(listing["Body"]))
            await client.close()

        svc.run(scenario())

    def test_the_middleware_node_answers_with_the_service_version(self):
        self.service.start()

        async def scenario():
            client = await svc.Client.connect(self.service.url)
            version = (await client.request("GET", "kelvor://KDX/Version"))["Body"]["Version"]
            answer = await client.request("GET", "kelvor://KDX/Lattice/TvxVersion")
            self.assertEqual(answer["Status"], 200, answer)
            self.assertEqual(answer["Body"], {"Content": version})
            # A resource the middleware does not have is its 404, not the tree's.
            missing = await client.request("GET", "kelvor://KDX/Lattice/NoSuchResource")
            self.assertEqual(missing["Status"], 404, missing)
            await client.close()

        svc.run(scenario())

    def test_bad_messages_get_400_and_the_connection_stays(self):
        self.service.start()

        async def scenario():
            client = await svc.Client.connect(self.service.url)
            bad = [
                "not json",
                "",
                json.dumps({"Type": "Request", "RequestId": 1, "Method": "get",
                            "Uri": "kelvor://KDX/Version", "Body": ""}),
                json.dumps({"Type": "Request", "RequestId": 0, "Method": "GET",
                            "Uri": "kelvor://KDX/Version", "Body": ""}),
                json.dumps({"Type": "Request", "RequestId": 1, "Method": "GET", "Body": ""}),
                "[" * 100000 + "]" * 100000,
            ]
            for text in bad:
                await client.ws.send(text)
                self.assertEqual(await client.receive(), {"Status": 400}, text[:80])
            answer = await client.request("GET", "kelvor://KDX/Version")
            self.assertEqual(answer["Status"], 200)
            await client.close()

        svc.run(scenario())

    def test_a_uri_is_taken_whole_up_to_its_last_character(self):
        self.service.start()

        async def scenario():
            client = await svc.Client.connect(self.service.url)
            # A NUL inside once cut the URI short, so these reached KDX/Version; now a path
            # with a control character is refused before it is looked up.
            for uri in ("kelvor://KDX/Version\u0000/x", "kelvor://KDX/Version\u0000"):
                answer = await client.request("GET", uri)
                self.assertEqual(answer["Status"], 400, (uri, answer))
            await client.close()

        svc.run(scenario())

    def test_request_ids_come_back_exactly_or_are_refused(self):
        self.service.start()

        async def scenario():
            client = await svc.Client.connect(self.service.url)
            for request_id in (2**31, 2**32 + 1, 2**53 + 1, 2**63, 2**64 - 1):
                for uri in ("kelvor://KDX/Version", "kelvor://AppServer"):
                    await client.send("GET", uri, request_id=request_id)
                    answer = await client.receive()
                    self.assertEqual(answer["RequestId"], request_id, uri)
            for request_id in (2**64, -1, 1.5):
                await client.send("GET", "kelvor://KDX/Version", request_id=request_id)
                self.assertEqual(await client.receive(), {"Status": 400}, request_id)
            await client.close()

        svc.run(scenario())

    def test_web_pages_are_refused_native_clients_accepted(self):
        self.service.start()

        async def opens(origin):
            try:
                ws = await websockets.connect(self.service.url, origin=origin, open_timeout=10)
            except websockets.exceptions.InvalidStatusCode as e:
                return e.status_code
            await ws.close()
            return 101

        async def scenario():
            self.assertEqual(await opens(None), 101)
            self.assertEqual(await opens("http://localhost:3000"), 101)
            self.assertEqual(await opens("https://127.0.0.1"), 101)
            self.assertEqual(await opens("app://desktop"), 101)
            self.assertEqual(await opens("https://evil.example.com"), 403)
            self.assertEqual(await opens("null"), 403)

        svc.run(scenario())
        self.service.signal(signal.SIGTERM)
        self.assertEqual(self.service.wait(), 0)
        with open(os.path.join(self.service.dir, "kelvorapp.log"), errors="replace") as log:
            self.assertIn("https://evil.example.com", log.read())


class Forwarding(ServiceTest):
    def test_requests_reach_the_booking_client_and_answers_come_back(self):
        self.service.start()

        async def scenario():
            a = await svc.Client.connect(self.service.url)
            b = await svc.Client.connect(self.service.url)
            c = await svc.Client.connect(self.service.url)
            booked = await a.request("POST", "kelvor://", {"Foo": ""})
            self.assertLess(booked["Status"], 300, booked)
            self.assertEqual(booked.get("Location"), "Foo")

            # Answered by A; C's answer with the same RequestId must not count.
            await b.send("PUT", "kelvor://Foo", 1234567.0)
            forwarded = await a.receive()
            self.assertEqual(forwarded["Type"], "Request")
            self.assertEqual(forwarded["Method"], "PUT")
            self.assertEqual(forwarded["Uri"], "Foo")
            self.assertEqual(forwarded["RequestId"], 1)
            self.assertEqual(forwarded["Body"], 1234567.0)
            await c.answer(forwarded, 500, {"from": "C"})
            # Nor A's answer under an id whose low 32 bits are 1.
            await a.answer(dict(forwarded, RequestId=2**32 + 1), 500, {"from": "A, wrong id"})
            await a.answer(forwarded, 200, {"from": "A"})
            reply = await b.receive()
            self.assertEqual(reply["Status"], 200, reply)
            self.assertEqual(reply["Body"], {"from": "A"})

            # A stays silent: B gets 408 after the answer time-out.
            started = time.monotonic()
            await b.send("GET", "kelvor://Foo")
            second = await a.receive()
            self.assertEqual(second["RequestId"], 2)
            reply = await b.receive(timeout=15)
            self.assertEqual(reply["Status"], 408)
            self.assertGreater(time.monotonic() - started, 3.5)
            # Too late: dropped, not handed to a later request.
            await a.answer(second, 200, "late")

            # Only the booking connection may delete the booking while it is open.
            self.assertEqual((await b.request("DEL", "kelvor://Foo"))["Status"], 403)
            for client in (a, b, c):
                await client.close()

        svc.run(scenario())

    def test_requests_waiting_on_a_silent_client_hold_up_nobody(self):
        self.service.start()

        async def scenario():
            silent = await svc.Client.connect(self.service.url)
            asking = await svc.Client.connect(self.service.url)
            other = await svc.Client.connect(self.service.url)
            booked = await silent.request("POST", "kelvor://", {"Foo": ""})
            self.assertLess(booked["Status"], 300, booked)
            started = time.monotonic()
            for _ in range(200):
                await asking.send("GET", "kelvor://Foo")
            # Wait until all of them have reached the silent client.
            for _ in range(200):
                self.assertEqual((await silent.receive())["Type"], "Request")

            begin = time.monotonic()
            answer = await other.request("GET", "kelvor://KDX/Version")
            self.assertEqual(answer["Status"], 200)
            self.assertLess(time.monotonic() - begin, 1.0)

            statuses = [(await asking.receive(timeout=20))["Status"] for _ in range(200)]
            self.assertEqual(statuses, [408] * 200)
            self.assertGreater(time.monotonic() - started, 3.5)
            for client in (silent, asking, other):
                await client.close()

        svc.run(scenario())

    def test_events_reach_the_subscriber_numbered_from_one(self):
        self.service.start()

        async def scenario():
            listener = await svc.Client.connect(self.service.url)
            other = await svc.Client.connect(self.service.url)
            subscribed = await listener.request("POST", "kelvor://KDX/EventListener",
                                                {"Uri": "kelvor://KDX/Version"})
            self.assertEqual(subscribed["Status"], 200, subscribed)
            location = subscribed["Location"]
            self.assertTrue(location.startswith("KDX/EventListener/"), location)

            for _ in range(3):
                await other.request("PUT", "kelvor://KDX/Version", {"x": 1})
            for expected in (1, 2, 3):
                event = await listener.receive()
                self.assertEqual(event["Type"], "Request")
                self.assertEqual(event["Method"], "PUT")
                self.assertEqual(event["Uri"], location)
                self.assertEqual(event["RequestId"], expected)
            await listener.close()
            await other.close()

        svc.run(scenario())


class Discovery(ServiceTest):
    def start_simulator(self, serial):
        """Starts the device simulator in a folder of its own; it announces itself there."""
        peer = os.environ.get("KDX_LATTICE_PEER")
        if not peer:
            self.skipTest("KDX_LATTICE_PEER names no simulator")
        folder = os.path.join(self.service.dir, "sim")
        os.makedirs(os.path.join(folder, "fsroot"), exist_ok=True)
        simulator = subprocess.Popen(
            [peer, "--serial", serial, "--port", str(svc.free_port()),
             "--fsroot", os.path.join(folder, "fsroot") + "/"],
            cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: simulator.poll() is None and simulator.kill())
        return simulator

    @staticmethod
    def states(events, serial):
        """The connecting states the events carried for the serial, in order."""
        found = []
        for event in events:
            body = event.get("Body", {}).get("Body")
            if isinstance(body, dict) and body.get("Serial") == serial and "State" in body:
                found.append(body["State"])
        return found

    async def connect_simulator(self, client, serial):
        """Starts the simulated watch and waits until the service lists it; the list's answer."""
        self.start_simulator(serial)
        deadline = time.monotonic() + 120
        while True:
            answer = await client.request("GET", "kelvor://KDX/ConnectedDevices", timeout=20)
            if serial in answer.get("Body", {}).get("Devices", []):
                return answer
            self.assertLess(time.monotonic(), deadline, answer)
            await asyncio.sleep(0.5)

    async def put_to_simulator(self, client, serial, path, body):
        """A PUT to the simulated watch's own resource. Its node may come up just after the
        device is listed, so a 404 is tried again for a while."""
        deadline = time.monotonic() + 30
        while True:
            answer = await client.request("PUT", "kelvor://%s/%s" % (serial, path), body,
                                          timeout=20)
            if answer["Status"] != 404 or time.monotonic() > deadline:
                return answer
            await asyncio.sleep(0.2)

    def write_package(self, info):
        """A firmware package of one application image for the watch of that device info."""
        package = os.path.join(self.service.dir, "package.zip")
        with zipfile.ZipFile(package, "w", zipfile.ZIP_DEFLATED) as zipped:
            zipped.writestr("manifest.json", json.dumps({
                "HwVersion": info.get("hwCompatibilityId", ""),
                "Images": [{"Filename": "app.bin", "Resource": "LowPowerApplication",
                            "Version": "1.2.3"}]}))
            zipped.writestr("app.bin", b"a" * 5000)
        return package

    def test_a_started_simulator_connects_and_a_stopped_one_disconnects(self):
        self.service.set_setting("deviceDiscoveryEnabled", "true")
        self.service.start()
        serial = "EQSIM%05d" % (os.getpid() % 100000)

        async def device(client, collection):
            answer = await client.request("GET", "kelvor://KDX/" + collection, timeout=20)
            self.assertEqual(answer["Status"], 200, answer)
            body = answer["Body"]
            # Devices lists every record; ConnectedDevices the serials and each record by serial.
            if isinstance(body, list):
                return next((entry for entry in body if entry.get("Serial") == serial), None)
            return body.get(serial) if serial in body.get("Devices", []) else None

        async def wait_events(listener, events, done, limit=60):
            deadline = time.monotonic() + limit
            while not done():
                remaining = deadline - time.monotonic()
                self.assertGreater(remaining, 0, "events so far: %s" % events)
                try:
                    events.append(await listener.receive(timeout=min(remaining, 5)))
                except asyncio.TimeoutError:
                    pass

        async def scenario():
            listener = await svc.Client.connect(self.service.url)
            client = await svc.Client.connect(self.service.url)
            locations = {}
            for name in ("ConnectingDevices", "ConnectedDevices"):
                subscribed = await listener.request(
                    "POST", "kelvor://KDX/EventListener", {"Uri": "kelvor://KDX/" + name})
                self.assertEqual(subscribed["Status"], 200, subscribed)
                locations[subscribed["Location"]] = name
            events = []

            simulator = self.start_simulator(serial)

            def connected():
                states = self.states(events, serial)
                return "FinishConnect" in states and any(
                    locations.get(event.get("Uri")) == "ConnectedDevices"
                    and serial in json.dumps(event) for event in events)
            await wait_events(listener, events, connected)
            states = self.states(events, serial)
            self.assertLess(states.index("AboutToConnect"), states.index("FinishConnect"),
                            states)

            entry = await device(client, "ConnectedDevices")
            self.assertIsNotNone(entry)
            info = entry["DeviceInfo"]
            self.assertEqual(info["Mode"], 5, entry)
            self.assertEqual(info["SwVersion"], "2.4.1", entry)
            answer = await client.request("GET", "kelvor://%s/Info" % serial, timeout=20)
            self.assertEqual(answer["Status"], 200, answer)
            self.assertEqual(answer["Body"]["Content"]["serial"], serial, answer)

            simulator.terminate()
            simulator.wait(30)
            await wait_events(listener, events,
                              lambda: "Disconnected" in self.states(events, serial))
            self.assertIsNone(await device(client, "ConnectedDevices"))
            entry = await device(client, "Devices")
            self.assertIsNotNone(entry)
            self.assertFalse(entry["Connected"], entry)
            gone = await client.request("GET", "kelvor://%s/Info" % serial, timeout=20)
            self.assertNotEqual(gone["Status"], 200, gone)
            await listener.close()
            await client.close()

        svc.run(scenario(), timeout=150)

    def test_the_entry_list_of_a_discovered_watch_is_read(self):
        self.service.set_setting("deviceDiscoveryEnabled", "true")
        self.service.start()
        serial = "LBSIM%05d" % (os.getpid() % 100000)
        # The simulator's logbook: two pages of entries.
        logbook = os.path.join(self.service.dir, "sim", "logbook")
        os.makedirs(logbook, exist_ok=True)
        with open(os.path.join(logbook, "entries"), "w") as f:
            f.write("100 11,12\n200 13\n")

        async def scenario():
            client = await svc.Client.connect(self.service.url)
            await self.connect_simulator(client, serial)
            answer = await client.request(
                "GET", "kelvor://KDX/Logbook/%s/entries" % serial, timeout=30)
            self.assertEqual(answer["Status"], 200, answer)
            self.assertEqual([entry["Id"] for entry in answer["Body"]["elements"]], [11, 12, 13],
                             answer)
            await client.close()

        svc.run(scenario(), timeout=150)

    def test_sigterm_during_an_update_held_in_a_mode_switch_ends_it_at_once(self):
        self.service.set_setting("deviceDiscoveryEnabled", "true")
        # However many serial resets a switch may try, the stop tries none.
        self.service.set_setting("firmwareUpdateConnectionResetAttempts", "1000000")
        self.service.start()
        serial = "UPSIM%05d" % (os.getpid() % 100000)
        fsroot = os.path.join(self.service.dir, "sim", "fsroot")
        os.makedirs(fsroot, exist_ok=True)
        # A watch updated by package, not by KOF image.
        open(os.path.join(fsroot, "package-watch"), "w").close()

        async def scenario():
            client = await svc.Client.connect(self.service.url)
            answer = await self.connect_simulator(client, serial)
            package = self.write_package(answer["Body"][serial]["DeviceInfo"])
            # The watch restarts for the first mode switch and never comes back: the update
            # waits for it (three times 40 s, and resets).
            held = await self.put_to_simulator(client, serial, "SimFlash/Mode",
                                               {"modeStatus": 202, "neverBack": True})
            self.assertEqual(held["Status"], 200, held)
            started = await client.request(
                "POST", "kelvor://KDX/Firmware",
                {"Serial": serial, "FirmwareFileURI": package}, timeout=20)
            self.assertEqual(started["Status"], 202, started)
            deadline = time.monotonic() + 30
            while "Checking sanity of device" not in self.service.log():
                self.assertLess(time.monotonic(), deadline, self.service.log()[-3000:])
                await asyncio.sleep(0.1)
            # Well inside the switch's first wait.
            await asyncio.sleep(1)

        svc.run(scenario(), timeout=150)
        begin = time.monotonic()
        self.service.signal(signal.SIGTERM)
        self.assertEqual(self.service.wait(timeout=60), 0)
        took = time.monotonic() - begin
        print("stopped %.2f s after SIGTERM" % took, file=sys.stderr)
        self.assertLess(took, 5, self.service.log()[-3000:])
        self.assertRegex(self.service.log(), r"update of %s ended with 9 \w+: The service stops"
                         % serial)

    def test_sigterm_during_a_package_flash_held_by_the_watch_ends_it_at_once(self):
        self.service.set_setting("deviceDiscoveryEnabled", "true")
        # The link of a restarted watch comes back only by a reset, after the switch's wait:
        # shortened, each switch takes seconds, not 40.
        self.service.set_setting("testTimeScale", "0.2")
        self.service.start()
        serial = "FLSIM%05d" % (os.getpid() % 100000)
        fsroot = os.path.join(self.service.dir, "sim", "fsroot")
        # A watch updated by package, whose settings are backed up by its own rules first.
        os.makedirs(os.path.join(fsroot, "settings"), exist_ok=True)
        os.makedirs(os.path.join(fsroot, "plain"), exist_ok=True)
        open(os.path.join(fsroot, "package-watch"), "w").close()
        with open(os.path.join(fsroot, "settings", "BackupRules.json"), "w") as f:
            json.dump({"BackupFileVersion": 1, "BackupBlocks": [
                {"Name": "Plain", "Directory": "plain", "Recursive": True, "Files": [".*"]}]}, f)
        with open(os.path.join(fsroot, "plain", "p.txt"), "w") as f:
            f.write("kept over the update")

        async def scenario():
            client = await svc.Client.connect(self.service.url)
            answer = await self.connect_simulator(client, serial)
            package = self.write_package(answer["Body"][serial]["DeviceInfo"])
            # Every mode switch restarts the watch briefly into the mode asked for.
            switched = await self.put_to_simulator(client, serial, "SimFlash/Mode",
                                                   {"modeStatus": 202, "downMs": 300})
            self.assertEqual(switched["Status"], 200, switched)
            # The watch pulls the image in small chunks, one every 200 ms: a minute's flash.
            held = await self.put_to_simulator(client, serial, "SimFlashImage/Script",
                                               {"chunkSize": 16, "chunkPauseMs": 200})
            self.assertEqual(held["Status"], 200, held)
            started = await client.request(
                "POST", "kelvor://KDX/Firmware",
                {"Serial": serial, "FirmwareFileURI": package}, timeout=20)
            self.assertEqual(started["Status"], 202, started)
            deadline = time.monotonic() + 120
            while "step: Image Flash UpdateLpApp" not in self.service.log():
                self.assertLess(time.monotonic(), deadline, self.service.log()[-3000:])
                await asyncio.sleep(0.1)
            # Chunks came across, and the pull goes on.
            deadline = time.monotonic() + 10
            while True:
                pulls = await client.request(
                    "GET", "kelvor://%s/SimFlashImage/Pulls" % serial, timeout=20)
                if re.search(r"UpdateLpApp 5000 running [1-9]", json.dumps(pulls)):
                    break
                self.assertLess(time.monotonic(), deadline, pulls)
                await asyncio.sleep(0.1)
            await client.close()

        svc.run(scenario(), timeout=150)
        begin = time.monotonic()
        self.service.signal(signal.SIGTERM)
        self.assertEqual(self.service.wait(timeout=60), 0)
        took = time.monotonic() - begin
        print("stopped %.2f s after SIGTERM" % took, file=sys.stderr)
        self.assertLess(took, 5, self.service.log()[-3000:])
        log = self.service.log()
        self.assertIn("%s: stopped during the transfer" % serial, log)
        self.assertRegex(log, r"update of %s ended with 9 \w+: The service stops" % serial)


ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def readme_section(heading):
    """The README's lines under the heading line (such as "### A legacy watch"), up to the next
    heading of its level or above."""
    with open(os.path.join(ROOT, "README.md")) as f:
        lines = f.read().splitlines()
    level = heading.split(" ")[0]
    start = lines.index(heading) + 1
    for end in range(start, len(lines)):
        mark = lines[end].split(" ")[0]
        if mark and set(mark) == {"#"} and len(mark) <= len(level):
            return lines[start:end]
    return lines[start:]


def readme_examples(heading=None):
    """The README's conversations (those under the heading when one is given): each
    "$ scripts/ask ..." line with the JSON texts it prints; the first where one stands twice."""
    if heading:
        lines = readme_section(heading)
    else:
        with open(os.path.join(ROOT, "README.md")) as f:
            lines = f.read().splitlines()
    examples = {}
    command = None
    for line in lines + [""]:
        if line.startswith("    $ scripts/ask "):
            command = line[len("    $ "):]
            if command in examples:
                command = ""  # read on, kept nowhere
            else:
                examples[command] = ""
        elif command is not None and (line.startswith("    ") or not line.strip()):
            if command:
                examples[command] += line[4:] + "\n"
        else:
            command = None
    return {command: json_texts(text) for command, text in examples.items()}


def readme_exchange():
    """The README's message sent by hand ("    > ") and the answer it shows ("    < ")."""
    with open(os.path.join(ROOT, "README.md")) as f:
        text = f.read()
    sent = re.search(r"^    > (.*)$", text, re.M).group(1)
    answered = re.search(r"^    < (.*)$", text, re.M).group(1)
    return sent, answered


def json_texts(text):
    """The JSON values printed one after another, as scripts/ask prints them; lines between
    them that are no JSON are skipped, and so is a value not yet printed whole."""
    decoder = json.JSONDecoder()
    values = []
    text = text.strip()
    while text:
        if text[0] not in "{[":
            text = text.partition("\n")[2].strip()
            continue
        try:
            value, end = decoder.raw_decode(text)
        except ValueError:
            break
        values.append(value)
        text = text[end:].strip()
    return values


def shape(value):
    """The member names of a JSON value at every depth, its leaves' types."""
    if isinstance(value, dict):
        return {name: shape(member) for name, member in value.items()}
    if isinstance(value, list):
        return [shape(item) for item in value[:1]]
    return type(value).__name__


class Lines:
    """Reads a process's output on a thread of its own, so a test can wait for a line."""

    def __init__(self, stream):
        self.lines = []
        self.condition = threading.Condition()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for line in stream:
            with self.condition:
                self.lines.append(line)
                self.condition.notify_all()

    def text(self):
        with self.condition:
            return "".join(self.lines)

    def wait_for(self, found, timeout):
        """Waits until found(text so far) holds; answers the text."""
        deadline = time.monotonic() + timeout
        with self.condition:
            while not found("".join(self.lines)):
                remaining = deadline - time.monotonic()
                if remaining <= 0 or not self.thread.is_alive():
                    raise AssertionError("not found in: %s" % "".join(self.lines))
                self.condition.wait(min(remaining, 1))
            return "".join(self.lines)


class Readme(ServiceTest):
    """The README's first steps: scripts/run, scripts/simulator and scripts/ask, the first two
    running the programs of this build (KDX_BINARY, KDX_SIM_BINARY) on free ports."""

    def start(self, command, env, stdout=subprocess.PIPE):
        process = subprocess.Popen(command, env=dict(os.environ, **env), stdout=stdout,
                                   stderr=subprocess.PIPE, text=True)

        def stop():
            if process.poll() is None:
                process.kill()
            process.wait()
            for stream in (process.stdout, process.stderr):
                if stream:
                    stream.close()
        self.addCleanup(stop)
        return process

    def ask(self, *args):
        completed = subprocess.run([os.path.join(ROOT, "scripts", "ask"), "--port",
                                    str(self.port), *args], capture_output=True, text=True,
                                   timeout=90)
        return completed.returncode, completed.stdout, completed.stderr

    def test_run_simulator_and_ask_as_the_readme_shows(self):
        peer = os.environ.get("KDX_LATTICE_PEER")
        if not peer:
            self.skipTest("KDX_LATTICE_PEER names no simulator")
        examples = readme_examples()
        self.port = svc.free_port()
        work = os.path.join(self.service.dir, "work")
        code, _, err = self.ask("GET", "kelvor://KDX/Version")
        self.assertEqual(code, 2)
        self.assertIn("scripts/run", err)
        service = self.start([os.path.join(ROOT, "scripts", "run"), str(self.port)],
                             {"KDX_BINARY": self.service.binary, "KDX_WORK_DIR": work})
        heading = [service.stdout.readline() for _ in range(3)]
        self.assertIn("ws://127.0.0.1:%d" % self.port, heading[0], heading)
        self.assertIn(os.path.join(work, "kelvorapp.log"), heading[1], heading)
        self.assertIn("scripts/simulator", heading[2], heading)
        self.assertEqual(service.stdout.readline(), "Listening port %d\n" % self.port)
        self.assertTrue(os.path.exists(os.path.join(work, "VellumSettings.xml")))

        # Served once the resource server is built.
        deadline = time.monotonic() + svc.STARTUP_TIMEOUT
        while True:
            code, out, err = self.ask("GET", "kelvor://KDX/Version")
            if code != 2 or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(code, 0, err)
        version = json.loads(out)
        [documented] = examples["scripts/ask GET kelvor://KDX/Version"]
        self.assertEqual(shape(version), shape(documented))
        for name in ("Type", "Method", "Status", "Reason", "Uri", "Content-Type"):
            self.assertEqual(version[name], documented[name], name)
        self.assertEqual(version["Body"]["Version"], documented["Body"]["Version"])
        code, out, _ = self.ask("GET", "kelvor://KDX/Nowhere")
        self.assertEqual((code, json.loads(out)["Status"]), (1, 404))
        sent, answered = readme_exchange()

        async def exchange():
            async with websockets.connect("ws://127.0.0.1:%d" % self.port) as ws:
                await ws.send(sent)
                return await asyncio.wait_for(ws.recv(), 10)
        self.assertEqual(svc.run(exchange()), answered)

        events = self.start([os.path.join(ROOT, "scripts", "ask"), "--port", str(self.port),
                             "--events", "kelvor://KDX/ConnectedDevices"], {})
        subscribed = events.stderr.readline()
        self.assertIn("Subscribed", subscribed)
        printed = Lines(events.stdout)

        serial = "RDSIM%05d" % (os.getpid() % 100000)
        simulator = self.start(
            [os.path.join(ROOT, "scripts", "simulator"), serial, str(svc.free_port())],
            {"KDX_SIM_BINARY": peer, "KDX_SIM_DIR": os.path.join(self.service.dir, "sim")},
            stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 120
        while True:
            code, out, err = self.ask("GET", "kelvor://KDX/ConnectedDevices")
            self.assertEqual(code, 0, err)
            body = json.loads(out)["Body"]
            if serial in body["Devices"]:
                break
            self.assertLess(time.monotonic(), deadline, out)
            time.sleep(0.5)
        entry = body[serial]
        self.assertEqual(entry["DeviceInfo"]["Serial"], serial)
        self.assertTrue(entry["Connected"])
        [listed] = examples["scripts/ask GET kelvor://KDX/ConnectedDevices"]
        [documented_serial] = listed["Body"]["Devices"]
        self.assertEqual(shape(entry), shape(listed["Body"][documented_serial]))

        # Other tests' simulators may come and go too.
        def ours(text, method):
            return [value for value in json_texts(text)
                    if isinstance(value.get("Body"), dict)
                    and value["Body"].get("Method") == method
                    and isinstance(value["Body"].get("Body"), dict)
                    and value["Body"]["Body"].get("Serial") == serial]
        printed.wait_for(lambda text: ours(text, "POST"), 60)
        simulator.send_signal(signal.SIGINT)
        self.assertEqual(simulator.wait(30), 0)
        [gone] = ours(printed.wait_for(lambda text: ours(text, "DEL"), 60), "DEL")
        [documented_gone] = examples["scripts/ask --events kelvor://KDX/ConnectedDevices"]
        self.assertEqual(shape(gone), shape(documented_gone))
        self.assertEqual(gone["Body"]["Uri"], documented_gone["Body"]["Uri"])

        events.send_signal(signal.SIGINT)
        self.assertEqual(events.wait(30), 0)
        service.send_signal(signal.SIGINT)
        self.assertEqual(service.wait(30), 0)


class ReadmeLegacy(ServiceTest):
    """The README's legacy watch: scripts/simulator --legacy wren, scripts/run and scripts/ask,
    the first two running the programs of this build (KDX_SIM_BINARY, KDX_BINARY)."""

    start = Readme.start
    ask = Readme.ask

    def listed(self, serial, limit=120):
        """The watch's ConnectedDevices entry once it is listed."""
        deadline = time.monotonic() + limit
        while True:
            code, out, err = self.ask("GET", "kelvor://KDX/ConnectedDevices")
            if code == 0:
                body = json.loads(out)["Body"]
                if serial in body["Devices"]:
                    return body[serial]
            self.assertLess(time.monotonic(), deadline, out or err)
            time.sleep(0.5)

    def run_service(self, work):
        service = self.start([os.path.join(ROOT, "scripts", "run"), str(self.port)],
                             {"KDX_BINARY": self.service.binary, "KDX_WORK_DIR": work})
        self.assertIn("ws://127.0.0.1:%d" % self.port, service.stdout.readline())
        return service

    def test_a_legacy_wren_as_the_readme_shows(self):
        binary = os.environ.get("KDX_LEGACY_SIMULATOR")
        if not binary:
            self.skipTest("KDX_LEGACY_SIMULATOR names no legacy simulator")
        section = readme_section("### A legacy watch")
        self.assertIn("    scripts/simulator --legacy wren", section)
        examples = readme_examples("### A legacy watch")
        [listed] = examples["scripts/ask GET kelvor://KDX/ConnectedDevices"]
        [documented_serial] = listed["Body"]["Devices"]
        [info] = examples["scripts/ask GET kelvor://%s/Dev/Info" % documented_serial]

        self.port = svc.free_port()
        work = os.path.join(self.service.dir, "work")
        serial = "WRSIM%05d" % (os.getpid() % 100000)
        simulator = self.start(
            [os.path.join(ROOT, "scripts", "simulator"), "--legacy", "wren", serial,
             str(svc.free_port())],
            {"KDX_SIM_BINARY": binary, "KDX_WORK_DIR": work})
        printed = Lines(simulator.stdout)
        printed.wait_for(lambda text: re.search(r"^\d+$", text, re.M), 30)
        self.assertIn("scripts/run", printed.text())

        service = self.run_service(work)
        entry = self.listed(serial)
        self.assertEqual(shape(entry), shape(listed["Body"][documented_serial]))
        self.assertEqual(entry["DeviceInfo"]["Serial"], serial)
        for name in ("Name", "variant", "SwVersion"):
            self.assertEqual(entry["DeviceInfo"][name],
                             listed["Body"][documented_serial]["DeviceInfo"][name], name)
        self.assertTrue(entry["Connected"])

        code, out, err = self.ask("GET", "kelvor://%s/Dev/Info" % serial)
        self.assertEqual(code, 0, err)
        answer = json.loads(out)
        self.assertEqual(shape(answer), shape(info))
        self.assertEqual(answer["Body"]["deviceInfo"]["serialVisible"], serial)
        self.assertEqual(answer["Body"]["deviceInfo"]["version"],
                         info["Body"]["deviceInfo"]["version"])

        # A service started again finds the same simulator once more.
        service.send_signal(signal.SIGINT)
        self.assertEqual(service.wait(30), 0)
        service = self.run_service(work)
        self.assertTrue(self.listed(serial)["Connected"])
        service.send_signal(signal.SIGINT)
        self.assertEqual(service.wait(30), 0)

        simulator.send_signal(signal.SIGINT)
        simulator.wait(30)


class Load(ServiceTest):
    def test_valid_messages_leave_no_memory_behind(self):
        if self.service.sanitized:
            self.skipTest("resident size means nothing under AddressSanitizer")
        self.service.start()
        # Every kind of valid message that once kept a little memory each: answered by the
        # resource server, by the server itself, not found, and an answer nobody waits for.
        kinds = [
            {"Type": "Request", "Method": "GET", "Uri": "kelvor://KDX/Version", "Body": ""},
            {"Type": "Request", "Method": "GET", "Uri": "kelvor://KDX/Nowhere", "Body": ""},
            {"Type": "Request", "Method": "GET", "Uri": "kelvor://AppServer", "Body": ""},
            {"Type": "Response", "Method": "GET", "Status": 200, "Body": {"x": 1}},
        ]

        async def burst(client, count, batch=50):
            for first in range(1, count + 1, batch):
                sent = 0
                for request_id in range(first, min(first + batch, count + 1)):
                    message = dict(kinds[request_id % len(kinds)], RequestId=request_id)
                    await client.ws.send(json.dumps(message))
                    sent += message["Type"] == "Request"
                for _ in range(sent):
                    await client.receive()

        async def scenario():
            client = await svc.Client.connect(self.service.url)
            await burst(client, 2000)
            # On a busy machine more of the service's threads take part, and one of them may
            # touch memory of its own once; a leak grows the same with every burst. The smaller
            # growth of two bursts is the measure.
            growths = []
            for _ in range(2):
                before = svc.resident_kb(self.service.process.pid)
                await burst(client, 8000)
                growths.append(svc.resident_kb(self.service.process.pid) - before)
            await client.close()
            return growths

        growths = svc.run(scenario(), 150)
        # About 200 bytes a message would be 1.6 MB in each.
        self.assertLess(min(growths), 800, growths)

    def test_a_large_body_is_answered_promptly(self):
        self.service.start()

        async def timed(client, body):
            start = time.monotonic()
            answer = await client.request("GET", "kelvor://KDX/Nowhere", body, timeout=80)
            self.assertEqual(answer["Status"], 404)
            return time.monotonic() - start

        async def scenario():
            client = await svc.Client.connect(self.service.url)
            # About 600 kB of distinct members, where finding repeated keys once took over 20 s
            # in a Debug build; an array of as many values is the measure, so that a slow build
            # or a busy machine moves both. Taken in turns three times, the quickest of each: a
            # moment's load on one of them is not the body's cost.
            members = ["m%05d" % k for k in range(40000)]
            references, elapsed = [], []
            for _ in range(3):
                references.append(
                    await timed(client, [item for name in members for item in (name, "x")]))
                elapsed.append(await timed(client, {name: "x" for name in members}))
            await client.close()
            return min(references), min(elapsed), (references, elapsed)

        reference, elapsed, times = asyncio.run(asyncio.wait_for(scenario(), 85))
        self.assertLess(elapsed, 5 * reference + 3, times)

    def test_a_client_that_does_not_read_is_dropped_and_others_are_served(self):
        self.service.set_setting("maxUnsentBytes", 2000000)
        self.service.start()
        pid = self.service.process.pid
        event = {"x": "e" * 100000}

        async def slow_reader_dropped(writer):
            # A small receive buffer, so the backlog piles up in the service, not here.
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.connect(("127.0.0.1", self.service.port))
            slow = svc.Client(await websockets.connect(self.service.url, sock=sock,
                                                       max_queue=1, open_timeout=10))
            peer = "127.0.0.1:%d" % sock.getsockname()[1]
            subscribed = await slow.request("POST", "kelvor://KDX/EventListener",
                                            {"Uri": "kelvor://KDX/Version"})
            self.assertEqual(subscribed["Status"], 200, subscribed)

            # Each PUT sends the slow client a 100 kB event it never reads. How many it takes
            # depends on how much the kernel buffers on both ends; every PUT is also logged, so
            # the log rotates on the way.
            start = time.monotonic()
            puts = 0
            while peer not in self.service.log():
                if time.monotonic() - start > 60:
                    self.fail("%s never dropped after %d PUTs; dropped: %s" % (
                        peer, puts, [line for line in self.service.log().splitlines()
                                     if "does not read" in line]))
                await writer.request("PUT", "kelvor://KDX/Version", event)
                puts += 1
            self.assertIn("ERROR", [line for line in self.service.log().splitlines()
                                    if peer in line][0])
            # The other client goes on.
            for _ in range(20):
                await writer.request("PUT", "kelvor://KDX/Version", event)
            self.assertEqual((await writer.request("GET", "kelvor://KDX/Version"))["Status"], 200)
            slow.ws.transport.abort()
            await slow.ws.wait_closed()

        async def scenario():
            writer = await svc.Client.connect(self.service.url)
            # The first round pays what the service allocates once (buffers, thread arenas);
            # the second must not keep its backlog's memory.
            await slow_reader_dropped(writer)
            before = svc.resident_kb(pid)
            await slow_reader_dropped(writer)
            after = svc.resident_kb(pid)
            await writer.close()
            return before, after

        before, after = svc.run(scenario(), 150)
        if not self.service.sanitized:
            self.assertLess(after - before, 6000, (before, after))


class Stopping(ServiceTest):
    def _stops_on(self, number):
        self.service.start()

        async def scenario():
            client = await svc.Client.connect(self.service.url)
            await client.request("GET", "kelvor://KDX/Version")
            self.service.signal(number)
            await asyncio.wait_for(client.ws.wait_closed(), 15)
            return client.ws.close_code

        self.assertEqual(svc.run(scenario()), 1001)
        self.assertEqual(self.service.wait(), 0)

    def test_sigterm_closes_clients_with_1001(self):
        self._stops_on(signal.SIGTERM)

    def test_sigint_closes_clients_with_1001(self):
        self._stops_on(signal.SIGINT)

    def test_a_handshake_that_completes_after_the_stop_is_closed_at_once(self):
        self.service.start()

        async def scenario():
            served = await svc.Client.connect(self.service.url)
            late = socket.create_connection(("127.0.0.1", self.service.port), timeout=15)
            late.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                         b"Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                         b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")
            self.service.signal(signal.SIGTERM)
            # The stop has begun once the served client is told.
            await asyncio.wait_for(served.ws.wait_closed(), 15)
            self.assertEqual(served.ws.close_code, 1001)
            late.sendall(b"\r\n")
            return late

        late = svc.run(scenario())
        received = b""
        while b"\r\n\r\n" not in received or len(received.split(b"\r\n\r\n", 1)[1]) < 4:
            chunk = late.recv(4096)
            self.assertTrue(chunk, received)
            received += chunk
        head, frame = received.split(b"\r\n\r\n", 1)
        self.assertTrue(head.startswith(b"HTTP/1.1 101"), head)
        # A close frame with code 1001, before anything else.
        self.assertEqual(frame[:4], b"\x88\x02\x03\xe9")
        late.close()
        self.assertEqual(self.service.wait(timeout=10), 0)

    def test_del_of_appserver_stops_after_the_last_client(self):
        self.service.start()

        async def scenario():
            a = await svc.Client.connect(self.service.url)
            b = await svc.Client.connect(self.service.url)
            self.assertEqual((await a.request("GET", "kelvor://AppServer"))["Status"], 501)
            self.assertEqual((await a.request("DEL", "kelvor://AppServer/x"))["Status"], 501)
            bad = await a.request("DEL", "kelvor://AppServer", {"ignoreHangingConnections": 1})
            self.assertEqual(bad["Status"], 400)

            reply = await a.request("DEL", "kelvor://AppServer")
            self.assertEqual(reply["Status"], 200, reply)
            await a.close()
            # B is still served after A left.
            self.assertEqual((await b.request("GET", "kelvor://KDX/Version"))["Status"], 200)
            self.assertIsNone(self.service.process.poll())
            await b.close()

        svc.run(scenario())
        self.assertEqual(self.service.wait(), 0)

    def test_del_of_appserver_ignoring_hanging_connections(self):
        self.service.start()

        async def scenario():
            a = await svc.Client.connect(self.service.url)
            b = await svc.Client.connect(self.service.url)
            reply = await a.request("DEL", "kelvor://AppServer",
                                    {"ignoreHangingConnections": True})
            self.assertEqual(reply["Status"], 200, reply)
            await a.close()
            await asyncio.wait_for(b.ws.wait_closed(), 15)

        svc.run(scenario())
        self.assertEqual(self.service.wait(), 0)


class CommandLine(ServiceTest):
    def test_bad_arguments_end_with_their_status(self):
        port = str(svc.free_port())
        range_text = "RANGE_NOT_SATISFIABLE: Port must be in range of 1024 - 65535\n"
        cases = [
            (["abc"], 144, "BAD_REQUEST: Port is not a number\n"),
            ([""], 144, "BAD_REQUEST: Port is not a number\n"),
            (["12345678901"], 144, "BAD_REQUEST: Port is not a number\n"),
            (["1023"], 160, range_text),
            (["0"], 160, range_text),
            (["65536"], 160, range_text),
            (["-1"], 160, range_text),
            ([port, "xyz"], 144, "BAD_REQUEST: Affinity mask is not a number\n"),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                code, stderr = self.service.run(*args)
                self.assertEqual(code, status)
                self.assertEqual(stderr, text)

    def _listens(self, args, port):
        self.service.start(*args, wait=False, free=False)
        self.service.wait_listening()
        self.assertEqual(self.service.port, port)
        self.service.signal(signal.SIGTERM)
        self.assertEqual(self.service.wait(), 0)
        self.service.process.stdout.close()
        self.service.process.stderr.close()
        self.service.process = None

    def test_accepted_ports(self):
        # A port of its own for each start, taken just before: a free port is only free until
        # another program's connection takes it as its local port, and the longer it is held
        # unused, the likelier that is.
        for form in ("  %d", "%dabc"):
            port = svc.free_port()
            self._listens([form % port], port)
        port = svc.free_port()
        self._listens([str(port), "3"], port)
        for edge in (1024, 65535):
            if port_free(edge):
                self._listens([str(edge)], edge)
        if port_free(9002):
            self._listens([], 9002)

    def test_second_instance_is_refused(self):
        self.service.start()
        code, stderr = self.service.run("abc")
        self.assertEqual(code, 153)
        self.assertEqual(stderr, "CONFLICT: %s already running. Only single instance is supported\n"
                         % self.service.name)


class LegacyDevices(ServiceTest):
    def start_simulator(self, binary, serial, port):
        """The legacy watch simulator on the port; answers the process and how to stop it."""
        return self.start_legacy_simulator(binary, port, "--name", "Wren", "--serial", serial,
                                           "--hw", "71.0.0", "--sw", "1.6.3")

    def add_network_row(self, port, name="Kelvor Strata", kind="Wren"):
        """A copy of the shipped row of that name and class on a network port."""
        path = os.path.join(self.service.dir, "Devices.xml")
        tree = ElementTree.parse(path)
        rows = [row for row in tree.getroot().findall("device")
                if row.get("name") == name and row.get("type") == kind]
        self.assertEqual(len(rows), 1)
        row = copy.deepcopy(rows[0])
        row.remove(row.find("port"))
        network = ElementTree.fromstring(
            "<port type=\"NETWORK\"><match><type>network</type></match><options>"
            "<tcpaddress>127.0.0.1</tcpaddress><tcpport>%d</tcpport></options></port>" % port)
        row.insert(0, network)
        tree.getroot().append(row)
        tree.write(path)

    def test_a_legacy_watch_connects_and_disconnects(self):
        binary = os.environ.get("KDX_LEGACY_SIMULATOR")
        if not binary:
            self.skipTest("KDX_LEGACY_SIMULATOR names no legacy simulator")
        serial = "WRSIM%05d" % (os.getpid() % 100000)
        # A third-generation watch beside it shows its real serial, not the one it answers
        # with.
        moa_serial = "MOSIM%05d" % (os.getpid() % 100000)
        moa_real = "RS%05d" % (os.getpid() % 100000)
        # The watches listen once the test has subscribed to the connection events.
        port = svc.free_port()
        self.add_network_row(port)
        moa_port = svc.free_port()
        self.add_network_row(moa_port, "Kelvor Strata3 Crest", "Moa")
        self.service.set_setting("debugLevel", "LOG_LEVEL_DEBUG")
        self.service.start()

        async def wait_events(listener, events, done, limit=60):
            deadline = time.monotonic() + limit
            while not done():
                remaining = deadline - time.monotonic()
                self.assertGreater(remaining, 0, "events so far: %s" % events)
                try:
                    events.append(await listener.receive(timeout=min(remaining, 1)))
                except asyncio.TimeoutError:
                    pass

        async def connected_devices(client, listed, who=serial):
            """The connected-devices answer once the serial is listed or not, as asked (within
            30 s): the connection events go out before the list changes."""
            deadline = time.monotonic() + 30
            while True:
                answer = await client.request("GET", "kelvor://KDX/ConnectedDevices", timeout=20)
                self.assertEqual(answer["Status"], 200, answer)
                if (who in answer["Body"]["Devices"]) == listed or time.monotonic() > deadline:
                    return answer
                await asyncio.sleep(0.1)

        def about(events, location, needle, who=serial):
            return any(event.get("Uri") == location and who in json.dumps(event)
                       and needle in json.dumps(event) for event in events)

        async def scenario():
            listener = await svc.Client.connect(self.service.url)
            client = await svc.Client.connect(self.service.url)
            subscribed = await listener.request(
                "POST", "kelvor://KDX/EventListener", {"Uri": "kelvor://KDX/ConnectingDevices"})
            self.assertEqual(subscribed["Status"], 200, subscribed)
            location = subscribed["Location"]
            subscribed = await listener.request(
                "POST", "kelvor://KDX/EventListener", {"Uri": "kelvor://KDX/ConnectedDevices"})
            self.assertEqual(subscribed["Status"], 200, subscribed)
            devices_location = subscribed["Location"]
            events = []
            _, stop_simulator = self.start_simulator(binary, serial, port)
            await wait_events(listener, events, lambda: about(events, location, "FinishConnect"))
            answer = await connected_devices(client, listed=True)
            self.assertIn(serial, answer["Body"]["Devices"], answer)
            info = answer["Body"][serial]["DeviceInfo"]
            self.assertEqual(info["variant"], "Wren", info)
            self.assertEqual(info["SwVersion"], "1.6.3", info)
            self.assertEqual(info["sw"], "1.6.3", info)
            self.assertEqual(info["SerialVisible"], serial, info)
            answer = await client.request("GET", "kelvor://%s/Dev/Info" % serial, timeout=20)
            self.assertEqual(answer["Status"], 200, answer)
            self.assertEqual(answer["Body"]["deviceInfo"]["serialVisible"], serial, answer)

            _, stop_moa = self.start_legacy_simulator(
                binary, moa_port, "--moa", "--serial", moa_serial, "--real-serial", moa_real)
            await wait_events(listener, events,
                              lambda: about(events, devices_location, moa_real, moa_serial))
            connect = [event for event in events if event.get("Uri") == devices_location
                       and moa_serial in json.dumps(event)]
            self.assertEqual(connect[0]["Body"]["Body"]["DeviceInfo"]["SerialVisible"], moa_real,
                             connect)
            answer = await connected_devices(client, listed=True, who=moa_serial)
            info = answer["Body"][moa_serial]["DeviceInfo"]
            self.assertEqual(info["SerialVisible"], moa_real, info)
            answer = await client.request("GET", "kelvor://%s/Dev/Info" % moa_serial, timeout=20)
            self.assertEqual(answer["Status"], 200, answer)
            device = answer["Body"]["deviceInfo"]
            self.assertEqual((device["serialInternal"], device["serialVisible"]),
                             (moa_serial, moa_real), device)
            stop_moa()
            await wait_events(listener, events,
                              lambda: about(events, location, "Disconnected", moa_serial))
            gone = [event for event in events if event.get("Uri") == location
                    and moa_serial in json.dumps(event) and "Disconnected" in json.dumps(event)]
            self.assertEqual(gone[0]["Body"]["Body"]["Address"], moa_real, gone)

            stop_simulator()
            await wait_events(listener, events, lambda: about(events, location, "Disconnected"))
            gone = [event for event in events if event.get("Uri") == location
                    and serial in json.dumps(event) and "Disconnected" in json.dumps(event)]
            self.assertEqual(gone[0]["Body"]["Body"]["Address"], serial, gone)
            answer = await connected_devices(client, listed=False)
            self.assertNotIn(serial, answer["Body"]["Devices"], answer)
            await listener.close()
            await client.close()

        svc.run(scenario(), timeout=150)
        # The library records, on disk once the service has stopped: the one the connection
        # wrote for the Wren, the Moa driver's own for its watch with the real serial.
        self.service.signal(signal.SIGTERM)
        self.assertEqual(self.service.wait(), 0)
        library = ElementTree.parse(os.path.join(self.service.dir, "library.xml")).getroot()
        records = {device.findtext("Serial"): device for device in library.iter("Device")}
        self.assertIn(serial, records)
        self.assertEqual(records[moa_serial].findtext("RealSerial"), moa_real)


class LegacyDevicePaths(ServiceTest):
    """A legacy watch's own paths, answered by the service on its behalf."""

    # EET, summer time EEST: the service converts to this local time.
    TZ = "EET-2EEST,M3.5.0/3,M10.5.0/4"

    def test_a_legacy_watch_answers_its_device_paths(self):
        binary = os.environ.get("KDX_LEGACY_SIMULATOR")
        if not binary:
            self.skipTest("KDX_LEGACY_SIMULATOR names no legacy simulator")
        serial = "WRPTH%05d" % (os.getpid() % 100000)
        port = svc.free_port()
        LegacyDevices.add_network_row(self, port)
        old_tz = os.environ.get("TZ")
        os.environ["TZ"] = self.TZ
        self.addCleanup(lambda: os.environ.pop("TZ") if old_tz is None
                        else os.environ.update(TZ=old_tz))
        self.service.start()

        def clock(simulator):
            simulator.stdin.write("clock\n")
            simulator.stdin.flush()
            return [int(part) for part in simulator.stdout.readline().split()]

        async def connected(client):
            deadline = time.monotonic() + 60
            while True:
                answer = await client.request("GET", "kelvor://KDX/ConnectedDevices", timeout=20)
                self.assertEqual(answer["Status"], 200, answer)
                info = answer["Body"].get(serial, {}).get("DeviceInfo", {})
                if info.get("State") or time.monotonic() > deadline:
                    return info
                await asyncio.sleep(0.2)

        async def scenario():
            client = await svc.Client.connect(self.service.url)
            simulator, _ = LegacyDevices.start_simulator(self, binary, serial, port)
            info = await connected(client)
            self.assertEqual(info.get("SwVersion"), "1.6.3", info)
            self.assertEqual(info.get("State"), "APP_OK", info)

            async def get(path, uri=None):
                return await client.request("GET", uri or "kelvor://%s%s" % (serial, path),
                                            timeout=20)

            answer = await get("/Dev/Info")
            self.assertEqual(answer["Status"], 200, answer)
            device = answer["Body"]["deviceInfo"]
            self.assertEqual(device["serialInternal"], serial, device)
            self.assertEqual(device["serialVisible"], serial, device)
            self.assertNotIn("serial", device)
            self.assertEqual(device["version"]["software"], "1.6.3", device)

            answer = await get("/Info")
            self.assertEqual(answer["Status"], 200, answer)
            self.assertEqual(answer["Body"]["Content"]["manufacturerName"], "Kelvor", answer)
            self.assertEqual(answer["Body"]["Content"]["serial"], serial, answer)
            self.assertEqual(answer["Body"]["Content"]["sw"], "1.6.3", answer)
            for path, body in (("/Dev/State", {"State": "APP_OK"}),
                               ("/Dev/Battery/Level", {"Level": 80}),
                               ("/Device/Power/BatteryLevel", {"Content": 80}),
                               ("/Dev/System/LpAppVersion", {"Content": "1.6.3"})):
                answer = await get(path)
                self.assertEqual((answer["Status"], answer.get("Body")), (200, body), answer)

            # The watch's application reports a fault.
            simulator.stdin.write("appstatus 1\n")
            simulator.stdin.flush()
            deadline = time.monotonic() + 10
            while True:
                answer = await get("/Dev/State")
                if answer.get("Body") == {"State": "APP_NOK"} or time.monotonic() > deadline:
                    break
                await asyncio.sleep(0.1)
            self.assertEqual((answer["Status"], answer.get("Body")), (200, {"State": "APP_NOK"}),
                             answer)

            # A serial that is not connected, through the access node itself.
            access = "kelvor://LegacyDevice/Access/NOSUCH1/"
            for path, body in (("Dev/Battery/Level", {"Level": 0}),
                               ("Dev/State", {"State": "OFFLINE"})):
                answer = await get(None, access + path)
                self.assertEqual((answer["Status"], answer.get("Body")), (200, body), answer)
            answer = await get(None, access + "Dev/Info")
            self.assertEqual(answer["Status"], 500, answer)
            self.assertEqual(answer["Reason"],
                             "KelvorDeviceService::getConnectedDeviceInfo failed", answer)

            # 2001-09-09T01:46:40Z is 04:46:40 in summer time here.
            time_uri = "kelvor://%s/Dev/Time" % serial
            answer = await client.request("PUT", time_uri, {"value": 1000000000}, timeout=20)
            self.assertEqual(answer["Status"], 200, answer)
            self.assertEqual(clock(simulator), [2001, 9, 9, 4, 46, 40])
            answer = await client.request("PUT", time_uri, {"value": "1000000000"}, timeout=20)
            self.assertEqual((answer["Status"], answer["Reason"]), (400, "Invalid time value"),
                             answer)

            # The daylight offset replaces the standard one, and only when active.
            zone_uri = "kelvor://%s/Settings/General/TimeZoneInfo" % serial
            for active, expected in ((False, [2001, 9, 9, 3, 46, 40]),
                                     (True, [2001, 9, 9, 4, 46, 40])):
                zone = {"utcTime": 1000000000, "utcOffset": 120, "dstOffset": 180,
                        "dstActive": active}
                answer = await client.request("PUT", zone_uri, {"timeZoneInfo": zone},
                                              timeout=20)
                self.assertEqual(answer["Status"], 200, answer)
                self.assertEqual(clock(simulator), expected, active)
            answer = await client.request(
                "PUT", zone_uri, {"timeZoneInfo": {"utcTime": 1, "utcOffset": 0,
                                                   "dstActive": True}}, timeout=20)
            self.assertEqual((answer["Status"], answer["Reason"]),
                             (400, "Missing dstOffset field"), answer)
            await client.close()

        svc.run(scenario(), timeout=150)


class LegacyRoutesAndLogbook(ServiceTest):
    """Routes and logbook of a legacy watch through the API root's resources and directly."""

    start_simulator = LegacyDevices.start_simulator
    add_network_row = LegacyDevices.add_network_row

    def connect_watch(self):
        binary = os.environ.get("KDX_LEGACY_SIMULATOR")
        if not binary:
            self.skipTest("KDX_LEGACY_SIMULATOR names no legacy simulator")
        serial = "WRLOG%05d" % (os.getpid() % 100000)
        port = svc.free_port()
        self.add_network_row(port)
        self.service.start()
        self.start_simulator(binary, serial, port)
        return serial

    async def wait_listed(self, client, serial):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            answer = await client.request("GET", "kelvor://KDX/ConnectedDevices", timeout=20)
            if serial in answer["Body"].get("Devices", []):
                return
            await asyncio.sleep(0.1)
        self.fail("%s never connected" % serial)

    def test_routes_are_validated_and_reach_the_watch(self):
        serial = self.connect_watch()

        def route(number, name, points=2):
            return {"Header": {"Id": number, "Name": name, "ActivityId": 3, "Distance": 10,
                               "LastModifiedDate": 1},
                    "Data": {"RoutePoints": [{"Latitude": 60, "Longitude": 24,
                                              "RelativeDistance": i} for i in range(points)]}}

        async def scenario():
            client = await svc.Client.connect(self.service.url)
            await self.wait_listed(client, serial)
            via_root = "kelvor://KDX/Routes/" + serial
            direct = "kelvor://LegacyDevice/Routes/" + serial
            cases = [
                ("POST", via_root, [route(i, "R%d" % i) for i in range(1, 52)], 400,
                 "Max number (50) of routes already exists"),
                ("POST", direct, [route(1, "A", 1001)], 400,
                 "Route point count exceeds maximum (1000)"),
                ("POST", direct, [route(i, "R%d" % i, 1000) for i in range(1, 12)], 400,
                 "Total number of route points exceeds maximum (10000)"),
                ("POST", direct, [route(1, "A"), route(1, "B")], 400, "Route ID 1 already exists"),
                # The watch takes ISO-8859-1: 15 letters outside ASCII fit in 15 bytes, so the
                # route passes and goes to the watch.
                ("POST", via_root, [route(1, "\u00e4" * 15)], 200, "OK"),
                ("POST", via_root, [route(1, "0123456789abcdef")], 400,
                 "Route name too long (max 15 bytes)"),
                # It reads back from the watch under its Id; no other Id is there.
                ("GET", via_root + "/1", "", 200, "OK"),
                ("GET", via_root + "/7", "", 404, "Requested route not available"),
                ("GET", direct, "", 404, "invalid path"),
                ("PUT", "kelvor://LegacyDevice/Routes/NOSUCH1", route(1, "A"), 404,
                 "Device not found"),
            ]
            for method, uri, body, status, reason in cases:
                answer = await client.request(method, uri, body, timeout=30)
                self.assertEqual((answer["Status"], answer.get("Reason")), (status, reason),
                                 (method, uri, answer))
            await client.close()

        svc.run(scenario(), timeout=150)

    def test_the_logbook_is_read_with_progress_and_files(self):
        serial = self.connect_watch()

        async def scenario():
            listener = await svc.Client.connect(self.service.url)
            client = await svc.Client.connect(self.service.url)
            await self.wait_listed(client, serial)
            status_uri = "kelvor://KDX/Logbook/%s/Status" % serial
            subscribed = await listener.request("POST", "kelvor://KDX/EventListener",
                                                {"Uri": status_uri})
            self.assertEqual(subscribed["Status"], 200, subscribed)
            base = "kelvor://KDX/Logbook/" + serial
            init = await client.request("GET", base + "/init", timeout=60)
            self.assertEqual(init["Status"], 200, init)
            progress = []
            deadline = time.monotonic() + 20
            while not progress or progress[-1] != 100:
                self.assertLess(time.monotonic(), deadline, progress)
                try:
                    event = await listener.receive(timeout=1)
                except asyncio.TimeoutError:
                    continue
                body = event["Body"]["Body"] if "Body" in event.get("Body", {}) else event["Body"]
                self.assertEqual(body["Serial"], serial, event)
                progress.append(body["Progress"])
            self.assertEqual(progress, sorted(set(progress)), progress)

            entries = await client.request("GET", base + "/entries", timeout=30)
            self.assertEqual(entries["Status"], 200, entries)
            cases = [
                ("GET", "/byid/7/tofile", {"ToFile": "a", "DataFile": "b"}, 400,
                 "Invalid mix of ToFile and DataFile/SummaryFile parameters"),
                ("GET", "/byid/7/tofile", {"DataFileURI": 5}, 400,
                 "Invalid DataFileURI parameter value"),
                ("GET", "/byid/7/data", {"DataFile": "../outside.json"}, 400,
                 "Failed to open file for the data"),
                ("GET", "/byid/7/tofile", {"ToFileURI": "file:///x"}, 200, "OK"),
                ("GET", "/summary", "", 501, "Summary reading not supported with legacy devices"),
                ("PUT", "/byid/7/synced", {"State": 1}, 400,
                 "State-parameter missing or invalid type"),
                ("GET", "/byid/7/synced", "", 501, "Failed to get sync state for the move. "
                 "Device does not support the request"),
            ]
            for method, path, body, status, reason in cases:
                answer = await client.request(method, base + path, body, timeout=30)
                self.assertEqual((answer["Status"], answer.get("Reason")), (status, reason),
                                 (path, answer))
            await listener.close()
            await client.close()

        svc.run(scenario(), timeout=150)


class LegacyMoaRoutesAndLogbook(ServiceTest):
    """Routes and logbook of a watch with binary data areas, the simulator's --moa watch."""

    wait_listed = LegacyRoutesAndLogbook.wait_listed
    # The simulated exercise's time in the watch's logbook, as a log id.
    LOG_ID = 1462181400

    def connect_watch(self, prefix):
        binary = os.environ.get("KDX_LEGACY_SIMULATOR")
        if not binary:
            self.skipTest("KDX_LEGACY_SIMULATOR names no legacy simulator")
        serial = "%s%05d" % (prefix, os.getpid() % 100000)
        port = svc.free_port()
        log_options = subprocess.run([binary, "--moa-log-options"], capture_output=True,
                                     text=True, check=True).stdout.strip()
        self.add_network_row(port, log_options)
        self.service.start()
        simulator, _ = self.start_legacy_simulator(binary, port, "--moa", "--serial", serial,
                                                   "--samples", "600")
        self.simulator = simulator
        return serial

    def add_network_row(self, port, log_options):
        """A copy of the shipped "Kelvor Strata3 Crest" row (class "Moa") on a network port,
        with the log options of the simulated exercise."""
        path = os.path.join(self.service.dir, "Devices.xml")
        tree = ElementTree.parse(path)
        rows = [row for row in tree.getroot().findall("device")
                if row.get("name") == "Kelvor Strata3 Crest" and row.get("type") == "Moa"]
        self.assertEqual(len(rows), 1)
        row = copy.deepcopy(rows[0])
        row.remove(row.find("port"))
        network = ElementTree.fromstring(
            "<port type=\"NETWORK\"><match><type>network</type></match><options>"
            "<tcpaddress>127.0.0.1</tcpaddress><tcpport>%d</tcpport></options></port>" % port)
        row.insert(0, network)
        options = row.find("options")
        options.remove(options.find("log"))
        options.append(ElementTree.fromstring(log_options))
        tree.getroot().append(row)
        tree.write(path)

    def tell(self, line):
        self.simulator.stdin.write(line + "\n")
        self.simulator.stdin.flush()

    def count(self, message, sub_id):
        """How many requests of (message, sub-id) the watch has had."""
        self.tell("count %d %d" % (message, sub_id))
        return int(self.simulator.stdout.readline())

    def counts(self):
        # 11/33 reads the area table with the checksums, 11/23 reads raw memory (the areas).
        return {"table": self.count(11, 33), "raw reads": self.count(11, 23)}

    def test_routes_are_cached_by_the_area_checksums(self):
        serial = self.connect_watch("MOART")

        def route(number, name, points=3):
            return {"Header": {"Id": number, "Name": name, "ActivityId": 3, "Distance": 10,
                               "LastModifiedDate": 1},
                    "Data": {"RoutePoints": [{"Latitude": 60 + i * 1e-4, "Longitude": 24,
                                              "RelativeDistance": i * 10}
                                             for i in range(points)]}}

        async def scenario():
            client = await svc.Client.connect(self.service.url)
            await self.wait_listed(client, serial)
            via_root = "kelvor://KDX/Routes/" + serial

            async def request(method, uri, body=""):
                return await client.request(method, uri, body, timeout=60)

            answer = await request("PUT", via_root, route(4, "Ridge", 1000))
            self.assertEqual(answer["Status"], 200, answer)
            answer = await request("PUT", via_root, route(5, "Lake"))
            self.assertEqual(answer["Status"], 200, answer)
            answer = await request("GET", via_root + "/4")
            self.assertEqual(answer["Status"], 200, answer)
            self.assertEqual(len(answer["Body"]["RoutePoints"]), 1000, answer)

            # A second GET asks for the two areas' checksums only, and the routes come from the
            # cache: the Routes checksum refreshes the watch's area table, the Waypoints one is
            # taken from the table that read left behind. No area is read.
            before = self.counts()
            answer = await request("GET", via_root + "/5")
            self.assertEqual(answer["Status"], 200, answer)
            self.assertEqual(len(answer["Body"]["RoutePoints"]), 3, answer)
            after = self.counts()
            self.assertEqual(after["raw reads"], before["raw reads"], (before, after))
            self.assertEqual(after["table"] - before["table"], self.TABLE_READS_PER_GET,
                             (before, after))

            # A write the watch refuses fails the PUT and forgets the cached routes: the
            # next GET reads them from the watch again.
            self.tell("fail 11 22 1")
            answer = await request("PUT", via_root, route(6, "Fjord"))
            self.assertEqual(answer["Status"], 500, answer)
            self.tell("fail 11 22 0")
            before = self.counts()
            answer = await request("GET", via_root + "/4")
            self.assertEqual(answer["Status"], 200, answer)
            self.assertGreater(self.counts()["raw reads"], before["raw reads"])

            # Replacing them all, and clearing them.
            answer = await request("POST", via_root, [route(1, "Only")])
            self.assertEqual(answer["Status"], 200, answer)
            answer = await request("GET", via_root + "/4")
            self.assertEqual((answer["Status"], answer.get("Reason")),
                             (404, "Requested route not available"), answer)
            answer = await request("POST", via_root, [])
            self.assertEqual(answer["Status"], 200, answer)
            answer = await request("GET", via_root + "/1")
            self.assertEqual(answer["Status"], 404, answer)
            await client.close()

        svc.run(scenario(), timeout=150)

    TABLE_READS_PER_GET = 1

    def test_routes_read_beside_an_unanswered_status_poll_get_their_own_answers(self):
        """The watch leaves its application status unanswered while the routes are read. Both
        travel as message 11 on the one link: the reads wait for the poll to give up, and
        every read answers with its own data."""
        # The poll gives up after four sends 400 ms apart.
        self.service.set_setting("NSPTasks", "<defaultTimeout>400</defaultTimeout>")
        serial = self.connect_watch("MOAST")
        route = {"Header": {"Id": 7, "Name": "Tarn", "ActivityId": 3, "Distance": 10,
                            "LastModifiedDate": 1},
                 "Data": {"RoutePoints": [{"Latitude": 61 + i * 1e-4, "Longitude": 25,
                                           "RelativeDistance": i * 10} for i in range(3)]}}

        async def scenario():
            client = await svc.Client.connect(self.service.url)
            poller = await svc.Client.connect(self.service.url)
            await self.wait_listed(client, serial)
            via_root = "kelvor://KDX/Routes/" + serial
            answer = await client.request("PUT", via_root, route, timeout=60)
            self.assertEqual(answer["Status"], 200, answer)

            self.tell("silent 11 38 1")
            polled = self.count(11, 38)  # the service asked once when the watch came
            reading = True
            states = []

            async def poll():
                while reading:
                    states.append(await poller.request("GET", "kelvor://%s/Dev/State" % serial,
                                                       timeout=30))

            polling = asyncio.ensure_future(poll())
            deadline = time.monotonic() + 20
            while self.count(11, 38) == polled and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            tables = self.count(11, 33)
            for _ in range(3):
                answer = await client.request("GET", via_root + "/7", timeout=60)
                self.assertEqual(answer["Status"], 200, answer)
                self.assertEqual(len(answer["Body"]["RoutePoints"]), 3, answer)
            reading = False
            await polling
            self.assertGreater(self.count(11, 33), tables)
            self.assertGreaterEqual(self.count(11, 38) - polled, 4)  # out meanwhile
            for state in states:
                self.assertEqual((state["Status"], state.get("Body")),
                                 (200, {"State": "APP_NOK"}), state)
            await poller.close()
            await client.close()

        svc.run(scenario(), timeout=120)

    def test_the_logbook_is_read_with_progress_files_and_synced_flags(self):
        serial = self.connect_watch("MOALB")

        async def scenario():
            listener = await svc.Client.connect(self.service.url)
            client = await svc.Client.connect(self.service.url)
            other = await svc.Client.connect(self.service.url)
            await self.wait_listed(client, serial)
            status_uri = "kelvor://KDX/Logbook/%s/Status" % serial
            subscribed = await listener.request("POST", "kelvor://KDX/EventListener",
                                                {"Uri": status_uri})
            self.assertEqual(subscribed["Status"], 200, subscribed)
            base = "kelvor://KDX/Logbook/" + serial

            async def request(method, path, body=""):
                return await client.request(method, base + path, body, timeout=60)

            # The Moa driver reads its logbook when it is asked for it: the init reads nothing
            # and so reports no progress.
            init = await request("GET", "/init")
            self.assertEqual((init["Status"], init.get("Body")), (200, ""), init)
            entries = await request("GET", "/entries")
            self.assertEqual(entries["Status"], 200, entries)
            self.assertEqual([entry["Id"] for entry in entries["Body"]["elements"]],
                             [self.LOG_ID], entries)
            with self.assertRaises(asyncio.TimeoutError):
                event = await listener.receive(timeout=0.5)
                self.fail("no progress was expected: %s" % event)

            # The exercise inline, and the same into a file of the data directory.
            by_id = "/byid/%d" % self.LOG_ID
            inline = await request("GET", by_id + "/data")
            self.assertEqual(inline["Status"], 200, inline)
            text = json.dumps(inline["Body"])
            self.assertIn("Samples", text)
            answer = await request("GET", by_id + "/data", {"DataFile": "moa-move.json"})
            self.assertEqual((answer["Status"], answer.get("Body")), (200, ""), answer)
            written = [os.path.join(folder, "moa-move.json")
                       for folder, _, files in os.walk(self.service.dir)
                       if "moa-move.json" in files]
            self.assertEqual(len(written), 1, written)
            with open(written[0]) as f:
                self.assertEqual(json.load(f), inline["Body"])

            # The synced flag. Its write is encoded with the watch's descriptors, which hold the
            # area table (an array at the root element) beside the logbook: each write is one
            # path set that the watch takes, and the flag reads back as written.
            for method, body, status, expected, path_sets in (
                    ("GET", "", 200, False, 0),
                    ("PUT", {"State": 1}, 400, None, 0),
                    ("PUT", {"State": True}, 200, None, 1),
                    ("GET", "", 200, True, 1),
                    ("PUT", {"State": False}, 200, None, 2),
                    ("GET", "", 200, False, 2)):
                answer = await request(method, by_id + "/synced", body)
                self.assertEqual(answer["Status"], status, (method, body, answer))
                if expected is not None:
                    self.assertIs(answer["Body"], expected, answer)
                self.assertEqual(self.count(18, 1), path_sets, (method, body))

            # While one request holds the watch (its memory reads go unanswered), a second
            # one on the same watch is turned away.
            self.tell("silent 11 23 1")
            reads = self.count(11, 23)
            held = await client.send("GET", base + by_id + "/data", "")
            deadline = time.monotonic() + 20
            while self.count(11, 23) == reads:
                self.assertLess(time.monotonic(), deadline)
                await asyncio.sleep(0.05)
            busy = await other.request("GET", base + "/entries", timeout=30)
            self.assertEqual((busy["Status"], busy.get("Reason")), (409, "Device is busy"), busy)
            self.tell("silent 11 23 0")
            answer = await client.receive(timeout=60)
            self.assertEqual(answer["RequestId"], held, answer)
            for connection in (listener, client, other):
                await connection.close()

        svc.run(scenario(), timeout=150)

    def test_clients_reading_routes_while_one_writes_are_all_answered_and_nothing_mixes(self):
        serial = self.connect_watch("MOACC")

        def route(worker, points):
            # Every point carries its writer's mark, so a route mixed from two shows.
            return {"Header": {"Id": 10 * worker, "Name": "C%d" % worker, "ActivityId": 3,
                               "Distance": 10, "LastModifiedDate": 1},
                    "Data": {"RoutePoints": [{"Latitude": worker, "Longitude": 24 + i * 1e-4,
                                              "RelativeDistance": i} for i in range(points)]}}

        async def scenario():
            client = await svc.Client.connect(self.service.url)
            await self.wait_listed(client, serial)
            via_root = "kelvor://KDX/Routes/" + serial
            answer = await client.request("POST", via_root, [route(w, 50) for w in (1, 2, 3, 4)],
                                          timeout=60)
            self.assertEqual(answer["Status"], 200, answer)

            async def edits(worker):
                # Answers of one message id once reached whichever thread waited first: the
                # other's reads timed out. One client writes (two writers may lose each
                # other's routes: the later write wins), the others read.
                editor = await svc.Client.connect(self.service.url)
                answers = []
                for k in range(8):
                    if worker == 4 and k % 2 == 0:
                        answer = await editor.request("PUT", via_root, route(worker, 50 + k),
                                                      timeout=60)
                    else:
                        answer = await editor.request("GET", "%s/%d" % (via_root, 10 * worker),
                                                      timeout=60)
                    answers.append((answer["Status"], answer.get("Reason")))
                await editor.close()
                return answers

            results = await asyncio.gather(*(edits(w) for w in (1, 2, 3, 4)))
            for result in results:
                self.assertEqual(result, [(200, "OK")] * 8, results)
            for worker in (1, 2, 3, 4):
                answer = await client.request("GET", "%s/%d" % (via_root, 10 * worker), timeout=60)
                self.assertEqual(answer["Status"], 200, answer)
                self.assertEqual({p["Latitude"] for p in answer["Body"]["RoutePoints"]}, {worker})
            await client.close()

        svc.run(scenario(), timeout=150)

    def test_sigterm_while_the_watch_holds_a_read_ends_at_once(self):
        serial = self.connect_watch("MOAST")

        async def scenario():
            client = await svc.Client.connect(self.service.url)
            await self.wait_listed(client, serial)
            base = "kelvor://KDX/Logbook/" + serial
            entries = await client.request("GET", base + "/entries", timeout=60)
            self.assertEqual(entries["Status"], 200, entries)
            # The watch stops answering its memory reads in the middle of a log's read.
            self.tell("silent 11 23 1")
            reads = self.count(11, 23)
            await client.send("GET", base + "/byid/%d/data" % self.LOG_ID, "")
            deadline = time.monotonic() + 20
            while self.count(11, 23) == reads:
                self.assertLess(time.monotonic(), deadline)
                await asyncio.sleep(0.05)
            started = time.monotonic()
            self.service.signal(signal.SIGTERM)
            await asyncio.wait_for(client.ws.wait_closed(), 15)
            return started

        started = svc.run(scenario(), timeout=150)
        # The read's retries once held the exit for some 20 s.
        self.assertEqual(self.service.wait(timeout=30), 0)
        self.assertLess(time.monotonic() - started, 5)


def port_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


if __name__ == "__main__":
    svc.main(__name__)
