#!/usr/bin/env python3
"""Checks /api/ replies against docs/openapi.yaml.

Usage: validate_replies.py OPENAPI_YAML REPLIES_JSONL...

Each line of a replies file is one exchange: {"method": "POST", "path": "/api/play", "status": 200,
"body": "<the reply body as sent>"}. Every reply must be documented for its path, method and
status (a path the document lacks answers 404, a method a path lacks 405, both with the Error
response), be JSON, and validate against the response's schema (JSON Schema 2020-12, which OpenAPI
3.1 schemas are). Prints one line per problem and exits 1 when there is any.
"""
import json
import sys

import jsonschema
import yaml


def resolve(document, node):
    """Follows a local $ref to a response object (not a schema: those the validator follows)."""
    while isinstance(node, dict) and "$ref" in node and len(node) == 1:
        target = document
        for part in node["$ref"].lstrip("#/").split("/"):
            target = target[part]
        node = target
    return node


def main(arguments):
    if len(arguments) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(arguments[0], encoding="utf-8") as spec_file:
        document = yaml.safe_load(spec_file)
    if not str(document.get("openapi", "")).startswith("3.1"):
        print("not an OpenAPI 3.1 document", file=sys.stderr)
        return 2
    problems = []
    checked = 0
    for replies in arguments[1:]:
        with open(replies, encoding="utf-8") as lines:
            for number, line in enumerate(lines, 1):
                if not line.strip():
                    continue
                exchange = json.loads(line)
                where = f"{replies}:{number}: {exchange['method']} {exchange['path']} {exchange['status']}"
                path = document["paths"].get(exchange["path"])
                operation = (path or {}).get(exchange["method"].lower())
                if operation is not None:
                    response = operation["responses"].get(str(exchange["status"]))
                elif (path is None and exchange["status"] == 404) or (path is not None and exchange["status"] == 405):
                    # A path with no route, or a method the path does not take: the common refusal.
                    response = document["components"]["responses"]["Error"]
                else:
                    problems.append(f"{where}: no such operation in the document")
                    continue
                if response is None:
                    problems.append(f"{where}: status not documented")
                    continue
                response = resolve(document, response)
                try:
                    body = json.loads(exchange["body"])
                except json.JSONDecodeError as error:
                    problems.append(f"{where}: not JSON ({error}): {exchange['body'][:200]!r}")
                    continue
                schema = response["content"]["application/json"]["schema"]
                # The schema's references are into the document's components.
                rooted = {**schema, "components": document["components"]}
                validator = jsonschema.Draft202012Validator(rooted)
                for error in validator.iter_errors(body):
                    path = "/".join(str(part) for part in error.absolute_path)
                    problems.append(f"{where}: at /{path}: {error.message}")
                checked += 1
    for problem in problems:
        print(problem)
    print(f"{checked} replies checked, {len(problems)} problems")
    return 1 if problems or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
