"""End-to-end tests of what no client may do to KDXApplicationServer: hold its memory with
output it never reads, hold other clients with one large message, reach outside a node with
its path, store text that breaks a file the service owns, or name a file that blocks or fills
it.

Run as: python3 test_limits.py <binary> <config dir> [unittest arguments]
     or: python3 test_limits.py --list (the test names, one a line)
"""

import asyncio
import base64
import json
import os
import select
import signal
import socket
import subprocess
import sys
import time
import unittest
from xml.etree import ElementTree

import websockets

import service as svc
# The legacy watch's catalogue row and simulator, as the other end-to-end tests set them up.
import test_appserver

BINARY = None
CONFIG = None

# Requests on each road while its file is swapped with a pipe: an open that follows a look
# at the file met the pipe within a few hundred.
SWAP_REQUESTS = 600

VERSION_GET = json.dumps({"Type": "Request", "RequestId": 1, "Method": "GET",
                          "Uri": "kelvor://KDX/Version", "Body": ""}).encode()


def request_text(method, uri, body="", request_id=1):
    """A request's JSON text, as a client sends it."""
    return json.dumps({"Type": "Request", "RequestId": request_id, "Method": method,
                       "Uri": uri, "Body": body}).encode()


def frame(payload):
    """A client's text frame; the mask of zeros leaves the bytes as they are."""
    size = len(payload)
    if size < 126:
        header = bytes([0x81, 0x80 | size])
    elif size < 65536:
        header = bytes([0x81, 0x80 | 126]) + size.to_bytes(2, "big")
    else:
        header = bytes([0x81, 0x80 | 127]) + size.to_bytes(8, "big")
    return header + b"\0\0\0\0" + payload


def raw_connect(port, receive_buffer=None):
    """A WebSocket connection on a plain socket, for clients that never read."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.settimeout(10)
    sock.connect(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n" % (port, key)).encode())
    reply = b""
    while b"\r\n\r\n" not in reply:
        chunk = sock.recv(1)
        if not chunk:
            raise RuntimeError("handshake refused: %r" % reply)
        reply += chunk
    if b" 101 " not in reply.split(b"\r\n")[0]:
        raise RuntimeError("handshake refused: %r" % reply)
    sock.settimeout(None)
    return sock


class ServiceTest(unittest.TestCase):
    def setUp(self):
        self.service = svc.Service(BINARY, CONFIG)
        self.addCleanup(self.service.close)


class Output(ServiceTest):
    def test_silent_pipelining_clients_hold_neither_memory_nor_other_clients(self):
        # Small limits, so that a debug build on a slow machine reaches them within the test;
        # the defaults (32 and 128 MB) are the same code with larger numbers.
        self.service.set_setting("maxUnsentBytes", 8 * 1024 * 1024)
        self.service.set_setting("maxTotalUnsentBytes", 24 * 1024 * 1024)
        self.service.start()
        pid = self.service.process.pid
        async def scenario():
            good = await svc.Client.connect(self.service.url)
            await good.request("GET", "kelvor://KDX/Version")
            start = svc.resident_kb(pid)
            peak = [start]
            # In a process of their own, so that their sending takes no time from this one.
            flooder = subprocess.Popen(
                [sys.executable, os.path.abspath(__file__), "--flood", str(self.service.port),
                 "20"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            self.addCleanup(flooder.kill)
            self.assertEqual(flooder.stdout.readline().strip(), "connected")

            waits = []
            began = time.monotonic()
            next_new = began
            while time.monotonic() - began < 15:
                sent = time.monotonic()
                answer = await good.request("GET", "kelvor://KDX/Version",
                                            timeout=10 * self.service.slowdown)
                waits.append(time.monotonic() - sent)
                self.assertEqual(answer["Status"], 200, answer)
                peak[0] = max(peak[0], svc.resident_kb(pid))
                if time.monotonic() >= next_new:
                    # A new client connects and is answered throughout.
                    fresh = await svc.Client.connect(self.service.url)
                    self.assertEqual((await fresh.request("GET", "kelvor://KDX/Version",
                                                          timeout=10))["Status"], 200)
                    await fresh.close()
                    next_new += 1
                await asyncio.sleep(max(0, 0.1 - (time.monotonic() - sent)))

            flooder.stdin.close()
            flooder.wait(10)
            flooder.stdout.close()
            closed = time.monotonic()
            after = svc.resident_kb(pid)
            while after - start >= 64 * 1024 and time.monotonic() - closed < 10:
                await asyncio.sleep(0.2)
                after = svc.resident_kb(pid)
            self.assertEqual((await good.request("GET", "kelvor://KDX/Version"))["Status"], 200)
            await good.close()
            return start, peak[0], after, waits

        start, peak, after, waits = svc.run(scenario(), 80 * self.service.slowdown)
        print("\nresident: start %d kB, peak %d kB, 10 s after %d kB; %d answers, longest "
              "%.3f s" % (start, peak, after, len(waits), max(waits)), file=sys.stderr)
        # A client dropped for its backlog is named on an ERROR line.
        dropped = [line for line in self.service.log().splitlines()
                   if "holds the most unsent output" in line or "does not read its output"
                   in line]
        self.assertTrue(all("ERROR" in line for line in dropped), dropped[:3])
        if not self.service.sanitized:
            self.assertLess(peak, 256 * 1024, (start, peak))
            self.assertLess(after - start, 64 * 1024, (start, after))
        # The figure that matters (a second at most) is printed above; on a machine busy with
        # other work the service's own share of it sets the wait, so the test catches a stall.
        self.assertLess(max(waits), 5.0 * self.service.slowdown, sorted(waits)[-5:])

    def test_past_the_total_cap_the_connection_holding_most_is_closed_and_named(self):
        # Each connection's own limit is out of reach; the total is small.
        self.service.set_setting("maxUnsentBytes", 256 * 1024 * 1024)
        self.service.set_setting("maxTotalUnsentBytes", 3 * 1024 * 1024)
        self.service.start()
        event = {"x": "e" * 100000}

        async def silent(subscriptions):
            """A client that reads nothing until told, with one 100 kB event a subscription
            for each PUT of the writer."""
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.connect(("127.0.0.1", self.service.port))
            client = svc.Client(await websockets.connect(self.service.url, sock=sock,
                                                         max_queue=1, open_timeout=10))
            for _ in range(subscriptions):
                subscribed = await client.request("POST", "kelvor://KDX/EventListener",
                                                  {"Uri": "kelvor://KDX/Version"})
                self.assertEqual(subscribed["Status"], 200, subscribed)
            return client, "127.0.0.1:%d" % sock.getsockname()[1]

        def closed_lines():
            return [line for line in self.service.log().splitlines()
                    if "holds the most unsent output" in line]

        async def scenario():
            writer = await svc.Client.connect(self.service.url)
            most, most_peer = await silent(2)
            less, less_peer = await silent(1)
            start = time.monotonic()
            while not closed_lines():
                self.assertLess(time.monotonic() - start, 60, "nobody closed")
                # Refused, and its event still goes to every listener.
                await writer.request("PUT", "kelvor://KDX/Version", event)
            # The one that holds the most goes, named on an ERROR line; nobody else does.
            lines = closed_lines()
            self.assertEqual(len(lines), 1, lines)
            self.assertIn("ERROR", lines[0])
            self.assertIn(most_peer, lines[0])
            # Its end comes after the events its buffers still hold.
            with self.assertRaises(websockets.exceptions.ConnectionClosed):
                while True:
                    await most.receive(timeout=10)
            # The others are served: the writer, and the other silent client once it reads.
            self.assertEqual((await writer.request("GET", "kelvor://KDX/Version"))["Status"],
                             200)
            request_id = await less.send("GET", "kelvor://KDX/Version")
            while True:
                message = await less.receive(timeout=30)
                if message.get("RequestId") == request_id and message.get("Type") == "Response":
                    break
                self.assertEqual(message["Method"], "PUT", message)
            self.assertEqual(message["Status"], 200, message)
            self.assertNotIn(less_peer, self.service.log())
            await less.close()
            await writer.close()

        svc.run(scenario(), 85 * self.service.slowdown)


class LargeMessages(ServiceTest):
    def test_a_15_mb_request_holds_no_other_client(self):
        self.service.start()
        slowdown = self.service.slowdown
        # A million members, about 15 MB: the size of the message that once held the network
        # thread for seconds. A sanitized build, many times slower, gets a share of it that
        # still takes the large messages' road.
        body = "{" + ",".join('"m%08d":12' % k for k in range(1000000 // slowdown)) + "}"
        message = ('{"Type":"Request","RequestId":7,"Method":"GET",'
                   '"Uri":"kelvor://KDX/Nowhere","Body":%s}' % body).encode()
        self.assertGreater(len(message), 14 * 1024 * 1024 // slowdown)
        payload = frame(message)

        async def scenario():
            other = await svc.Client.connect(self.service.url)
            large = await svc.Client.connect(self.service.url, max_size=None)
            await other.request("GET", "kelvor://KDX/Version")
            waits = []
            stop = asyncio.Event()

            async def poll():
                while not stop.is_set():
                    sent = time.monotonic()
                    answer = await other.request("GET", "kelvor://KDX/Version",
                                                 timeout=30 * slowdown)
                    waits.append(time.monotonic() - sent)
                    self.assertEqual(answer["Status"], 200)
                    await asyncio.sleep(0.02)

            poller = asyncio.ensure_future(poll())
            await asyncio.sleep(0.2)
            # The frame goes out whole from here, so that the client's own work on it does not
            # count as the service's.
            large.ws.transport.write(payload)
            answer = await large.receive(timeout=60 * slowdown)
            # A message after it on the same connection is answered after it.
            await large.send("GET", "kelvor://KDX/Version")
            self.assertEqual((answer["RequestId"], answer["Status"]), (7, 404), answer)
            self.assertEqual((await large.receive(timeout=30 * slowdown))["Status"], 200)
            await asyncio.sleep(0.3)
            stop.set()
            await poller
            await other.close()
            await large.close()
            return waits

        waits = svc.run(scenario(), 85 * slowdown)
        print("\nlongest GET beside a 15 MB request: %.3f s (%d GETs)" % (max(waits), len(waits)),
              file=sys.stderr)
        # Loose: the figure that matters is printed; a debug or sanitized build is slower.
        self.assertLess(max(waits), 5.0 * slowdown, sorted(waits)[-5:])


class RequestCosts(ServiceTest):
    """What one client's URIs, subscriptions and queue cost the service, while another polls."""

    async def polled(self, work):
        """Runs the work while another client asks for the version again and again; answers
        the longest wait, every answer having come back 200."""
        slowdown = self.service.slowdown
        other = await svc.Client.connect(self.service.url)
        await other.request("GET", "kelvor://KDX/Version")
        waits = []
        stop = asyncio.Event()

        async def poll():
            while not stop.is_set():
                sent = time.monotonic()
                answer = await other.request("GET", "kelvor://KDX/Version",
                                             timeout=30 * slowdown)
                waits.append(time.monotonic() - sent)
                self.assertEqual(answer["Status"], 200, answer)
                await asyncio.sleep(0.02)

        poller = asyncio.ensure_future(poll())
        try:
            await work()
        finally:
            stop.set()
            await poller
        await other.close()
        return waits

    def check(self, name, waits, start, peak, bound_mb):
        print("\n%s: longest GET of the other client %.3f s (%d GETs); resident start %d kB, "
              "peak %d kB" % (name, max(waits), len(waits), start, peak), file=sys.stderr)
        self.assertGreater(len(waits), 1)
        self.assertLess(max(waits), 5.0 * self.service.slowdown, sorted(waits)[-5:])
        if not self.service.sanitized:
            self.assertLess(peak - start, bound_mb * 1024, (start, peak))

    def test_long_uris_and_many_subscriptions_hold_no_other_client(self):
        self.service.start()
        pid = self.service.process.pid
        slowdown = self.service.slowdown
        # Just below the bound: 32,000 segments, where a look-up that hashed each prefix anew
        # hashed a gigabyte, and an events check that parsed it for each subscription held
        # every POST, PUT and DEL for seconds.
        below = "kelvor://KDX/Version" + "/b" * ((64 * 1024 - 40) // 2)
        self.assertLessEqual(len(below), 64 * 1024)
        refused = {}

        async def work():
            client = await svc.Client.connect(self.service.url, max_size=None)
            # 30 MB of URI: answered at the door.
            huge = "kelvor://KDX/Version" + "/b" * (15 * 1000 * 1000)
            answer = await client.request("GET", huge, timeout=60 * slowdown)
            refused["huge"] = answer
            for i in range(100):
                subscribed = await client.request(
                    "POST", "kelvor://KDX/EventListener", {"Uri": "%s/%d" % (below, i)},
                    timeout=30 * slowdown)
                self.assertEqual(subscribed["Status"], 200, subscribed)
            refused["subscription"] = await client.request(
                "POST", "kelvor://KDX/EventListener", {"Uri": below + "/x" * 40000},
                timeout=30 * slowdown)
            # A PUT of a long URI below the bound is checked against the 100 subscriptions
            # once, and its event reaches the one subscribed; one past the bound is refused.
            request_id = await client.send("PUT", below + "/7", {"v": 1})
            events = 0
            while True:
                message = await client.receive(timeout=30 * slowdown)
                if message["Type"] == "Response" and message["RequestId"] == request_id:
                    break
                events += 1
                self.assertEqual(message["Body"]["Uri"], below + "/7")
            self.assertEqual(events, 1)
            self.assertNotIn(message["Status"], (200, 414), message["Status"])
            refused["put"] = await client.request("PUT", below + "/b" * 500000, {"v": 1},
                                                  timeout=30 * slowdown)
            refused["booking"] = await client.request(
                "POST", "kelvor://", {"n" * (64 * 1024 + 1): ""}, timeout=30 * slowdown)
            await client.close()

        async def scenario():
            start = svc.reset_peak_kb(pid)
            waits = await self.polled(work)
            return waits, start, svc.peak_kb(pid)

        waits, start, peak = svc.run(scenario(), 120 * slowdown)
        for name, answer in refused.items():
            self.assertEqual((answer["Status"], answer["Reason"]),
                             (414, "REQUEST_URL_TOO_LARGE"), (name, answer))
            self.assertLessEqual(len(answer["Uri"]), 256, name)
        # The 30 MB message itself, as read and parsed.
        self.check("long URIs", waits, start, peak, 256)

    def test_requests_pipelined_behind_a_silent_owner_wait_in_their_socket(self):
        self.service.start()
        pid = self.service.process.pid
        slowdown = self.service.slowdown
        seen = []

        async def work():
            owner = await svc.Client.connect(self.service.url)
            booked = await owner.request("POST", "kelvor://", {"Silent": ""})
            self.assertLess(booked["Status"], 300, booked)
            # 10,000 GETs of 64 kB bodies to its name, from a process of their own that never
            # reads: what the service does not take waits in the socket.
            pipeliner = subprocess.Popen(
                [sys.executable, os.path.abspath(__file__), "--pipeline", str(self.service.port),
                 "10000"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            self.addCleanup(pipeliner.kill)
            self.assertEqual(pipeliner.stdout.readline().strip(), "connected")
            # All 640 MB taken in: its requests would be held, each for its time-out.
            loop = asyncio.get_running_loop()
            sent = loop.run_in_executor(None, pipeliner.stdout.readline)
            # The owner reads each request and answers none: every one waits its time-out.
            # Past a bound of open requests the pipeliner's next ones wait in its socket until
            # some time out, and then they come on: 1,500 of them, several times the bound,
            # come while it cannot send them all. Taken in as fast as they came, they would
            # all hold their bodies at once, far past the memory bound below.
            while len(seen) < 1500 and not sent.done():
                message = await owner.receive(timeout=30 * slowdown)
                self.assertEqual(message["Type"], "Request", message)
                seen.append(message["RequestId"])
            self.assertFalse(sent.done(), "all 10,000 were taken in")
            pipeliner.stdin.close()
            pipeliner.wait(10)
            await sent
            pipeliner.stdout.close()
            await owner.close()

        async def scenario():
            start = svc.reset_peak_kb(pid)
            waits = await self.polled(work)
            return waits, start, svc.peak_kb(pid)

        waits, start, peak = svc.run(scenario(), 120 * slowdown)
        # Each once: nothing was lost or sent twice on the way.
        self.assertEqual(len(set(seen)), len(seen))
        # Each request taken in holds about 75 kB until its time-out: the 10,000 would hold
        # 750 MB, the 1,500 seen over 100 MB; the 256 open at a time hold about 20 MB.
        self.check("pipelined", waits, start, peak, 48)


class Paths(ServiceTest):
    def test_paths_that_leave_their_node_are_refused_and_change_nothing(self):
        self.service.start()

        async def scenario():
            owner = await svc.Client.connect(self.service.url)
            other = await svc.Client.connect(self.service.url)
            subscribed = await owner.request("POST", "kelvor://KDX/EventListener",
                                             {"Uri": "kelvor://KDX/Version"})
            self.assertEqual(subscribed["Status"], 200, subscribed)
            listener = subscribed["Location"]
            tree = await other.request("GET", "kelvor://KDX")
            self.assertEqual(tree["Status"], 200, tree)

            bad_names = ["..", ".", "a\u0000b", "KDX/..", "KDX/Version/../..", "%2e%2e", "%2E",
                         "a%00b", "KDX//..", "KDX/a\u0001b", "KDX/a%0ab", "KDX/. ./Version"]
            cases = [("DEL", "kelvor://KDX/EventListener/../Version", ""),
                     ("DEL", "kelvor://KDX/EventListener/%2e%2e/Version", ""),
                     ("DEL", "kelvor://KDX/EventListener/%2E%2E/Version", ""),
                     ("DEL", "kelvor://%s/../.." % listener, ""),
                     ("DEL", "kelvor://%s/%%2e%%2e/%%2e%%2e" % listener, ""),
                     ("DEL", "kelvor://KDX/Version/..", ""),
                     ("DEL", "kelvor://KDX/./Version", ""),
                     ("GET", "kelvor://KDX/Version/..", ""),
                     ("GET", "kelvor://KDX/Version/%2e", ""),
                     ("GET", "kelvor://KDX/Version\u0000", ""),
                     ("GET", "kelvor://KDX/Version%00", ""),
                     ("GET", "kelvor://KDX//%2e%2e//Version", ""),
                     ("GET", "kelvor://KDX/Version\u007f", ""),
                     ("PUT", "kelvor://KDX/Version/../Version", {"x": 1}),
                     ("PUT", "kelvor://KDX/Version%2f..%2fVersion", {"x": 1}),
                     ("PUT", "kelvor://KDX/Version\u0000", {"x": 1}),
                     ("POST", "kelvor://KDX/EventListener/..", {"Uri": "kelvor://KDX/Version"}),
                     ("POST", "kelvor://KDX/%2e%2e/KDX/EventListener",
                      {"Uri": "kelvor://KDX/Version"})]
            # Bookings (a one-member body on the bare scheme) and claims of the service
            # manager, of names raw and percent-encoded.
            cases += [("POST", "kelvor://", {name: ""}) for name in bad_names]
            cases += [("POST", "kelvor://KDX/ServiceManager", {"Uri": "kelvor://" + name})
                      for name in bad_names]
            for method, uri, body in cases:
                answer = await other.request(method, uri, body)
                self.assertTrue(400 <= answer["Status"] < 500, (method, uri, body, answer))

            # Empty segments are collapsed as the tree collapses them: the same resource.
            version = await other.request("GET", "kelvor://KDX/Version")
            for uri in ("kelvor://KDX//Version", "kelvor://KDX/Version//"):
                answer = await other.request("GET", uri)
                self.assertEqual((answer["Status"], answer["Body"]),
                                 (200, version["Body"]), (uri, answer))

            # Nothing changed: the tree, the owner's listener (its events still come, and only
            # its owner may delete it), and no name was taken.
            self.assertEqual((await other.request("GET", "kelvor://KDX"))["Body"], tree["Body"])
            await other.request("PUT", "kelvor://KDX/Version", {"x": 2})
            event = await owner.receive()
            self.assertEqual((event["Method"], event["Uri"]), ("PUT", listener), event)
            for form in (listener, listener.lower(), "%%%02X%s" % (ord(listener[0]), listener[1:])):
                self.assertEqual((await other.request("DEL", "kelvor://" + form))["Status"],
                                 403, form)
            await other.close()
            # Every booking goes with its connection: a name booked by a client that left is
            # free again. A name that would be stored otherwise than given is refused at once.
            for name in ("With%25Percent", "With%3FQuery"):
                booked = await owner.request("POST", "kelvor://", {name: ""})
                self.assertEqual(booked["Status"], 400, (name, booked))
            for name in ("Plain",):
                first = await svc.Client.connect(self.service.url)
                booked = await first.request("POST", "kelvor://", {name: ""})
                self.assertEqual(booked["Status"], 200, (name, booked))
                await first.close()
                second = await svc.Client.connect(self.service.url)
                for _ in range(50):
                    again = await second.request("POST", "kelvor://", {name: ""})
                    if again["Status"] == 200:
                        break
                    await asyncio.sleep(0.1)
                self.assertEqual(again["Status"], 200, (name, again))
                await second.close()
            await owner.close()

        svc.run(scenario())


class StoredFiles(ServiceTest):
    def test_a_library_value_xml_cannot_hold_is_refused_and_the_library_loads_again(self):
        self.service.start()
        library = os.path.join(self.service.dir, "library.xml")

        async def store():
            client = await svc.Client.connect(self.service.url)
            kept = await client.request("PUT", "kelvor://DevicesLibrary/A1", {"Name": "kept"})
            self.assertEqual(kept["Status"], 200, kept)
            for value in ("a\u0000b", "\u0001", "x\u001fy"):
                for serial in ("A1", "B2"):
                    answer = await client.request("PUT", "kelvor://DevicesLibrary/" + serial,
                                                  {"Name": value})
                    self.assertEqual(answer["Status"], 400, (serial, value, answer))
            await client.close()

        async def read():
            client = await svc.Client.connect(self.service.url)
            answer = await client.request("GET", "kelvor://DevicesLibrary/A1")
            missing = await client.request("GET", "kelvor://DevicesLibrary/B2")
            await client.close()
            return answer, missing

        svc.run(store())
        self.assertTrue(os.path.exists(library), os.listdir(self.service.dir))
        self.service.signal(signal.SIGTERM)
        self.assertEqual(self.service.wait(), 0)
        self.service.start()
        answer, missing = svc.run(read())
        self.assertEqual(answer["Status"], 200, answer)
        self.assertEqual(answer["Body"]["Name"], "kept")
        self.assertEqual(missing["Status"], 404, missing)
        self.assertFalse(os.path.exists(library + ".bad"))
        self.assertNotIn("exception catched when reading xml", self.service.log())

    def test_a_linked_library_is_not_written_through(self):
        elsewhere = os.path.join(self.service.dir, "elsewhere.xml")
        with open(elsewhere, "w") as f:
            f.write("not the library")
        os.symlink(elsewhere, os.path.join(self.service.dir, "library.xml"))
        self.service.start()

        async def scenario():
            client = await svc.Client.connect(self.service.url)
            await client.request("PUT", "kelvor://DevicesLibrary/A1", {"Name": "x"})
            await client.close()

        svc.run(scenario())
        with open(elsewhere) as f:
            self.assertEqual(f.read(), "not the library")
        self.assertTrue(os.path.islink(os.path.join(self.service.dir, "library.xml")))
        self.assertIn("is not a regular file, nothing written", self.service.log())


class NamedFiles(ServiceTest):
    def test_a_pipe_as_firmware_is_refused_at_once_and_huge_files_by_their_size(self):
        """A pipe without a writer named as a legacy watch's firmware would block the update's
        open for ever, and the stop with it; a sparse file of 5 GB named as ephemeris or as a
        plug-in would be read whole. Each is refused at once, and the service stops at once."""
        binary = os.environ.get("KDX_LEGACY_SIMULATOR")
        if not binary:
            self.skipTest("KDX_LEGACY_SIMULATOR names no legacy simulator")
        slowdown = self.service.slowdown
        serial = "WRFIL%05d" % (os.getpid() % 100000)
        port = svc.free_port()
        test_appserver.LegacyDevices.add_network_row(self, port)
        self.service.start()
        test_appserver.ServiceTest.start_legacy_simulator(
            self, binary, port, "--name", "Wren", "--serial", serial, "--hw", "71.0.0",
            "--sw", "1.6.3")
        fifo = os.path.join(self.service.dir, "image.kfi")
        os.mkfifo(fifo)
        huge = os.path.join(self.service.dir, "huge.bin")
        with open(huge, "wb") as f:
            f.truncate(5 << 30)
        pid = self.service.process.pid

        async def scenario():
            client = await svc.Client.connect(self.service.url)
            deadline = time.monotonic() + 60 * slowdown
            while True:
                listed = await client.request("GET", "kelvor://KDX/ConnectedDevices", timeout=20)
                if serial in listed["Body"].get("Devices", []):
                    break
                self.assertLess(time.monotonic(), deadline, "%s never connected" % serial)
                await asyncio.sleep(0.1)
            before = svc.resident_kb(pid)
            too_large = "File in \"%s\" is too large" % huge
            cases = [
                ("POST", "kelvor://KDX/Firmware",
                 {"Serial": serial, "FirmwareFileURI": "file://" + fifo}, 403,
                 "FirmwareFileURI missing or file does not exist."),
                ("POST", "kelvor://KDX/Firmware", {"Serial": serial, "FirmwareFileURI": huge},
                 413, too_large),
                ("POST", "kelvor://KDX/SGEE",
                 {"Serial": serial, "GPSSGEEFileURI": "file://" + huge}, 413, too_large),
                ("POST", "kelvor://KDX/SGEE", {"Serial": serial, "GPSSGEEFileURI": fifo}, 403,
                 "GPSSGEEFileURI or GlonassSGEEFileURI missing or file does not exist."),
                # A named location makes no device request: the files are all there is.
                ("PUT", "kelvor://KDX/Plugin/KDXPLUGIN1/files",
                 {"TargetLocation": "plugins", "Filepaths": [huge]}, 413, too_large),
            ]
            for method, uri, body, status, reason in cases:
                sent = time.monotonic()
                answer = await client.request(method, uri, body, timeout=30 * slowdown)
                took = time.monotonic() - sent
                self.assertEqual((answer["Status"], answer.get("Reason")), (status, reason),
                                 (uri, body, answer))
                self.assertLess(took, 5 * slowdown, (uri, body))
            after = svc.resident_kb(pid)
            # The watch was never taken: it is free for the next request.
            answer = await client.request("POST", "kelvor://KDX/Firmware",
                                          {"Serial": serial, "FirmwareFileURI": fifo},
                                          timeout=30 * slowdown)
            self.assertEqual(answer["Status"], 403, answer)
            await client.close()
            return before, after

        before, after = svc.run(scenario(), 120 * slowdown)
        refusals_left_no_memory_and_sigterm_stops(self, before, after)


class ClientFiles(ServiceTest):
    """Files a client names to be read (a dive computer's settings, attachments of a feedback
    archive, a service's metadata) are read once, bounded, and only when they are regular
    files: a pipe put in their place, even between a look and the read, holds no request."""

    def connect_dive_computer(self):
        """A simulated dive computer on a network row of its family; answers its serial, or
        skips without a simulator."""
        binary = os.environ.get("KDX_LEGACY_SIMULATOR")
        if not binary:
            self.skipTest("KDX_LEGACY_SIMULATOR names no legacy simulator")
        serial = "TMFIL%05d" % (os.getpid() % 100000)
        port = svc.free_port()
        path = os.path.join(self.service.dir, "Devices.xml")
        tree = ElementTree.parse(path)
        tree.getroot().append(ElementTree.fromstring(
            "<device name=\"Sim Velar\" type=\"Tamar\"><port type=\"NETWORK\"><match><type>"
            "network</type></match><options><tcpaddress>127.0.0.1</tcpaddress><tcpport>%d"
            "</tcpport></options></port><host type=\"NspHost\"><match><device>Velar</device>"
            "</match></host><protocols><protocol type=\"UsbFrame\"/><protocol type=\"NSP\"/>"
            "</protocols></device>" % port))
        tree.write(path)
        self.service.start()
        test_appserver.ServiceTest.start_legacy_simulator(
            self, binary, port, "--name", "Velar", "--serial", serial)

        async def listed():
            client = await svc.Client.connect(self.service.url)
            deadline = time.monotonic() + 60 * self.service.slowdown
            while True:
                answer = await client.request("GET", "kelvor://KDX/ConnectedDevices", timeout=20)
                if serial in answer["Body"].get("Devices", []):
                    break
                self.assertLess(time.monotonic(), deadline, "%s never connected" % serial)
                await asyncio.sleep(0.1)
            await client.close()

        svc.run(listed(), 90 * self.service.slowdown)
        return serial

    def roads(self, serial):
        """Each road as (name, method, URI, the body naming a path, the answers that a pipe
        or a regular file of the road's content may give as (status, reason), that content)."""
        return [
            ("Settings", "PUT", "kelvor://KDX/Settings",
             lambda path: {"Serial": serial, "SettingsFileURI": "file://" + path},
             {(400, "XML does not have settings"),
              (400, "Failed to read XML file: %s: not a regular file")},
             b"<kfl><Other/></kfl>"),
            ("Attachments", "PUT", "kelvor://KDX/Logs", lambda path: {"Attachments": [path]},
             {(200, None)}, b"attached"),
            # Whole words, but no metadata: the file is read whole, and no service is made.
            ("MetadataPath", "POST", "kelvor://KDX/ServiceManager",
             lambda path: {"MetadataPath": path},
             {(400, "Invalid MetadataPath."), (500, "Error while creating the lattice service.")},
             bytes(8)),
        ]

    def setUp(self):
        super().setUp()
        # Beside the data directory's own files, which a feedback archive collects.
        self.files = os.path.join(self.service.dir, "client")
        os.mkdir(self.files)

    def answer_of(self, answer):
        if answer["Status"] == 200:
            uri = answer["Body"].get("FileURI") if isinstance(answer["Body"], dict) else None
            if uri:
                os.remove(uri[len("file://"):])
            return 200, None
        return answer["Status"], answer.get("Reason")

    def test_a_pipe_or_a_huge_file_is_refused_at_once_on_every_road(self):
        serial = self.connect_dive_computer()
        slowdown = self.service.slowdown
        fifo = os.path.join(self.files, "pipe.xml")
        os.mkfifo(fifo)
        huge = os.path.join(self.files, "huge.xml")
        with open(huge, "wb") as f:
            f.truncate(5 << 30)
        too_large = (413, "File in \"%s\" is too large" % huge)
        expected = {
            "Settings": {huge: too_large,
                         fifo: (400, "Failed to read XML file: %s: not a regular file" % fifo)},
            # A pipe is skipped as anything else that is no regular file.
            "Attachments": {huge: too_large, fifo: (200, None)},
            # Past its bound a metadata file is as invalid as one of the wrong length.
            "MetadataPath": {huge: (400, "Invalid MetadataPath."),
                             fifo: (400, "Invalid MetadataPath.")},
        }
        pid = self.service.process.pid

        async def scenario():
            client = await svc.Client.connect(self.service.url)
            before = svc.resident_kb(pid)
            for name, method, uri, body, _, _ in self.roads(serial):
                for path in (huge, fifo):
                    sent = time.monotonic()
                    answer = await client.request(method, uri, body(path), timeout=30 * slowdown)
                    took = time.monotonic() - sent
                    self.assertEqual(self.answer_of(answer), expected[name][path],
                                     (name, path, answer))
                    self.assertLess(took, 3 * slowdown, (name, path))
            after = svc.resident_kb(pid)
            await client.close()
            return before, after

        before, after = svc.run(scenario(), 120 * slowdown)
        refusals_left_no_memory_and_sigterm_stops(self, before, after)

    def test_a_settings_file_past_its_bound_is_refused_and_one_at_it_parsed_in_little_memory(self):
        """A settings file's tree takes about a hundred times the file's size in memory: one a
        byte past the bound of 1 MiB is refused unread, and one of the bound made of the
        smallest elements is parsed and answered with the service's peak resident size
        growing by less than 256 MiB."""
        serial = self.connect_dive_computer()
        slowdown = self.service.slowdown
        elements = b"<a/>" * ((1 << 20) // 4)
        within = os.path.join(self.files, "within.xml")
        over = os.path.join(self.files, "over.xml")
        for path, content in ((within, elements), (over, elements + b" ")):
            with open(path, "wb") as f:
                f.write(content)
        pid = self.service.process.pid

        async def scenario():
            client = await svc.Client.connect(self.service.url)
            body = {"Serial": serial, "SettingsFileURI": "file://" + over}
            sent = time.monotonic()
            answer = await client.request("PUT", "kelvor://KDX/Settings", body,
                                          timeout=30 * slowdown)
            took = time.monotonic() - sent
            self.assertEqual(self.answer_of(answer),
                             (413, "File in \"%s\" is too large" % over), answer)
            self.assertLess(took, 3 * slowdown)
            before = svc.reset_peak_kb(pid)
            body["SettingsFileURI"] = "file://" + within
            answer = await client.request("PUT", "kelvor://KDX/Settings", body,
                                          timeout=60 * slowdown)
            peak = svc.peak_kb(pid)
            self.assertEqual(self.answer_of(answer), (400, "XML does not have settings"),
                             answer)
            await client.close()
            return before, peak

        before, peak = svc.run(scenario(), 120 * slowdown)
        print("\npeak resident: before the parse %d kB, after it %d kB (%+d kB)"
              % (before, peak, peak - before), file=sys.stderr)
        if not self.service.sanitized:
            self.assertLess(peak - before, 256 * 1024)

    def test_a_settings_file_nested_past_its_bound_is_refused_and_the_service_answers_on(self):
        """A settings file nested tens of thousands of levels deep, however it hides its tags
        (a '>' in an attribute value, a closing tag in CDATA or in a comment), is refused as a
        file the reader cannot read, before the reader recurses into it: the service lives and
        answers the next request, with the dive computer still connected."""
        serial = self.connect_dive_computer()
        slowdown = self.service.slowdown
        head, tail = b"<settings>", b"</settings>"
        files = []
        for name, opener in (("plain", b"<a>"), ("attribute", b'<a x="/>">'),
                             ("cdata", b"<a><![CDATA[</a>]]>"),
                             ("comment", b"<a><!-- </a> -->")):
            # 60,000 levels, or as many as the file's size bound holds.
            levels = min(60000, ((1 << 20) - len(head) - len(tail)) // (len(opener) + 4))
            path = os.path.join(self.files, "deep-%s.xml" % name)
            with open(path, "wb") as f:
                f.write(head + opener * levels + b"</a>" * levels + tail)
            files.append(path)

        async def scenario():
            client = await svc.Client.connect(self.service.url)
            for path in files:
                answer = await client.request(
                    "PUT", "kelvor://KDX/Settings",
                    {"Serial": serial, "SettingsFileURI": "file://" + path},
                    timeout=30 * slowdown)
                status, reason = self.answer_of(answer)
                self.assertEqual(status, 400, (path, answer))
                self.assertTrue(reason.startswith("Failed to read XML file: %s" % path),
                                (path, answer))
            answer = await client.request("GET", "kelvor://KDX/ConnectedDevices",
                                          timeout=20 * slowdown)
            self.assertIn(serial, answer["Body"].get("Devices", []), answer)
            await client.close()

        svc.run(scenario(), 120 * slowdown)
        self.assertIsNone(self.service.process.poll())

    def test_a_path_swapped_with_a_pipe_again_and_again_holds_no_request(self):
        serial = self.connect_dive_computer()
        slowdown = self.service.slowdown
        pid = self.service.process.pid
        figures = []

        async def road(client, name, method, uri, body, answers, content):
            path = os.path.join(self.files, name + ".xml")
            with open(path, "wb") as f:
                f.write(content)
            swapper = subprocess.Popen(
                [sys.executable, os.path.abspath(__file__), "--swap", path, content.hex()],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            self.addCleanup(swapper.kill)
            self.assertEqual(swapper.stdout.readline().strip(), "swapping")
            allowed = {(status, reason % path if reason and "%s" in reason else reason)
                       for status, reason in answers}
            seen = set()
            worst = 0
            count = 0
            began = time.monotonic()
            while count < SWAP_REQUESTS and time.monotonic() - began < 20 * slowdown:
                sent = time.monotonic()
                try:
                    answer = await client.request(method, uri, body(path), timeout=3 * slowdown)
                except asyncio.TimeoutError:
                    self.fail("%s: request %d unanswered after %d s" % (name, count + 1,
                                                                        3 * slowdown))
                worst = max(worst, time.monotonic() - sent)
                count += 1
                got = self.answer_of(answer)
                self.assertIn(got, allowed, (name, answer))
                seen.add(got)
            swapper.stdin.close()
            swapper.wait(10)
            swapper.stdout.close()
            return count, worst, seen

        async def scenario():
            client = await svc.Client.connect(self.service.url)
            for name, method, uri, body, answers, content in self.roads(serial):
                before = svc.resident_kb(pid)
                count, worst, seen = await road(client, name, method, uri, body, answers,
                                                content)
                figures.append((name, count, worst, svc.resident_kb(pid) - before, len(seen)))
            await client.close()

        svc.run(scenario(), 150 * slowdown)
        for name, count, worst, grown, kinds in figures:
            print("\n%s: %d requests, longest %.3f s, resident %+d kB, %d kinds of answer"
                  % (name, count, worst, grown, kinds), file=sys.stderr, end="")
        print(file=sys.stderr)
        for name, count, worst, grown, kinds in figures:
            self.assertGreaterEqual(count, 50, name)
            if not self.service.sanitized:
                self.assertLess(grown, 32 * 1024, name)


def refusals_left_no_memory_and_sigterm_stops(test, before, after):
    """The refusals kept nothing in memory (resident sizes in kB, before and after them), and
    a SIGTERM then stops the service promptly."""
    print("\nresident: before %d kB, after the refusals %d kB" % (before, after), file=sys.stderr)
    if not test.service.sanitized:
        test.assertLess(after - before, 32 * 1024)
    stopping = time.monotonic()
    test.service.signal(signal.SIGTERM)
    test.assertEqual(test.service.wait(5 * test.service.slowdown), 0)
    print("stopped %.2f s after SIGTERM" % (time.monotonic() - stopping), file=sys.stderr)


def swap(path, content):
    """Renames a pipe and a regular file of the content over the path in turn (fresh links
    to the same two, so that each turn costs no more than the renames), until standard input
    closes."""
    pipe = path + ".pipe"
    regular = path + ".regular"
    link = path + ".link"
    os.mkfifo(pipe)
    with open(regular, "wb") as f:
        f.write(content)
    print("swapping", flush=True)
    while not select.select([sys.stdin], [], [], 0)[0]:
        for source in (pipe, regular):
            os.link(source, link)
            os.rename(link, path)


def flood(port, count):
    """Clients that pipeline GETs as fast as they can and never read, until standard input
    closes; a client the service drops is left alone."""
    sockets = [raw_connect(port, 4096) for _ in range(count)]
    for sock in sockets:
        sock.setblocking(False)
    print("connected", flush=True)
    batch = frame(VERSION_GET) * 2000
    pending = {sock: memoryview(batch) for sock in sockets}
    while pending:
        readable, writable, _ = select.select([sys.stdin], list(pending), [], 1)
        if readable:
            break
        for sock in writable:
            try:
                sent = sock.send(pending[sock])
            except OSError:
                del pending[sock]
                continue
            rest = pending[sock][sent:]
            pending[sock] = rest if len(rest) else memoryview(batch)
    for sock in sockets:
        sock.close()


def pipeline(port, count):
    """One client that pipelines GETs of 64 kB bodies to a booked name and never reads, until
    all are sent or standard input closes."""
    sock = raw_connect(port, 4096)
    sock.setblocking(False)
    print("connected", flush=True)
    body = "x" * (64 * 1024)
    stream = b"".join(frame(request_text("GET", "kelvor://Silent", body, i + 1))
                      for i in range(count))
    rest = memoryview(stream)
    while len(rest):
        readable, writable, _ = select.select([sys.stdin], [sock], [], 1)
        if readable:
            break
        if writable:
            try:
                rest = rest[sock.send(rest):]
            except OSError:
                break
    if not len(rest):
        print("sent", flush=True)
    while not select.select([sys.stdin], [], [], 1)[0]:
        pass
    sock.close()


if __name__ == "__main__":
    if sys.argv[1:2] == ["--pipeline"]:
        pipeline(int(sys.argv[2]), int(sys.argv[3]))
        sys.exit(0)
    if sys.argv[1:2] == ["--swap"]:
        swap(sys.argv[2], bytes.fromhex(sys.argv[3]))
        sys.exit(0)
    if sys.argv[1:2] == ["--flood"]:
        flood(int(sys.argv[2]), int(sys.argv[3]))
        sys.exit(0)
    svc.main(__name__)
