"""Whole-process timing: spawn to reaped exit, medians and ratios to the first command.

    python3 bench/spawn_timing.py RUNS INPUT COMMANDS_JSON

COMMANDS_JSON is a list of {"name", "argv", "every"} ("every": run only every n-th round, for
slow commands). Each run is spawned directly (no shell) with INPUT as standard input and
output to /dev/null; the commands take turns in every round so that machine noise hits them
alike, and the first 10 rounds are warm-up. hyperfine cannot do this here: it gives commands no
standard input without a shell, and subtracting its shell's start leaves /bin/true at zero.
"""
import json
import os
import statistics
import sys

import time

runs, input_path, commands = int(sys.argv[1]), sys.argv[2], json.loads(sys.argv[3])
devnull = os.open(os.devnull, os.O_WRONLY)


def once(argv):
    fd = os.open(input_path, os.O_RDONLY)
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, dict(os.environ), file_actions=[
        (os.POSIX_SPAWN_DUP2, fd, 0), (os.POSIX_SPAWN_DUP2, devnull, 1)])
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter_ns() - start
    os.close(fd)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(argv)} failed")
    return elapsed


times = {c["name"]: [] for c in commands}
for round in range(runs + 10):
    for c in commands:
        if round % c.get("every", 1):
            continue
        t = once(c["argv"])
        if round >= 10:
            times[c["name"]].append(t)
base = statistics.median(times[commands[0]["name"]])
width = max(20, max(len(name) for name in times) + 2)
print(f"{'command':<{width}}{'runs':>6}{'median':>12}{'× ' + commands[0]['name']:>16}")
for name, ts in times.items():
    m = statistics.median(ts)
    print(f"{name:<{width}}{len(ts):>6}{m / 1e6:>9.3f} ms{m / base:>15.2f}×")
