#!/usr/bin/python3
"""A bounded load on qsm.serve: CLIENTS concurrent clients for SECONDS on
127.0.0.1, with mixed requests (SMILES batches with and without pictures,
rows of inputs, model listings, and bad ones: broken JSON, unknown models,
unparsable SMILES, oversized batches).

Checks that no answer is a 5xx, that every good answer carries the numbers
Model.predict gives for the same molecules, and that the server's resident
memory stays flat; reports requests/s, molecules/s and p50/p99 latency.

    PYTHONPATH=build/python/package QSM_CLI=build/qsm /usr/bin/python3 bench/serve_load.py [--seconds 20] [--clients 8]
"""

import argparse
import asyncio
import json
import os
import platform
import random
import sys
import tempfile
import time

import numpy as np
from aiohttp import ClientSession, ClientTimeout, TCPConnector

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python", "tests"))

import qsm  # noqa: E402
from servetools import QUERY, build_models, expected, running_server, training_smiles  # noqa: E402


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def processor():
    """Model name, family and model of the first processor."""
    fields = {}
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, value = line.partition(":")
                key = key.strip()
                if key in ("model name", "cpu family", "model") and key not in fields:
                    fields[key] = value.strip()
                if not line.strip() and fields:
                    break
    except OSError:
        return platform.processor()
    return "%s, family %s model %s" % (fields.get("model name", "?"), fields.get("cpu family", "?"),
                                       fields.get("model", "?"))


class Load:
    def __init__(self, base, model, classes, pool):
        self.base = base
        self.model = model
        self.classes = classes
        self.pool = pool
        X, (values, uncertainties), _ = expected(model, pool)
        self.values = {s: (values[i], uncertainties[i]) for i, s in enumerate(pool)}
        self.rows = {s: [float(v) for v in X[i]] for i, s in enumerate(pool)}
        _, (first, second), _ = expected(classes, pool)
        self.categories = {s: (classes.categories[first[i]], list(second[i])) for i, s in enumerate(pool)}
        self.latencies = []
        self.molecules = 0
        self.failures = []
        self.statuses = {}

    def fail(self, what):
        if len(self.failures) < 20:
            self.failures.append(what)

    async def one(self, session, rng):
        kind = rng.random()
        n = rng.choice((1, 2, 5, 10, 25))
        batch = rng.sample(self.pool, n)
        good = True
        if kind < 0.45:
            body = {"model": "forest", "smiles": batch + (["C1CC"] if rng.random() < 0.3 else [])}
            if rng.random() < 0.2:
                body["pictures"] = True
        elif kind < 0.6:
            body = {"model": "classes", "smiles": batch}
        elif kind < 0.75:
            body = {"model": "forest", "rows": [self.rows[s] for s in batch] + [[1.0, 2.0]]}
        elif kind < 0.8:
            body = None  # the model listing
        elif kind < 0.87:
            body, good = "{\"model\": \"forest\", \"smiles\": [", False
        elif kind < 0.94:
            body, good = {"model": "no-such-model", "smiles": batch}, False
        else:
            body, good = {"model": "forest", "smiles": ["C"] * 1001}, False
        start = time.perf_counter()
        if body is None:
            async with session.get(self.base + "/api/v1/models") as r:
                status, answer = r.status, await r.json()
        else:
            data = body if isinstance(body, str) else json.dumps(body)
            async with session.post(self.base + "/api/v1/predict", data=data,
                                    headers={"Content-Type": "application/json"}) as r:
                status, answer = r.status, await r.json()
        self.latencies.append(time.perf_counter() - start)
        self.statuses[status] = self.statuses.get(status, 0) + 1
        if status >= 500:
            self.fail("%d for %s" % (status, str(body)[:80]))
            return
        if not good:
            if not (400 <= status < 500 and answer.get("error")):
                self.fail("bad request answered %d" % status)
            return
        if status != 200:
            self.fail("good request answered %d: %s" % (status, answer))
            return
        if body is None:
            return
        results = answer["results"]
        if "rows" in body:
            self.molecules += len(batch)
            for s, item in zip(batch, results):
                if (np.float32(item["value"]), np.float32(item["uncertainty"])) != self.values[s]:
                    self.fail("rows: wrong value for %s" % s)
            if not results[-1]["error"]:
                self.fail("a short row was scored")
            return
        self.molecules += len(body["smiles"])
        for s, item in zip(body["smiles"], results):
            if s == "C1CC":
                if not item["error"]:
                    self.fail("C1CC was scored")
            elif body["model"] == "forest":
                if (np.float32(item["value"]), np.float32(item["uncertainty"])) != self.values[s]:
                    self.fail("wrong value for %s" % s)
                if body.get("pictures") and not item.get("picture", "").startswith("<?xml"):
                    self.fail("no picture for %s" % s)
            else:
                scores = [np.float32(item["scores"][c]) for c in self.classes.categories]
                if (item["category"], scores) != self.categories[s]:
                    self.fail("wrong category for %s" % s)

    async def client(self, k, deadline):
        rng = random.Random(k)
        async with ClientSession(connector=TCPConnector(limit=1), timeout=ClientTimeout(total=120)) as session:
            while time.monotonic() < deadline:
                await self.one(session, rng)


async def run(base, load, clients, seconds, pid):
    memory = []

    async def sample(deadline):
        while time.monotonic() < deadline:
            memory.append((time.monotonic(), rss_kib(pid)))
            await asyncio.sleep(0.5)

    start = time.monotonic()
    deadline = start + seconds
    await asyncio.gather(sample(deadline), *(load.client(k, deadline) for k in range(clients)))
    return time.monotonic() - start, memory


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--clients", type=int, default=8)
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="qsm_serve_load")
    paths = build_models(folder)
    model, classes = qsm.load(paths["forest"]), qsm.load(paths["classes"])
    pool = QUERY + training_smiles(260)[160:]
    with running_server([paths["forest"], paths["classes"]]) as (base, proc):
        load = Load(base, model, classes, pool)
        # Warm up (first pictures, first parses), then measure.
        asyncio.run(run(base, Load(base, model, classes, pool), 2, 2, proc.pid))
        elapsed, memory = asyncio.run(run(base, load, args.clients, args.seconds, proc.pid))
        after = rss_kib(proc.pid)

    lat = np.array(load.latencies) * 1000
    requests = len(lat)
    settled = [m for t, m in memory if t - memory[0][0] >= min(5, args.seconds / 4)]
    first, peak = settled[0], max(settled)
    # Clients and server share the machine; its load says how far the figures carry.
    print("processor: %s, %d cores; load average %.1f" % (processor(), os.cpu_count(), os.getloadavg()[0]))
    print("%d clients for %.1f s on 127.0.0.1: %d requests (%s)" % (
        args.clients, elapsed, requests, ", ".join("%d: %d" % kv for kv in sorted(load.statuses.items()))))
    print("requests/s %.1f, molecules/s %.1f, latency p50 %.1f ms, p99 %.1f ms" % (
        requests / elapsed, load.molecules / elapsed, np.percentile(lat, 50), np.percentile(lat, 99)))
    print("server memory: %.1f MB after warm-up, peak %.1f MB, %.1f MB at the end (ratio %.2f)" % (
        first / 1024, peak / 1024, after / 1024, peak / first))
    ok = not load.failures and peak <= 1.25 * first
    for f in load.failures:
        print("FAILED:", f)
    if peak > 1.25 * first:
        print("FAILED: the server's memory grew by more than 25 %")
    print("ok" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
