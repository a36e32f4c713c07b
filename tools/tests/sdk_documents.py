#!/usr/bin/env python3
"""sdk_documents.py SDK REPO [BUILD]: the markdown files of an SDK (the
unpacked zip) name and link only what the SDK holds, since its reader has
nothing else.

- Every relative link resolves to a file or folder inside SDK.
- A path, in code or in prose, whose first part is a top-level entry of
  SDK exists there; one whose first part is a top-level folder that only
  the repository REPO has (src/, tools/, ...) is named although the SDK
  does not hold it; a `*` in it is a glob. $SDK/... and %SDK%\\... paths
  exist in SDK.
- No ctest name (BUILD's, from ctest; without BUILD, those that REPO's
  CMake files register) and no GoogleTest case of REPO's suites
  (`Suite.Case`, `Suite.*`, or a case's bare name) is named.

A repository path or a test name is in order where its paragraph says that
it is the source repository's (a path into the SDK is checked all the same): a paragraph, list item or table whose text (for a
table, that of the paragraph that leads into it) says "source repository".
Prints each fault as file:line and exits 1 on any."""
import glob
import json
import os
import re
import subprocess
import sys

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
SPAN = re.compile(r"`([^`]+)`")
# A relative path: a first part, a slash, more; not inside a longer path,
# a URL or a variable's path ($SDK/..., which has a check of its own).
PATH = re.compile(r"(?<![\w./$%:<>~-])([A-Za-z0-9_][A-Za-z0-9_.-]*)/([A-Za-z0-9_./*-]*)")
SDK_PATH = re.compile(r"(?:\$SDK/|%SDK%\\)([^\s\"'`)]+)")
EXCUSE = "source repository"


def ctest_names(repo, build):
    if build:
        done = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, capture_output=True, text=True)
        if done.returncode != 0:
            # A check that quietly falls back would check fewer names.
            sys.exit(f"sdk_documents: ctest could not list the tests of {build}: {done.stderr.strip()}")
        return {t["name"] for t in json.loads(done.stdout).get("tests", [])}
    names = set()
    for folder, _, files in os.walk(repo):
        if "/." in folder or os.path.relpath(folder, repo).startswith("build"):
            continue
        for f in files:
            if f == "CMakeLists.txt" or f.endswith(".cmake"):
                text = open(os.path.join(folder, f), errors="replace").read()
                names |= set(re.findall(r"\badd_test\(\s*NAME\s+([\w-]+)", text))
                names |= set(re.findall(r"\bzelupdm_\w*test\(\s*(?:NAME\s+)?([\w-]+)", text))
    return names


def gtest_cases(repo):
    """{suite: {case}} of the repository's GoogleTest suites."""
    suites = {}
    for top in ("tests", os.path.join("tools", "tests")):
        for folder, _, files in os.walk(os.path.join(repo, top)):
            for f in files:
                if f.endswith((".cpp", ".cc")):
                    text = open(os.path.join(folder, f), errors="replace").read()
                    for suite, case in re.findall(r"\bTEST(?:_F|_P)?\(\s*(\w+)\s*,\s*(\w+)\s*\)", text):
                        suites.setdefault(suite, set()).add(case)
    return suites


def blocks(lines):
    """(first line number, lines, excused) per paragraph, list item or table;
    a table is excused by the paragraph that leads into it."""
    out, current, start, fenced, lead = [], [], 1, False, ""
    def close():
        nonlocal current, lead
        if current:
            text = " ".join(l for _, l in current)
            table = all(l.lstrip().startswith("|") for _, l in current)
            excused = EXCUSE in (lead if table else text).lower() or EXCUSE in text.lower()
            out.append((current, excused))
            lead = text.lower() if not table else lead
        current = []
    for number, line in enumerate(lines, 1):
        if line.lstrip().startswith("```"):
            fenced = not fenced
            current.append((number, line))
            continue
        if not fenced and (not line.strip() or re.match(r"\s{0,3}(?:[-*]|\d+\.)\s", line) or line.startswith("#")):
            close()
            if not line.strip():
                continue
        current.append((number, line))
        if not fenced and line.startswith("#"):
            close()
    close()
    return out


def main():
    sdk, repo = os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2])
    build = sys.argv[3] if len(sys.argv) > 3 else None
    shipped = set(os.listdir(sdk))
    repo_only = {e for e in os.listdir(repo) if os.path.isdir(os.path.join(repo, e))
                 and e not in shipped and e != ".git" and not e.startswith("build")}
    ctests = ctest_names(repo, build)
    suites = gtest_cases(repo)
    cases = set().union(*suites.values()) if suites else set()
    faults = []
    documents = 0
    for folder, _, files in os.walk(sdk):
        for name in sorted(f for f in files if f.endswith(".md")):
            documents += 1
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, sdk)
            with open(path, encoding="utf-8") as f:
                lines = f.read().splitlines()
            fenced = False
            for block, excused in blocks(lines):
                for number, line in block:
                    where = f"{rel}:{number}"
                    if line.lstrip().startswith("```"):
                        fenced = not fenced
                        continue
                    for found in SDK_PATH.findall(line):
                        target = found.replace("\\", "/").rstrip("/.,;:")
                        if not os.path.exists(os.path.join(sdk, target)):
                            faults.append(f"{where}: names {found} in the SDK, which it does not hold")
                    # "The source repository's" excuses the repository's names, never a wrong SDK path.
                    check_names(line, where, sdk, repo, shipped, repo_only, ctests, suites, cases, faults, excused)
                    if fenced:
                        continue
                    for target in LINK.findall(SPAN.sub("", line)):
                        if re.match(r"^[a-z]+:", target) or target.startswith("#"):
                            continue
                        resolved = os.path.realpath(os.path.join(folder, target.split("#")[0]))
                        if not resolved.startswith(sdk + os.sep) and resolved != sdk:
                            faults.append(f"{where}: links {target}, outside the SDK")
                        elif not os.path.exists(resolved):
                            faults.append(f"{where}: links {target}, which the SDK does not hold")
    for fault in faults:
        print(fault)
    print(f"{documents} documents, {len(faults)} faults")
    return 1 if faults or documents == 0 else 0


def check_names(line, where, sdk, repo, shipped, repo_only, ctests, suites, cases, faults, excused):
    # Link targets are checked as links; their text and the rest as words.
    text = re.sub(r"\]\(([^)\s]+)\)", "] ", line)
    seen = set()
    for m in PATH.finditer(text):
        token = m.group(0).rstrip(".,;:")
        first = m.group(1)
        if token in seen:
            continue
        seen.add(token)
        if first in repo_only:
            if not excused:
                faults.append(f"{where}: names {token}, which the SDK does not hold (the repository's)")
        elif first in shipped and not glob.glob(glob.escape(sdk) + "/" + token):
            # Excused, a path that the repository holds is the repository's.
            if not (excused and glob.glob(glob.escape(repo) + "/" + token)):
                faults.append(f"{where}: names {token}, which the SDK does not hold")
    if excused:
        return
    for word in sorted(set(re.findall(r"(?<![\w.-])[a-z][a-z0-9]*(?:_[a-z0-9]+)+(?![\w-])", text)) & ctests):
        faults.append(f"{where}: names the ctest {word}, which the SDK does not hold")
    for suite, case in re.findall(r"\b([A-Z]\w*)\.(\*|[A-Z]\w*)", text):
        if suite in suites and (case == "*" or case in suites[suite]):
            faults.append(f"{where}: names the test {suite}.{case}, which the SDK does not hold")
    for word in sorted(set(re.findall(r"(?<![\w.])[A-Z]\w+(?!\w|\.\w)", text)) & cases):
        faults.append(f"{where}: names the test case {word}, which the SDK does not hold")


if __name__ == "__main__":
    sys.exit(main())
