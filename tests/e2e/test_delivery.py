"""End-to-end tests of what KDXApplicationServer does with what a client sends and is sent:
every message sent before a close is handled in order, a slow reader holds no more output
than its limit, and paths with empty segments name what their collapsed form names.

Run as: python3 test_delivery.py <binary> <config dir> [unittest arguments]
     or: python3 test_delivery.py --list (the test names, one a line)
"""

import asyncio
import json
import socket
import sys
import threading
import time
import unittest

import service as svc
from test_limits import frame, raw_connect, request_text

BINARY = None
CONFIG = None

# A client's close frame, code 1000, masked with zeros.
CLOSE = bytes([0x88, 0x82, 0, 0, 0, 0, 0x03, 0xE8])


def frames(data):
    """The server's frames in data, (opcode, payload) each, and the bytes of a frame cut off."""
    found = []
    at = 0
    while len(data) - at >= 2:
        size = data[at + 1] & 0x7F
        start = at + 2
        if size == 126:
            size, start = int.from_bytes(data[start:start + 2], "big"), start + 2
        elif size == 127:
            size, start = int.from_bytes(data[start:start + 8], "big"), start + 8
        if len(data) < start + size:
            break
        found.append((data[at] & 0x0F, data[start:start + size]))
        at = start + size
    return found, data[at:]


class ServiceTest(unittest.TestCase):
    def setUp(self):
        self.service = svc.Service(BINARY, CONFIG)
        self.addCleanup(self.service.close)


class SentBeforeClose(ServiceTest):
    def test_every_message_sent_before_a_close_is_handled(self):
        self.service.start()
        large = "v" * (1024 * 1024)
        # Each sent in one write with a close frame behind it: large messages are read apart
        # from the rest, and a close once came while one was read or still waited.
        cases = [[("A1", large), ("B2", "small")],
                 [("C3", large), ("D4", large + "2"), ("E5", "small")],
                 [("F6", "small"), ("G7", large), ("H8", "small")]]

        def send(case):
            sock = raw_connect(self.service.port)
            sock.sendall(b"".join(
                frame(request_text("PUT", "kelvor://DevicesLibrary/" + serial, {"Name": name}, k))
                for k, (serial, name) in enumerate(case, 1)) + CLOSE)
            # Until the service closes too.
            sock.settimeout(30 * self.service.slowdown)
            while sock.recv(65536):
                pass
            sock.close()

        async def read_back(case):
            reader = await svc.Client.connect(self.service.url, max_size=None)
            for serial, name in case:
                deadline = time.monotonic() + 10 * self.service.slowdown
                while True:
                    answer = await reader.request("GET", "kelvor://DevicesLibrary/" + serial,
                                                  timeout=10 * self.service.slowdown)
                    if answer["Status"] == 200:
                        break
                    self.assertLess(time.monotonic(), deadline, (serial, answer))
                    await asyncio.sleep(0.05)
                self.assertEqual(answer["Body"]["Name"], name, serial)
            await reader.close()

        for case in cases:
            send(case)
            svc.run(read_back(case), 60 * self.service.slowdown)

    def test_answers_come_in_the_order_the_messages_were_sent(self):
        self.service.start()
        large = {"x": "a" * (1024 * 1024)}
        # Answered by the service's own node at once, so their order is the order handled.
        messages = [(1, large), (2, ""), (3, large), (4, ""), (5, "")]

        async def scenario():
            client = await svc.Client.connect(self.service.url, max_size=None)
            client.ws.transport.write(b"".join(
                frame(request_text("GET", "kelvor://AppServer", body, k)) for k, body in messages))
            answers = [await client.receive(timeout=30 * self.service.slowdown)
                       for _ in messages]
            await client.close()
            return answers

        answers = svc.run(scenario(), 60 * self.service.slowdown)
        self.assertEqual([(a["RequestId"], a["Status"]) for a in answers],
                         [(k, 501) for k, _ in messages], answers)


class SlowReader(ServiceTest):
    def test_a_slow_reader_holds_no_more_than_its_limit_and_one_message(self):
        limit = 16 * 1024 * 1024
        self.service.set_setting("maxUnsentBytes", limit)
        self.service.set_setting("maxTotalUnsentBytes", 1024 * 1024 * 1024)
        self.service.start()
        event = {"x": "e" * 250000}
        # Enough to fill the kernel's buffers (4 MB at most here) twice and still leave the
        # connection under its limit.
        before_reading = 56
        subscribed, drain, drained, rest = (threading.Event() for _ in range(4))
        read = {"bytes": 0, "event": 0}

        def slow_reader():
            """Subscribes; reads nothing until told, then a little, then nothing again until
            its drop. Such a read ends the write in progress: whatever waited behind it goes
            into the next one at once."""
            sock = raw_connect(self.service.port, 4096)
            sock.sendall(frame(request_text("POST", "kelvor://KDX/EventListener",
                                            {"Uri": "kelvor://KDX/Version"})))
            data = b""

            def take(timeout):
                nonlocal data
                sock.settimeout(timeout)
                chunk = sock.recv(65536)
                read["bytes"] += len(chunk)
                data += chunk
                found, data = frames(data)
                for _, payload in found:
                    if json.loads(payload).get("Type") == "Response":
                        subscribed.set()
                    elif not read["event"]:
                        read["event"] = len(payload)
                return chunk

            try:
                while not subscribed.is_set():
                    take(30)
                drain.wait(120 * self.service.slowdown)
                # Enough for the write in progress to end, less than what waits behind it.
                until = read["bytes"] + 6 * 1024 * 1024
                while read["bytes"] < until and take(30 * self.service.slowdown):
                    pass
                drained.set()
                rest.wait(120 * self.service.slowdown)
                while take(60 * self.service.slowdown):
                    pass
            except OSError:
                pass  # dropped without a close: what was read counts
            sock.close()
            subscribed.set()
            drained.set()

        thread = threading.Thread(target=slow_reader, daemon=True)
        thread.start()
        self.assertTrue(subscribed.wait(30))

        def dropped():
            return "does not read its output" in self.service.log()

        async def scenario():
            writer = await svc.Client.connect(self.service.url)
            listener = await svc.Client.connect(self.service.url, max_size=None)
            answer = await listener.request("POST", "kelvor://KDX/EventListener",
                                            {"Uri": "kelvor://KDX/Version"})
            self.assertEqual(answer["Status"], 200, answer)
            events = 0
            deadline = time.monotonic() + 90 * self.service.slowdown
            while not dropped():
                self.assertLess(time.monotonic(), deadline, "the slow reader was never dropped")
                if events == before_reading:
                    drain.set()
                    while not drained.is_set():
                        await asyncio.sleep(0.05)
                await writer.request("PUT", "kelvor://KDX/Version", event,
                                     timeout=30 * self.service.slowdown)
                # Once the other listener has it, the slow reader's copy was handed out too.
                while True:
                    message = await listener.receive(timeout=30 * self.service.slowdown)
                    if message.get("Method") == "PUT":
                        break
                events += 1
            await writer.close()
            await listener.close()
            return events

        events = svc.run(scenario(), 150 * self.service.slowdown)
        rest.set()
        thread.join(90 * self.service.slowdown)
        self.assertFalse(thread.is_alive())
        self.assertGreater(events, before_reading)
        self.assertTrue(read["event"], read)
        # Handed to the connection at most; what it had not read by its drop the service held.
        held = events * read["event"] - read["bytes"]
        print("\nslow reader: %d events of %d bytes handed, %d read, %d held at most (limit %d)"
              % (events, read["event"], read["bytes"], held, limit), file=sys.stderr)
        # The event that passed the limit may have been seen one event late.
        self.assertLessEqual(held, limit + 2 * read["event"], (events, read))


class EmptySegments(ServiceTest):
    def test_empty_segments_are_collapsed_as_the_tree_collapses_them(self):
        self.service.start()

        async def scenario():
            client = await svc.Client.connect(self.service.url)
            version = await client.request("GET", "kelvor://KDX/Version")
            self.assertEqual(version["Status"], 200, version)
            for uri in ("kelvor://KDX//Version", "kelvor://KDX/Version//"):
                answer = await client.request("GET", uri)
                self.assertEqual((answer["Status"], answer["Body"]), (200, version["Body"]),
                                 (uri, answer))
            # Below a node, the node itself reads the segments, empty ones too.
            for uri, status, reason in (
                    ("kelvor://KDX/Logbook//entries", 404, "invalid path - no serial"),
                    ("kelvor://KDX/Logbook/ABC123/entries//", 404, "invalid resource")):
                answer = await client.request("GET", uri)
                self.assertEqual(answer["Status"], status, (uri, answer))
                self.assertIn(reason, json.dumps(answer), uri)
            await client.close()

        svc.run(scenario())


if __name__ == "__main__":
    svc.main(__name__)
