"""End-to-end tests of who owns what in KDXApplicationServer: a client reaches, blocks and
releases only the names it booked, and every name goes with the connection that booked it.

Run as: python3 test_ownership.py <binary> <config dir> [unittest arguments]
     or: python3 test_ownership.py --list (the test names, one a line)
"""

import asyncio
import json
import os
import socket
import time
import unittest

import service as svc
import test_appserver as appserver
from test_limits import frame, raw_connect, request_text

BINARY = None
CONFIG = None


def read_frame(sock):
    """The payload of the server's next frame (the server sends unmasked, unfragmented)."""
    def exactly(count):
        data = b""
        while len(data) < count:
            chunk = sock.recv(count - len(data))
            if not chunk:
                raise ConnectionError("closed")
            data += chunk
        return data
    head = exactly(2)
    size = head[1] & 0x7f
    if size == 126:
        size = int.from_bytes(exactly(2), "big")
    elif size == 127:
        size = int.from_bytes(exactly(8), "big")
    return exactly(size)


class ServiceTest(unittest.TestCase):
    def setUp(self):
        self.service = svc.Service(BINARY, CONFIG)
        self.addCleanup(self.service.close)

    async def book_within(self, client, name, seconds):
        """Books the name, trying until it is free; fails when that takes longer."""
        deadline = time.monotonic() + seconds * self.service.slowdown
        while True:
            answer = await client.request("POST", "kelvor://", {name: ""})
            if answer["Status"] == 200 or time.monotonic() > deadline:
                break
            await asyncio.sleep(0.02)
        self.assertEqual(answer["Status"], 200, (name, answer))
        return answer

    async def assert_reaches(self, owner, asker, uri, location, method="PUT"):
        """A request of the URI reaches the owner with its body, and the owner's answer comes
        back."""
        request_id = await asker.send(method, "kelvor://" + uri, {"probe": uri})
        forwarded = await owner.receive()
        self.assertEqual((forwarded["Method"], forwarded["Uri"], forwarded["Body"]),
                         (method, location, {"probe": uri}), forwarded)
        await owner.answer(forwarded, 200, "mine")
        reply = await asker.receive()
        self.assertEqual((reply["RequestId"], reply["Status"]), (request_id, 200), reply)


class EscapedNames(ServiceTest):
    def test_an_escaped_name_releases_nothing_of_another_client(self):
        self.service.start()

        async def scenario():
            b = await svc.Client.connect(self.service.url)
            c = await svc.Client.connect(self.service.url)
            self.assertEqual((await b.request("POST", "kelvor://", {"Victim": ""}))["Status"],
                             200)
            subscribed = await b.request("POST", "kelvor://KDX/EventListener",
                                         {"Uri": "kelvor://KDX/Version"})
            self.assertEqual(subscribed["Status"], 200, subscribed)
            listener = subscribed["Location"]
            escaped_listener = listener.replace("KDX", "KDX%3A1", 1)
            # Each name would, stored decoded and put back into a URI, name B's.
            for name in ("Victim%3A1", "Victim%3a80", "x%40Victim", "x%40Victim%3A1",
                         "Victim:1", "x@Victim", escaped_listener, "KDX:1/EventListener/1"):
                a = await svc.Client.connect(self.service.url)
                booked = await a.request("POST", "kelvor://", {name: ""})
                self.assertIn(booked["Status"], (200, 400), (name, booked))
                refused_at_once = booked["Status"] == 400
                await a.close()

                # B's booking and subscription are B's still.
                await self.assert_reaches(b, c, "Victim", "Victim")
                self.assertEqual((await c.request("POST", "kelvor://", {"Victim": ""}))["Status"],
                                 409, name)
                await c.request("PUT", "kelvor://KDX/Version", {"after": name})
                event = await b.receive()
                self.assertEqual((event["Type"], event["Uri"]), ("Request", listener),
                                 (name, event))
                self.assertEqual((await c.request("DEL", "kelvor://" + listener))["Status"], 403)
                if not refused_at_once:
                    other = await svc.Client.connect(self.service.url)
                    await self.book_within(other, name, 1)
                    await other.close()
            for client in (b, c):
                await client.close()

        svc.run(scenario())


class LateBookings(ServiceTest):
    def test_a_booking_sent_just_before_a_close_goes_with_its_connection(self):
        self.service.start()

        async def scenario():
            other = await svc.Client.connect(self.service.url)
            for round_ in range(20):
                name = "Late%d" % round_
                sock = raw_connect(self.service.port)
                sock.settimeout(10)
                sock.sendall(frame(request_text("POST", "kelvor://KDX/EventListener",
                                                {"Uri": "kelvor://KDX/Version"})))
                subscribed = json.loads(read_frame(sock))
                self.assertEqual(subscribed["Status"], 200, subscribed)
                batch = b"".join(frame(request_text("GET", "kelvor://KDX/Version", "", i))
                                 for i in range(100))
                batch += frame(request_text("POST", "kelvor://", {name: ""}, 101))
                if round_ % 2:
                    batch += b"\x88\x82\0\0\0\0\x03\xe8"  # a close frame, code 1000
                # The client's side goes at once; its socket is let go only afterwards, so
                # that answers it never reads do not turn its close into a reset.
                sock.sendall(batch)
                closed = time.monotonic()
                sock.shutdown(socket.SHUT_WR)
                # Once its subscription is no longer its own, the server has handled the close
                # and queued its last messages: the booking among them completes after that,
                # and the name is free within a second all the same.
                deadline = closed + 10 * self.service.slowdown
                while (await other.request("DEL", "kelvor://" + subscribed["Location"]))[
                        "Status"] == 403:
                    self.assertLess(time.monotonic(), deadline, name)
                    await asyncio.sleep(0.01)
                await self.book_within(other, name, 1)
                sock.close()
            await other.close()

        svc.run(scenario(), timeout=120)


class Nesting(ServiceTest):
    def test_one_clients_names_never_sit_above_or_below_anothers(self):
        self.service.start()

        async def scenario():
            c = await svc.Client.connect(self.service.url)
            # Rows: who books first, the other's refused booking, then a DEL or a close of
            # the refused one; the first one's booking stays and reaches it.
            for first, second, ending in (("Shared/Mine", "Shared", "DEL"),
                                          ("Shared/Mine", "Shared", "close"),
                                          ("Shared", "Shared/Mine", "DEL"),
                                          ("Shared", "Shared/Mine", "close"),
                                          ("Shared", "shared/Mine/Deeper", "DEL")):
                a = await svc.Client.connect(self.service.url)
                b = await svc.Client.connect(self.service.url)
                self.assertEqual((await a.request("POST", "kelvor://", {first: ""}))["Status"],
                                 200, first)
                row = (first, second, ending)
                self.assertEqual((await b.request("POST", "kelvor://", {second: ""}))["Status"],
                                 409, row)
                if ending == "DEL":
                    for path in (second, first, "Shared", "shared"):
                        self.assertEqual(
                            (await b.request("DEL", "kelvor://" + path))["Status"], 403,
                            (row, path))
                await b.close()
                await self.assert_reaches(a, c, first, first)
                self.assertEqual((await c.request("POST", "kelvor://", {first: ""}))["Status"],
                                 409, row)
                await a.close()
                # Both names free again once their owner has gone.
                await self.book_within(c, second, 1)
                self.assertEqual((await c.request("DEL", "kelvor://" + second))["Status"], 200)

            # One client may nest its own names; its DEL of the parent releases both.
            a = await svc.Client.connect(self.service.url)
            for name in ("Own", "Own/Child"):
                self.assertEqual((await a.request("POST", "kelvor://", {name: ""}))["Status"],
                                 200, name)
            self.assertEqual((await a.request("DEL", "kelvor://Own"))["Status"], 200)
            for name in ("Own/Child", "Own"):
                await self.book_within(c, name, 1)
            await a.close()
            await c.close()

        svc.run(scenario())

    def test_the_servers_names_and_listener_ids_to_come_cannot_be_booked(self):
        self.service.start()

        async def scenario():
            a = await svc.Client.connect(self.service.url)
            b = await svc.Client.connect(self.service.url)
            subscribed = await a.request("POST", "kelvor://KDX/EventListener",
                                         {"Uri": "kelvor://KDX/Version"})
            self.assertEqual(subscribed["Status"], 200, subscribed)
            last = int(subscribed["Location"].rsplit("/", 1)[1])
            names = ["KDX", "kdx/version", "KDX/Version/mine", "KDX/Settings/ABC123",
                     "KDX/Devices/ABC123", "KDX/Logbook/ABC123", "KDX/EventListener",
                     "AppServer", "AppServer/x", subscribed["Location"]]
            names += ["KDX/EventListener/%d" % (last + n) for n in range(1, 51)]
            for name in names:
                answer = await b.request("POST", "kelvor://", {name: ""})
                self.assertEqual(answer["Status"], 409, (name, answer))
            statuses = []
            for _ in range(60):
                answer = await a.request("POST", "kelvor://KDX/EventListener",
                                         {"Uri": "kelvor://KDX/Version"})
                statuses.append(answer["Status"])
            self.assertEqual(statuses, [200] * 60)
            # Nothing the refused bookings named reaches B.
            await a.request("PUT", "kelvor://KDX/Settings/ABC123", {"secret": 1})
            self.assertEqual((await b.request("GET", "kelvor://KDX/Version"))["Status"], 200)
            await a.close()
            await b.close()

        svc.run(scenario())

    def test_service_manager_claims_stay_below_it_and_apart_from_each_other(self):
        self.service.start()

        async def scenario():
            a = await svc.Client.connect(self.service.url)
            b = await svc.Client.connect(self.service.url)
            manager = "kelvor://KDX/ServiceManager"
            claim = lambda client, uri: client.request("POST", manager, {"Uri": uri})
            for uri in ("kelvor://Elsewhere", "kelvor://KDX/Version/x", manager, "/ServiceManager",
                        manager + "/Notification", manager + "/notification/x",
                        manager + "/0", manager + "/12"):
                self.assertEqual((await claim(a, uri))["Status"], 403, uri)
            self.assertEqual((await claim(a, manager + "/Mine"))["Status"], 200)
            for uri in (manager + "/Mine", manager + "/mine/Below"):
                self.assertIn((await claim(b, uri))["Status"], (403, 409), uri)
            self.assertEqual((await b.request("DEL", manager + "/Mine"))["Status"], 403)
            self.assertEqual((await claim(a, manager + "/Mine/Below"))["Status"], 200)
            await a.close()
            deadline = time.monotonic() + 1.0 * self.service.slowdown
            while (await claim(b, manager + "/Mine/Below"))["Status"] != 200:
                self.assertLess(time.monotonic(), deadline)
                await asyncio.sleep(0.02)
            await b.close()

        svc.run(scenario())


# ---- names of the service's own, listeners, releases below a name, the server's own node ----


class ServiceNames(ServiceTest):
    def test_a_watchs_node_takes_its_serial_from_client_bookings(self):
        binary = os.environ.get("KDX_LEGACY_SIMULATOR")
        if not binary:
            self.skipTest("KDX_LEGACY_SIMULATOR names no legacy simulator")
        wren = "WRBKD%05d" % (os.getpid() % 100000)
        moa = "MOBKD%05d" % (os.getpid() % 100000)
        wren_port, moa_port = svc.free_port(), svc.free_port()
        appserver.LegacyDevices.add_network_row(self, wren_port)
        appserver.LegacyDevices.add_network_row(self, moa_port, "Kelvor Strata3 Crest", "Moa")
        self.service.start()

        async def listed(client, serial, since, limit=60):
            """Seconds from `since` until the watch is listed as connected, within the limit of
            the other legacy tests."""
            while True:
                answer = await client.request("GET", "kelvor://KDX/ConnectedDevices", timeout=20)
                self.assertEqual(answer["Status"], 200, answer)
                if serial in answer["Body"]["Devices"]:
                    return time.monotonic() - since
                self.assertLess(time.monotonic() - since, limit, (serial, answer))
                await asyncio.sleep(0.2)

        async def scenario():
            a = await svc.Client.connect(self.service.url)
            b = await svc.Client.connect(self.service.url)
            # Booked while the watches are away: a path of one, the bare serial of the other.
            for name in ("%s/Dev/Info" % wren, moa):
                self.assertEqual((await a.request("POST", "kelvor://", {name: ""}))["Status"],
                                 200, name)
            started = time.monotonic()
            appserver.ServiceTest.start_legacy_simulator(
                self, binary, wren_port, "--name", "Wren", "--serial", wren, "--hw", "71.0.0",
                "--sw", "1.6.3")
            appserver.ServiceTest.start_legacy_simulator(
                self, binary, moa_port, "--moa", "--serial", moa)
            for serial in (wren, moa):
                seconds = await listed(b, serial, started)
                print("%s listed after %.1f s" % (serial, seconds))
                answer = await b.request("GET", "kelvor://%s/Dev/Info" % serial, timeout=20)
                self.assertEqual(answer["Status"], 200, answer)
                self.assertEqual(answer["Body"]["deviceInfo"]["serialInternal"], serial, answer)
            # Nothing of it reached A, and the names are the watches' now.
            with self.assertRaises(asyncio.TimeoutError):
                await a.receive(timeout=0.5)
            for name in ("%s/Dev/Info" % wren, moa):
                self.assertEqual((await a.request("POST", "kelvor://", {name: ""}))["Status"],
                                 409, name)
            await a.close()
            await b.close()

        svc.run(scenario(), timeout=150)


class DevicePosts(ServiceTest):
    def test_a_device_a_client_posts_takes_no_other_clients_name(self):
        self.service.start()

        def device(serial, name):
            return {"Serial": serial, "Connection": {"Type": "USB"}, "DeviceInfo": {"Name": name}}

        async def known(client, serial):
            """The device's record as the list of every known device gives it, or None."""
            answer = await client.request("GET", "kelvor://KDX/Devices")
            self.assertEqual(answer["Status"], 200, answer)
            return next((d for d in answer["Body"] if d.get("Serial") == serial), None)

        async def scenario():
            a = await svc.Client.connect(self.service.url)
            b = await svc.Client.connect(self.service.url)
            c = await svc.Client.connect(self.service.url)
            devices = "kelvor://KDX/ConnectedDevices"
            # Rows: A's booking, the serial C posts, and whether C's device was known (posted
            # and deleted again) before A booked its name.
            for booked, serial, was_known in (("Own1", "Own1", False),
                                             ("Own2/Child", "Own2", False),
                                             ("Own3", "Own3", True)):
                row = (booked, serial, was_known)
                if was_known:
                    self.assertEqual((await c.request("POST", devices, device(serial, "Old")))[
                        "Status"], 201, row)
                    self.assertEqual((await c.request("DEL", "kelvor://%s/" % serial))[
                        "Status"], 200, row)
                before = await known(b, serial)
                self.assertEqual((await a.request("POST", "kelvor://", {booked: ""}))["Status"],
                                 200, row)
                answer = await c.request("POST", devices, device(serial, "New"))
                self.assertEqual((answer["Status"], answer.get("Reason")),
                                 (409, "Serial names another resource"), (row, answer))
                # Nothing changed: A's name reaches A, and the device is as it was.
                await self.assert_reaches(a, b, booked, booked, "GET")
                self.assertEqual(await known(b, serial), before, row)
                listed = await b.request("GET", devices)
                self.assertNotIn(serial, listed["Body"]["Devices"], row)
                self.assertEqual((await a.request("DEL", "kelvor://" + booked))["Status"], 200,
                                 row)

            # A device a client posts over its own booking takes the name as before.
            self.assertEqual((await a.request("POST", "kelvor://", {"Own4": ""}))["Status"],
                             200)
            self.assertEqual((await a.request("POST", devices, device("Own4", "Mine")))[
                "Status"], 201)
            listed = await b.request("GET", devices)
            self.assertIn("Own4", listed["Body"]["Devices"])
            for client in (a, b, c):
                await client.close()

        svc.run(scenario())


class Listeners(ServiceTest):
    def test_only_the_service_and_its_owner_reach_a_listener(self):
        self.service.start()

        async def scenario():
            b = await svc.Client.connect(self.service.url)
            c = await svc.Client.connect(self.service.url)
            subscribed = await b.request("POST", "kelvor://KDX/EventListener",
                                         {"Uri": "kelvor://KDX/Version"})
            self.assertEqual(subscribed["Status"], 200, subscribed)
            listener = subscribed["Location"]
            forged = {"Method": "PUT", "Uri": "kelvor://KDX/Version", "Body": {"forged": 1}}
            for uri in (listener, listener.lower(), listener + "/x"):
                for method in ("PUT", "POST", "GET", "DEL"):
                    answer = await c.request(method, "kelvor://" + uri, forged)
                    self.assertEqual(answer["Status"], 403, (method, uri, answer))
            # The first thing B hears is the service's event.
            await c.request("PUT", "kelvor://KDX/Version", {"real": 1})
            event = await b.receive()
            self.assertEqual((event["Type"], event["Uri"]), ("Request", listener), event)
            self.assertNotIn("forged", json.dumps(event))
            self.assertEqual((await b.request("DEL", "kelvor://" + listener))["Status"], 200)
            await b.close()
            await c.close()

        svc.run(scenario())


class Releases(ServiceTest):
    def test_a_del_takes_the_names_below_out_of_the_book_too(self):
        self.service.start()

        async def scenario():
            a = await svc.Client.connect(self.service.url)
            c = await svc.Client.connect(self.service.url)
            for name in ("Own", "Own/Child"):
                self.assertEqual((await a.request("POST", "kelvor://", {name: ""}))["Status"],
                                 200, name)
            self.assertEqual((await a.request("DEL", "kelvor://Own"))["Status"], 200)
            # A is still connected: nothing of its names is left to refuse C.
            self.assertEqual((await c.request("POST", "kelvor://", {"Own": ""}))["Status"], 200)
            self.assertEqual((await c.request("DEL", "kelvor://Own"))["Status"], 200)
            await a.close()
            await c.close()

        svc.run(scenario())


class ServerNode(ServiceTest):
    def test_every_spelling_of_the_servers_node_is_that_node(self):
        # A spelling's DEL shuts the server down as the node's own DEL does, or is refused;
        # either way the node is no client's to book.
        rows = (("kelvor://AppServer", 200),
                ("kelvor://appserver", 200),
                ("KELVOR://AppServer", 200),
                ("kelvor://%41ppServer", 200),
                ("Kelvor://%61pp%53ERVER/", 200),
                ("kelvor://AppServer?x=1", 200),
                ("kelvor://AppServer/x", 501),
                ("kelvor://App Server", 200),
                ("kelvor://app server/x", 501),
                ("kelvor://%2561ppServer", 403),
                ("kdx://AppServer", 403))
        for spelling, status in rows:
            with self.subTest(spelling=spelling):
                service = svc.Service(BINARY, CONFIG)
                self.addCleanup(service.close)
                service.start()

                async def scenario():
                    a = await svc.Client.connect(service.url)
                    b = await svc.Client.connect(service.url)
                    answer = await a.request("DEL", spelling)
                    self.assertEqual(answer["Status"], status, answer)
                    booked = await b.request("POST", "kelvor://", {"AppServer": ""})
                    self.assertEqual(booked["Status"], 409, booked)
                    await a.close()
                    # B is served still; the server ends once it has gone too, or goes on.
                    self.assertEqual((await b.request("GET", "kelvor://KDX/Version"))["Status"],
                                     200)
                    await b.close()
                    if status != 200:
                        later = await svc.Client.connect(service.url)
                        self.assertEqual(
                            (await later.request("GET", "kelvor://KDX/Version"))["Status"], 200)
                        await later.close()

                svc.run(scenario())
                if status == 200:
                    self.assertEqual(service.wait(), 0)
                else:
                    self.assertIsNone(service.process.poll())
                service.close()

    def test_a_name_that_only_begins_like_the_servers_node_is_an_ordinary_name(self):
        self.service.start()

        async def scenario():
            a = await svc.Client.connect(self.service.url)
            b = await svc.Client.connect(self.service.url)
            self.assertEqual(
                (await a.request("POST", "kelvor://", {"appserverlog": ""}))["Status"], 200)
            await self.assert_reaches(a, b, "appserverlog", "appserverlog", "GET")
            # The server's node, and every URI that begins as written "kelvor://AppServer",
            # are the server's handler's still: none reaches A.
            for uri in ("kelvor://AppServer", "kelvor://appserver/", "kelvor://AppServer/x",
                        "kelvor://AppServerlog"):
                for method in ("GET", "PUT"):
                    answer = await b.request(method, uri)
                    self.assertEqual(answer["Status"], 501, (method, uri, answer))
            self.assertEqual((await a.request("DEL", "kelvor://appserverlog"))["Status"], 200)
            self.assertEqual(
                (await b.request("POST", "kelvor://", {"appserverlog": ""}))["Status"], 200)
            await self.assert_reaches(b, a, "appserverlog", "appserverlog", "GET")
            self.assertEqual((await b.request("DEL", "kelvor://appserverlog"))["Status"], 200)
            await a.close()
            await b.close()

        svc.run(scenario())


if __name__ == "__main__":
    svc.main(__name__)
