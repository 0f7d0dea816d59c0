"""The README's figures for encwire.AsyncClient: 1,000 calls in flight from
one asyncio loop, beside the blocking encwire.Client in threads (one client
each), against one `encwire serve`. Run by hand (no pytest):

    PYTHONPATH=build/ci/python python3 bench/python/async_bench.py build/ci/tools/encwire
"""

import asyncio
import re
import subprocess
import sys
import threading
import time

import encwire

CALLS = 50000


def start_service(tool):
    process = subprocess.Popen([tool, "serve", "--port", "0", "--threads", "2"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    for line in process.stdout:
        match = re.match(r"listening on (127\.0\.0\.1:\d+)", line)
        if match:
            return process, match.group(1)
    raise SystemExit("encwire serve did not say where it listens")


def async_rate(address, in_flight, connections):
    async def main():
        async with encwire.AsyncClient(address, connections=connections,
                                       max_in_flight_per_connection=in_flight // connections,
                                       max_outstanding=in_flight) as client:
            params = encwire.SessionParams()
            started = time.perf_counter()
            await asyncio.gather(*(client.request(params) for _ in range(CALLS)))
            return CALLS / (time.perf_counter() - started)
    return asyncio.run(main())


def threads_rate(address, threads):
    clients = [encwire.Client(address, timeout=10) for _ in range(threads)]
    params = encwire.SessionParams()

    def run(client):
        for _ in range(CALLS // threads):
            client.request(params)
    workers = [threading.Thread(target=run, args=(client,)) for client in clients]
    started = time.perf_counter()
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return (CALLS // threads * threads) / (time.perf_counter() - started)


def main():
    process, address = start_service(sys.argv[1])
    try:
        for connections in (1, 4):
            print(f"AsyncClient, 1,000 in flight on {connections} connection(s): "
                  f"{async_rate(address, 1000, connections):,.0f} requests/s")
        for threads in (1, 8, 64):
            print(f"Client in {threads} thread(s), one each: "
                  f"{threads_rate(address, threads):,.0f} requests/s")
    finally:
        process.terminate()
        process.wait()


if __name__ == "__main__":
    main()
