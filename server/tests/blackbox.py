"""Helpers for the Python black-box tests of ostrel-server: the real binary on a
free loopback port with its own workspace, plain HTTP requests, a signing key
made with OpenSSL, and the login inputs of a dry-run job.

The tests run under Debian's interpreter (/usr/bin/python3) so that the
packages installed by scripts/bootstrap.sh are the ones they import.
"""

import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest
import time

PK = [7] * 32
USER_RAND = 4919
EXPIRY = 1756186040


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def require_tool(name):
    """The path of `name`; a missing tool fails the test loudly."""
    path = shutil.which(name)
    if path is None:
        raise AssertionError(f"{name} is missing: run scripts/bootstrap.sh")
    return path


def terminate(proc):
    """Stops a child process: SIGTERM, then SIGKILL after 20 s."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # names lower-cased
        self.body = body  # bytes

    def json(self):
        return json.loads(self.body)

    def text(self):
        return self.body.decode("utf-8")


class Service:
    """ostrel-server started on 127.0.0.1:<free port> in a temporary directory
    (workspace <dir>/ws); stopped with SIGTERM by its pid."""

    def __init__(self, binary, env=None):
        self.dir = tempfile.mkdtemp(prefix="ostrel-test-")
        self.port = free_port()
        full = dict(os.environ)
        full.update(
            {
                "OSTREL_SERVER_BIND_ADDR": f"127.0.0.1:{self.port}",
                "OSTREL_WORKSPACE_ROOT": os.path.join(self.dir, "ws"),
                "NO_COLOR": "1",
            }
        )
        full.update(env or {})
        self.out_path = os.path.join(self.dir, "stdout.log")
        self.err_path = os.path.join(self.dir, "stderr.log")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(
                [binary], cwd=self.dir, env=full, stdin=subprocess.DEVNULL, stdout=out, stderr=err
            )
        self.health_polls = 0
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                self.health_polls += 1
                if self.request("GET", "/health").status == 200:
                    return
            except OSError:
                pass
            time.sleep(0.02)
        self.stop()
        raise AssertionError(f"service did not start: {self.stderr()}")

    def request(self, method, target, body=None, content_type=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            headers = {"Connection": "close"}
            if content_type is not None:
                headers["Content-Type"] = content_type
            data = body.encode() if isinstance(body, str) else body
            conn.request(method, target, body=data, headers=headers)
            resp = conn.getresponse()
            payload = resp.read()
            return Reply(resp.status, {k.lower(): v for k, v in resp.getheaders()}, payload)
        finally:
            conn.close()

    def post_json(self, target, value):
        return self.request("POST", target, json.dumps(value), "application/json")

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        terminate(self.proc)

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class SigningKey:
    """A 2048-bit RSA key made with OpenSSL in a temporary directory."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="ostrel-key-")
        self.path = os.path.join(self.dir, "signing.pem")
        subprocess.run(
            [require_tool("openssl"), "genrsa", "-out", self.path, "2048"],
            check=True,
            capture_output=True,
        )

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class KeyedTestCase(unittest.TestCase):
    """Test cases that start services with one token-signing key for the class."""

    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.key = SigningKey()

    @classmethod
    def tearDownClass(cls):
        cls.key.close()


def component_token_body():
    return {"email": "user@example.org", "ephemeral_pk": PK, "user_rand": USER_RAND, "expiry_time": EXPIRY}


def proof_body(jwt):
    return {"jwt": jwt, "ephemeral_pk": PK, "user_rand": USER_RAND, "expiry_time": EXPIRY}


def wait_for_final(svc, job_id, limit=20):
    """Polls the job's status until it is completed or failed; returns
    (final body, number of status requests made)."""
    polls = 0
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        polls += 1
        reply = svc.request("GET", f"/api/proof/status/{job_id}")
        body = reply.json()
        if body["status"] in ("completed", "failed"):
            return body, polls
        time.sleep(0.02)
    raise AssertionError(f"job {job_id} did not finish")
