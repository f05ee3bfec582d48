"""The `footprint` test of a build: each program's stripped size against
docs/footprint.md and against its budget (tools/footprint_budgets.py).
    footprint_check.py --artifacts FILE --programs LIST --strip STRIP
                       --build "glibc"|"musl static"|"musl dynamic" --target NAME
Fails when the document gives another size than the one built (run
tools/footprint to write it anew) or when a program is over its budget with
no reason given."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import footprint_budgets  # noqa: E402

DOC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs", "footprint.md")


def stripped_size(path, strip):
    with tempfile.TemporaryDirectory() as scratch:
        copy = os.path.join(scratch, "program")
        shutil.copyfile(path, copy)
        subprocess.run([strip, copy], check=True)
        return os.path.getsize(copy)


def documented(text, build, target, program):
    """The size docs/footprint.md gives, or None."""
    glibc, _, rest = text.partition("\n## musl\n")
    musl = rest.split("\n## ")[0]
    table, column = (glibc, 2) if build == "glibc" else (musl, 2 if build == "musl static" else 3)
    for line in table.splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if len(cells) > column and cells[0] == target and cells[1] == program:
            match = re.match(r"(\d+) bytes", cells[column])
            return int(match.group(1)) if match else None
    return None


def main():
    parser = argparse.ArgumentParser()
    for option in ("--artifacts", "--programs", "--strip", "--build", "--target"):
        parser.add_argument(option, required=True)
    arguments = parser.parse_args()
    wanted = arguments.programs.split(";")
    with open(DOC) as doc:
        text = doc.read()
    problems = []
    with open(arguments.artifacts) as artifacts:
        for line in artifacts:
            name, _, path = line.rstrip("\n").partition("=")
            if name not in wanted or (name == "authprobe" and arguments.build == "musl static"):
                continue  # authprobe, which loads modules, is dynamic in every musl build
            size = stripped_size(path, arguments.strip)
            said = documented(text, arguments.build, arguments.target, name)
            limit = footprint_budgets.budget(arguments.build, arguments.target)
            verdict = "no budget"
            if limit is not None:
                verdict = "budget %d" % limit
                if size > limit:
                    why = footprint_budgets.reason(arguments.build, arguments.target, name)
                    verdict += ", over it: " + (why[:60] + "..." if why else "NO REASON GIVEN")
                    if not why:
                        problems.append("%s: %d bytes, over its budget of %d bytes, and "
                                        "tools/footprint_budgets.py gives no reason" %
                                        (name, size, limit))
            print("%s: %d bytes (docs/footprint.md: %s; %s)" % (name, size, said, verdict))
            if said != size:
                problems.append("%s: built %d bytes, docs/footprint.md gives %s" % (name, size, said))
    if problems:
        print("\n".join(problems), file=sys.stderr)
        print("(%s, %s; tools/footprint writes docs/footprint.md from the builds)" %
              (arguments.build, arguments.target), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
