"""The Python figures of docs/performance.md: encwire's encode/decode per
call beside a pure-Python struct codec of the same message (struct_codec.py),
and requests per second through encwire.Client beside the C++ client
(`encwire send --count`) and a subprocess `encwire send` per request.

    PYTHONPATH=build/ci/python python3 bench/python/bench.py build/ci/tools/encwire
"""

import os
import re
import subprocess
import sys
import time
import timeit

sys.path.insert(0, os.path.dirname(__file__))

import encwire  # noqa: E402
import struct_codec  # noqa: E402


def per_call(statement, number, repeat=7):
    """The median over `repeat` runs of `number` calls, in microseconds."""
    runs = sorted(timeit.repeat(statement, number=number, repeat=repeat))
    return runs[len(runs) // 2] / number * 1e6


def start_service(tool):
    process = subprocess.Popen([tool, "serve", "--port", "0", "--threads", "1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    for line in process.stdout:
        match = re.fullmatch(r"listening on (127\.0\.0\.1:\d+)\n", line)
        if match:
            return process, match.group(1)
    raise SystemExit("encwire serve did not start")


def main():
    tool = sys.argv[1]
    params = encwire.SessionParams(profile=encwire.Profile.MAIN10, opt_u32_1=4000)
    baseline = struct_codec.session_params_t(profile=2, opt_u32_1=4000)
    wire = encwire.encode(params)
    # The struct codec writes the members of version 1; members added since
    # follow in encwire's bytes, and the baseline reads its own.
    hand = struct_codec.encode(baseline)
    assert wire[:len(hand)] == hand
    later = len(wire) - len(hand)
    default = encwire.encode(encwire.SessionParams())
    assert wire[len(hand):] == default[len(default) - later:]
    assert struct_codec.decode(hand) == baseline

    number = 100000
    print("session params, per call (median of 7 runs of %d):" % number)
    rows = [
        ("encode", lambda: encwire.encode(params), lambda: struct_codec.encode(baseline)),
        ("decode", lambda: encwire.decode(wire, encwire.SessionParams),
         lambda: struct_codec.decode(hand)),
    ]
    for name, ours, theirs in rows:
        a, b = per_call(ours, number), per_call(theirs, number)
        print("  %s: encwire %.2f us, struct %.2f us (%.1fx)" % (name, a, b, b / a))

    process, address = start_service(tool)
    try:
        client = encwire.Client(address, timeout=10)
        requests = 20000
        for _ in range(1000):
            client.request(params)
        started = time.perf_counter()
        for _ in range(requests):
            client.request(params)
        seconds = time.perf_counter() - started
        print("encwire.Client, %d requests on one connection: %.0f requests/s (%.1f us each)"
              % (requests, requests / seconds, seconds / requests * 1e6))
        sent = subprocess.run([tool, "send", "--to", address, "--count", str(requests), "-"],
                              input=encwire.to_json(params), capture_output=True, text=True,
                              check=True)
        print("encwire send --count %d (the C++ client): %s" % (requests, sent.stdout.strip()
                                                                 .replace("\n", "; ")))
        runs = 50
        started = time.perf_counter()
        for _ in range(runs):
            subprocess.run([tool, "send", "--to", address, "-"], input=encwire.to_json(params),
                           capture_output=True, text=True, check=True)
        print("a subprocess encwire send per request: %.1f ms each"
              % ((time.perf_counter() - started) / runs * 1e3))
    finally:
        process.terminate()
        process.wait()


if __name__ == "__main__":
    main()
