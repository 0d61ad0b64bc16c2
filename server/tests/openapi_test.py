#!/usr/bin/python3
"""docs/openapi.yaml: the pinned linter accepts it, its examples fit its
schemas, and every answer the black-box API tests receive from the running
service fits the document (status, content type and body schema; 404 and 405
exactly where the document has no such path or method).

Usage: openapi_test.py SOURCE_DIR SERVER_TEST_PROGRAM
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest
from urllib.parse import urlsplit

try:
    import jsonschema
    import yaml
except ImportError as e:  # a missing oracle fails, it does not skip
    raise SystemExit(f"python3-jsonschema or python3-yaml is missing ({e}): run scripts/bootstrap.sh")

SOURCE_DIR = None
TEST_PROGRAM = None
# The test suites that talk HTTP to the real binary, and the fleet test that
# stops Redis (the answers of a replica that cannot reach its store). Left
# out: the service with token issuance switched off, which has no issuance
# route at all (every method answers as an unknown path; docs/api.md).
BLACK_BOX_SUITES = ("Service.*:JwtEndpoint.*:ProofEndpoint.*:StatusEndpoint.*:Housekeeping.*"
                    ":IssuerKeysService.*:Readiness.*:ClientFeatures.*:ApiAccess.*"
                    ":Fleet.AnIdempotencyKeyNamesOneJobAcrossReplicas"
                    ":Fleet.TheQueueBoundHoldsForTheWholeFleet"
                    ":Fleet.RedisStoppedForFiveSecondsGives503sThenNothingIsLost"
                    "-JwtEndpoint.IssuanceOffAnswersAsAnUnknownRoute")
METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")


def load_document():
    with open(os.path.join(SOURCE_DIR, "docs", "openapi.yaml")) as f:
        return yaml.safe_load(f)


def follow(doc, node):
    while isinstance(node, dict) and set(node) == {"$ref"}:
        ref = node["$ref"]
        assert ref.startswith("#/"), ref
        node = doc
        for part in ref[2:].split("/"):
            node = node[part.replace("~1", "/").replace("~0", "~")]
    return node


class Document:
    def __init__(self, doc):
        self.doc = doc
        self.resolver = jsonschema.RefResolver(base_uri="", referrer=doc)
        self.paths = []
        for template, item in doc["paths"].items():
            pattern = "^" + re.sub(r"\\\{[^}]+\\\}", "[^/]+", re.escape(template)) + "$"
            self.paths.append((template, re.compile(pattern), item))
        # Literal paths before templated ones.
        self.paths.sort(key=lambda p: "{" in p[0])

    def validator(self, schema):
        return jsonschema.Draft202012Validator(
            schema, resolver=self.resolver, format_checker=jsonschema.Draft202012Validator.FORMAT_CHECKER
        )

    def errors(self, schema, value):
        return [f"{'/'.join(map(str, e.absolute_path))}: {e.message}" for e in self.validator(schema).iter_errors(value)]

    def path_item(self, path):
        for template, pattern, item in self.paths:
            if pattern.match(path):
                return template, item
        return None, None

    def media_types(self):
        """(where, media type name, media object) of every request body and response."""
        for template, item in self.doc["paths"].items():
            for method in METHODS:
                op = item.get(method)
                if op is None:
                    continue
                body = follow(self.doc, op.get("requestBody", {}))
                for name, media in body.get("content", {}).items():
                    yield f"{method.upper()} {template} request", name, media
                for status, response in op["responses"].items():
                    response = follow(self.doc, response)
                    for name, media in response.get("content", {}).items():
                        yield f"{method.upper()} {template} {status}", name, media


class OpenApi(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.doc = Document(load_document())

    def test_the_pinned_linter_accepts_it(self):
        docs = os.path.join(SOURCE_DIR, "docs")
        linter = os.path.join(docs, "node_modules", ".bin", "redocly")
        self.assertTrue(os.path.exists(linter), "the OpenAPI linter is missing: run scripts/npm-deps.sh")
        env = dict(os.environ, REDOCLY_TELEMETRY="off", REDOCLY_SUPPRESS_UPDATE_NOTICE="true")
        run = subprocess.run(
            [linter, "lint", "--config", "redocly.yaml", "openapi.yaml"],
            cwd=docs, env=env, capture_output=True, timeout=300,
        )
        output = (run.stdout + run.stderr).decode()
        self.assertEqual(run.returncode, 0, output)
        self.assertIn("Your API description is valid", output)

    def test_document_basics(self):
        doc = self.doc.doc
        self.assertEqual(doc["openapi"], "3.1.0")
        with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
            version = re.search(r"project\(ostrel VERSION ([0-9.]+)", f.read()).group(1)
        self.assertEqual(doc["info"]["version"], version)
        # The route table, exactly.
        operations = {(m.upper(), p) for p, item in doc["paths"].items() for m in METHODS if m in item}
        self.assertEqual(
            operations,
            {
                ("GET", "/health"), ("GET", "/ready"), ("GET", "/metrics"), ("GET", "/metrics/prometheus"),
                ("GET", "/config/workspace"), ("POST", "/api/jwt/generate"), ("POST", "/api/proof/generate"),
                ("GET", "/api/proof/status/{job_id}"), ("GET", "/api/proof/jobs"),
            },
        )
        with open(os.path.join(SOURCE_DIR, "docs", "api.md")) as f:
            self.assertIn("(openapi.yaml)", f.read())

    def test_every_example_fits_its_schema(self):
        checked = 0
        for where, name, media in self.doc.media_types():
            examples = []
            if "example" in media:
                examples.append(("example", media["example"]))
            for key, ex in media.get("examples", {}).items():
                examples.append((key, follow(self.doc.doc, ex)["value"]))
            self.assertTrue(examples, f"{where} {name} has no example")
            for key, value in examples:
                self.assertEqual(self.doc.errors(media["schema"], value), [], f"{where} {name} {key}")
                checked += 1
        self.assertGreater(checked, 30)

    def test_schemas_refuse_what_the_service_never_sends(self):
        # The schemas are not vacuous: each refuses a near miss.
        schemas = self.doc.doc["components"]["schemas"]
        cases = [
            ("ErrorEnvelope", {"success": False, "error": "x", "extra": 1}),
            ("ErrorEnvelope", {"success": True, "error": "x"}),
            ("ProofGenerateResponse", {"success": True, "job_id": "not-a-uuid"}),
            ("DateTime", "2026-12-15T08:56:06.12Z"),
            ("DateTime", "2026-12-15T08:56:06+00:00"),
            ("JobPhase", "running"),
            ("Bytes32", [7] * 31),
            ("Bytes8", [0, 0, 0, 0, 0, 0, 0, 256]),
            ("IntOrBytes8", -1),
            ("IntOrBytes8", 18446744073709551616),
            ("JwtData", {"jwt": "a.b", "sub_id": "1", "nonce": "n", "ephemeral_pk": [1] * 32,
                         "user_rand": [0] * 8, "expiry_time": [0] * 8, "mode": "nonce_based"}),
        ]
        for name, value in cases:
            self.assertNotEqual(self.doc.errors(schemas[name], value), [], (name, value))

    def check_exchange(self, ex):
        """The document's verdict on one recorded exchange: a list of problems."""
        path = urlsplit(ex["target"]).path
        template, item = self.doc.path_item(path)
        where = f"{ex['method']} {ex['target'][:80]} -> {ex['status']}"
        if ex["status"] == 401 and (path == "/api" or path.startswith("/api/")):
            # API tokens are checked before routing: any path under /api/,
            # documented or not, may answer the document's 401.
            response = follow(self.doc.doc, self.doc.doc["components"]["responses"]["Unauthorized"])
            media = response["content"].get(ex["content_type"])
            if media is None:
                return [f"{where}: content type {ex['content_type']!r} not documented for 401"]
            problems = [f"{where}: {e}" for e in self.doc.errors(media["schema"], json.loads(ex["body"]))]
            if item is not None:
                op = item.get(ex["method"].lower())
                if op is not None and "401" not in op["responses"]:
                    problems.append(f"{where}: 401 not documented for {ex['method']} {template}")
            return problems
        if item is None:
            if ex["status"] != 404 or ex["body"] != "":
                return [f"{where}: a path outside the document must answer 404 with no body"]
            return []
        method = ex["method"].lower()
        head = method == "head" and "head" not in item and "get" in item
        op = item.get("get" if head else method)
        if op is None:
            allowed = ",".join(m.upper() for m in ("get", "head", "post") if m in item or (m == "head" and "get" in item))
            if ex["status"] != 405 or ex["allow"] != allowed or ex["body"] != "":
                return [f"{where}: a method the document does not list must answer 405 with Allow {allowed}"]
            return []
        response = op["responses"].get(str(ex["status"]))
        if response is None:
            return [f"{where}: status not documented for {method.upper()} {template}"]
        response = follow(self.doc.doc, response)
        content = response.get("content", {})
        if head:
            problems = [] if ex["body"] == "" else [f"{where}: HEAD answered with a body"]
            if content and ex["content_type"] not in content:
                problems.append(f"{where}: content type {ex['content_type']!r} not documented")
            return problems
        if not content:
            return [] if ex["body"] == "" else [f"{where}: undocumented body"]
        media = content.get(ex["content_type"])
        if media is None:
            return [f"{where}: content type {ex['content_type']!r} not in {sorted(content)}"]
        if ex["content_type"] == "application/json":
            try:
                value = json.loads(ex["body"])
            except ValueError as e:
                return [f"{where}: body is not JSON: {e}"]
        else:
            value = ex["body"]
        return [f"{where}: {e}" for e in self.doc.errors(media["schema"], value)]

    def test_answers_of_the_black_box_tests_fit_the_document(self):
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "exchanges.jsonl")
            env = dict(os.environ, OSTREL_TEST_EXCHANGE_LOG=log)
            run = subprocess.run(
                [TEST_PROGRAM, f"--gtest_filter={BLACK_BOX_SUITES}"],
                env=env, capture_output=True, timeout=600,
            )
            self.assertEqual(run.returncode, 0, run.stdout.decode()[-4000:])
            with open(log) as f:
                exchanges = [json.loads(line) for line in f]

        problems, seen = [], set()
        for ex in exchanges:
            problems += self.check_exchange(ex)
            template, item = self.doc.path_item(urlsplit(ex["target"]).path)
            if item is not None:
                seen.add((ex["method"], template, ex["status"]))
        self.assertEqual(problems, [])
        # Every operation of the document was answered at least once, and so
        # were the rejections the document describes.
        operations = {(m.upper(), p) for p, item in self.doc.doc["paths"].items() for m in METHODS if m in item}
        self.assertEqual(operations - {(m, p) for m, p, _ in seen}, set())
        for expected in [
            ("POST", "/api/jwt/generate", 415), ("POST", "/api/jwt/generate", 422),
            ("POST", "/api/jwt/generate", 400), ("POST", "/api/jwt/generate", 500),
            ("POST", "/api/proof/generate", 400), ("POST", "/api/proof/generate", 422),
            ("GET", "/api/proof/status/{job_id}", 400), ("POST", "/health", 405),
            ("HEAD", "/metrics/prometheus", 200),
            ("POST", "/api/proof/generate", 503), ("GET", "/api/proof/status/{job_id}", 503),
            ("GET", "/api/proof/jobs", 503),
            ("GET", "/api/proof/jobs", 401), ("POST", "/api/jwt/generate", 401),
            ("POST", "/api/proof/generate", 401), ("GET", "/api/proof/status/{job_id}", 401),
        ]:
            self.assertIn(expected, seen)
        self.assertGreater(len(exchanges), 100)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    SOURCE_DIR, TEST_PROGRAM = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
