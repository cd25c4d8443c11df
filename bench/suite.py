#!/usr/bin/env python3
"""Performance suite behind bench/run (Python 3 standard library only).

Builds phase_replay and synth_snapshot in Release, writes the workloads with
synth_snapshot, replays each one in its own phase_replay process (peak resident
memory from wait4), prints the table, the scaling of two patterns with their
growth exponents and the targets, and writes every figure as JSON. On request it
also counts the instructions of each scaling point under callgrind.
"""

import argparse
import datetime
import json
import math
import os
import platform
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PATTERNS = ["halo", "broadcast", "gather", "alltoall", "paired", "repeat"]
# Greedy-dominated and optimiser-heavy: the two patterns whose growth is measured.
SCALING_PATTERNS = ["halo", "alltoall"]
TILES = 1472
SEED = 1

EXPONENT_LIMIT = 1.2
SCHEDULE_TO_VALIDATION_LIMIT = 25.0
MEMORY_LIMIT_KIB = 1024 * 1024

# The call that phase_replay times as schedule+codegen: callgrind counts the instructions inside it.
TIMED_CALL = "orlo::codegen::schedule_exchange_problem(*"
CALLGRIND_TOTALS = re.compile(r"^(?:totals|summary): *(\d+)", re.MULTILINE)

HEADER = re.compile(r" tiles=(\d+) phases=(\d+) warmup=(\d+) iterations=(\d+) repeatAware=(true|false)$")


class SuiteError(Exception):
    """A step that failed to run; ends the suite with status 1."""


def log(message):
    sys.stdout.flush()
    print(message, file=sys.stderr, flush=True)


def positive(text):
    try:
        value = int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text} is not a decimal integer")
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text} must be at least 1")
    return value


def count(text):
    try:
        value = int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text} is not a decimal integer")
    if value < 0:
        raise argparse.ArgumentTypeError(f"{text} must not be negative")
    return value


def transfer_list(text):
    points = [positive(part) for part in text.split(",") if part]
    if len(points) < 2 or len(set(points)) != len(points):
        raise argparse.ArgumentTypeError("needs at least two distinct transfer counts, e.g. 2500,5000,10000,20000")
    return sorted(points)


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="bench/run",
        description="Builds Release, generates the synthetic workloads, replays them with phase_replay and "
        "prints one table (per workload: tiles, phases, transfers, destinations, horizon, lower-bound gap, "
        "schedule+codegen median and p95, validation median, their ratio and peak memory), the scaling of "
        "halo and alltoall in one phase with their growth exponents, and the targets with PASS/FAIL.",
        epilog="Exit status: 0 when every step ran (targets do not matter unless --check), 1 when a step "
        "failed or, with --check, a target is unmet, 2 for a usage error.",
    )
    parser.add_argument("--build", metavar="DIR", default=os.path.join(REPO, "build", "release"),
                        help="build directory, configured as Release with Ninja (default build/release)")
    parser.add_argument("--work", metavar="DIR", default=os.path.join(REPO, "build", "bench-workloads"),
                        help="directory for the generated snapshots (default build/bench-workloads)")
    parser.add_argument("--json", metavar="PATH",
                        help="write the results here (default build/bench-results/<UTC time>-<commit>.json, "
                        "plus the symlink build/bench-results/latest.json)")
    parser.add_argument("--warmup", metavar="N", type=count, help="untimed runs per phase (default 1, 0 with --quick)")
    parser.add_argument("--iterations", metavar="N", type=positive, help="timed runs per phase (default 5, 3 with --quick)")
    parser.add_argument("--model-phases", metavar="N", type=positive,
                        help="phases of the model workload (default 120, 12 with --quick)")
    parser.add_argument("--pattern-phases", metavar="N", type=positive,
                        help="phases of each single-pattern workload (default 4, 1 with --quick)")
    parser.add_argument("--scaling", type=transfer_list, metavar="N,N,...", default=[2500, 5000, 10000, 20000],
                        help="transfer counts of the one-phase scaling runs (default 2500,5000,10000,20000)")
    parser.add_argument("--rounds", metavar="N", type=positive,
                        help="interleaved rounds of the scaling runs; each point's time is the median over the "
                        "rounds (default 3, 1 with --quick)")
    parser.add_argument("--quick", action="store_true",
                        help="fewer phases and runs for a fast look (the scaling points stay the same)")
    parser.add_argument("--instructions", action="store_true",
                        help="also count the instructions of schedule+codegen at every scaling point with "
                        "valgrind's callgrind (one untimed run per point; unlike times, the counts repeat exactly "
                        "from run to run and do not depend on other work on the machine) and fit their growth "
                        "exponent; needs valgrind")
    parser.add_argument("--valgrind", metavar="PATH", help="the valgrind to count with (default: valgrind on PATH)")
    parser.add_argument("--check", action="store_true", help="exit with status 1 when a target is unmet")
    parser.add_argument("--synth", metavar="PATH", help="use this synth_snapshot instead of building it")
    parser.add_argument("--replay", metavar="PATH", help="use this phase_replay instead of building it")
    parser.add_argument("-j", "--jobs", metavar="N", type=positive, default=len(os.sched_getaffinity(0)),
                        help="parallel build jobs (default: the number of CPUs)")
    arguments = parser.parse_args(argv)
    quick = arguments.quick
    if arguments.warmup is None:
        arguments.warmup = 0 if quick else 1
    if arguments.iterations is None:
        arguments.iterations = 3 if quick else 5
    if arguments.model_phases is None:
        arguments.model_phases = 12 if quick else 120
    if arguments.pattern_phases is None:
        arguments.pattern_phases = 1 if quick else 4
    if arguments.rounds is None:
        arguments.rounds = 1 if quick else 3
    return arguments


def run_quietly(command, what):
    """Runs a command, showing its output only when it fails."""
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        sys.stderr.write(result.stdout)
        raise SuiteError(f"{what} failed with status {result.returncode}: {' '.join(command)}")
    return result.stdout


def build(arguments):
    targets = []
    if not arguments.synth:
        targets.append("synth_snapshot")
    if not arguments.replay:
        targets.append("phase_replay")
    if targets:
        directory = arguments.build
        log(f"building {' and '.join(targets)} in {directory} (Release)")
        run_quietly(["cmake", "-S", REPO, "-B", directory, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"],
                    "configuring")
        command = ["cmake", "--build", directory, "--target", *targets, "-j", str(arguments.jobs)]
        run_quietly(command, "building")
    synth = arguments.synth or os.path.join(arguments.build, "orlo-tests", "synth", "synth_snapshot")
    replay = arguments.replay or os.path.join(arguments.build, "orlo-tests", "phase_replay")
    for path in (synth, replay):
        if not os.access(path, os.X_OK):
            raise SuiteError(f"{path} is not an executable")
    return synth, replay


def generate(synth, work, name, options):
    path = os.path.join(work, name + ".json")
    run_quietly([synth, *options, "--output", path], f"generating {name}")
    return path


def time_program():
    """GNU time, when installed and usable, measures the peak resident memory of its child alone."""
    path = "/usr/bin/time"
    if not os.access(path, os.X_OK):
        return None
    with tempfile.NamedTemporaryFile("r") as report:
        result = subprocess.run([path, "-o", report.name, "-f", "%M", "true"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        if result.returncode != 0 or not report.read().strip().isdigit():
            return None
    return path


def replay(program, path, warmup, iterations, timer):
    """Replays one snapshot in its own process; returns its output and peak resident memory in KiB.

    Without GNU time the figure comes from wait4 on the direct child. The kernel then keeps the
    resident size this Python process had when it forked the child, so the figure is an upper
    bound that never goes below that size.
    """
    command = [program, path, "--warmup", str(warmup), "--iterations", str(iterations)]
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
            tempfile.NamedTemporaryFile("r") as report:
        wrapped = [timer, "-o", report.name, "-f", "%M", *command] if timer else command
        process = subprocess.Popen(wrapped, stdout=out, stderr=err)
        # wait4 reports the usage of this one child, unlike RUSAGE_CHILDREN, which keeps the
        # maximum over every child waited for so far.
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        stdout = out.read().decode("utf-8", "replace")
        stderr = err.read().decode("utf-8", "replace")
        measured = report.read().split()
    if process.returncode != 0:
        sys.stderr.write(stderr)
        raise SuiteError(f"replay failed with status {process.returncode}: {' '.join(command)}")
    if not timer:
        return stdout, usage.ru_maxrss
    if not measured or not measured[-1].isdigit():
        raise SuiteError(f"{timer} reported no peak memory for: {' '.join(command)}")
    return stdout, int(measured[-1])


def find_valgrind(arguments):
    """The valgrind executable for --instructions, or None when instructions are not counted."""
    if not arguments.instructions:
        return None
    if arguments.valgrind:
        if not os.access(arguments.valgrind, os.X_OK):
            raise SuiteError(f"{arguments.valgrind} is not an executable")
        return arguments.valgrind
    program = shutil.which("valgrind")
    if not program:
        raise SuiteError("--instructions needs valgrind, which is not installed (Debian package valgrind)")
    return program


def count_instructions(valgrind, program, path):
    """Instructions executed inside schedule+codegen in one run of phase_replay on `path`, under callgrind."""
    command = [program, path, "--warmup", "0", "--iterations", "1"]
    with tempfile.TemporaryDirectory() as scratch:
        profile = os.path.join(scratch, "callgrind.out")
        run_quietly([valgrind, "--tool=callgrind", f"--callgrind-out-file={profile}", "--collect-atstart=no",
                     f"--toggle-collect={TIMED_CALL}", *command], "counting instructions")
        try:
            with open(profile, encoding="utf-8", errors="replace") as file:
                found = CALLGRIND_TOTALS.search(file.read())
        except OSError as error:
            raise SuiteError(f"callgrind wrote no profile for: {' '.join(command)} ({error})")
    # A count of 0 means the timed call was never entered under that name.
    if found is None or int(found.group(1)) == 0:
        raise SuiteError(f"callgrind counted no instructions inside {TIMED_CALL[:-2]} for: {' '.join(command)}")
    return int(found.group(1))


def summarise(output, path):
    """Sums the metrics lines of one replay over its phases."""
    header = None
    phases = []
    for line in output.splitlines():
        if line.startswith("snapshot="):
            header = HEADER.search(line)
        elif line.startswith("phase=") and " transfers=" in line:
            fields = dict(token.split("=", 1) for token in line.split(" ") if "=" in token)
            if fields.get("invariants") != "PASS":
                raise SuiteError(f"{path}: metrics line without invariants=PASS: {line}")
            phases.append(fields)
    if header is None:
        raise SuiteError(f"{path}: replay printed no header line")
    if len(phases) != int(header.group(2)):
        raise SuiteError(f"{path}: {len(phases)} metrics lines for {header.group(2)} phases")

    def total(key, kind):
        try:
            return sum(kind(fields[key]) for fields in phases)
        except (KeyError, ValueError):
            raise SuiteError(f"{path}: a metrics line lacks a valid {key}")

    schedule = round(total("scheduleCodegenMedianMs", float), 3)
    validation = round(total("validationMedianMs", float), 3)
    return {
        "tiles": int(header.group(1)),
        "phases": len(phases),
        "transfers": total("transfers", int),
        "destinations": total("destinations", int),
        "horizonCycles": total("horizonCycles", int),
        "lowerBoundGapCycles": total("lowerBoundGapCycles", int),
        "scheduleCodegenMedianMs": schedule,
        "scheduleCodegenP95Ms": round(total("scheduleCodegenP95Ms", float), 3),
        "validationMedianMs": validation,
        "scheduleToValidation": round(schedule / validation, 2) if validation > 0 else None,
    }


def growth_exponent(points):
    """Least-squares slope of log(time) against log(transfers), or None when a time is not positive."""
    if len(points) < 2 or any(ms <= 0 for _, ms in points):
        return None
    xs = [math.log(transfers) for transfers, _ in points]
    ys = [math.log(ms) for _, ms in points]
    mean_x = sum(xs) / len(xs)
    mean_y = sum(ys) / len(ys)
    spread = sum((x - mean_x) ** 2 for x in xs)
    if spread == 0:
        return None
    return round(sum((x - mean_x) * (y - mean_y) for x, y in zip(xs, ys)) / spread, 3)


def git(*command):
    try:
        result = subprocess.run(["git", "-C", REPO, *command], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
    except OSError:
        return None
    return result.stdout.strip() if result.returncode == 0 else None


def machine():
    model = None
    try:
        with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {
        "nproc": len(os.sched_getaffinity(0)),
        "cpuModel": model,
        "system": f"{platform.system()} {platform.release()}",
        "python": platform.python_version(),
        # Other work on the machine skews the timings; the 1, 5 and 15 minute load at the start.
        "loadAverage": [round(load, 2) for load in os.getloadavg()],
    }


def fmt_ms(value):
    return "-" if value is None else f"{value:.3f}"


def fmt_exponent(value):
    return "n/a" if value is None else f"{value:.2f}"


def fmt_millions(value):
    return "-" if value is None else f"{value / 1e6:.1f}"


def print_table(header, rows, right_from=1):
    widths = [max(len(str(row[i])) for row in [header, *rows]) for i in range(len(header))]

    def line(cells):
        return "  ".join(str(cell).ljust(width) if i < right_from else str(cell).rjust(width)
                         for i, (cell, width) in enumerate(zip(cells, widths))).rstrip()

    print(line(header))
    for row in rows:
        print(line(row))


def evaluate_targets(workloads, scaling):
    targets = []
    for entry in scaling:
        exponent = entry["exponent"]
        targets.append({
            "name": f"{entry['pattern']} growth exponent <= {EXPONENT_LIMIT}",
            "value": exponent,
            "limit": EXPONENT_LIMIT,
            "shown": fmt_exponent(exponent),
            "pass": exponent is not None and exponent <= EXPONENT_LIMIT,
        })
    model = next((w for w in workloads if w["name"] == "model"), None)
    if model is not None:
        ratio = model["scheduleToValidation"]
        targets.append({
            "name": f"model schedule+codegen <= {SCHEDULE_TO_VALIDATION_LIMIT:g}x validation",
            "value": ratio,
            "limit": SCHEDULE_TO_VALIDATION_LIMIT,
            "shown": "n/a" if ratio is None else f"{ratio:.1f}x",
            "pass": ratio is not None and ratio <= SCHEDULE_TO_VALIDATION_LIMIT,
        })
        peak = model["peakRssKiB"]
        targets.append({
            "name": "model peak memory < 1 GiB",
            "value": peak,
            "limit": MEMORY_LIMIT_KIB,
            "shown": f"{peak / 1024:.1f} MiB",
            "pass": peak < MEMORY_LIMIT_KIB,
        })
    return targets


def default_json_path(commit, now):
    return os.path.join(REPO, "build", "bench-results", f"{now:%Y%m%dT%H%M%SZ}-{commit or 'nogit'}.json")


def write_json(results, path, link_latest):
    directory = os.path.dirname(os.path.abspath(path))
    os.makedirs(directory, exist_ok=True)
    with open(path, "w", encoding="utf-8") as file:
        json.dump(results, file, indent=2)
        file.write("\n")
    if link_latest:
        latest = os.path.join(directory, "latest.json")
        if os.path.lexists(latest):
            os.remove(latest)
        try:
            os.symlink(os.path.basename(path), latest)
        except OSError:
            shutil.copyfile(path, latest)


def run(arguments):
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    commit = git("rev-parse", "--short", "HEAD")
    dirty = git("status", "--porcelain", "--untracked-files=no")
    host = machine()
    valgrind = find_valgrind(arguments)
    synth, replay_program = build(arguments)
    timer = time_program()
    if timer:
        memory_method = f"{timer} %M of each phase_replay process"
    else:
        memory_method = "wait4 ru_maxrss of each phase_replay process; an upper bound that includes the " \
                        f"{resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.1f} MiB of the measuring process"
    os.makedirs(arguments.work, exist_ok=True)

    workload_specs = [("model", ["--pattern", "model", "--tiles", str(TILES), "--phases",
                                 str(arguments.model_phases), "--seed", str(SEED)])]
    workload_specs += [(pattern, ["--pattern", pattern, "--tiles", str(TILES), "--phases",
                                  str(arguments.pattern_phases), "--seed", str(SEED)]) for pattern in PATTERNS]

    workloads = []
    for name, options in workload_specs:
        path = generate(synth, arguments.work, name, options)
        log(f"replaying {name}")
        output, peak = replay(replay_program, path, arguments.warmup, arguments.iterations, timer)
        workloads.append({"name": name, "synthOptions": " ".join(options), **summarise(output, path),
                          "peakRssKiB": peak})

    scaling_paths = {}
    for pattern in SCALING_PATTERNS:
        for transfers in arguments.scaling:
            options = ["--pattern", pattern, "--tiles", str(TILES), "--phases", "1", "--transfers",
                       str(transfers), "--seed", str(SEED)]
            scaling_paths[pattern, transfers] = generate(synth, arguments.work, f"scaling-{pattern}-{transfers}",
                                                         options)
    # Every point is replayed once per round, round after round, so that a slow spell of a shared machine
    # falls on one round of several points rather than on every run of one point; the median over the
    # rounds then leaves it out.
    runs = {key: [] for key in scaling_paths}
    for round_number in range(1, arguments.rounds + 1):
        for (pattern, transfers), path in scaling_paths.items():
            suffix = f" (round {round_number} of {arguments.rounds})" if arguments.rounds > 1 else ""
            log(f"replaying {pattern} with {transfers} transfers{suffix}")
            output, peak = replay(replay_program, path, arguments.warmup, arguments.iterations, timer)
            runs[pattern, transfers].append((summarise(output, path), peak))

    scaling = []
    for pattern in SCALING_PATTERNS:
        points = []
        for transfers in arguments.scaling:
            summaries = [summary for summary, _ in runs[pattern, transfers]]
            rounds = [summary["scheduleCodegenMedianMs"] for summary in summaries]
            points.append({"requestedTransfers": transfers, "transfers": summaries[0]["transfers"],
                           "horizonCycles": summaries[0]["horizonCycles"],
                           "scheduleCodegenMedianMs": round(statistics.median(rounds), 3),
                           "roundMediansMs": rounds,
                           "validationMedianMs": round(statistics.median(
                               summary["validationMedianMs"] for summary in summaries), 3),
                           "peakRssKiB": max(peak for _, peak in runs[pattern, transfers])})
        pairs = [(point["transfers"], point["scheduleCodegenMedianMs"]) for point in points]
        scaling.append({"pattern": pattern, "points": points, "exponent": growth_exponent(pairs),
                        "twoPointExponent": growth_exponent([pairs[0], pairs[-1]])})

    if valgrind:
        for entry in scaling:
            for point in entry["points"]:
                log(f"counting instructions of {entry['pattern']} with {point['requestedTransfers']} transfers")
                point["scheduleCodegenInstructions"] = count_instructions(
                    valgrind, replay_program, scaling_paths[entry["pattern"], point["requestedTransfers"]])
            counts = [(point["transfers"], point["scheduleCodegenInstructions"]) for point in entry["points"]]
            entry["instructionExponent"] = growth_exponent(counts)
            entry["twoPointInstructionExponent"] = growth_exponent([counts[0], counts[-1]])

    targets = evaluate_targets(workloads, scaling)
    results = {
        "format": 1,
        "commit": commit,
        "dirty": bool(dirty) if dirty is not None else None,
        "date": now.isoformat().replace("+00:00", "Z"),
        "machine": host,
        "settings": {"warmup": arguments.warmup, "iterations": arguments.iterations,
                     "modelPhases": arguments.model_phases, "patternPhases": arguments.pattern_phases,
                     "scalingTransfers": arguments.scaling, "scalingRounds": arguments.rounds,
                     "instructions": bool(valgrind), "quick": arguments.quick,
                     "replay": os.path.abspath(replay_program), "peakMemory": memory_method},
        "workloads": workloads,
        "scaling": scaling,
        "targets": [{key: target[key] for key in ("name", "value", "limit", "pass")} for target in targets],
    }

    info = results["machine"]
    print(f"commit {commit or 'unknown'}{' (uncommitted changes)' if results['dirty'] else ''}, {results['date']}, "
          f"{info['nproc']} x {info['cpuModel'] or 'unknown CPU'}, load {info['loadAverage'][0]:.2f}; "
          f"warmup {arguments.warmup}, "
          f"iterations {arguments.iterations}; times are sums over phases of per-phase medians/p95s")
    print()
    print_table(["workload", "tiles", "phases", "transfers", "destinations", "horizon", "lbGap",
                 "schedMedMs", "schedP95Ms", "validMedMs", "sched/valid", "peakMiB"],
                [[w["name"], w["tiles"], w["phases"], w["transfers"], w["destinations"], w["horizonCycles"],
                  w["lowerBoundGapCycles"], fmt_ms(w["scheduleCodegenMedianMs"]), fmt_ms(w["scheduleCodegenP95Ms"]),
                  fmt_ms(w["validationMedianMs"]),
                  "-" if w["scheduleToValidation"] is None else f"{w['scheduleToValidation']:.1f}",
                  f"{w['peakRssKiB'] / 1024:.1f}"] for w in workloads])
    print(f"peak memory: {memory_method}")
    print()
    first, last = arguments.scaling[0], arguments.scaling[-1]
    rounds_note = f", median over {arguments.rounds} interleaved rounds" if arguments.rounds > 1 else ""
    print(f"Scaling: one phase on {TILES} tiles, schedule+codegen median ms per transfer count{rounds_note}")
    print_table(["pattern", *[str(n) for n in arguments.scaling], "exponent", f"exponent {first}->{last}"],
                [[entry["pattern"], *[fmt_ms(point["scheduleCodegenMedianMs"]) for point in entry["points"]],
                  fmt_exponent(entry["exponent"]), fmt_exponent(entry["twoPointExponent"])] for entry in scaling])
    if valgrind:
        print()
        print("Scaling in instructions: schedule+codegen of one run, millions (callgrind)")
        print_table(["pattern", *[str(n) for n in arguments.scaling], "exponent", f"exponent {first}->{last}"],
                    [[entry["pattern"],
                      *[fmt_millions(point["scheduleCodegenInstructions"]) for point in entry["points"]],
                      fmt_exponent(entry["instructionExponent"]), fmt_exponent(entry["twoPointInstructionExponent"])]
                     for entry in scaling])
    print()
    print("Targets")
    width = max(len(target["name"]) for target in targets)
    for target in targets:
        print(f"  {target['name'].ljust(width)}  {target['shown']:>12}  {'PASS' if target['pass'] else 'FAIL'}")

    if arguments.json:
        path = arguments.json
    else:
        path = default_json_path(commit, now)
    write_json(results, path, link_latest=not arguments.json)
    print()
    shown = os.path.relpath(path)
    print(f"results written to {os.path.abspath(path) if shown.startswith('..') else shown}", flush=True)
    return 1 if arguments.check and not all(target["pass"] for target in targets) else 0


def main(argv):
    arguments = parse_arguments(argv)
    try:
        return run(arguments)
    except SuiteError as error:
        log(f"bench/run: {error}")
        return 1
    except OSError as error:
        log(f"bench/run: {error}")
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
