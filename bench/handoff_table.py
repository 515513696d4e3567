#!/usr/bin/env python3
"""Per-hand-off latency table of middleware GET round trips.

Reads the stamp files that a build with KDX_LATTICE_HANDOFF_TRACE=ON writes at exit (one per
process, into the folder named by the environment variable KDX_LATTICE_HANDOFF_TRACE), for
example after

    KDX_LATTICE_HANDOFF_TRACE=/tmp/t build-trace/bench/bench_lattice_link \
        --benchmark_filter='LatticeGetRoundTrip/1$'

and prints the median and 99th percentile of every step of the round trips, in microseconds.
Usage: handoff_table.py FILE... (the client's and the peer's files).
"""
import statistics
import sys

DISPATCH, SEND_START, WRITTEN, RECEIVED, COMM_RESULT, CONTEXT = range(6)
GET_REQUEST, GET_RESULT = 13, 5

# (name, from, to, why the hand-off is there); a point is (side, step, message type).
STEPS = [
    ("client context -> client LT_COMM (send event)", ("c", DISPATCH, GET_REQUEST),
     ("c", SEND_START, GET_REQUEST), "sends leave on the communication thread"),
    ("client socket write", ("c", SEND_START, GET_REQUEST), ("c", WRITTEN, GET_REQUEST),
     "TCP send"),
    ("client write start -> peer IP receiver has the frame", ("c", SEND_START, GET_REQUEST),
     ("p", RECEIVED, GET_REQUEST), "frames arrive on the receiver thread"),
    ("peer IP receiver -> peer context", ("p", RECEIVED, GET_REQUEST),
     ("p", CONTEXT, GET_REQUEST), "requests run in the provider's context"),
    ("peer provider (work, no hand-off)", ("p", CONTEXT, GET_REQUEST),
     ("p", DISPATCH, GET_RESULT), "provider work"),
    ("peer context -> peer LT_COMM (send event)", ("p", DISPATCH, GET_RESULT),
     ("p", SEND_START, GET_RESULT), "sends leave on the communication thread"),
    ("peer socket write", ("p", SEND_START, GET_RESULT), ("p", WRITTEN, GET_RESULT),
     "TCP send"),
    ("peer write start -> client IP receiver has the frame", ("p", SEND_START, GET_RESULT),
     ("c", RECEIVED, GET_RESULT), "frames arrive on the receiver thread"),
    ("client IP receiver -> client LT_COMM (event 3)", ("c", RECEIVED, GET_RESULT),
     ("c", COMM_RESULT, GET_RESULT), "results pass through the communication thread"),
    ("client LT_COMM -> client context", ("c", COMM_RESULT, GET_RESULT),
     ("c", CONTEXT, GET_RESULT), "results are delivered in the caller's context"),
    ("whole round trip (client dispatch -> client context)", ("c", DISPATCH, GET_REQUEST),
     ("c", CONTEXT, GET_RESULT), ""),
]
NEEDED = {point for _, a, b, _ in STEPS for point in (a, b)}


def read(path):
    with open(path) as f:
        return [tuple(int(x) for x in line.split()) for line in f if line.strip()]


def main(paths):
    files = [read(p) for p in paths]
    # The client is the process that dispatched the GET requests.
    sides = ["c" if any(r[1] == DISPATCH and r[2] == GET_REQUEST for r in f) else "p"
             for f in files]
    stamps = sorted((ns, side, step, kind, rid)
                    for f, side in zip(files, sides) for ns, step, kind, rid in f)
    open_chains, done = {}, []
    for ns, side, step, kind, rid in stamps:
        point = (side, step, kind)
        if point not in NEEDED:
            continue
        if point == ("c", DISPATCH, GET_REQUEST):
            open_chains[rid] = {point: ns}
            continue
        chain = open_chains.get(rid)
        if chain is None or point in chain:
            continue
        chain[point] = ns
        if len(chain) == len(NEEDED):
            done.append(open_chains.pop(rid))
    if not done:
        sys.exit("no complete round trip in the stamps")
    print(f"{len(done)} round trips")
    print("| step | median µs | p99 µs | why |")
    print("|---|---|---|---|")
    for name, a, b, why in STEPS:
        values = sorted((c[b] - c[a]) / 1000.0 for c in done)
        p99 = values[min(len(values) - 1, int(len(values) * 0.99))]
        print(f"| {name} | {statistics.median(values):.1f} | {p99:.1f} | {why} |")


if __name__ == "__main__":
    main(sys.argv[1:])
