#!/usr/bin/env python3
"""Lists the Debian packages that a .deb needs at run time: its declared
Depends and Pre-Depends and, recursively, theirs. For each alternative the
first package that apt knows as a real package is taken, and its candidate
version must satisfy the relation; a virtual package or an unmet version is
an error.

    root_from_depends.py PACKAGE.deb    prints one name=version a line
"""

import functools
import re
import subprocess
import sys


def control_field(text, name):
    """The value of field `name` in one control paragraph, or ''."""
    match = re.search(rf"^{name}:(.*(?:\n[ \t].*)*)", text, re.MULTILINE)
    return " ".join(match.group(1).split()) if match else ""


def relations(field):
    """[[(name, op, version)]]: alternatives within each relation."""
    result = []
    for relation in filter(None, (r.strip() for r in field.split(","))):
        alternatives = []
        for alternative in relation.split("|"):
            match = re.fullmatch(
                r"\s*([a-z0-9][a-z0-9+.-]*)(?::[a-z0-9]+)?\s*"
                r"(?:\(\s*(<<|<=|=|>=|>>)\s*([^)\s]+)\s*\))?\s*(?:\[.*\])?\s*",
                alternative)
            if not match:
                sys.exit(f"cannot read the relation {alternative!r}")
            alternatives.append(match.groups())
        result.append(alternatives)
    return result


@functools.cache
def candidate(name):
    """(version, Pre-Depends + Depends) of apt's candidate, or None for a
    name that apt knows no package of (a virtual one)."""
    shown = subprocess.run(["apt-cache", "show", "--no-all-versions", name],
                           capture_output=True, text=True)
    if shown.returncode != 0 or not shown.stdout.strip():
        return None
    paragraph = shown.stdout.split("\n\n")[0]
    return (control_field(paragraph, "Version"),
            ", ".join(filter(None, (control_field(paragraph, "Pre-Depends"),
                                    control_field(paragraph, "Depends")))))


def satisfies(version, op, wanted):
    if op is None:
        return True
    dpkg_op = {"<<": "lt", "<=": "le", "=": "eq", ">=": "ge", ">>": "gt"}[op]
    return subprocess.run(
        ["dpkg", "--compare-versions", version, dpkg_op, wanted]).returncode == 0


def main():
    deb = sys.argv[1]
    fields = subprocess.run(["dpkg-deb", "-f", deb, "Pre-Depends", "Depends"],
                            capture_output=True, text=True, check=True).stdout
    declared = ", ".join(filter(None, (control_field(fields, "Pre-Depends"),
                                       control_field(fields, "Depends"))))
    chosen = {}
    pending = relations(declared)
    while pending:
        alternatives = pending.pop()
        for name, op, wanted in alternatives:
            found = candidate(name)
            if found and satisfies(found[0], op, wanted):
                if name not in chosen:
                    chosen[name] = found[0]
                    pending.extend(relations(found[1]))
                break
        else:
            sys.exit("no installable package for "
                     + " | ".join(a[0] for a in alternatives))
    for name in sorted(chosen):
        print(f"{name}={chosen[name]}")


if __name__ == "__main__":
    main()
