#!/usr/bin/env python3
"""sdk_documents.py SDK REPO: the markdown files of an SDK (the unpacked
zip) name and link only what the SDK holds. Every relative link resolves to
a file or folder inside SDK. A path in inline code whose first part is a
top-level entry of SDK exists there; one whose first part is a top-level
folder that only the repository REPO has (src/, tools/, ...) is named
although the SDK does not hold it. In code blocks, $SDK/... and %SDK%\\...
paths exist in SDK. Prints each fault as file:line and exits 1 on any."""
import os
import re
import sys

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
SPAN = re.compile(r"`([^`]+)`")
PATHLIKE = re.compile(r"^[A-Za-z0-9_.-]+/[A-Za-z0-9_./-]*$")
SDK_PATH = re.compile(r"(?:\$SDK/|%SDK%\\)([^\s\"'`)]+)")


def main():
    sdk, repo = os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2])
    shipped = set(os.listdir(sdk))
    repo_only = {e for e in os.listdir(repo) if os.path.isdir(os.path.join(repo, e))
                 and e not in shipped and e != ".git" and not e.startswith("build")}
    faults = []
    documents = 0
    for folder, _, files in os.walk(sdk):
        for name in sorted(f for f in files if f.endswith(".md")):
            documents += 1
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, sdk)
            fenced = False
            with open(path, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    where = f"{rel}:{number}"
                    if line.lstrip().startswith("```"):
                        fenced = not fenced
                        continue
                    if fenced:
                        for found in SDK_PATH.findall(line):
                            target = found.replace("\\", "/").rstrip("/")
                            if not os.path.exists(os.path.join(sdk, target)):
                                faults.append(f"{where}: names {found} in the SDK, which it does not hold")
                        continue
                    for span in SPAN.findall(line):
                        for token in span.split():
                            check_named(token, sdk, shipped, repo_only, where, faults)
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


def check_named(token, sdk, shipped, repo_only, where, faults):
    token = token.strip("\"'(),;:")
    if not PATHLIKE.match(token):
        return
    first = token.split("/")[0]
    if first in repo_only:
        faults.append(f"{where}: names {token}, which the SDK does not hold (the repository's)")
    elif first in shipped and not os.path.exists(os.path.join(sdk, token)):
        faults.append(f"{where}: names {token}, which the SDK does not hold")


if __name__ == "__main__":
    sys.exit(main())
