#!/usr/bin/env python3
"""Validates album descriptions against the album JSON Schema.

    schema_verdicts.py SCHEMA DESCRIPTION...

Checks the schema against its meta-schema, then prints one line per description:
"accept NAME" or "refuse NAME: first error". A text that is not JSON (NaN and Infinity included,
which the album reader refuses too) is refused with "not JSON".
"""
import json
import sys

import jsonschema


def refuse_constant(name):
    raise ValueError(f"{name} is not JSON")


def main(argv):
    with open(argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    for path in argv[2:]:
        name = path.rsplit("/", 1)[-1]
        try:
            with open(path, encoding="utf-8") as f:
                document = json.load(f, parse_constant=refuse_constant)
        except ValueError as error:
            print(f"refuse {name}: not JSON: {error}")
            continue
        error = jsonschema.exceptions.best_match(validator.iter_errors(document))
        if error is None:
            print(f"accept {name}")
        else:
            where = "/".join(str(part) for part in error.absolute_path)
            print(f"refuse {name}: {where}: {error.message}"[:300])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
