"""kube_manifest.py: read the project's Kubernetes manifests
(deploy/kubernetes/*.yaml) with the standard library alone, so that a test
runs a container with the settings the manifest itself gives rather than a
copy of them.

It reads the block YAML those files are written in, no more: mappings and
"- " sequences by indentation, comments, plain and double-quoted scalars,
and flow sequences of quoted strings (JSON). Anything else it refuses
rather than guesses (a ValueError naming the line)."""
import json
import re

MEBIBYTE_SUFFIXES = {"Ki": 1024, "Mi": 1024**2, "Gi": 1024**3}


def _lines(text):
    """(indent, text) of each line that carries content, comments dropped."""
    result = []
    for number, line in enumerate(text.splitlines(), 1):
        stripped = line.split(" #", 1)[0].rstrip() if not line.lstrip().startswith("#") else ""
        if not stripped.strip():
            continue
        if "\t" in line[: len(line) - len(line.lstrip())]:
            raise ValueError("line %d: a tab in its indentation" % number)
        result.append([len(stripped) - len(stripped.lstrip()), stripped.strip(), number])
    return result


def _scalar(text, number):
    if text.startswith("[") or text.startswith('"'):
        try:
            return json.loads(text)
        except ValueError:
            raise ValueError("line %d: a flow value this reader does not know: %s" % (number, text)) from None
    if text[0] in "{&*!|>'":
        raise ValueError("line %d: YAML this reader does not know: %s" % (number, text))
    return text


def _block(lines, at, indent):
    if lines[at][1].startswith("- ") or lines[at][1] == "-":
        items = []
        while at < len(lines) and lines[at][0] == indent and lines[at][1].startswith("-"):
            rest = lines[at][1][1:].strip()
            if not rest:
                raise ValueError("line %d: an empty sequence item" % lines[at][2])
            if re.match(r"^[^\"\[][^:]*:( |$)", rest):
                # A mapping begins on the item's own line: read it as
                # though it began two columns in, where its next keys are.
                lines[at] = [indent + 2, rest, lines[at][2]]
                value, at = _block(lines, at, indent + 2)
            else:
                value, at = _scalar(rest, lines[at][2]), at + 1
            items.append(value)
        return items, at
    mapping = {}
    while at < len(lines) and lines[at][0] == indent:
        key, colon, rest = lines[at][1].partition(":")
        if not colon or (rest and not rest.startswith(" ")) or lines[at][1].startswith("-"):
            raise ValueError("line %d: not a mapping's key: %s" % (lines[at][2], lines[at][1]))
        number = lines[at][2]
        at += 1
        rest = rest.strip()
        if rest:
            mapping[key] = _scalar(rest, number)
        elif at < len(lines) and lines[at][0] > indent:
            mapping[key], at = _block(lines, at, lines[at][0])
        else:
            mapping[key] = None
    if at < len(lines) and lines[at][0] > indent:
        raise ValueError("line %d: indented under no key" % lines[at][2])
    return mapping, at


def load(path):
    """The one document in the file at `path`."""
    with open(path, encoding="utf-8") as file:
        lines = _lines(file.read())
    value, at = _block(lines, 0, lines[0][0])
    if at != len(lines):
        raise ValueError("%s line %d: outside the document" % (path, lines[at][2]))
    return value


def cpus(quantity):
    """A CPU quantity ("2", "250m") in CPUs."""
    return int(quantity[:-1]) / 1000 if quantity.endswith("m") else float(quantity)


def size_bytes(quantity):
    """A memory quantity with a binary suffix ("64Mi") in bytes."""
    for suffix, factor in MEBIBYTE_SUFFIXES.items():
        if quantity.endswith(suffix):
            return int(quantity[: -len(suffix)]) * factor
    return int(quantity)
