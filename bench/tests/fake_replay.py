#!/usr/bin/env python3
"""Stands in for phase_replay in the bench script test.

Prints phase_replay's header and metrics lines for the request that fake_synth.py recorded.
Phase i of a pattern workload has 100 * (i + 1) transfers unless a count was requested.
Schedule+codegen takes transfers / 100 ms, twice that for halo at 10000 transfers (so a least-squares
fit over 2500..20000 gives 1.1 and the two end points 1.0), and (transfers / 2500)^2 * 6.25 ms for
alltoall (exponent 2); validation takes a tenth of scheduling. A snapshot
whose pattern is named in FAKE_REPLAY_FAIL fails like a scheduling error; the first replay of a
snapshot whose pattern is named in FAKE_REPLAY_SLOW_ONCE takes ten times as long (a slow spell).
"""
import json
import os
import sys

path = sys.argv[1]
warmup = sys.argv[sys.argv.index("--warmup") + 1]
iterations = sys.argv[sys.argv.index("--iterations") + 1]
with open(path, encoding="utf-8") as file:
    request = json.load(file)
print(f"snapshot={path} tiles={request['tiles']} phases={request['phases']} warmup={warmup} "
      f"iterations={iterations} repeatAware=true")
if request["pattern"] == os.environ.get("FAKE_REPLAY_FAIL"):
    print("Error: exchange-schedule invariant failed: fake", file=sys.stderr)
    sys.exit(1)
slowdown = 1
if request["pattern"] == os.environ.get("FAKE_REPLAY_SLOW_ONCE") and not os.path.exists(path + ".replayed"):
    slowdown = 10
    open(path + ".replayed", "w").close()
for phase in range(request["phases"]):
    transfers = request["transfers"] or 100 * (phase + 1)
    if request["pattern"] == "alltoall":
        median = (transfers / 2500) ** 2 * 6.25
    else:
        median = transfers / 100
        if request["pattern"] == "halo" and transfers == 10000:
            median *= 2
    median *= slowdown
    print(f"phase={phase} transfers={transfers} destinations={2 * transfers} initialHorizonCycles={12 * transfers} "
          f"horizonCycles={10 * transfers} endpointLowerBoundCycles={9 * transfers} lowerBoundGapCycles={transfers} "
          f"neighborhoodImprovements=0 rowWords=1 maximumRowWords=1 scheduleCodegenMinMs={median:.3f} "
          f"scheduleCodegenMedianMs={median:.3f} scheduleCodegenP95Ms={2 * median:.3f} "
          f"scheduleCodegenMaxMs={2 * median:.3f} validationMedianMs={median / 10:.3f} invariants=PASS")
print("totalMs=1.000")
