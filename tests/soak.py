#!/usr/bin/env python3
"""Soak: mixed traffic at saturation against `keldra serve` for a while, watching for faults.

wrk (tests/soak.lua) sends lists, views, creates (some with a file), updates, deletes, token
refreshes and sign-ins over 64 keep-alive connections, while realtime subscribers (some on the
whole collection, some on single records) read their event streams and connect again whenever
the server drops one. Each minute the script prints the server's resident memory and the 5xx
answers seen so far; at the end it checks that there was no 5xx answer and that the resident
memory at the end is within 10% of the memory after the first minute.

Run on demand (not part of `make test`):
    tests/soak.py [path/to/keldra] [minutes, default 10]
"""
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import served

BIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/keldra")
MINUTES = int(sys.argv[2]) if len(sys.argv) > 2 else 10
HERE = os.path.dirname(os.path.abspath(__file__))
COLLECTION_SUBSCRIBERS = 10
RECORD_SUBSCRIBERS = 40


def start(work):
    return served.start(BIN, work)


def call(address, method, path, body=None, token=None):
    host, port = address.rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=30)
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = token
    conn.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
    response = conn.getresponse()
    data = response.read()
    conn.close()
    return response.status, json.loads(data) if data else None


def memory_mib(pid):
    """The resident memory in MiB: total, anonymous (heap, stacks) and file-backed (code)."""
    values = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name = line.split(":")[0]
            if name in ("VmRSS", "RssAnon", "RssFile"):
                values[name] = int(line.split()[1]) / 1024
    return values.get("VmRSS", 0.0), values.get("RssAnon", 0.0), values.get("RssFile", 0.0)


class Subscribers:
    """Event-stream readers that subscribe and read until told to stop."""

    def __init__(self, address):
        self.address = address
        self.stopping = False
        self.lock = threading.Lock()
        self.events = 0
        self.reconnects = 0
        self.server_errors = 0

    def run(self, topics):
        host, port = self.address.rsplit(":", 1)
        while not self.stopping:
            try:
                conn = http.client.HTTPConnection(host, int(port), timeout=30)
                conn.request("GET", "/api/realtime")
                stream = conn.getresponse()
                if stream.status >= 500:
                    with self.lock:
                        self.server_errors += 1
                client_id = None
                for raw in stream:
                    line = raw.decode().rstrip("\r\n")
                    if line.startswith("data:") and client_id is None:
                        client_id = json.loads(line[5:])["clientId"]
                        status, _ = call(self.address, "POST", "/api/realtime",
                                         {"clientId": client_id, "subscriptions": topics})
                        if status >= 500:
                            with self.lock:
                                self.server_errors += 1
                    elif line.startswith("data:"):
                        with self.lock:
                            self.events += 1
                    if self.stopping:
                        break
                conn.close()
            except (OSError, http.client.HTTPException, ValueError):
                pass
            with self.lock:
                self.reconnects += 1


def main():
    work = tempfile.mkdtemp(prefix="kd-soak-")
    subprocess.run([BIN, "superuser", "upsert", "root@example.com", "root-password-1"],
                   cwd=work, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    proc, address = start(work)
    _, auth = call(address, "POST", "/api/collections/_superusers/auth-with-password",
                   {"identity": "root@example.com", "password": "root-password-1"})
    root = auth["token"]
    status, data = call(address, "POST", "/api/collections", {
        "name": "soak", "type": "base", "listRule": "", "viewRule": "", "createRule": "",
        "updateRule": "", "deleteRule": "",
        "fields": [{"name": "title", "type": "text"}, {"name": "views", "type": "number"},
                   {"name": "doc", "type": "file", "maxSize": 100000}]}, root)
    if status != 200:
        raise SystemExit(f"collection: {status} {data}")
    status, data = call(address, "POST", "/api/collections/users/records", {
        "email": "soak@example.com", "password": "soak-password-1",
        "passwordConfirm": "soak-password-1"}, root)
    if status != 200:
        raise SystemExit(f"user: {status} {data}")
    _, auth = call(address, "POST", "/api/collections/users/auth-with-password",
                   {"identity": "soak@example.com", "password": "soak-password-1"})

    subscribers = Subscribers(address)
    readers = [threading.Thread(target=subscribers.run, args=(["soak/*"],), daemon=True)
               for _ in range(COLLECTION_SUBSCRIBERS)]
    readers += [threading.Thread(target=subscribers.run,
                                 args=([f"soak/s{t:02d}{n:012d}" for t in (1, 2)],), daemon=True)
                for n in range(1, RECORD_SUBSCRIBERS + 1)]
    for reader in readers:
        reader.start()

    seconds = MINUTES * 60
    load = subprocess.Popen(
        ["wrk", "-t2", "-c64", f"-d{seconds}s", "-s", os.path.join(HERE, "soak.lua"),
         f"http://{address}", "--", auth["token"], "soak@example.com", "soak-password-1"],
        stdout=subprocess.PIPE, text=True)
    samples = []
    print(f"{'minute':>6} {'rss MiB':>9} {'anon':>7} {'file':>7} {'events':>10} {'reconnects':>10}"
          f" {'records':>8}", flush=True)
    started = time.monotonic()
    for minute in range(1, MINUTES + 1):
        time.sleep(max(0.0, started + minute * 60 - time.monotonic()))
        rss, anon, file = memory_mib(proc.pid)
        samples.append(rss)
        # The records the mix left in the table (its deletes can miss a create still in flight).
        _, page = call(address, "GET", "/api/collections/soak/records?perPage=1", None, root)
        print(f"{minute:>6} {rss:>9.1f} {anon:>7.1f} {file:>7.1f} {subscribers.events:>10} "
              f"{subscribers.reconnects:>10} {page['totalItems']:>8}", flush=True)
    report = load.communicate()[0]
    subscribers.stopping = True
    print(report)
    server_errors = subscribers.server_errors
    for line in report.splitlines():
        if line.startswith("5xx:"):
            server_errors += int(line.split()[1])
    proc.terminate()
    proc.wait()
    shutil.rmtree(work, ignore_errors=True)  # the request log alone grows by gigabytes

    growth = (samples[-1] - samples[0]) / samples[0] * 100
    print(f"5xx answers: {server_errors}")
    print(f"rss after the first minute {samples[0]:.1f} MiB, at the end {samples[-1]:.1f} MiB "
          f"({growth:+.1f}%)")
    ok = server_errors == 0 and samples[-1] <= samples[0] * 1.10
    print("soak passed" if ok else "soak FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
