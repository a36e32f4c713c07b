#!/usr/bin/env python3
"""The documents name only what exists (ctest docs_check).

    python3 scripts/check-docs.py [--build BUILD_DIR]

Reads every Markdown file that git tracks (without git: every *.md outside
build folders) and reports, one line each as FILE:LINE: what is wrong:

Links. Every relative link, inline [text](target) or a reference
definition [name]: target, resolves to a file or folder, seen from the
document's own folder; its #fragment, in a Markdown target, names a heading
there (GitHub's anchors). A document that the SDK install also carries may
instead resolve it from where the install puts it. Links with a scheme
(https:, mailto:) and those inside code are not checked.

Paths. An inline code span without blanks is a path of the repository when
its first component is one of the repository's top-level entries
(`src/...`, `docs/api.md`, `.ci/run`, `CMakeLists.txt`) or it is a bare
file name with one of the project's source extensions (.cpp .py .sh .cmake
.pml .def .in .md: `memory_tests.cpp`, `wine-env.sh`; not .c or .h, which
are as often the reader's or the system's): the former must exist, the
latter somewhere in the repository. A trailing
`:LINE`, `/` or `(...)` is dropped; `*` is a glob that must match; a span
with a placeholder (`<version>`, `NAME`... in angle brackets or `...`) is a
pattern and is skipped. Spans under build folders (`build/...`) name
build outputs and are skipped. SDK-layout spans (`bin/...`, `lib/...`,
`share/...`, `sim/...`, `debug/...`, and `include/`, `examples/`,
`scripts/`, `docs/` spans that the repository lacks) are checked against a
fresh `cmake --install` of BUILD_DIR when --build is given, and skipped
otherwise.

Tests. Every test named by name exists: `Suite.Case` and
`Prefix/Suite.Case/Param` as GoogleTest has them in tests/ and tools/tests
(TEST, TEST_F, TEST_P with INSTANTIATE_TEST_SUITE_P); a bare CamelCase
span of four words or more (`ForARecordOnlyThatCallFails`) must be a test
case or a name in the repository's sources (a function or type); a
snake_case span that a table's first column lists under a "suite" or
"test" heading, or that ends in _tests, must be a ctest name (from
`ctest --show-only` in BUILD_DIR, else any word of the CMake files).
With BUILD_DIR, the other way too: every ctest name is in the first column
of README.md's table of suites, so that the table lists all that the test
command runs.

Exits 1 when anything is wrong, 0 otherwise.
"""
import glob
import json
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Bare .c and .h names are as often the reader's or the system's (main.c, windows.h).
SOURCE_EXTENSIONS = ('.cpp', '.py', '.sh', '.cmake', '.pml', '.def', '.in', '.md')
CODE_EXTENSIONS = ('.c', '.cpp', '.h', '.def', '.in', '.cmake', '.py', '.sh', '.pml', '.rc', '.txt')
SDK_TOP = ('bin', 'lib', 'share', 'sim', 'debug')
BUILD_TOP = re.compile(r'^build[\w.-]*/')
problems = []
checked = {'link': 0, 'path': 0, 'test': 0}


def report(path, line, text):
    problems.append(f'{os.path.relpath(path, ROOT)}:{line}: {text}')


def tracked_files():
    try:
        out = subprocess.run(['git', '-C', ROOT, 'ls-files', '-z'], capture_output=True, check=True).stdout
        files = [f for f in out.decode().split('\0') if f]
        if files:
            return files
    except (OSError, subprocess.CalledProcessError):
        pass
    found = []
    for base, dirs, names in os.walk(ROOT):
        dirs[:] = [d for d in dirs if d != '.git' and not BUILD_TOP.match(d + '/')]
        found += [os.path.relpath(os.path.join(base, n), ROOT) for n in names]
    return found


def install_sdk(build):
    """A fresh install of the build, or None when it cannot be had."""
    if not build:
        return None
    prefix = tempfile.mkdtemp(prefix='zelupdm-docs-sdk.')
    done = subprocess.run(['cmake', '--install', build, '--prefix', prefix], capture_output=True, text=True)
    if done.returncode != 0:
        problems.append(f'check-docs: cmake --install {build} failed, SDK paths not checked:\n{done.stderr.strip()}')
        return None
    return prefix


def ctest_names(build, files):
    """The ctest names, and whether they are the build's own (not guessed)."""
    if build:
        done = subprocess.run(['ctest', '--show-only=json-v1'], cwd=build, capture_output=True, text=True)
        if done.returncode == 0:
            return {t['name'] for t in json.loads(done.stdout).get('tests', [])}, True
    names = set()
    for f in files:
        if f.endswith('CMakeLists.txt') or f.endswith('.cmake'):
            text = open(os.path.join(ROOT, f), errors='replace').read()
            # Names that a loop registers are among the file's words.
            names |= set(re.findall(r'[\w-]+', text))
    return names, False


def gtest_cases(files):
    """{suite: {case}}, with the instantiated prefixes of parameterised suites."""
    suites, prefixes = {}, {}
    for f in files:
        if not (f.startswith('tests/') or f.startswith('tools/tests/')) or not f.endswith(('.cpp', '.cc')):
            continue
        text = open(os.path.join(ROOT, f), errors='replace').read()
        for suite, case in re.findall(r'\bTEST(?:_F|_P)?\(\s*(\w+)\s*,\s*(\w+)\s*\)', text):
            suites.setdefault(suite, set()).add(case)
        for prefix, suite in re.findall(r'INSTANTIATE_TEST_(?:SUITE|CASE)_P\(\s*(\w+)\s*,\s*(\w+)', text):
            prefixes.setdefault(suite, set()).add(prefix)
    return suites, prefixes


def source_words(files):
    words = set()
    for f in files:
        if f.endswith(CODE_EXTENSIONS) and not f.endswith('.md'):
            words |= set(re.findall(r'[A-Za-z_]\w*', open(os.path.join(ROOT, f), errors='replace').read()))
    return words


def anchors(path):
    """GitHub's heading anchors of a Markdown file."""
    seen, out, fenced = {}, set(), False
    for line in open(path, errors='replace'):
        if line.lstrip().startswith('```'):
            fenced = not fenced
            continue
        m = None if fenced else re.match(r'#{1,6}\s+(.*?)\s*#*\s*$', line)
        if not m:
            continue
        slug = re.sub(r'[^\w\- ]', '', m.group(1).strip().lower()).replace(' ', '-')
        n = seen.get(slug, 0)
        seen[slug] = n + 1
        out.add(slug if n == 0 else f'{slug}-{n}')
    return out


def installed_places(sdk, files):
    """Where the install puts each tracked Markdown file (same bytes)."""
    places = {}
    if not sdk:
        return places
    by_content = {}
    for f in files:
        if f.endswith('.md'):
            by_content.setdefault(open(os.path.join(ROOT, f), 'rb').read(), []).append(f)
    for base, _, names in os.walk(sdk):
        for n in names:
            if n.endswith('.md'):
                p = os.path.join(base, n)
                for f in by_content.get(open(p, 'rb').read(), []):
                    places.setdefault(f, []).append(p)
    return places


def check_link(doc, line, target, places):
    if re.match(r'^[a-zA-Z][\w+.-]*:', target) or target.startswith('//'):
        return
    checked['link'] += 1
    target = target.strip('<>')
    path, _, fragment = target.partition('#')
    bases = [os.path.dirname(os.path.join(ROOT, doc))] + [os.path.dirname(p) for p in places.get(doc, [])]
    for base in bases:
        full = os.path.normpath(os.path.join(base, path)) if path else os.path.join(ROOT, doc)
        if not path and base != bases[0]:
            continue
        if os.path.exists(full):
            if fragment and full.endswith('.md') and fragment.lower() not in anchors(full):
                report(doc, line, f'link "{target}": {os.path.relpath(full, ROOT) if full.startswith(ROOT) else full} '
                                  f'has no heading #{fragment}')
            return
    report(doc, line, f'link "{target}" resolves to nothing (from {os.path.dirname(doc) or "."}/)')


def check_path(doc, line, span, top, basenames, sdk):
    p = re.sub(r'(:\d+(-\d+)?|\(.*\))$', '', span).rstrip('/.,;')
    if not p or BUILD_TOP.match(p) or re.search(r'<|>|\.\.\.|\$|\{|%', p):
        return
    first = p.split('/', 1)[0]
    if '/' not in p and first not in top:
        # A bare file name: somewhere in the repository.
        if p.endswith(SOURCE_EXTENSIONS) and re.fullmatch(r'[\w+-][\w.+-]*', p):
            checked['path'] += 1
        if p.endswith(SOURCE_EXTENSIONS) and re.fullmatch(r'[\w+-][\w.+-]*', p) and p not in basenames:
            report(doc, line, f'`{span}`: no file of that name in the repository')
        return
    in_repo = first in top
    if not in_repo and first not in SDK_TOP:
        return
    checked['path'] += 1
    def exists(base):
        return bool(glob.glob(os.path.join(base, p))) if '*' in p else os.path.exists(os.path.join(base, p))
    if in_repo and exists(ROOT):
        return
    if sdk is None:
        if not in_repo or first in ('include', 'examples', 'scripts', 'docs'):
            return  # an SDK path, maybe: no install to check it against
        report(doc, line, f'`{span}`: no such path in the repository')
        return
    if exists(sdk):
        return
    where = 'the repository or the installed SDK' if in_repo else 'the installed SDK'
    report(doc, line, f'`{span}`: no such path in {where}')


def check_test(doc, line, span, suites, prefixes, words, ctests, in_test_table):
    m = re.fullmatch(r'(?:(\w+)/)?([A-Z]\w*)\.([A-Z]\w*)(?:/(\w+))?', span)
    if m:
        checked['test'] += 1
        prefix, suite, case, _ = m.groups()
        if suite not in suites:
            report(doc, line, f'`{span}`: no test suite {suite} in tests/ or tools/tests')
        elif case not in suites[suite]:
            report(doc, line, f'`{span}`: suite {suite} has no case {case}')
        elif prefix and prefix not in prefixes.get(suite, set()):
            report(doc, line, f'`{span}`: suite {suite} is not instantiated as {prefix}')
        return
    if re.fullmatch(r'[A-Z][a-z0-9]+(?:[A-Z][a-z0-9]*){3,}', span):
        checked['test'] += 1
        cases = set().union(*suites.values()) if suites else set()
        if span not in cases and span not in words:
            report(doc, line, f'`{span}`: names no test case and nothing in the sources')
        return
    if re.fullmatch(r'[a-z][a-z0-9]*(?:_[a-z0-9]+)+', span) and (in_test_table or span.endswith('_tests')):
        checked['test'] += 1
        if span not in ctests:
            report(doc, line, f'`{span}`: no ctest test of that name')


def spans_and_links(text):
    """(line, kind, value) for each inline code span and link outside code."""
    fenced = False
    for number, line in enumerate(text.splitlines(), 1):
        if line.lstrip().startswith('```'):
            fenced = not fenced
            continue
        if fenced:
            continue
        ref = re.match(r'^\s{0,3}\[[^\]]+\]:\s+(\S+)', line)
        if ref:
            yield number, 'link', ref.group(1)
            continue
        for code in re.findall(r'(`+)(.+?)\1', line):
            yield number, 'code', code[1].strip()
        rest = re.sub(r'(`+)(.+?)\1', '', line)
        for target in re.findall(r'\]\(\s*(<[^>]*>|[^)\s]+)(?:\s+"[^"]*")?\s*\)', rest):
            yield number, 'link', target
        for target in re.findall(r'<a\s[^>]*href="([^"]+)"', rest):
            yield number, 'link', target


def main():
    build = None
    args = sys.argv[1:]
    if args[:1] == ['--build'] and len(args) >= 2:
        build = os.path.abspath(args[1])
    elif args:
        print(__doc__.split('\n\n')[0], file=sys.stderr)
        return 2
    files = tracked_files()
    top = {f.split('/', 1)[0] for f in files}
    basenames = {os.path.basename(f) for f in files}
    sdk = install_sdk(build)
    suites, prefixes = gtest_cases(files)
    words = source_words(files)
    ctests, ctests_known = ctest_names(build, files)
    places = installed_places(sdk, files)
    docs = sorted(f for f in files if f.endswith('.md') and not BUILD_TOP.match(f))
    for doc in docs:
        text = open(os.path.join(ROOT, doc), errors='replace').read()
        table_is_tests = False
        lines = text.splitlines()
        first_cells = {}
        for number, line in enumerate(lines, 1):
            if line.startswith('|'):
                cells = [c.strip() for c in line.strip('|').split('|')]
                if number >= 2 and re.fullmatch(r'\|?[\s:|-]+', line) and lines[number - 2].startswith('|'):
                    head = lines[number - 2].strip('|').split('|')[0].strip().lower()
                    table_is_tests = head in ('suite', 'test', 'tests', 'suites')
                elif table_is_tests:
                    first_cells[number] = cells[0]
            else:
                table_is_tests = False
        for number, kind, value in spans_and_links(text):
            if kind == 'link':
                check_link(doc, number, value, places)
                continue
            if ' ' in value:
                continue
            in_table = number in first_cells and f'`{value}`' in first_cells[number]
            check_path(doc, number, value, top, basenames, sdk)
            check_test(doc, number, value, suites, prefixes, words, ctests, in_table)
        if doc == 'README.md' and ctests_known:
            listed = set()
            for cell in first_cells.values():
                listed |= set(re.findall(r'`([^`]+)`', cell))
            where = min(first_cells) if first_cells else 1
            for name in sorted(ctests - listed):
                report(doc, where, f'ctest {name} is missing from the table of suites')
    if sdk:
        subprocess.run(['rm', '-rf', sdk])
    for p in problems:
        print(p)
    if problems:
        print(f'check-docs: {len(problems)} problem(s) in {len(docs)} documents', file=sys.stderr)
        return 1
    print(f'check-docs: {len(docs)} documents{"" if sdk else " (SDK paths skipped: no --build)"}: '
          f'{checked["link"]} links, {checked["path"]} paths, {checked["test"]} test and code names, all found')
    return 0


if __name__ == '__main__':
    sys.exit(main())
