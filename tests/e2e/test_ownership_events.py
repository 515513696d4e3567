"""End-to-end tests of who ends what in KDXApplicationServer: a client ends only its own
subscriptions, and the end of a closed client's names reaches those who listen to them.

Run as: python3 test_ownership_events.py <binary> <config dir> [unittest arguments]
     or: python3 test_ownership_events.py --list (the test names, one a line)
"""

import asyncio
import unittest

import service as svc

BINARY = None
CONFIG = None


class OwnershipEvents(unittest.TestCase):
    def setUp(self):
        self.service = svc.Service(BINARY, CONFIG)
        self.addCleanup(self.service.close)
        self.service.start()

    async def subscribe(self, client, uri):
        answer = await client.request("POST", "kelvor://KDX/EventListener", {"Uri": uri})
        self.assertEqual(answer["Status"], 200, answer)
        return answer["Location"]

    async def event(self, client, seconds):
        """The next event that reaches the client within the time."""
        message = await client.receive(timeout=seconds * self.service.slowdown)
        self.assertEqual((message["Type"], message["Method"]), ("Request", "PUT"), message)
        return message

    def test_an_unsubscription_by_serial_ends_only_the_senders_subscriptions(self):
        uri = "kelvor://KDX/Version/SER124"

        async def scenario():
            a = await svc.Client.connect(self.service.url)
            b = await svc.Client.connect(self.service.url)
            listener_a = await self.subscribe(a, uri)
            await self.subscribe(b, uri)
            answer = await b.request("POST", "kelvor://KDX/EventListener",
                                     {"Serial": "SER124", "Operation": "Unsubscribe"})
            self.assertEqual(answer["Status"], 200, answer)

            # An event leaves before the answer to the request that made it: B's next message
            # is its answer, so no event reached B.
            put = await b.send("PUT", uri, {"probe": 1})
            reply = await b.receive()
            self.assertEqual((reply["Type"], reply["RequestId"]), ("Response", put), reply)
            event = await self.event(a, 5)
            self.assertEqual(event["Uri"], listener_a, event)
            self.assertEqual((event["Body"]["Method"], event["Body"]["Uri"]), ("PUT", uri), event)
            await a.close()
            await b.close()

        svc.run(scenario(), 60 * self.service.slowdown)

    def test_a_closed_clients_service_tells_its_subscribers_of_its_end(self):
        uri = "kelvor://KDX/ServiceManager/Published"

        async def scenario():
            x = await svc.Client.connect(self.service.url)
            s = await svc.Client.connect(self.service.url)
            claimed = await x.request("POST", "kelvor://KDX/ServiceManager", {"Uri": uri})
            self.assertEqual(claimed["Status"], 200, claimed)
            listener = await self.subscribe(s, uri)
            await x.close()
            event = await self.event(s, 1)
            self.assertEqual(event["Uri"], listener, event)
            self.assertEqual(event["Body"], {"Method": "DEL", "Uri": uri, "Body": None,
                                             "Response": {"Status": 200}}, event)
            # Nothing else follows.
            with self.assertRaises(asyncio.TimeoutError):
                await s.receive(timeout=0.5)
            await s.close()

        svc.run(scenario(), 60 * self.service.slowdown)


if __name__ == "__main__":
    svc.main(__name__)
