"""Load from outside on the real KDXApplicationServer; figures for the notes, not a CI test.

  /usr/bin/python3 bench/appserver_load.py <binary> soak [seconds] [clients]
      clients at full rate (GET kelvor://KDX/Version, one in flight each) for the time given
      (default 600 s, 8 clients); prints the resident size and the rate every 30 s.
  /usr/bin/python3 bench/appserver_load.py <binary> burst [connections]
      opens that many connections at once (default 1000), each sending requests, sends SIGTERM
      in the middle of the burst and reports how long the process took to exit and its status.
"""

import asyncio
import json
import os
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import service as svc  # noqa: E402
import websockets  # noqa: E402

CONFIG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "config")
REQUEST = {"Type": "Request", "Method": "GET", "Uri": "kelvor://KDX/Version", "Body": ""}


def resident_kb(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


async def soak(service, seconds, clients):
    done = [0]
    end = time.monotonic() + seconds

    async def client():
        async with websockets.connect(service.url, max_size=None) as ws:
            request_id = 0
            while time.monotonic() < end:
                request_id += 1
                await ws.send(json.dumps(dict(REQUEST, RequestId=request_id)))
                await ws.recv()
                done[0] += 1

    async def report():
        start = time.monotonic()
        last = 0
        print("seconds requests rate_per_s rss_kb", flush=True)
        while time.monotonic() < end:
            await asyncio.sleep(min(30, max(0.1, end - time.monotonic())))
            now = time.monotonic() - start
            print("%.0f %d %.0f %d" % (now, done[0], (done[0] - last) / 30,
                                       resident_kb(service.process.pid)), flush=True)
            last = done[0]

    await asyncio.gather(report(), *(client() for _ in range(clients)))


async def burst(service, connections):
    async def client():
        try:
            async with websockets.connect(service.url, open_timeout=60) as ws:
                for request_id in range(1, 50):
                    await ws.send(json.dumps(dict(REQUEST, RequestId=request_id)))
                    await ws.recv()
        except (OSError, asyncio.TimeoutError, websockets.exceptions.WebSocketException):
            pass

    tasks = [asyncio.ensure_future(client()) for _ in range(connections)]
    await asyncio.sleep(0.5)
    signalled = time.monotonic()
    service.signal(signal.SIGTERM)
    loop = asyncio.get_running_loop()
    status = await loop.run_in_executor(None, service.wait, 120)
    print("exit status %d, %.2f s after SIGTERM" % (status, time.monotonic() - signalled))
    await asyncio.gather(*tasks, return_exceptions=True)


def main():
    binary, mode = sys.argv[1], sys.argv[2]
    service = svc.Service(binary, CONFIG)
    try:
        service.start()
        if mode == "soak":
            seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 600
            clients = int(sys.argv[4]) if len(sys.argv) > 4 else 8
            asyncio.run(soak(service, seconds, clients))
        else:
            connections = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
            asyncio.run(burst(service, connections))
    finally:
        service.close()


if __name__ == "__main__":
    main()
