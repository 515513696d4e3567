#!/usr/bin/python3
"""Drives a running KDXApplicationServer as hostile and careless clients would, and reports
what it saw: answers to malformed frames, the latency a well-behaved client sees while others
misbehave, the consistency of concurrent route edits on simulated legacy watches, the resident
size over many requests and how long a stop takes with requests in flight.

Run by hand, from the checkout:
    /usr/bin/python3 tools/hostile/drive.py build/apps/appserver/KDXApplicationServer config \
        --simulator build/tests/sim/legacy/legacy_nsp_simulator [--phases malformed,conns,...]

Each phase starts its own service in a temporary folder (tests/e2e/service.py) and prints one
line of figures per finding; the exit status is 1 when a phase saw a fault.
"""

import argparse
import asyncio
import copy
import json
import os
import signal
import socket
import subprocess
import sys
import time
from xml.etree import ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

import websockets  # noqa: E402

import service as svc  # noqa: E402

FAULTS = []


def report(phase, **figures):
    print("%-10s %s" % (phase, json.dumps(figures, sort_keys=True)), flush=True)


def mark(phase, text):
    print("%-10s %s %s" % (phase, time.strftime("%H:%M:%S"), text), flush=True)


def fault(phase, text):
    FAULTS.append((phase, text))
    print("%-10s FAULT %s" % (phase, text), flush=True)


def resident_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def threads_of(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def fds_of(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


async def probe(service, limit=2.0):
    """A well-behaved client's GET of the version on a fresh connection: its latency."""
    start = time.monotonic()
    client = await svc.Client.connect(service.url)
    try:
        answer = await client.request("GET", "kelvor://KDX/Version", timeout=limit + 10)
    finally:
        await client.close()
    if answer.get("Status") != 200:
        raise RuntimeError("probe answered %s" % answer)
    return time.monotonic() - start


class Prober:
    """Asks for the version every interval on one connection and keeps the latencies."""

    def __init__(self, service, interval=0.1, timeout=30):
        self.service = service
        self.timeout = timeout
        self.interval = interval
        self.latencies = []
        self.errors = []
        self.task = None

    async def _run(self):
        client = await svc.Client.connect(self.service.url)
        try:
            while True:
                start = time.monotonic()
                try:
                    answer = await client.request("GET", "kelvor://KDX/Version",
                                                  timeout=self.timeout)
                    if answer.get("Status") != 200:
                        self.errors.append(answer)
                except Exception as e:  # noqa: BLE001 - the driver reports, never stops
                    self.errors.append("%s at %s" % (repr(e), time.strftime("%H:%M:%S")))
                    if os.environ.get("STACKS"):
                        # Where the network thread is while it does not answer.
                        with open(os.environ["STACKS"], "w") as out:
                            subprocess.run(["gdb", "-p", str(self.service.process.pid), "-batch",
                                            "-ex", "thread apply all bt 30"], stdout=out,
                                           stderr=subprocess.STDOUT)
                    return
                self.latencies.append(time.monotonic() - start)
                await asyncio.sleep(self.interval)
        finally:
            await client.close()

    def start(self):
        self.task = asyncio.ensure_future(self._run())

    async def stop(self):
        self.task.cancel()
        try:
            await self.task
        except (asyncio.CancelledError, Exception):  # noqa: BLE001
            pass

    def figures(self):
        lat = sorted(self.latencies) or [0]
        return {"probes": len(self.latencies), "max_ms": round(lat[-1] * 1000, 1),
                "p50_ms": round(lat[len(lat) // 2] * 1000, 1),
                "p99_ms": round(lat[int(len(lat) * 0.99)] * 1000, 1),
                "probe_errors": len(self.errors)}


def request(method, uri, body="", request_id=1, **extra):
    message = {"Type": "Request", "RequestId": request_id, "Method": method, "Uri": uri,
               "Body": body}
    message.update(extra)
    return message


def without(message, key):
    message = dict(message)
    del message[key]
    return message


def malformed_frames():
    """(name, frame text or bytes, what is acceptable: 'answer' or 'answer-or-close')."""
    good = request("GET", "kelvor://KDX/Version")
    frames = [
        ("not json", "not json"),
        ("empty", ""),
        ("open brace", "{"),
        ("array", "[]"),
        ("number", "5"),
        ("string", "\"x\""),
        ("null", "null"),
        ("empty object", "{}"),
    ]
    for key in ("Type", "RequestId", "Method", "Uri", "Body"):
        frames.append(("no " + key, json.dumps(without(good, key))))
    for key, value in (("Type", 5), ("Type", "Event"), ("Type", None), ("RequestId", "1"),
                       ("RequestId", 1.5), ("RequestId", -1), ("RequestId", 0),
                       ("RequestId", 2**64), ("RequestId", 10**40), ("RequestId", True),
                       ("Method", 5), ("Method", "PATCH"), ("Method", "get"), ("Method", ""),
                       ("Uri", 5), ("Uri", None), ("Uri", ["kelvor://KDX/Version"]),
                       ("Uri", {"a": 1})):
        frames.append(("%s=%r" % (key, value)[:60], json.dumps(dict(good, **{key: value}))))
    frames.append(("RequestId 10000 digits",
                   json.dumps(good).replace("\"RequestId\": 1", "\"RequestId\": " + "9" * 10000)))
    frames.append(("RequestId 1e400",
                   json.dumps(good).replace("\"RequestId\": 1", "\"RequestId\": 1e400")))
    frames.append(("Body 1e400", json.dumps(good).replace("\"Body\": \"\"", "\"Body\": 1e400")))
    frames.append(("Body -0.0", json.dumps(good).replace("\"Body\": \"\"", "\"Body\": -0.0")))
    frames.append(("lone surrogate",
                   json.dumps(good).replace("\"Body\": \"\"", "\"Body\": \"\\ud800\"")))
    frames.append(("nul escape in Uri",
                   json.dumps(dict(good, Uri="kelvor://KDX/Version\u0000/x"))))
    frames.append(("duplicate Type",
                   json.dumps(good)[:-1] + ", \"Type\": \"Response\"}"))
    for uri in ("kelvor://KDX/../AppServer", "kelvor://KDX/../../../etc/passwd",
                "kelvor://KDX/%2e%2e/%2e%2e/etc/passwd", "kelvor://KDX/Version%00",
                "kelvor://KDX/Version/%00/x", "kelvor://", "", "kelvor:/", "://", "kdx://KDX/Version",
                "kelvor://KDX//////Version", "kelvor://KDX/Logbook/../../AppServer",
                "kelvor://LegacyDevice/Access/../../AppServer",
                "kelvor://KDX/Logbook/%2F..%2F..%2Fx/entries",
                "kelvor://KDX/Logbook/SERIAL/byid/1/data?x=../../y",
                "kelvor://AppServer/../KDX/Version", "kelvor://AppServerX",
                "kelvor://" + "A/" * 20000, "kelvor://KDX/" + "x" * 1000000,
                "kelvor://KDX/" + "%" * 10000, "kelvor://KDX/\u00e4\u20ac\U0001f600"):
            frames.append(("GET " + repr(uri)[:50], json.dumps(dict(good, Uri=uri))))
    for method in ("POST", "PUT", "DEL"):
        for uri in ("kelvor://KDX/../AppServer", "kelvor://", "kelvor://KDX",
                    "kelvor://KDX/EventListener/../Version", "kelvor://" + "/" * 10000):
            frames.append(("%s %s" % (method, uri[:40]),
                           json.dumps(request(method, uri, {"x": 1}))))
    frames.append(("POST create empty name", json.dumps(request("POST", "kelvor://", {"": ""}))))
    frames.append(("POST create dotdot", json.dumps(request("POST", "kelvor://", {"..": ""}))))
    frames.append(("POST create slash", json.dumps(request("POST", "kelvor://KDX", {"a/b": ""}))))
    frames.append(("POST 1000 names", json.dumps(
        request("POST", "kelvor://", {"N%d" % i: "" for i in range(1000)}))))
    frames.append(("POST EventListener bad Uri", json.dumps(
        request("POST", "kelvor://KDX/EventListener", {"Uri": 5}))))
    frames.append(("POST EventListener huge Uri", json.dumps(
        request("POST", "kelvor://KDX/EventListener", {"Uri": "kelvor://" + "x" * 100000}))))
    frames.append(("POST EventListener self", json.dumps(
        request("POST", "kelvor://KDX/EventListener", {"Uri": "kelvor://KDX/EventListener"}))))
    deep = "[" * 100000 + "]" * 100000
    frames.append(("root nesting 100000", deep))
    frames.append(("Body nesting 100000",
                   json.dumps(good).replace("\"Body\": \"\"", "\"Body\": " + deep)))
    frames.append(("Body nesting 250",
                   json.dumps(good).replace("\"Body\": \"\"", "\"Body\": " + "[" * 250 + "]" * 250)))
    frames.append(("Body object nesting 100000", json.dumps(good).replace(
        "\"Body\": \"\"", "\"Body\": " + "{\"a\":" * 100000 + "1" + "}" * 100000)))
    frames.append(("unclosed nesting", "[" * 100000))
    frames.append(("Body 10 MB string", json.dumps(request("PUT", "kelvor://KDX/Nowhere",
                                                           "x" * 10000000))))
    frames.append(("Body 1M small members", json.dumps(request(
        "PUT", "kelvor://KDX/Nowhere", {"k%d" % i: i for i in range(1000000)}))))
    frames.append(("Body 50 MB", json.dumps(request("PUT", "kelvor://KDX/Nowhere",
                                                    "x" * 50000000))))
    frames.append(("binary frame JSON", json.dumps(good).encode()))
    frames.append(("binary frame junk", bytes(range(256)) * 100))
    frames.append(("Response no one waits for", json.dumps(
        {"Type": "Response", "RequestId": 99, "Method": "GET", "Status": 200, "Body": {}})))
    frames.append(("Response status huge", json.dumps(
        {"Type": "Response", "RequestId": 99, "Method": "GET", "Status": 10**30, "Body": {}})))
    return frames


async def receive_or_close(ws, timeout):
    """The next frame parsed, 'closed <code>' when the connection ended, 'silent' when none."""
    try:
        text = await asyncio.wait_for(ws.recv(), timeout)
    except asyncio.TimeoutError:
        return "silent"
    except websockets.exceptions.ConnectionClosed as e:
        return "closed %s" % (e.rcvd.code if e.rcvd else "abnormal")
    try:
        return json.loads(text)
    except ValueError:
        return "not json: %r" % text[:80]


async def phase_malformed(service):
    pid = service.process.pid
    before = resident_kb(pid)
    ws = await websockets.connect(service.url, open_timeout=10, max_size=None)
    prober = Prober(service, 0.05)
    prober.start()
    closes = 0
    worst_probe = 0
    for name, frame in malformed_frames():
        seen = len(prober.latencies)
        start = time.monotonic()
        try:
            await ws.send(frame)
        except websockets.exceptions.ConnectionClosed:
            pass
        expects_answer = not name.startswith("Response")
        outcome = await receive_or_close(ws, 30 if expects_answer else 0.5)
        elapsed = time.monotonic() - start
        if isinstance(outcome, dict):
            summary = {"Status": outcome.get("Status"),
                       "Reason": (outcome.get("Reason") or "")[:80]}
        else:
            summary = outcome
        await asyncio.sleep(0.1)
        beside = max(prober.latencies[seen:] or [0])
        report("malformed", frame=name[:60], answer=summary, ms=round(elapsed * 1000, 1),
               prober_max_ms=round(beside * 1000, 1))
        if service.process.poll() is not None:
            fault("malformed", "service ended after %r: %s" % (name, service.stderr()[-2000:]))
            return
        if outcome == "silent" and expects_answer:
            fault("malformed", "no answer to %r within 30 s" % name)
        if isinstance(outcome, dict) and outcome.get("Status") == 200 and (
                ".." in name or "%00" in name or "nul" in name):
            fault("malformed", "%r answered 200: %s" % (name, json.dumps(outcome)[:300]))
        if isinstance(outcome, dict) and (outcome.get("Status") or 0) >= 500 and not \
                name.startswith(("POST", "PUT", "DEL")) and "AppServer" not in name:
            fault("malformed", "%r answered %s" % (name, json.dumps(outcome)[:300]))
        worst_probe = max(worst_probe, await probe(service))
        if not isinstance(outcome, dict) and outcome != "silent":
            closes += 1
            ws = await websockets.connect(service.url, open_timeout=10, max_size=None)
    await ws.close()
    await prober.stop()
    report("malformed", **prober.figures())
    if prober.figures()["max_ms"] > 1000:
        fault("malformed", "a prober beside the hostile client waited %s ms"
              % prober.figures()["max_ms"])
    after = resident_kb(pid)
    report("malformed", closes=closes, worst_probe_ms=round(worst_probe * 1000, 1),
           rss_before_kb=before, rss_after_kb=after)
    if worst_probe > 2:
        fault("malformed", "a well-behaved client waited %.1f s" % worst_probe)


async def phase_conns(service, count=500, slow=20):
    """Many connections: idle ones, half-done handshakes, slow readers with events streaming
    to them, clients that leave mid-request; a prober measures the latency meanwhile."""
    pid = service.process.pid
    rss0, fds0, thr0 = resident_kb(pid), fds_of(pid), threads_of(pid)
    prober = Prober(service, 0.1, 5)
    prober.start()
    idle = []
    mark("conns", "opening %d connections" % count)
    start = time.monotonic()
    for _ in range(count):
        idle.append(await websockets.connect(service.url, open_timeout=30))
    opened = time.monotonic() - start
    half = []
    for _ in range(50):
        sock = socket.create_connection(("127.0.0.1", service.port))
        sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n")
        half.append(sock)
    raw = []
    for _ in range(50):
        sock = socket.create_connection(("127.0.0.1", service.port))
        sock.sendall(b"\x00\xff garbage that is no HTTP\r\n\r\n")
        raw.append(sock)

    mark("conns", "slow readers")
    # Slow readers subscribed to an event that a writer fills.
    readers = []
    for _ in range(slow):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.connect(("127.0.0.1", service.port))
        ws = await websockets.connect(service.url, sock=sock, max_queue=1, open_timeout=30)
        client = svc.Client(ws)
        answer = await client.request("POST", "kelvor://KDX/EventListener",
                                      {"Uri": "kelvor://KDX/Version"})
        if answer.get("Status") != 200:
            fault("conns", "subscription answered %s" % answer)
        readers.append(client)
    writer = await svc.Client.connect(service.url)
    mark("conns", "writing events")
    event = {"x": "e" * 100000}
    puts_start = time.monotonic()
    slowest_put = 0
    for _ in range(300):
        t = time.monotonic()
        answer = await writer.request("PUT", "kelvor://KDX/Version", event, timeout=30)
        slowest_put = max(slowest_put, time.monotonic() - t)
    puts = time.monotonic() - puts_start
    rss_peak = resident_kb(pid)

    # Clients that leave mid-request: a forwarded GET to a booking client that never answers,
    # and plain requests, each followed by an abort of the TCP connection.
    mark("conns", "leavers")
    silent = await svc.Client.connect(service.url)
    booked = await silent.request("POST", "kelvor://", {"Hostile": ""})
    for k in range(100):
        leaver = await svc.Client.connect(service.url)
        await leaver.send("GET", "kelvor://Hostile" if k % 2 else "kelvor://KDX", "")
        leaver.ws.transport.abort()
    # and the booking client leaves too while requests wait on it
    asker = await svc.Client.connect(service.url)
    for _ in range(50):
        await asker.send("GET", "kelvor://Hostile")
    await asyncio.sleep(0.2)
    silent.ws.transport.abort()
    statuses = [(await asker.receive(timeout=20)).get("Status") for _ in range(50)]
    if set(statuses) - {503, 408, 404}:
        fault("conns", "requests to a booking client that left: %s" % statuses)
    await asker.close()

    mark("conns", "aborting")
    for ws in idle:
        ws.transport.abort()
    for client in readers:
        client.ws.transport.abort()
    for sock in half + raw:
        sock.close()
    await writer.close()
    await asyncio.sleep(5)
    await prober.stop()
    rss1, fds1, thr1 = resident_kb(pid), fds_of(pid), threads_of(pid)
    dropped = service.log().count("does not read its output")
    report("conns", connections=count, open_s=round(opened, 2), slow_readers=slow,
           slow_readers_dropped=dropped, puts=300, puts_s=round(puts, 2),
           slowest_put_ms=round(slowest_put * 1000, 1), booked=booked.get("Status"),
           left_statuses=sorted(set(statuses)), rss_kb=[rss0, rss_peak, rss1],
           fds=[fds0, fds1], threads=[thr0, thr1], **prober.figures())
    if prober.figures()["max_ms"] > 2000 or prober.errors:
        fault("conns", "the prober waited %s ms, errors %s" % (prober.figures()["max_ms"],
                                                                prober.errors[:3]))
    if fds1 > fds0 + 5:
        fault("conns", "file descriptors %d before, %d after" % (fds0, fds1))


# ---- legacy watches ---------------------------------------------------------------------

def add_network_row(service, name, kind, port, log_options=None):
    path = os.path.join(service.dir, "Devices.xml")
    tree = ElementTree.parse(path)
    rows = [row for row in tree.getroot().findall("device")
            if row.get("name") == name and row.get("type") == kind]
    row = copy.deepcopy(rows[0])
    row.remove(row.find("port"))
    row.insert(0, ElementTree.fromstring(
        "<port type=\"NETWORK\"><match><type>network</type></match><options>"
        "<tcpaddress>127.0.0.1</tcpaddress><tcpport>%d</tcpport></options></port>" % port))
    if log_options:
        options = row.find("options")
        options.remove(options.find("log"))
        options.append(ElementTree.fromstring(log_options))
    tree.getroot().append(row)
    tree.write(path)


class Simulator:
    def __init__(self, binary, port, *args):
        self.process = subprocess.Popen(
            [binary, "--listen", str(port), *args], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        assert int(self.process.stdout.readline()) == port

    def tell(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def count(self, message, sub_id):
        self.tell("count %d %d" % (message, sub_id))
        return int(self.process.stdout.readline())

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def prepare_watches(service, binary):
    """Rows for a Moa and a Wren watch on network ports; answers their (serial, port, args)."""
    tag = os.getpid() % 100000
    moa_port, wren_port = svc.free_port(), svc.free_port()
    log_options = subprocess.run([binary, "--moa-log-options"], capture_output=True, text=True,
                                 check=True).stdout.strip()
    add_network_row(service, "Kelvor Strata3 Crest", "Moa", moa_port, log_options)
    add_network_row(service, "Kelvor Strata", "Wren", wren_port)
    return [("MOAHX%05d" % tag, moa_port, ["--moa", "--samples", "3000"]),
            ("WRNHX%05d" % tag, wren_port, ["--name", "Wren", "--hw", "71.0.0", "--sw", "1.6.3"])]


async def wait_listed(client, serials, limit=90):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        answer = await client.request("GET", "kelvor://KDX/ConnectedDevices", timeout=30)
        if all(s in answer["Body"].get("Devices", []) for s in serials):
            return True
        await asyncio.sleep(0.2)
    return False


def route(number, name, points, marker):
    """Every point of a route carries its route's marker, so a mixed route shows."""
    return {"Header": {"Id": number, "Name": name, "ActivityId": 3, "Distance": points,
                       "LastModifiedDate": 1},
            "Data": {"RoutePoints": [{"Latitude": marker, "Longitude": 24 + i * 1e-4,
                                      "RelativeDistance": i} for i in range(points)]}}


async def route_worker(url, serial, worker, rounds, answers):
    """One client editing its own routes: ids 10*worker+1.., latitude marker worker+1."""
    client = await svc.Client.connect(url)
    base = "kelvor://KDX/Routes/" + serial
    access = "kelvor://%s/Settings/Navigation/Route/" % serial
    try:
        for k in range(rounds):
            number = 10 * (worker + 1) + k % 3
            op = k % 4
            if op in (0, 1):
                answer = await client.request(
                    "PUT", base, route(number, "W%dR%d" % (worker, number), 20 + k, worker + 1),
                    timeout=120)
            elif op == 2:
                answer = await client.request("GET", base + "/%d" % number, timeout=120)
            else:
                answer = await client.request("DEL", access + str(number), timeout=120)
            answers.append((serial[:3], op, answer.get("Status"), answer.get("Reason")))
            logbook = await client.request("GET", "kelvor://KDX/Logbook/%s/entries" % serial,
                                           timeout=120)
            answers.append((serial[:3], "logbook", logbook.get("Status"),
                            logbook.get("Reason")))
    finally:
        await client.close()


async def check_routes(client, serial, phase):
    """Every route on the watch is whole: its points carry the marker of the worker that its
    name names (a watch may renumber routes, so the name is the identity). Answers the names."""
    ids = await client.request("GET", "kelvor://%s/Settings/Navigation/RouteList" % serial,
                               timeout=120)
    if ids.get("Status") != 200:
        fault(phase, "route list of %s: %s" % (serial, ids))
        return []
    found = ids["Body"]["Content"]["ids"]
    names = []
    for index, number in enumerate(found):
        name = await client.request(
            "GET", "kelvor://%s/Settings/Navigation/RouteList/%d/Name" % (serial, index),
            timeout=120)
        answer = await client.request("GET", "kelvor://KDX/Routes/%s/%d" % (serial, number),
                                      timeout=120)
        if name.get("Status") != 200 or answer.get("Status") != 200:
            fault(phase, "route %d of %s listed but answered %s %s" % (number, serial, name,
                                                                      answer))
            continue
        text = name["Body"]["Content"]
        names.append(text)
        worker = int(text[1:].split("R")[0])
        markers = {p["Latitude"] for p in answer["Body"]["RoutePoints"]}
        if markers != {worker + 1}:
            fault(phase, "route %d (%s) of %s mixed: markers %s" % (number, text, serial,
                                                                    markers))
    if len(found) != len(set(found)) or len(names) != len(set(names)):
        fault(phase, "routes of %s repeat: %s %s" % (serial, found, names))
    return names


async def phase_legacy(service, simulators, serials):
    client = await svc.Client.connect(service.url)
    if not await wait_listed(client, serials):
        fault("legacy", "watches never listed")
        return
    for serial in serials:
        await client.request("POST", "kelvor://KDX/Routes/" + serial, [], timeout=120)
        init = await client.request("GET", "kelvor://KDX/Logbook/%s/init" % serial, timeout=120)
        report("legacy", serial=serial, init=init.get("Status"))
    prober = Prober(service, 0.2)
    prober.start()

    # Concurrent editors on both watches, each on its own ids.
    answers = []
    start = time.monotonic()
    workers = [route_worker(service.url, serial, w, 12, answers)
               for serial in serials for w in range(4)]
    await asyncio.gather(*workers)
    elapsed = time.monotonic() - start
    statuses = {}
    for watch, op, status, reason in answers:
        key = "%s:%s %s %s" % (watch, op, status, reason)
        statuses[key] = statuses.get(key, 0) + 1
    report("legacy", concurrent_requests=len(answers), seconds=round(elapsed, 1),
           statuses=statuses)
    for key in statuses:
        watch_op, status, reason = key.split(" ", 2)
        # A watch that numbers its routes by place (the Wren) takes a PUT of a number that
        # another route holds as that route's update, and refuses a name already listed.
        renumbered = watch_op.startswith("WRN") and status == "400" and "already exists" in reason
        if renumbered:
            continue
        if status not in ("200", "409", "404") or (status == "404" and "not available" not in
                                                   reason and "doesn't exist" not in reason):
            fault("legacy", "unexpected answer %s" % key)
    for serial in serials:
        found = await check_routes(client, serial, "legacy")
        report("legacy", serial=serial, routes_left=found)

    # Serialised edits by several clients must all stay: nothing lost.
    for serial in serials:
        await client.request("POST", "kelvor://KDX/Routes/" + serial, [], timeout=120)
        clients = [await svc.Client.connect(service.url) for _ in range(4)]
        for w, c in enumerate(clients):
            answer = await c.request("PUT", "kelvor://KDX/Routes/" + serial,
                                     route(10 * (w + 1), "S%dR" % w, 30, w + 1), timeout=120)
            if answer.get("Status") != 200:
                fault("legacy", "serial PUT on %s: %s" % (serial, answer))
        found = await check_routes(client, serial, "legacy")
        if sorted(found) != ["S0R", "S1R", "S2R", "S3R"]:
            fault("legacy", "routes lost on %s: %s" % (serial, found))
        for c in clients:
            await c.close()

    # A client leaving while its logbook read is held by the watch.
    moa = simulators[0]
    moa_serial = serials[0]
    entries = await client.request("GET", "kelvor://KDX/Logbook/%s/entries" % moa_serial,
                                   timeout=120)
    log_id = entries["Body"]["elements"][0]["Id"]
    moa.tell("silent 11 23 1")
    reads = moa.count(11, 23)
    leaver = await svc.Client.connect(service.url)
    await leaver.send("GET", "kelvor://KDX/Logbook/%s/byid/%d/data" % (moa_serial, log_id))
    deadline = time.monotonic() + 30
    while moa.count(11, 23) == reads and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    leaver.ws.transport.abort()
    # A big route PUT from a client that leaves at once.
    leaver2 = await svc.Client.connect(service.url)
    await leaver2.send("PUT", "kelvor://KDX/Routes/" + serials[1],
                       route(99, "Big", 9000, 9))
    leaver2.ws.transport.abort()
    t = time.monotonic()
    other = await client.request("GET", "kelvor://KDX/Version", timeout=30)
    version_ms = (time.monotonic() - t) * 1000
    moa.tell("silent 11 23 0")
    t = time.monotonic()
    after = None
    while time.monotonic() - t < 60:
        after = await client.request("GET", "kelvor://KDX/Logbook/%s/entries" % moa_serial,
                                     timeout=120)
        if after.get("Status") != 409:
            break
        await asyncio.sleep(0.2)
    report("legacy", held_read_left=True, version_while_held_ms=round(version_ms, 1),
           version=other.get("Status"), entries_after=after.get("Status"),
           watch_free_after_s=round(time.monotonic() - t, 2))
    if after.get("Status") != 200:
        fault("legacy", "the watch stays busy after its client left: %s" % after)
    await prober.stop()
    report("legacy", **prober.figures())
    if prober.figures()["max_ms"] > 2000:
        fault("legacy", "the prober waited %s ms beside the watches" % prober.figures()["max_ms"])
    await client.close()


async def phase_rss(service, count=20000, serial=None):
    """Resident size before and after many requests of every kind."""
    pid = service.process.pid
    kinds = [
        request("GET", "kelvor://KDX/Version"),
        request("GET", "kelvor://KDX/Nowhere"),
        request("GET", "kelvor://AppServer"),
        request("PUT", "kelvor://KDX/Version", {"x": "y" * 200}),
        request("POST", "kelvor://KDX/EventListener", {"Uri": "kelvor://KDX/Nothing"}),
        {"Type": "Response", "Method": "GET", "Status": 200, "Body": {"x": 1}},
        "not json",
        request("GET", "kelvor://KDX/" + "x" * 2000),
    ]
    if serial:
        kinds.append(request("GET", "kelvor://KDX/Logbook/%s/entries" % serial))
        kinds.append(request("GET", "kelvor://%s/Settings/Navigation/RouteList" % serial))

    async def burst(client, first, n, batch=50):
        for start in range(first, first + n, batch):
            expected = 0
            for request_id in range(start, min(start + batch, first + n)):
                kind = kinds[request_id % len(kinds)]
                if isinstance(kind, str):
                    await client.ws.send(kind)
                    expected += 1
                    continue
                message = dict(kind, RequestId=request_id)
                await client.ws.send(json.dumps(message))
                expected += message["Type"] == "Request"
            for _ in range(expected):
                await client.receive(timeout=120)

    clients = [await svc.Client.connect(service.url) for _ in range(4)]
    await asyncio.gather(*(burst(c, 1, 500) for c in clients))
    before = resident_kb(pid)
    t = time.monotonic()
    samples = []
    per = count // len(clients)
    for step in range(5):
        await asyncio.gather(*(burst(c, 1000 + step * per // 5, per // 5) for c in clients))
        samples.append(resident_kb(pid))
    elapsed = time.monotonic() - t
    for c in clients:
        await c.close()
    after = resident_kb(pid)
    report("rss", requests=count, seconds=round(elapsed, 1), rss_before_kb=before,
           rss_samples_kb=samples, rss_after_kb=after, growth_kb=after - before,
           threads=threads_of(pid), fds=fds_of(pid))
    if after - before > 4000:
        fault("rss", "resident size grew by %d kB over %d requests" % (after - before, count))


async def phase_stop(service, serial=None, simulator=None):
    """SIGTERM with clients connected and requests in flight: how long until the exit."""
    silent = await svc.Client.connect(service.url)
    await silent.request("POST", "kelvor://", {"Held": ""})
    clients = [await svc.Client.connect(service.url) for _ in range(50)]
    for k, c in enumerate(clients):
        for _ in range(5):
            await c.send("GET", "kelvor://Held" if k % 2 else "kelvor://KDX/Version")
    if serial and simulator:
        reader = await svc.Client.connect(service.url)
        entries = await reader.request("GET", "kelvor://KDX/Logbook/%s/entries" % serial,
                                       timeout=60)
        simulator.tell("silent 11 23 1")
        await reader.send("GET", "kelvor://KDX/Logbook/%s/byid/%d/data"
                              % (serial, entries["Body"]["elements"][0]["Id"]))
        await asyncio.sleep(0.5)
    await asyncio.sleep(0.3)
    start = time.monotonic()
    service.signal(signal.SIGTERM)
    if os.environ.get("STACKS"):
        await asyncio.sleep(1.5)
        if service.process.poll() is None:
            with open(os.environ["STACKS"], "w") as out:
                subprocess.run(["gdb", "-p", str(service.process.pid), "-batch", "-ex",
                                "thread apply all bt 40"], stdout=out, stderr=subprocess.STDOUT)
    try:
        code = await asyncio.get_event_loop().run_in_executor(None, service.wait, 60)
    except subprocess.TimeoutExpired:
        code = None
    elapsed = time.monotonic() - start
    report("stop", exit=code, seconds=round(elapsed, 2), clients=51,
           held_device_read=bool(serial))
    if code is None:
        fault("stop", "no exit within 60 s of SIGTERM")
        service.process.kill()
    elif code != 0 or elapsed > 5:
        fault("stop", "exit %s after %.2f s" % (code, elapsed))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("config")
    parser.add_argument("--simulator")
    parser.add_argument("--phases", default="malformed,conns,legacy,rss,stop")
    parser.add_argument("--requests", type=int, default=20000)
    args = parser.parse_args()
    phases = args.phases.split(",")

    def service_for(*watches):
        service = svc.Service(args.binary, args.config)
        sims = []
        serials = []
        if watches and args.simulator:
            for serial, port, sim_args in prepare_watches(service, args.simulator):
                serials.append((serial, port, sim_args))
        service.start()
        for serial, port, sim_args in serials:
            sims.append(Simulator(args.simulator, port, "--serial", serial, *sim_args))
        return service, sims, [s[0] for s in serials]

    for phase in phases:
        with_watches = phase in ("legacy", "stop", "rss") and args.simulator
        service, sims, serials = service_for(*(["w"] if with_watches else []))
        try:
            if phase == "malformed":
                asyncio.run(phase_malformed(service))
            elif phase == "conns":
                asyncio.run(phase_conns(service))
            elif phase == "legacy":
                asyncio.run(phase_legacy(service, sims, serials))
            elif phase == "rss":
                async def rss():
                    if serials:
                        client = await svc.Client.connect(service.url)
                        await wait_listed(client, serials)
                        await client.close()
                    await phase_rss(service, args.requests, serials[0] if serials else None)
                asyncio.run(rss())
            elif phase == "stop":
                async def stop():
                    if serials:
                        client = await svc.Client.connect(service.url)
                        await wait_listed(client, serials)
                        await client.close()
                    await phase_stop(service, serials[0] if serials else None,
                                     sims[0] if sims else None)
                asyncio.run(stop())
            if service.process.poll() is not None and phase != "stop":
                fault(phase, "service ended: %s" % service.stderr()[-2000:])
        except Exception as e:  # noqa: BLE001 - report and go on with the next phase
            import traceback
            traceback.print_exc()
            fault(phase, "driver stopped: %r" % e)
        finally:
            for sim in sims:
                sim.stop()
            if os.environ.get("KEEP"):
                print("kept", service.dir)
                service.dir = "/nonexistent-keep"
            service.close()
    print("faults: %d" % len(FAULTS))
    for phase, text in FAULTS:
        print("  %s: %s" % (phase, text))
    return 1 if FAULTS else 0


if __name__ == "__main__":
    sys.exit(main())
