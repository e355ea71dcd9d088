#!/usr/bin/env python3
"""Crash loop: creates under load, the server killed at a random moment, then checked.

Each round sends creates from 16 threads to `keldra serve` (about half of them with a file),
kills the server with SIGKILL at a random moment, starts it again on the same data directory,
and checks:
  - PRAGMA integrity_check is "ok" on both databases;
  - every create that was answered 200 is stored, with its file on disk;
  - no stored file belongs to no record (an orphan).

Run on demand (not part of `make test`):
    tests/crash_loop.py [path/to/keldra] [rounds]
"""
import http.client
import json
import os
import random
import signal
import sqlite3
import string
import subprocess
import sys
import tempfile
import threading
import time

import served

BIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/keldra")
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 50
CREATES = 1000
WORKERS = 16


def start(work):
    return served.start(BIN, work)


def call(address, method, path, body=b"", headers=None):
    host, port = address.rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=10)
    conn.request(method, path, body=body, headers=headers or {})
    response = conn.getresponse()
    data = response.read()
    conn.close()
    return response.status, data


def multipart(fields, files):
    boundary = "crashloopboundary"
    parts = []
    for name, value in fields.items():
        parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n'
                     f"{value}\r\n".encode())
    for name, (filename, content) in files.items():
        parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"; '
                     f'filename="{filename}"\r\n\r\n'.encode() + content + b"\r\n")
    parts.append(f"--{boundary}--\r\n".encode())
    return b"".join(parts), f"multipart/form-data; boundary={boundary}"


def new_id():
    return "".join(random.choice(string.ascii_lowercase + string.digits) for _ in range(15))


def main():
    work = tempfile.mkdtemp(prefix="kd-crash-loop-")
    subprocess.run([BIN, "superuser", "upsert", "root@example.com", "root-password-1"],
                   cwd=work, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    proc, address = start(work)
    status, data = call(address, "POST", "/api/collections/_superusers/auth-with-password",
                        json.dumps({"identity": "root@example.com",
                                    "password": "root-password-1"}).encode(),
                        {"Content-Type": "application/json"})
    token = json.loads(data)["token"]
    status, data = call(address, "POST", "/api/collections", json.dumps({
        "name": "crash", "type": "base", "createRule": "", "listRule": "",
        "fields": [{"name": "title", "type": "text"},
                   {"name": "doc", "type": "file", "maxSize": 100000}]}).encode(),
        {"Content-Type": "application/json", "Authorization": token})
    if status != 200:
        raise SystemExit(f"collection: {status} {data[:200]}")
    collection_id = json.loads(data)["id"]

    acked = {}  # record id -> stored file name ("" without a file)
    lock = threading.Lock()
    failures = 0
    for round_number in range(1, ROUNDS + 1):
        remaining = [CREATES]

        def worker():
            while True:
                with lock:
                    if remaining[0] == 0:
                        return
                    remaining[0] -= 1
                record_id = new_id()
                try:
                    if random.random() < 0.5:
                        body, content_type = multipart(
                            {"id": record_id, "title": "with a file"},
                            {"doc": ("doc.txt", os.urandom(2000))})
                    else:
                        body = json.dumps({"id": record_id, "title": "plain"}).encode()
                        content_type = "application/json"
                    status, data = call(address, "POST", "/api/collections/crash/records", body,
                                        {"Content-Type": content_type})
                except (OSError, http.client.HTTPException):
                    return  # the server is gone
                if status == 200:
                    with lock:
                        acked[record_id] = json.loads(data)["doc"]

        threads = [threading.Thread(target=worker) for _ in range(WORKERS)]
        for t in threads:
            t.start()
        time.sleep(random.uniform(0.01, 0.4))
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        for t in threads:
            t.join()
        proc, address = start(work)

        problems = []
        for db in ("data.db", "auxiliary.db"):
            conn = sqlite3.connect(f"file:{os.path.join(work, 'qm_kd_data', db)}?mode=ro", uri=True)
            result = conn.execute("PRAGMA integrity_check").fetchone()[0]
            conn.close()
            if result != "ok":
                problems.append(f"{db}: {result}")
        conn = sqlite3.connect(f"file:{os.path.join(work, 'qm_kd_data', 'data.db')}?mode=ro",
                               uri=True)
        stored = dict(conn.execute("SELECT id, doc FROM crash").fetchall())
        conn.close()
        storage = os.path.join(work, "qm_kd_data", "storage", collection_id)
        for record_id, doc in acked.items():
            if record_id not in stored:
                problems.append(f"lost acknowledged record {record_id}")
            elif doc and not os.path.exists(os.path.join(storage, record_id, doc)):
                problems.append(f"lost file {record_id}/{doc}")
        orphans = 0
        if os.path.isdir(storage):
            for record_id in os.listdir(storage):
                for name in os.listdir(os.path.join(storage, record_id)):
                    if name.endswith(".attrs") or name.startswith("thumbs_"):
                        continue
                    if stored.get(record_id) != name:
                        orphans += 1
        if orphans:
            problems.append(f"{orphans} orphan files")
        print(f"round {round_number}: {len(acked)} acknowledged, {len(stored)} stored"
              + ("" if not problems else " | " + "; ".join(problems[:5])), flush=True)
        failures += bool(problems)
    proc.terminate()
    proc.wait()
    print(f"{failures} of {ROUNDS} rounds with problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
