#!/usr/bin/env python3
"""Line and branch coverage of src/ after a run of the suite in a --coverage build.

  coverage.py zero BUILD        remove the counters of an earlier run
  coverage.py report SRC BUILD  one row per folder of src/ and the total; the per-line report
                                goes to BUILD/coverage/index.html for reading
  coverage.py gcov ARGS...      gcov for gcovr, with counts below zero written as zero

CTest runs both (CTestCustom.cmake, written by the TARN_COVERAGE build), before and after the
tests. Branches that only an exception would take, and those the compiler proved unreachable,
are left out: every call that may throw would otherwise count as a branch never taken.
"""
import collections
import json
import os
import pathlib
import re
import shlex
import subprocess
import sys


def zero(build):
    for path in pathlib.Path(build).rglob("*.gcda"):
        path.unlink()


# A run that ends on a fatal error exits while the pipeline's other threads still count, so its
# counters can disagree, and gcov then derives counts below zero for some lines and branches
# ("-1:", "taken -1"). The true count is unknown but small; zero keeps the report.
NEGATIVE_LINE = re.compile(r"^(\s*)-[0-9]+(\*?):", re.M)
NEGATIVE_WORD = re.compile(r"\b(taken|returned|called|executed) -[0-9.]+")


def gcov(args):
    result = subprocess.run(["gcov", *args], capture_output=True, text=True)
    sys.stdout.write(result.stdout)
    sys.stderr.write(result.stderr)
    for name in re.findall(r"^Creating '(.*)'$", result.stdout, re.M):
        path = pathlib.Path(name)
        text = path.read_text(errors="surrogateescape")
        fixed = NEGATIVE_WORD.sub(r"\1 0", NEGATIVE_LINE.sub(r"\g<1>0\2:", text))
        if fixed != text:
            path.write_text(fixed, errors="surrogateescape")
    return result.returncode


def report(source, build):
    out = pathlib.Path(build) / "coverage"
    out.mkdir(exist_ok=True)
    summary = out / "summary.json"
    subprocess.run(
        ["gcovr", "--root", source, "--object-directory", build,
         "--filter", os.path.join(source, "src", ""),
         "--exclude-throw-branches", "--exclude-unreachable-branches",
         # A count gcov prints below zero stops gcovr 5.2; this script's gcov writes it as
         # zero, and any other line gcovr cannot parse is left out with a warning.
         "--gcov-executable", shlex.join([sys.executable, os.path.abspath(__file__), "gcov"]),
         "--gcov-ignore-parse-errors",
         # One worker: after a worker fails, gcovr 5.2's others wait forever on the folder it
         # left locked. With one, the report takes five seconds here.
         "-j", "1",
         "--json-summary", str(summary),
         "--html-details", str(out / "index.html")],
        check=True, timeout=600)
    folders = collections.defaultdict(lambda: [0, 0, 0, 0])
    for entry in json.loads(summary.read_text())["files"]:
        folder = str(pathlib.PurePosixPath(entry["filename"]).parent)
        for row in (folders[folder], folders["total"]):
            row[0] += entry["line_covered"]
            row[1] += entry["line_total"]
            row[2] += entry["branch_covered"]
            row[3] += entry["branch_total"]

    def share(hit, total):
        return f"{100.0 * hit / total:5.1f}% {hit:>5}/{total:<5}" if total else "    -"

    print(f"{'folder':<14} {'lines':<18} {'branches':<18}")
    for folder in sorted(folders, key=lambda f: (f == "total", f)):
        hit_lines, lines, hit_branches, branches = folders[folder]
        print(f"{folder:<14} {share(hit_lines, lines):<18} {share(hit_branches, branches):<18}")
    print(f"per line: {out / 'index.html'}")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "zero":
        zero(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "report":
        report(sys.argv[2], sys.argv[3])
    elif len(sys.argv) >= 2 and sys.argv[1] == "gcov":
        sys.exit(gcov(sys.argv[2:]))
    else:
        sys.exit(__doc__)
