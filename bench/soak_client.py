#!/usr/bin/env python3
"""Mixed load for bench/soak.sh: several concurrent clients against one
ostrel-server in dry-run mode on loopback, for a fixed time.

Valid traffic: token issuance in both forms, proof submissions (each followed
by status polls until the job is final), status polls with every combination
of flags, listings, health and metrics. Bad traffic (about one request in
six): wrong JSON types, broken JSON, a wrong content type, an oversized body,
malformed HTTP, unknown paths and methods, bad job ids, slow senders that
trickle a valid request a few bytes at a time, and (one connection at a
time, throughout) a header that never ends, which the server must close.

Every request has an expected status; a valid request that gets another
status (or no answer) is an error. The server's resident size and open
descriptors are sampled every few seconds. Prints a report and writes it as
JSON to the file given by --report.

Only the Python standard library is used.
"""

import argparse
import asyncio
import json
import os
import random
import statistics
import time
from collections import Counter, defaultdict

BODY_LIMIT = 2 * 1024 * 1024


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body


async def read_answer(reader, head=False):
    """One HTTP/1.1 response from `reader` (Content-Length bodies only)."""
    while True:
        line = await reader.readline()
        if not line:
            raise ConnectionError("connection closed before a status line")
        parts = line.decode("latin-1").split(" ", 2)
        status = int(parts[1])
        headers = {}
        while True:
            h = await reader.readline()
            if h in (b"\r\n", b"\n", b""):
                break
            name, _, value = h.decode("latin-1").partition(":")
            headers[name.strip().lower()] = value.strip()
        if status == 100:
            continue
        length = int(headers.get("content-length", "0"))
        body = b"" if head else await reader.readexactly(length)
        return Answer(status, headers, body)


def request_bytes(method, target, body=None, content_type="application/json", extra=""):
    head = f"{method} {target} HTTP/1.1\r\nHost: soak\r\n{extra}"
    data = b""
    if body is not None:
        data = body if isinstance(body, bytes) else body.encode()
        head += f"Content-Type: {content_type}\r\nContent-Length: {len(data)}\r\n"
    return head.encode() + b"\r\n" + data


class Stats:
    def __init__(self):
        self.by_status = Counter()
        self.by_kind = Counter()
        self.valid_errors = Counter()  # kind -> count
        self.bad_mismatches = Counter()
        self.error_examples = []
        self.latency = defaultdict(list)  # kind -> seconds (valid requests)
        self.jobs = {}  # job id -> final phase seen (None while not yet)
        self.tokens = []
        self.stall_seconds = []

    def record(self, kind, valid, expected, status, seconds):
        self.by_kind[kind] += 1
        self.by_status[str(status)] += 1
        ok = status == expected if isinstance(expected, (int, str)) else status in expected
        if valid:
            self.latency[kind].append(seconds)
            if not ok:
                self.valid_errors[kind] += 1
        elif not ok:
            self.bad_mismatches[kind] += 1
        if not ok and len(self.error_examples) < 20:
            self.error_examples.append(f"{kind}: expected {expected}, got {status}")
        return ok


class Client:
    """One simulated client with a keep-alive connection of its own."""

    def __init__(self, port, stats, rng):
        self.port = port
        self.stats = stats
        self.rng = rng
        self.reader = None
        self.writer = None

    async def close(self):
        if self.writer is not None:
            self.writer.close()
            try:
                await self.writer.wait_closed()
            except OSError:
                pass
        self.reader = self.writer = None

    async def exchange(self, data, head=False, fresh=False):
        """Sends one request on the kept connection (or a fresh one) and
        reads the answer. Returns the answer, or None when none came."""
        for attempt in range(2):
            if fresh or self.writer is None:
                await self.close()
                self.reader, self.writer = await asyncio.open_connection("127.0.0.1", self.port)
            try:
                self.writer.write(data)
                await self.writer.drain()
                answer = await asyncio.wait_for(read_answer(self.reader, head), 60)
            except (ConnectionError, asyncio.IncompleteReadError, OSError):
                await self.close()
                if attempt == 0 and not fresh:
                    continue  # the server closed an idle kept connection: retry once
                return None
            if answer.headers.get("connection", "").lower() == "close" or fresh:
                await self.close()
            return answer
        return None

    async def call(self, kind, valid, expected, data, head=False, fresh=False):
        start = time.monotonic()
        try:
            answer = await self.exchange(data, head, fresh)
        except asyncio.TimeoutError:
            answer = None
            await self.close()
        seconds = time.monotonic() - start
        status = answer.status if answer else "no-answer"
        self.stats.record(kind, valid, expected, status, seconds)
        return answer

    # Valid requests -------------------------------------------------------

    async def jwt_nonce(self):
        body = {"nonce": f"soak-{self.rng.getrandbits(64):x}"}
        if self.rng.random() < 0.5:
            body["sub_id"] = str(self.rng.getrandbits(48))
        a = await self.call("jwt_nonce", True, 200,
                            request_bytes("POST", "/api/jwt/generate", json.dumps(body)))
        if a and a.status == 200:
            token = json.loads(a.body)["jwt_data"]["jwt"]
            if len(self.stats.tokens) < 64:
                self.stats.tokens.append(token)
            else:
                self.stats.tokens[self.rng.randrange(64)] = token

    async def jwt_components(self):
        body = {
            "email": f"user{self.rng.randrange(1000)}@example.com",
            "ephemeral_pk": [self.rng.randrange(256) for _ in range(32)],
            "user_rand": self.rng.getrandbits(63),
            "expiry_time": [0, 0, 0, 0] + [self.rng.randrange(256) for _ in range(4)],
        }
        await self.call("jwt_components", True, 200,
                        request_bytes("POST", "/api/jwt/generate", json.dumps(body)))

    async def submit_and_follow(self):
        if not self.stats.tokens:
            await self.jwt_nonce()
            return
        body = {
            "jwt": self.rng.choice(self.stats.tokens),
            "ephemeral_pk": [self.rng.randrange(256) for _ in range(32)],
            "user_rand": self.rng.getrandbits(63),
            "expiry_time": self.rng.getrandbits(32),
        }
        if self.rng.random() < 0.5:
            body["address_salt"] = [self.rng.randrange(256) for _ in range(8)]
        a = await self.call("proof_submit", True, 200,
                            request_bytes("POST", "/api/proof/generate", json.dumps(body)))
        if not a or a.status != 200:
            return
        job = json.loads(a.body)["job_id"]
        self.stats.jobs[job] = None
        for _ in range(200):
            phase = await self.status(job)
            if phase in ("completed", "failed"):
                self.stats.jobs[job] = phase
                return
            await asyncio.sleep(0.02)

    async def status(self, job):
        flags = []
        for name in ("include_files", "include_verification_key", "include_input"):
            r = self.rng.random()
            if r < 1 / 3:
                flags.append(f"{name}=true")
            elif r < 2 / 3:
                flags.append(f"{name}=false")
        target = f"/api/proof/status/{job}" + ("?" + "&".join(flags) if flags else "")
        a = await self.call("status", True, 200, request_bytes("GET", target))
        if a and a.status == 200:
            return json.loads(a.body)["status"]
        return None

    async def poll_known(self):
        known = [j for j in list(self.stats.jobs)[-200:]]
        if known:
            await self.status(self.rng.choice(known))

    async def listing(self):
        await self.call("jobs", True, 200, request_bytes("GET", "/api/proof/jobs"))

    async def health(self):
        if self.rng.random() < 0.3:
            await self.call("head_health", True, 200, request_bytes("HEAD", "/health"), head=True)
        else:
            target = self.rng.choice(["/health", "/metrics", "/config/workspace"])
            await self.call("operational", True, 200, request_bytes("GET", target))

    # Bad requests ---------------------------------------------------------

    async def bad(self):
        r = self.rng.random()
        if r < 0.2:
            body = self.rng.choice([
                '{"nonce": 5}',
                '{"email": 1, "ephemeral_pk": "x", "user_rand": -1, "expiry_time": 1.5}',
                '[1, 2, 3]',
            ])
            await self.call("bad_types", False, 422,
                            request_bytes("POST", "/api/jwt/generate", body))
        elif r < 0.35:
            await self.call("bad_json", False, 400,
                            request_bytes("POST", "/api/proof/generate", '{"jwt": "a", '))
        elif r < 0.45:
            await self.call("bad_content_type", False, 415,
                            request_bytes("POST", "/api/jwt/generate", "nonce=x",
                                          content_type="application/x-www-form-urlencoded"))
        elif r < 0.5:
            big = b'{"nonce":"' + b"x" * (BODY_LIMIT + 1) + b'"}'
            await self.call("oversized", False, 413,
                            request_bytes("POST", "/api/jwt/generate", big), fresh=True)
        elif r < 0.6:
            garbage = self.rng.choice([b"HELLO\r\n\r\n", b"GET / HTTP/9.9\r\n\r\n",
                                       b"GET /health HTTP/1.1\r\nBad Header\r\n\r\n",
                                       b"\x00\x01\x02\r\n\r\n"])
            await self.call("malformed_http", False, 400, garbage, fresh=True)
        elif r < 0.7:
            await self.call("unknown_path", False, 404, request_bytes("GET", "/api/missing"))
        elif r < 0.8:
            await self.call("wrong_method", False, 405,
                            request_bytes("POST", "/health", "{}"), fresh=True)
        elif r < 0.9:
            await self.call("bad_job_id", False, 400,
                            request_bytes("GET", "/api/proof/status/not-a-uuid"))
        else:
            await self.slow_sender()

    async def slow_sender(self):
        """A valid request sent in small pieces over about a second."""
        data = request_bytes("GET", "/health", extra="Connection: close\r\n")
        start = time.monotonic()
        status = "no-answer"
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", self.port)
            try:
                for i in range(0, len(data), 4):
                    writer.write(data[i:i + 4])
                    await writer.drain()
                    await asyncio.sleep(0.1)
                answer = await asyncio.wait_for(read_answer(reader), 60)
                status = answer.status
            finally:
                writer.close()
        except (ConnectionError, OSError, asyncio.IncompleteReadError, asyncio.TimeoutError):
            pass
        self.stats.record("slow_sender", False, 200, status, time.monotonic() - start)

    async def stall(self, until):
        """Slow loris: a request header that never ends. The server must
        close such a connection by itself (its header time-out is 30 s)."""
        while time.monotonic() < until - 40:
            start = time.monotonic()
            outcome = "no-close"
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", self.port)
                writer.write(b"GET /health HTTP/1.1\r\nHost: soak\r\nX-Slow: ")
                await writer.drain()
                try:
                    data = await asyncio.wait_for(reader.read(), 40)
                    outcome = "closed" if not data else "answered"
                except asyncio.TimeoutError:
                    pass
                writer.close()
            except (ConnectionError, OSError):
                outcome = "closed"
            self.stats.record("stalled_header", False, "closed", outcome, time.monotonic() - start)
            self.stats.stall_seconds.append(time.monotonic() - start)

    async def run(self, until):
        actions = [
            (self.jwt_nonce, 12), (self.jwt_components, 8), (self.submit_and_follow, 20),
            (self.poll_known, 20), (self.listing, 4), (self.health, 16), (self.bad, 20),
        ]
        funcs = [a for a, _ in actions]
        weights = [w for _, w in actions]
        while time.monotonic() < until:
            await self.rng.choices(funcs, weights)[0]()
        await self.close()


def sample(pid):
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    rss = int(fields["VmRSS"].split()[0])
    hwm = int(fields["VmHWM"].split()[0])
    sockets = 0
    names = os.listdir(f"/proc/{pid}/fd")
    for name in names:
        try:
            if os.readlink(f"/proc/{pid}/fd/{name}").startswith("socket:"):
                sockets += 1
        except OSError:
            pass  # closed meanwhile
    # Sockets come and go with the clients' connections; the other
    # descriptors (files, pipes, the runtime's own) must stay put.
    return {"rss_kib": rss, "peak_rss_kib": hwm, "fds": len(names), "sockets": sockets,
            "other_fds": len(names) - sockets}


async def monitor(pid, until, samples, started):
    while True:
        s = sample(pid)
        s["t"] = round(time.monotonic() - started, 1)
        samples.append(s)
        if time.monotonic() >= until:
            return
        await asyncio.sleep(min(5.0, max(0.0, until - time.monotonic())))


def percentiles(values):
    if not values:
        return {}
    values = sorted(values)
    pick = lambda q: values[min(len(values) - 1, int(q * len(values)))]
    return {"n": len(values), "p50_ms": round(pick(0.5) * 1000, 2),
            "p90_ms": round(pick(0.9) * 1000, 2), "p99_ms": round(pick(0.99) * 1000, 2),
            "max_ms": round(values[-1] * 1000, 2)}


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--seconds", type=float, required=True)
    ap.add_argument("--clients", type=int, default=8)
    ap.add_argument("--report", required=True)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--warmup", type=float, default=None,
                    help="seconds before the start sample (default: a tenth of the run)")
    args = ap.parse_args()

    stats = Stats()
    baseline = sample(args.pid)
    started = time.monotonic()
    until = started + args.seconds
    samples = []
    rng = random.Random(args.seed)
    clients = [Client(args.port, stats, random.Random(rng.getrandbits(64)))
               for _ in range(args.clients)]
    staller = Client(args.port, stats, random.Random(rng.getrandbits(64)))
    await asyncio.gather(monitor(args.pid, until, samples, started), staller.stall(until),
                         *(c.run(until) for c in clients))

    # Jobs not yet seen final: poll them now (they may still be running).
    closer = Client(args.port, stats, random.Random(0))
    lost = []
    for job, phase in list(stats.jobs.items()):
        for _ in range(500):
            if phase in ("completed", "failed"):
                break
            a = await closer.exchange(request_bytes("GET", f"/api/proof/status/{job}"))
            phase = json.loads(a.body)["status"] if a and a.status == 200 else None
            stats.jobs[job] = phase
            if phase not in ("completed", "failed"):
                await asyncio.sleep(0.02)
        if phase not in ("completed", "failed"):
            lost.append(job)
    await closer.close()
    # After the drain: the fewest descriptors over two seconds, so that a file
    # a job or the housekeeping pass has open for a moment does not count.
    settled = []
    for _ in range(10):
        settled.append(sample(args.pid))
        await asyncio.sleep(0.2)
    final = min(settled, key=lambda x: x["fds"])

    # Start = first sample after the warm-up; middle; end.
    warmup = args.warmup if args.warmup is not None else args.seconds / 10
    warmup = min(warmup, args.seconds / 2)
    warm = [s for s in samples if s["t"] >= warmup] or samples
    start_s, mid_s, end_s = warm[0], warm[len(warm) // 2], warm[-1]
    all_valid = [x for k, v in stats.latency.items() for x in v]
    phases = Counter(stats.jobs.values())
    report = {
        "seconds": args.seconds,
        "clients": args.clients,
        "requests": sum(stats.by_kind.values()),
        "requests_by_status": dict(sorted(stats.by_status.items())),
        "requests_by_kind": dict(sorted(stats.by_kind.items())),
        "errors_on_valid_requests": sum(stats.valid_errors.values()),
        "errors_on_valid_requests_by_kind": dict(stats.valid_errors),
        "bad_requests_with_unexpected_status": dict(stats.bad_mismatches),
        "error_examples": stats.error_examples,
        "jobs_submitted": len(stats.jobs),
        "jobs_final": {k: v for k, v in phases.items() if k in ("completed", "failed")},
        "jobs_lost": len(lost),
        "stalled_header_close_seconds": [round(x, 1) for x in stats.stall_seconds],
        "resources": {"before_load": baseline, "start": start_s, "middle": mid_s, "end": end_s,
                      "after_drain": final, "peak_rss_kib": max(s["peak_rss_kib"] for s in samples + [final])},
        "warmup_seconds": warmup,
        "rss_growth_after_warmup_pct": round(100.0 * (end_s["rss_kib"] - start_s["rss_kib"]) /
                                             start_s["rss_kib"], 1),
        "rss_range_after_warmup_pct": round(100.0 * (max(s["rss_kib"] for s in warm) -
                                                     min(s["rss_kib"] for s in warm)) /
                                            start_s["rss_kib"], 1),
        "fd_range_after_warmup": [min(s["fds"] for s in warm), max(s["fds"] for s in warm)],
        "fd_growth_after_warmup": end_s["fds"] - start_s["fds"],
        "other_fd_growth_after_warmup": end_s["other_fds"] - start_s["other_fds"],
        "fds_after_drain_vs_before_load": final["fds"] - baseline["fds"],
        "latency_valid_all": percentiles(all_valid),
        "latency_valid_by_kind": {k: percentiles(v) for k, v in sorted(stats.latency.items())},
        "samples": samples,
    }
    with open(args.report, "w") as f:
        json.dump(report, f, indent=2)

    print(f"soak: {report['requests']} requests in {args.seconds:.0f} s from {args.clients} clients")
    print("requests by status: " + ", ".join(f"{k}: {v}" for k, v in report["requests_by_status"].items()))
    print("requests by kind:   " + ", ".join(f"{k}: {v}" for k, v in report["requests_by_kind"].items()))
    print(f"errors on valid requests: {report['errors_on_valid_requests']} "
          f"{report['errors_on_valid_requests_by_kind'] or ''}")
    print(f"bad requests with an unexpected status: {report['bad_requests_with_unexpected_status'] or 0}")
    for e in stats.error_examples[:5]:
        print("  e.g. " + e)
    print(f"jobs: {len(stats.jobs)} submitted, final {report['jobs_final']}, lost {len(lost)}")
    if stats.stall_seconds:
        print(f"stalled headers: {len(stats.stall_seconds)}, closed by the server after "
              f"{min(stats.stall_seconds):.1f}-{max(stats.stall_seconds):.1f} s")
    r = report["resources"]
    print(f"resident size / descriptors (start = first sample after {warmup:.0f} s of warm-up):")
    for name in ("before_load", "start", "middle", "end", "after_drain"):
        s = r[name]
        print(f"  {name:11s} t={s.get('t', '-')!s:>6} s  rss {s['rss_kib'] / 1024:7.1f} MiB  "
              f"fds {s['fds']:3d} ({s['sockets']} sockets, {s['other_fds']} others)")
    print(f"  peak rss {r['peak_rss_kib'] / 1024:.1f} MiB; rss growth start->end "
          f"{report['rss_growth_after_warmup_pct']}% (range over the samples "
          f"{report['rss_range_after_warmup_pct']}%), descriptors {report['fd_growth_after_warmup']:+d} "
          f"(range {report['fd_range_after_warmup'][0]}-{report['fd_range_after_warmup'][1]})")
    lat = report["latency_valid_all"]
    print(f"latency of valid requests: p50 {lat.get('p50_ms')} ms, p90 {lat.get('p90_ms')} ms, "
          f"p99 {lat.get('p99_ms')} ms, max {lat.get('max_ms')} ms")
    for k, v in report["latency_valid_by_kind"].items():
        print(f"  {k:15s} n={v['n']:<7} p50 {v['p50_ms']:7} p90 {v['p90_ms']:7} p99 {v['p99_ms']:7} max {v['max_ms']}")
    print(f"  descriptors other than sockets: {report['other_fd_growth_after_warmup']:+d} start->end; "
          f"all descriptors after the drain vs before the load: "
          f"{report['fds_after_drain_vs_before_load']:+d}")
    ok = (report["errors_on_valid_requests"] == 0 and not lost and
          report["rss_growth_after_warmup_pct"] <= 10 and
          report["fds_after_drain_vs_before_load"] <= 0)
    print("soak: " + ("PASS" if ok else "FAIL") +
          " (targets: no errors on valid requests, no job lost, resident size grown by at most"
          " 10% after the warm-up, no descriptor left over)")
    return 0 if ok else 1


if __name__ == "__main__":
    raise SystemExit(asyncio.run(main()))
