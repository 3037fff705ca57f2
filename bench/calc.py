#!/usr/bin/python3
"""querycalc's work as a Python CGI script, for comparison: a number, the
next character as the operator, single-precision arithmetic, %f output."""
import os
import re
import struct
import sys

NUMBER = re.compile(r"\s*[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?")


def single(value):
    return struct.unpack("f", struct.pack("f", value))[0]


def answer(query):
    match = NUMBER.match(query)
    if match is None or match.end() >= len(query):
        return "error"
    op = query[match.end()]
    rest = NUMBER.match(query, match.end() + 1)
    left = single(float(match.group()))
    right = single(float(rest.group())) if rest else 0.0
    if op == "+":
        return "%f" % single(left + right)
    if op == "-":
        return "%f" % single(left - right)
    return "error"


sys.stdout.write("content-type:text/html\n\n" + answer(os.environ.get("QUERY_STRING", "")))
