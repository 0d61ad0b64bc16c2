#!/usr/bin/python3
"""GET /metrics/prometheus against the running binary: the page passes
`promtool check metrics`, parses with the Prometheus Python client, and its
counters move by exactly what the test did.

Usage: prometheus_test.py OSTREL_SERVER_BINARY SOURCE_DIR
"""

import collections
import json
import os
import re
import subprocess
import sys
import time
import unittest

import blackbox

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError as e:  # a missing oracle fails, it does not skip
    raise SystemExit(f"python3-prometheus-client is missing ({e}): run scripts/bootstrap.sh")

BINARY = None
SOURCE_DIR = None
CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
STEPS = ("slot_wait", "compile", "witness", "prove", "verify")


def promtool_check(page):
    """promtool's verdict on the page: (exit status, its output)."""
    tool = blackbox.require_tool("promtool")
    run = subprocess.run([tool, "check", "metrics"], input=page.encode(), capture_output=True, timeout=60)
    return run.returncode, (run.stdout + run.stderr).decode()


def parse(page):
    """{(sample name, sorted label pairs): value} and {family name: type}."""
    samples, types = {}, {}
    for family in text_string_to_metric_families(page):
        types[family.name] = family.type
        for s in family.samples:
            key = (s.name, tuple(sorted(s.labels.items())))
            assert key not in samples, f"duplicate sample {key}"
            samples[key] = s.value
    return samples, types


def value(samples, name, **labels):
    return samples[(name, tuple(sorted(labels.items())))]


def series(samples, name):
    """{label pairs: value} of every sample called `name`."""
    return {labels: v for (n, labels), v in samples.items() if n == name}


def proc_figures(pid):
    """This process's start time (s since the epoch), CPU seconds and resident
    bytes, read from /proc independently of the service."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    with open("/proc/stat") as f:
        btime = next(int(line.split()[1]) for line in f if line.startswith("btime "))
    # fields[0] is field 3 (state): utime 14, stime 15, starttime 22, rss 24
    utime, stime = int(fields[11]), int(fields[12])
    start = btime + int(fields[19]) / ticks
    rss = int(fields[21]) * os.sysconf("SC_PAGE_SIZE")
    return start, (utime + stime) / ticks, rss


class PrometheusPage(blackbox.KeyedTestCase):
    def service(self, **env):
        full = {"OSTREL_JWT_SIGNING_KEY_FILE": self.key.path}
        full.update(env)
        svc = blackbox.Service(BINARY, full)
        self.addCleanup(svc.close)
        return svc

    def scrape(self, svc):
        reply = svc.request("GET", "/metrics/prometheus")
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.headers["content-type"], CONTENT_TYPE)
        page = reply.text()
        status, output = promtool_check(page)
        self.assertEqual((status, output), (0, ""), page)
        return page

    def check_histograms(self, samples, types):
        """Buckets rise with their bounds, +Inf equals _count, for every series."""
        for name, kind in types.items():
            if kind != "histogram":
                continue
            groups = collections.defaultdict(list)
            for (n, labels), v in samples.items():
                if n == name + "_bucket":
                    rest = tuple(p for p in labels if p[0] != "le")
                    le = dict(labels)["le"]
                    groups[rest].append((float(le), v))
            self.assertTrue(groups, name)
            for rest, buckets in groups.items():
                buckets.sort()
                counts = [v for _, v in buckets]
                self.assertEqual(counts, sorted(counts), (name, rest))
                self.assertEqual(buckets[-1][0], float("inf"))
                self.assertEqual(buckets[-1][1], samples[(name + "_count", rest)], (name, rest))

    def test_dry_run_job_and_requests_move_the_counters_exactly(self):
        svc = self.service(OSTREL_DRY_RUN="true", OSTREL_MAX_CONCURRENCY="2")
        before, _ = parse(self.scrape(svc))
        scrapes = 1

        # What the test does, and the HTTP series each request must move.
        done = collections.Counter()

        def call(route, method, target, body=None, content_type=None, expect=200):
            reply = svc.request(method, target, body, content_type)
            self.assertEqual(reply.status, expect, reply.body)
            done[(route, method, str(expect))] += 1
            return reply

        token = call("/api/jwt/generate", "POST", "/api/jwt/generate",
                     json.dumps(blackbox.component_token_body()), "application/json")
        jwt = token.json()["jwt_data"]["jwt"]
        call("/api/jwt/generate", "POST", "/api/jwt/generate", '{"nonce":"abc"}', "application/json")
        call("/api/jwt/generate", "POST", "/api/jwt/generate", '{"nonce":"  "}', "application/json",
             expect=500)  # nonce must not be empty: no token issued
        call("/api/jwt/generate", "POST", "/api/jwt/generate", '{"nonce":"abc"}', "text/plain",
             expect=415)
        submitted = call("/api/proof/generate", "POST", "/api/proof/generate",
                         json.dumps(blackbox.proof_body(jwt)), "application/json")
        job_id = submitted.json()["job_id"]
        final, polls = blackbox.wait_for_final(svc, job_id)
        self.assertEqual(final["status"], "completed", final)
        done[("/api/proof/status/:job_id", "GET", "200")] += polls
        call("/api/proof/status/:job_id", "GET", "/api/proof/status/abc", expect=400)
        call("unmatched", "GET", "/nowhere", expect=404)
        call("/health", "POST", "/health", "{}", "application/json", expect=405)
        call("/health", "HEAD", "/health")
        call("/metrics", "GET", "/metrics")

        # The job's slot is given back just after its final status: wait for it.
        deadline = time.monotonic() + 10
        while True:
            page = self.scrape(svc)
            scrapes += 1
            after, types = parse(page)
            if value(after, "ostrel_proof_slots_free") == 2 or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        # Scrapes are counted once answered: the last one is not on its own page.
        done[("/metrics/prometheus", "GET", "200")] += scrapes - 1

        self.assertEqual(types["ostrel_jobs_submitted"], "counter")
        self.assertEqual(types["ostrel_job_duration_seconds"], "histogram")
        self.assertEqual(types["ostrel_http_request_duration_seconds"], "histogram")
        self.assertEqual(types["ostrel_jobs_running"], "gauge")
        self.assertEqual(types["process_cpu_seconds"], "counter")
        self.check_histograms(after, types)

        def moved(name, **labels):
            old = before.get((name, tuple(sorted(labels.items()))), 0)
            return value(after, name, **labels) - old

        self.assertEqual(moved("ostrel_jobs_submitted_total"), 1)
        self.assertEqual(moved("ostrel_jobs_finished_total", status="completed"), 1)
        self.assertEqual(moved("ostrel_jobs_finished_total", status="failed"), 0)
        self.assertEqual(value(after, "ostrel_jobs_running"), 0)
        self.assertEqual(value(after, "ostrel_jobs_waiting"), 0)
        self.assertEqual(value(after, "ostrel_proof_slots"), 2)
        self.assertEqual(value(after, "ostrel_proof_slots_free"), 2)
        self.assertEqual(moved("ostrel_job_duration_seconds_count", status="completed"), 1)
        self.assertEqual(moved("ostrel_job_duration_seconds_count", status="failed"), 0)
        # A dry run never produces the compiled circuit, so every job "compiles".
        for step in STEPS:
            self.assertEqual(moved("ostrel_job_step_duration_seconds_count", step=step), 1, step)
        self.assertEqual(moved("ostrel_tokens_issued_total", mode="component_based"), 1)
        self.assertEqual(moved("ostrel_tokens_issued_total", mode="nonce_based"), 1)

        # Every HTTP series moved by exactly what was done, and no other.
        old = series(before, "ostrel_http_requests_total")
        new = series(after, "ostrel_http_requests_total")
        moved_http = {}
        for labels, v in new.items():
            delta = v - old.get(labels, 0)
            if delta:
                d = dict(labels)
                moved_http[(d["route"], d["method"], d["status"])] = delta
        self.assertEqual(moved_http, dict(done))
        per_route = collections.Counter()
        for (route, _, _), n in done.items():
            per_route[route] += n
        for route, n in per_route.items():
            self.assertEqual(moved("ostrel_http_request_duration_seconds_count", route=route), n, route)

        # Bounds fit proof times: tens of milliseconds up to minutes.
        bounds = sorted(float(dict(labels)["le"]) for labels in series(after, "ostrel_job_duration_seconds_bucket")
                        if dict(labels)["status"] == "completed")
        self.assertEqual(bounds[0], 0.01)
        self.assertGreaterEqual(bounds[-2], 300)

        # No label names a job.
        self.assertNotIn(job_id, page)
        for (_, labels) in after:
            self.assertFalse({k for k, _ in labels} & {"job_id", "id", "job"}, labels)

        # Process figures agree with /proc and the build with the source tree.
        start, cpu, rss = proc_figures(svc.proc.pid)
        self.assertAlmostEqual(value(after, "process_start_time_seconds"), start, delta=0.02)
        self.assertLessEqual(value(after, "process_cpu_seconds_total"), cpu + 0.02)
        self.assertGreater(value(after, "process_resident_memory_bytes"), 0)
        self.assertLess(abs(value(after, "process_resident_memory_bytes") - rss), rss / 2)
        fds = len(os.listdir(f"/proc/{svc.proc.pid}/fd"))
        self.assertLess(abs(value(after, "process_open_fds") - fds), 4)
        with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
            version = re.search(r"project\(ostrel VERSION ([0-9.]+)", f.read()).group(1)
        self.assertEqual(value(after, "ostrel_build_info", version=version), 1)

    def test_failed_job_is_counted_as_failed(self):
        # A compiled circuit without a verification key: the job fails before
        # its first toolchain step, and nothing is compiled.
        artifacts = os.path.join(self.key.dir, "artifacts")
        os.makedirs(os.path.join(artifacts, "circuits/main/main_js"), exist_ok=True)
        with open(os.path.join(artifacts, "circuits/main/main_js/main.wasm"), "w") as f:
            f.write("compiled")
        svc = self.service(OSTREL_ARTIFACTS_ROOT=artifacts)
        before, _ = parse(self.scrape(svc))
        jwt = svc.post_json("/api/jwt/generate", blackbox.component_token_body()).json()["jwt_data"]["jwt"]
        job_id = svc.post_json("/api/proof/generate", blackbox.proof_body(jwt)).json()["job_id"]
        final, _ = blackbox.wait_for_final(svc, job_id)
        self.assertEqual(final["status"], "failed")
        after, _ = parse(self.scrape(svc))

        def moved(name, **labels):
            return value(after, name, **labels) - value(before, name, **labels)

        self.assertEqual(moved("ostrel_jobs_finished_total", status="failed"), 1)
        self.assertEqual(moved("ostrel_jobs_finished_total", status="completed"), 0)
        self.assertEqual(moved("ostrel_job_duration_seconds_count", status="failed"), 1)
        expected = {"slot_wait": 1, "compile": 0, "witness": 0, "prove": 0, "verify": 0}
        for step, n in expected.items():
            self.assertEqual(moved("ostrel_job_step_duration_seconds_count", step=step), n, step)

    def test_housekeeping_counts_its_passes_and_the_jobs_it_prunes(self):
        svc = self.service(OSTREL_DRY_RUN="true", OSTREL_JOB_RETENTION_SECS="0",
                           OSTREL_JOB_CLEANUP_INTERVAL_SECS="1")
        first, _ = parse(self.scrape(svc))
        self.assertGreaterEqual(value(first, "ostrel_housekeeping_passes_total"), 1)
        self.assertEqual(value(first, "ostrel_housekeeping_jobs_pruned_total"), 0)
        jwt = svc.post_json("/api/jwt/generate", blackbox.component_token_body()).json()["jwt_data"]["jwt"]
        job_id = svc.post_json("/api/proof/generate", blackbox.proof_body(jwt)).json()["job_id"]
        deadline = time.monotonic() + 20
        while svc.request("GET", f"/api/proof/status/{job_id}").status == 200:
            self.assertLess(time.monotonic(), deadline, "the job was never pruned")
            time.sleep(0.05)
        after, _ = parse(self.scrape(svc))
        self.assertEqual(value(after, "ostrel_housekeeping_jobs_pruned_total"), 1)
        self.assertGreater(value(after, "ostrel_housekeeping_passes_total"),
                           value(first, "ostrel_housekeeping_passes_total"))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    BINARY, SOURCE_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
