"""Renders chat-template cases with the reference Jinja implementation.

Reads {"now": <epoch seconds>, "cases": [{"template": ..., "context": {...}}]}
from standard input and writes one result per case to standard output:
{"ok": true, "text": ...} or {"ok": false, "error": ...}.
"""
import datetime
import json
import sys

import jinja2
from jinja2.exceptions import TemplateError


def main():
    data = json.load(sys.stdin)
    now = datetime.datetime.fromtimestamp(data["now"])

    def raise_exception(message):
        raise TemplateError(message)

    def strftime_now(fmt):
        return now.strftime(fmt)

    env = jinja2.Environment(trim_blocks=True, keep_trailing_newline=True,
                             extensions=["jinja2.ext.loopcontrols"])
    env.globals["raise_exception"] = raise_exception
    env.globals["strftime_now"] = strftime_now
    out = []
    compiled = {}
    for case in data["cases"]:
        try:
            source = case["template"]
            if source not in compiled:
                compiled[source] = env.from_string(source)
            text = compiled[source].render(**case["context"])
            out.append({"ok": True, "text": text})
        except Exception as e:  # every failure counts as "an error"
            out.append({"ok": False, "error": "%s: %s" % (type(e).__name__, e)})
    json.dump(out, sys.stdout)


main()
