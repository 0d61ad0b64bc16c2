#!/usr/bin/python3
"""OSTREL_LOG_FORMAT against the running binary: a dry-run job's log in json
mode is one JSON object per line, and carries the same events with the same
fields as the text mode.

Usage: log_format_test.py OSTREL_SERVER_BINARY
"""

import json
import os
import re
import sys
import unittest

import blackbox

BINARY = None
TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")
UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")
LEVELS = ("ERROR", "WARN", "INFO", "DEBUG", "TRACE")


def text_line_of(event):
    """The text-mode line of a JSON event, without its timestamp, written
    from the documented layout: level right-aligned in five columns, the
    spans as name{k=v ...} joined by ':', the target, the message and the
    fields as name=value."""
    out = f"{event['level']:>5} "
    spans = ":".join(
        s["name"] + ("{" + " ".join(f"{k}={v}" for k, v in s["fields"].items()) + "}" if s["fields"] else "")
        for s in event["spans"]
    )
    if spans:
        out += spans + ": "
    out += event["target"] + ": " + event["message"]
    fields = " ".join(f"{k}={v}" for k, v in event["fields"].items())
    if fields:
        out += (" " if event["message"] else "") + fields
    return out


class LogFormat(blackbox.KeyedTestCase):
    def run_dry_job(self, log_format, failing):
        """The log lines of one service run: a token, a dry-run job (or, with
        `failing`, one that fails for want of a verification key), a few
        requests and a graceful stop; with the run's own port, directory and
        job identifier normalised away."""
        env = {"OSTREL_JWT_SIGNING_KEY_FILE": self.key.path}
        if failing:
            env["OSTREL_ARTIFACTS_ROOT"] = self.failing_artifacts()
        else:
            env["OSTREL_DRY_RUN"] = "true"
        if log_format is not None:
            env["OSTREL_LOG_FORMAT"] = log_format
        svc = blackbox.Service(BINARY, env)
        try:
            jwt = svc.post_json("/api/jwt/generate", blackbox.component_token_body()).json()["jwt_data"]["jwt"]
            job_id = svc.post_json("/api/proof/generate", blackbox.proof_body(jwt)).json()["job_id"]
            final, _ = blackbox.wait_for_final(svc, job_id)
            self.assertEqual(final["status"], "failed" if failing else "completed")
            svc.request("GET", f"/api/proof/status/{job_id}?include_files=true")
            svc.request("GET", "/api/proof/jobs")
            svc.stop()
            self.assertEqual(svc.proc.returncode, 0, svc.stderr())
            lines = svc.stdout().splitlines()
            normalise = lambda text: UUID.sub("<job_id>", text.replace(svc.dir, "<dir>")).replace(
                str(svc.port), "<port>"
            )
            return [normalise(line) for line in lines]
        finally:
            svc.close()

    def failing_artifacts(self):
        root = os.path.join(self.key.dir, "artifacts")
        os.makedirs(os.path.join(root, "circuits/main/main_js"), exist_ok=True)
        with open(os.path.join(root, "circuits/main/main_js/main.wasm"), "w") as f:
            f.write("compiled")
        return root

    def compare(self, failing):
        text = self.run_dry_job(None, failing)
        js = self.run_dry_job("json", failing)
        self.assertGreaterEqual(len(js), 4, js)

        events = []
        for line in js:
            event = json.loads(line)  # every line parses on its own
            self.assertEqual(list(event), ["time", "level", "target", "message", "fields", "spans"], line)
            self.assertRegex(event["time"], TIME)
            self.assertIn(event["level"], LEVELS)
            for value in event["fields"].values():
                self.assertIsInstance(value, str)
            for span in event["spans"]:
                self.assertEqual(list(span), ["name", "fields"])
            events.append(event)

        # The same events with the same fields, in any order (the job's task
        # and the requests run concurrently).
        stripped = []
        for line in text:
            stamp, rest = line.split(" ", 1)
            self.assertRegex(stamp, TIME)
            stripped.append(rest)
        self.assertEqual(sorted(stripped), sorted(text_line_of(e) for e in events))
        return events

    def test_dry_run_job_in_both_formats(self):
        events = self.compare(failing=False)
        messages = [e["message"] for e in events]
        for expected in ("loaded configuration", "starting ostrel-server", "prepared command",
                         "shutdown signal received"):
            self.assertIn(expected, messages)
        config = next(e for e in events if e["message"] == "loaded configuration")
        self.assertTrue(config["fields"]["config"].startswith("ServerConfig { bind_addr: 127.0.0.1:"))

    def test_failed_job_in_both_formats(self):
        events = self.compare(failing=True)
        failed = [e for e in events if e["message"] == "proof job failed"]
        self.assertEqual(len(failed), 1)
        self.assertEqual(failed[0]["level"], "ERROR")
        self.assertEqual(failed[0]["target"], "ostrel_server::workers")
        self.assertEqual(list(failed[0]["fields"]), ["job_id", "error"])


if __name__ == "__main__":
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    BINARY = sys.argv[1]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
