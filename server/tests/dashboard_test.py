#!/usr/bin/python3
"""deploy/grafana/ostrel.json and deploy/prometheus/ostrel-rules.yml against a
real Prometheus: Debian's `prometheus` (own data directory, free loopback
port, scrape interval 1 s, the rules loaded) scrapes a real ostrel-server on
loopback while it runs dry-run jobs, and then every panel's query returns
data through Prometheus's HTTP API, and the rules are loaded and healthy.

Usage: dashboard_test.py OSTREL_SERVER_BINARY SOURCE_DIR
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

import blackbox

BINARY = None
SOURCE_DIR = None
TIME_LIMIT = 120  # seconds for the whole test


def panel_queries(dashboard):
    """(panel title, expression) of every target of every panel, rows included."""
    out = []
    stack = list(dashboard["panels"])
    while stack:
        panel = stack.pop(0)
        stack.extend(panel.get("panels", []))
        for target in panel.get("targets", []):
            out.append((panel["title"], target["expr"]))
    return out


class Prometheus:
    """prometheus on 127.0.0.1:<free port> scraping `target` every second;
    stopped with SIGTERM by its pid."""

    def __init__(self, target, rules):
        tool = blackbox.require_tool("prometheus")
        self.dir = tempfile.mkdtemp(prefix="ostrel-prometheus-")
        self.port = blackbox.free_port()
        config = os.path.join(self.dir, "prometheus.yml")
        with open(config, "w") as f:
            json.dump(
                {
                    "global": {"scrape_interval": "1s", "evaluation_interval": "1s", "scrape_timeout": "1s"},
                    "rule_files": [rules],
                    "scrape_configs": [
                        {
                            "job_name": "ostrel",
                            "metrics_path": "/metrics/prometheus",
                            "static_configs": [{"targets": [target]}],
                        }
                    ],
                },
                f,
            )
        self.log_path = os.path.join(self.dir, "prometheus.log")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                [
                    tool,
                    f"--config.file={config}",
                    f"--storage.tsdb.path={os.path.join(self.dir, 'data')}",
                    f"--web.listen-address=127.0.0.1:{self.port}",
                ],
                cwd=self.dir,
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=log,
            )

    def api(self, path, **params):
        url = f"http://127.0.0.1:{self.port}/api/v1/{path}"
        if params:
            url += "?" + urllib.parse.urlencode(params)
        with urllib.request.urlopen(url, timeout=10) as reply:
            return json.loads(reply.read())

    def query(self, expr):
        return self.api("query", query=expr)

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")[-3000:]

    def close(self):
        blackbox.terminate(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)


class Dashboard(blackbox.KeyedTestCase):
    def wait(self, what, check, deadline):
        while True:
            try:
                if check():
                    return
            except (OSError, IndexError, KeyError):  # not up yet, or no sample yet
                pass
            if time.monotonic() > deadline:
                self.fail(f"timed out waiting for {what}\nprometheus log:\n{self.prometheus.log()}")
            time.sleep(0.25)

    def test_every_panel_query_returns_data(self):
        deadline = time.monotonic() + TIME_LIMIT
        with open(os.path.join(SOURCE_DIR, "deploy", "grafana", "ostrel.json")) as f:
            dashboard = json.load(f)
        queries = panel_queries(dashboard)
        self.assertGreaterEqual(len(queries), 15)
        rules = os.path.join(SOURCE_DIR, "deploy", "prometheus", "ostrel-rules.yml")

        with blackbox.Service(BINARY, {"OSTREL_JWT_SIGNING_KEY_FILE": self.key.path, "OSTREL_DRY_RUN": "true"}) as svc:
            self.prometheus = Prometheus(f"127.0.0.1:{svc.port}", rules)
            try:
                # A few scrapes before the jobs, so that counters are seen moving.
                self.wait(
                    "the first scrapes",
                    lambda: float(self.prometheus.query("count_over_time(up[1m])")["data"]["result"][0]["value"][1]) >= 3,
                    deadline,
                )
                for _ in range(2):
                    issued = svc.post_json("/api/jwt/generate", blackbox.component_token_body())
                    self.assertEqual(issued.status, 200, issued.body)
                    submitted = svc.post_json("/api/proof/generate", blackbox.proof_body(issued.json()["jwt_data"]["jwt"]))
                    self.assertEqual(submitted.status, 200, submitted.body)
                    final, _ = blackbox.wait_for_final(svc, submitted.json()["job_id"])
                    self.assertEqual(final["status"], "completed", final)
                # Prometheus has seen the jobs end.
                self.wait(
                    "the finished jobs in Prometheus",
                    lambda: float(self.prometheus.query('sum(ostrel_jobs_finished_total{status="completed"})')["data"]["result"][0]["value"][1]) == 2,
                    deadline,
                )
                time.sleep(2)

                empty = []
                for title, expr in queries:
                    answer = self.prometheus.query(expr)
                    self.assertEqual(answer["status"], "success", (title, expr, answer))
                    result = answer["data"]["result"]
                    if not result:
                        empty.append((title, expr))
                    # A number that is not NaN: the panel shows something.
                    elif not any(v["value"][1] not in ("NaN", "+Inf", "-Inf") for v in result):
                        empty.append((title, expr, "only NaN/Inf"))
                self.assertEqual(empty, [])

                # The alerting rules are loaded and evaluate without error.
                groups = self.prometheus.api("rules")["data"]["groups"]
                loaded = {r["name"]: r["health"] for g in groups for r in g["rules"]}
                self.assertEqual(
                    sorted(loaded),
                    sorted(
                        [
                            "OstrelJobFailureRatioHigh", "OstrelQueueGrowing", "OstrelNoCompletionsWhileJobsWait",
                            "OstrelReplicaDown", "OstrelReplicaDegraded", "OstrelRedisRefusesWrites", "OstrelRequestsRefused",
                        ]
                    ),
                )
                self.wait("the rules to be evaluated",
                          lambda: all(r["health"] == "ok" for g in self.prometheus.api("rules")["data"]["groups"] for r in g["rules"]),
                          deadline)
                firing = [a for a in self.prometheus.api("alerts")["data"]["alerts"]]
                self.assertEqual(firing, [])
            finally:
                self.prometheus.close()


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    BINARY, SOURCE_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
