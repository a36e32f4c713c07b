#!/usr/bin/python3
"""suite_run.py itself: what a test leaves running is ended, however it ends.

  suite_run_check.py BIN_DIR

Run from the test environment (WINEPREFIX, DISPLAY), in BIN_DIR, which holds
tools_manager_tests.exe, whose --linger mode lives until its standard input
ends. Each case leaves one behind detached, through cmd's start, as a
suite's manager or client would be:

- a test that ends by itself: its wrapper ends the process, and says so;
- a test killed as a ctest timeout kills it (the wrapper and its process
  tree, by SIGKILL): the process outlives it, and the next test's wrapper
  ends it before that test runs, naming the test that left it.
"""
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import suite_run  # noqa: E402

RUN = [sys.executable, os.path.join(HERE, "suite_run.py")]
LINGER = ["wine", "cmd", "/c", "start", "/b", "tools_manager_tests.exe", "--linger", "300"]
# The same, and one more that cmd waits for: a test still running, as at a timeout.
HUNG = LINGER + ["&", "tools_manager_tests.exe", "--linger", "300"]
BOUND = 120  # seconds for Wine to start a program, on a loaded machine


def left_by(name):
    return [(pid, program) for pid, mark, program in suite_run.marked()
            if mark.split("|")[1] == name and program.lower() == "tools_manager_tests.exe"]


def tree(pid):
    """pid and its descendants on Linux, children before parents are lost:
    what ctest's timeout kills (it walks the parent links, as here)."""
    children = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        children.setdefault(int(stat[stat.rindex(")") + 2:].split()[1]), []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo += children.get(p, [])
    return out


def wait_for(predicate):
    end = time.monotonic() + BOUND
    while not predicate() and time.monotonic() < end:
        time.sleep(0.1)
    return predicate()


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    os.chdir(argv[1])
    faults = []
    # The lingering processes read the pipe that this process holds open:
    # they end only when ended.
    hold_r, hold_w = os.pipe()

    ended = subprocess.run(RUN + ["check_ends", "--"] + LINGER, stdin=hold_r, capture_output=True, text=True)
    said = ended.stdout + ended.stderr
    if ended.returncode != 0:
        faults.append("a test that left a process behind ended with %d:\n%s" % (ended.returncode, said))
    if "ended tools_manager_tests.exe (pid " not in said or "left running by check_ends" not in said:
        faults.append("its wrapper did not say it ended the process: %r" % said)
    if left_by("check_ends"):
        faults.append("still running after its test ended: %s" % left_by("check_ends"))

    killed = subprocess.Popen(RUN + ["check_killed", "--"] + HUNG, stdin=hold_r, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT)
    if not wait_for(lambda: len(left_by("check_killed")) == 2):
        faults.append("not both processes of the test to be killed within %d s: %s" % (BOUND, left_by("check_killed")))
    # As ctest's timeout: the test's process tree, by SIGKILL.
    for pid in tree(killed.pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    killed.wait()
    survivors = left_by("check_killed")
    if killed.returncode != -signal.SIGKILL or not survivors:
        faults.append("the detached process died with its test: this check shows nothing")
    nxt = subprocess.run(RUN + ["check_next", "--", "true"], stdin=subprocess.DEVNULL, capture_output=True,
                         text=True)
    said = nxt.stdout + nxt.stderr
    for pid, program in survivors:
        if "ended %s (pid %d), left running by check_killed" % (program, pid) not in said:
            faults.append("the next test's wrapper did not name %s (pid %d): %r" % (program, pid, said))
    if left_by("check_killed"):
        faults.append("still running after the next test began: %s" % left_by("check_killed"))
    if nxt.returncode != 0:
        faults.append("the next test ended with %d: %r" % (nxt.returncode, said))
    os.close(hold_w)
    os.close(hold_r)
    for f in faults:
        print("suite_run: %s" % f)
    if not faults:
        print("suite_run: a test's leftovers ended when it ends, and after a kill when the next one starts: right")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
