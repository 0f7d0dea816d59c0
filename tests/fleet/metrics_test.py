"""The service's metrics as Prometheus sees them: `promtool check metrics`
accepts the exposition, and a real Prometheus server scraping a running
service answers a query for the requests counter.

    metrics_test.py ENCWIRE PROMETHEUS PROMTOOL
"""

import json
import shutil
import subprocess
import sys
import time
import urllib.parse
import urllib.request

from fleetlib import Instance, fail, free_port, kill_all, wait_for, workdir


def get(url):
    with urllib.request.urlopen(url, timeout=5) as response:
        return response.read().decode()


def main():
    encwire, prometheus, promtool = sys.argv[1:4]
    work = workdir()
    metrics_port = free_port()
    service = Instance(encwire, free_port(), work, "encwire",
                       ["--metrics", "127.0.0.1:%d" % metrics_port])
    scraper = None
    try:
        service.start()
        # A request answered and one rejected, so that both outcomes count.
        to = "127.0.0.1:%d" % service.port
        subprocess.run([encwire, "send", "--to", to], input=b'{"profile": "MAIN10"}',
                       stdout=subprocess.DEVNULL, check=True)
        subprocess.run([encwire, "send", "--to", to, "--raw"], input=b"\x01",
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        text = get("http://127.0.0.1:%d/metrics" % metrics_port)
        check = subprocess.run([promtool, "check", "metrics"], input=text.encode(),
                               capture_output=True)
        if check.returncode != 0:
            fail("promtool check metrics:\n" + check.stdout.decode() + check.stderr.decode())
        print("promtool check metrics: clean (%d lines)" % len(text.splitlines()))

        port = free_port()
        config = "%s/prometheus.yml" % work
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: encwire\n    static_configs:\n"
                    "      - targets: ['127.0.0.1:%d']\n" % metrics_port)
        log = open("%s/prometheus.log" % work, "wb")
        scraper = subprocess.Popen(
            [prometheus, "--config.file=" + config, "--storage.tsdb.path=%s/data" % work,
             "--web.listen-address=127.0.0.1:%d" % port],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        log.close()
        query = "http://127.0.0.1:%d/api/v1/query?query=%s" % (
            port, urllib.parse.quote("sum(encwire_requests_total)"))

        def answered():
            try:
                result = json.loads(get(query))["data"]["result"]
            except Exception:  # not up yet, or not scraped yet
                return False
            return bool(result) and float(result[0]["value"][1]) >= 2

        took = wait_for(answered, 60, "Prometheus's query for encwire_requests_total")
        print("Prometheus scraped the service: encwire_requests_total answered after %.1f s"
              % took)
    finally:
        if scraper:
            scraper.terminate()
            scraper.wait()
        kill_all(service)
    shutil.rmtree(work, ignore_errors=True)
    print("PASS")


if __name__ == "__main__":
    main()
