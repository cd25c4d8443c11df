#!/usr/bin/env python3
"""Stands in for valgrind in the bench script test: writes a callgrind profile whose total is the
instruction count of schedule+codegen for the request that fake_synth.py recorded.

Counts 40,000 instructions per transfer for halo (exponent 1) and 200 * transfers^1.5 for alltoall
(exponent 1.5), but only when the collection is toggled on the call phase_replay times; otherwise
(or when FAKE_VALGRIND_ZERO is set) the total is 0, as callgrind reports when the toggled function is
never entered.
"""
import json
import os
import sys

options = [argument for argument in sys.argv[1:] if argument.startswith("--")]
command = [argument for argument in sys.argv[1:] if not argument.startswith("--")]
settings = dict(option[2:].split("=", 1) for option in options if "=" in option)
program, snapshot = command[0], command[1]
with open(snapshot, encoding="utf-8") as file:
    request = json.load(file)
transfers = request["transfers"]
total = 40000 * transfers if request["pattern"] == "halo" else round(200 * transfers ** 1.5)
if (settings.get("tool") != "callgrind" or settings.get("collect-atstart") != "no"
        or settings.get("toggle-collect") != "orlo::codegen::schedule_exchange_problem(*"
        or sys.argv[-4:] != [snapshot, "--warmup", "0", "--iterations", "1"][-4:]
        or os.environ.get("FAKE_VALGRIND_ZERO")):
    total = 0
with open(settings["callgrind-out-file"], "w", encoding="utf-8") as profile:
    profile.write(f"version: 1\ncreator: fake\ncmd: {' '.join(command)}\nevents: Ir\nsummary: {total}\n"
                  f"fl=(1) x.cpp\nfn=(1) main\n1 {total}\ntotals: {total}\n")
print(f"==1== Collected : {total}", file=sys.stderr)
