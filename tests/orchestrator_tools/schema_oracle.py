"""The JSON Schema validator's verdicts for the argument check's differential
test: reads {"schemas": {tool: schema}, "cases": [{"tool", "arguments"}]}
from the file named first and prints {"meta": {tool: error or null},
"verdicts": [true or false, ...]} on standard output."""
import json
import sys

try:
    from jsonschema import Draft202012Validator
    from jsonschema.exceptions import SchemaError
except ImportError:
    print("python3-jsonschema is missing: install the Debian package python3-jsonschema (scripts/bootstrap does)",
          file=sys.stderr)
    sys.exit(3)

with open(sys.argv[1], encoding="utf-8") as f:
    given = json.load(f)

meta = {}
validators = {}
for tool, schema in given["schemas"].items():
    try:
        Draft202012Validator.check_schema(schema)
        meta[tool] = None
    except SchemaError as e:
        meta[tool] = e.message
    validators[tool] = Draft202012Validator(schema)

verdicts = [validators[c["tool"]].is_valid(c["arguments"]) for c in given["cases"]]
json.dump({"meta": meta, "verdicts": verdicts}, sys.stdout)
