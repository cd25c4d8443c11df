#!/usr/bin/env python3
"""Checks bench/compare on two hand-written result files, and bench/run end to end with
stand-ins for synth_snapshot and phase_replay (fake_synth.py, fake_replay.py), so the test
needs no build and runs in about a second."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BENCH = os.path.dirname(HERE)


def tables(text, point_rows=False):
    """Splits printed output at empty lines; each block maps the first cell of a row to its other
    cells. With point_rows, a row whose second cell is a number is named by both (bench/compare's
    scaling rows: pattern and transfer count)."""
    blocks = []
    for block in text.split("\n\n"):
        table = {}
        for line in block.splitlines():
            cells = line.split()
            if point_rows and len(cells) > 2 and cells[1].isdigit():
                table.setdefault(f"{cells[0]} {cells[1]}", cells[2:])
            elif cells:
                table.setdefault(cells[0], cells[1:])
        blocks.append(table)
    return blocks


class CompareTest(unittest.TestCase):
    def test_prints_old_new_and_ratio_per_workload_point_and_exponent(self):
        result = subprocess.run([os.path.join(BENCH, "compare"), os.path.join(HERE, "old.json"),
                                 os.path.join(HERE, "new.json")], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        _, workloads, scaling, exponents = tables(result.stdout, point_rows=True)
        table = {**workloads, **scaling}
        self.assertEqual(table["model"], ["200.000", "150.000", "0.75", "8.000", "10.000", "1.25"])
        # An old time of zero has no ratio.
        self.assertEqual(table["halo"], ["30.000", "33.000", "1.10", "0.000", "0.250", "-"])
        self.assertEqual(table["paired"], ["-", "4.000", "-", "-", "0.125", "-"])
        self.assertEqual(table["gather"], ["12.500", "-", "-", "0.500", "-", "-"])
        self.assertEqual(table["halo 2500"], ["10.000", "5.000", "0.50", "1.000", "1.500", "1.50"])
        self.assertEqual(table["halo 20000"], ["200.000", "220.000", "1.10", "8.000", "8.000", "1.00"])
        self.assertEqual(table["alltoall 2500"], ["-", "7.000", "-", "-", "0.500", "-"])
        self.assertEqual(exponents["halo"], ["1.45", "1.10", "1.50", "1.05"])
        self.assertEqual(exponents["alltoall"], ["-", "1.30", "-", "-"])

    def test_instruction_counts_follow_when_a_file_has_them(self):
        files = {}
        for name, counts, fit in (("old", [100e6, 1000e6], 1.11), ("new", [90e6, 950e6], 1.13)):
            with open(os.path.join(HERE, f"{name}.json"), encoding="utf-8") as file:
                results = json.load(file)
            halo = results["scaling"][0]
            for point, instructions in zip(halo["points"], counts):
                point["scheduleCodegenInstructions"] = int(instructions)
            halo["instructionExponent"] = fit
            halo["twoPointInstructionExponent"] = fit
            files[name] = results
        with tempfile.TemporaryDirectory() as work:
            paths = []
            for name in ("old", "new"):
                paths.append(os.path.join(work, f"{name}.json"))
                with open(paths[-1], "w", encoding="utf-8") as file:
                    json.dump(files[name], file)
            result = subprocess.run([os.path.join(BENCH, "compare"), *paths], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        blocks = tables(result.stdout, point_rows=True)
        self.assertEqual(len(blocks), 6)
        counted, exponents = blocks[4], blocks[5]
        self.assertEqual(counted["halo 2500"], ["100.0", "90.0", "0.90"])
        self.assertEqual(counted["halo 20000"], ["1000.0", "950.0", "0.95"])
        self.assertEqual(counted["alltoall 2500"], ["-", "-", "-"])
        self.assertEqual(exponents["halo"], ["1.11", "1.13", "1.11", "1.13"])
        self.assertEqual(exponents["alltoall"], ["-", "-", "-", "-"])

    def test_reports_unusable_input(self):
        with tempfile.NamedTemporaryFile("w", suffix=".json") as broken:
            broken.write('{"workloads": ')
            broken.flush()
            result = subprocess.run([os.path.join(BENCH, "compare"), os.path.join(HERE, "old.json"), broken.name],
                                    capture_output=True, text=True)
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"cannot read {broken.name}", result.stderr)
        usage = subprocess.run([os.path.join(BENCH, "compare"), os.path.join(HERE, "old.json")],
                               capture_output=True, text=True)
        self.assertEqual(usage.returncode, 2)


class RunTest(unittest.TestCase):
    def run_suite(self, work, *extra, env=None):
        command = [os.path.join(BENCH, "run"), "--synth", os.path.join(HERE, "fake_synth.py"),
                   "--replay", os.path.join(HERE, "fake_replay.py"), "--work", work,
                   "--json", os.path.join(work, "results.json"), "--model-phases", "3", "--pattern-phases", "2",
                   "--warmup", "0", "--iterations", "1", *extra]
        return subprocess.run(command, capture_output=True, text=True, env=env)

    def test_sums_phases_fits_exponents_and_checks_targets(self):
        with tempfile.TemporaryDirectory() as work:
            result = self.run_suite(work, "--check")
            # alltoall grows with exponent 2, so --check fails the run.
            self.assertEqual(result.returncode, 1, result.stderr)
            with open(os.path.join(work, "results.json"), encoding="utf-8") as file:
                results = json.load(file)
            with open(os.path.join(work, "model.json"), encoding="utf-8") as file:
                self.assertEqual(json.load(file), {"pattern": "model", "tiles": 1472, "phases": 3, "transfers": None})

        workloads = {workload["name"]: workload for workload in results["workloads"]}
        self.assertEqual(list(workloads), ["model", "halo", "broadcast", "gather", "alltoall", "paired", "repeat"])
        model = workloads["model"]
        self.assertEqual({key: model[key] for key in ("tiles", "phases", "transfers", "destinations", "horizonCycles",
                                                      "lowerBoundGapCycles", "scheduleCodegenMedianMs",
                                                      "scheduleCodegenP95Ms", "validationMedianMs",
                                                      "scheduleToValidation")},
                         {"tiles": 1472, "phases": 3, "transfers": 600, "destinations": 1200, "horizonCycles": 6000,
                          "lowerBoundGapCycles": 600, "scheduleCodegenMedianMs": 6.0, "scheduleCodegenP95Ms": 12.0,
                          "validationMedianMs": 0.6, "scheduleToValidation": 10.0})
        self.assertGreater(model["peakRssKiB"], 0)
        self.assertEqual(workloads["halo"]["phases"], 2)

        scaling = {entry["pattern"]: entry for entry in results["scaling"]}
        self.assertEqual([point["transfers"] for point in scaling["halo"]["points"]], [2500, 5000, 10000, 20000])
        self.assertEqual([point["scheduleCodegenMedianMs"] for point in scaling["alltoall"]["points"]],
                         [6.25, 25.0, 100.0, 400.0])
        self.assertAlmostEqual(scaling["halo"]["exponent"], 1.1, places=3)
        self.assertAlmostEqual(scaling["halo"]["twoPointExponent"], 1.0, places=3)
        self.assertAlmostEqual(scaling["alltoall"]["exponent"], 2.0, places=3)
        self.assertAlmostEqual(scaling["alltoall"]["twoPointExponent"], 2.0, places=3)
        self.assertEqual([(target["name"], target["pass"]) for target in results["targets"]],
                         [("halo growth exponent <= 1.2", True), ("alltoall growth exponent <= 1.2", False),
                          ("model schedule+codegen <= 25x validation", True), ("model peak memory < 1 GiB", True)])

        _, table, scaling_table, _, _ = tables(result.stdout)
        self.assertEqual(table["model"][:10], ["1472", "3", "600", "1200", "6000", "600", "6.000", "12.000", "0.600",
                                               "10.0"])
        self.assertEqual(scaling_table["alltoall"][-3:], ["400.000", "2.00", "2.00"])
        self.assertRegex(result.stdout, r"alltoall growth exponent <= 1\.2 +2\.00 +FAIL")

    def test_a_slow_round_is_left_out_of_the_scaling_points(self):
        with tempfile.TemporaryDirectory() as work:
            result = self.run_suite(work, "--rounds", "3", env={**os.environ, "FAKE_REPLAY_SLOW_ONCE": "halo"})
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(os.path.join(work, "results.json"), encoding="utf-8") as file:
                results = json.load(file)
        self.assertEqual(results["settings"]["scalingRounds"], 3)
        halo = next(entry for entry in results["scaling"] if entry["pattern"] == "halo")
        # Round 1 of every halo point ran ten times slower; the median over the rounds does not.
        self.assertEqual([point["roundMediansMs"] for point in halo["points"]],
                         [[250.0, 25.0, 25.0], [500.0, 50.0, 50.0], [2000.0, 200.0, 200.0], [2000.0, 200.0, 200.0]])
        self.assertEqual([point["scheduleCodegenMedianMs"] for point in halo["points"]], [25.0, 50.0, 200.0, 200.0])
        self.assertAlmostEqual(halo["exponent"], 1.1, places=3)
        self.assertIn("round 3 of 3", result.stderr)

    def test_instructions_are_counted_at_every_scaling_point(self):
        with tempfile.TemporaryDirectory() as work:
            result = self.run_suite(work, "--instructions", "--valgrind", os.path.join(HERE, "fake_valgrind.py"))
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(os.path.join(work, "results.json"), encoding="utf-8") as file:
                results = json.load(file)
        self.assertTrue(results["settings"]["instructions"])
        scaling = {entry["pattern"]: entry for entry in results["scaling"]}
        self.assertEqual([point["scheduleCodegenInstructions"] for point in scaling["halo"]["points"]],
                         [100_000_000, 200_000_000, 400_000_000, 800_000_000])
        self.assertAlmostEqual(scaling["halo"]["instructionExponent"], 1.0, places=3)
        self.assertAlmostEqual(scaling["alltoall"]["instructionExponent"], 1.5, places=3)
        self.assertAlmostEqual(scaling["alltoall"]["twoPointInstructionExponent"], 1.5, places=3)
        # The time exponents are those of the timed replays, not of the counts.
        self.assertAlmostEqual(scaling["halo"]["exponent"], 1.1, places=3)
        counted = tables(result.stdout)[3]
        self.assertEqual(counted["halo"], ["100.0", "200.0", "400.0", "800.0", "1.00", "1.00"])
        self.assertEqual(counted["alltoall"][-2:], ["1.50", "1.50"])
        self.assertIn("counting instructions of alltoall with 20000 transfers", result.stderr)

    def test_instructions_need_a_valgrind_that_counts_the_timed_call(self):
        with tempfile.TemporaryDirectory() as work:
            missing = self.run_suite(work, "--instructions", "--valgrind", os.path.join(work, "no-valgrind"))
            self.assertEqual(missing.returncode, 1)
            self.assertIn("no-valgrind is not an executable", missing.stderr)
            # Nothing is replayed before the counting tool is known to exist.
            self.assertFalse(os.path.exists(os.path.join(work, "model.json")))

            nothing = self.run_suite(work, "--instructions", "--valgrind", os.path.join(HERE, "fake_valgrind.py"),
                                     env={**os.environ, "FAKE_VALGRIND_ZERO": "1"})
            self.assertEqual(nothing.returncode, 1)
            self.assertIn("callgrind counted no instructions inside orlo::codegen::schedule_exchange_problem",
                          nothing.stderr)
            self.assertFalse(os.path.exists(os.path.join(work, "results.json")))

    def test_a_failing_replay_ends_the_run(self):
        with tempfile.TemporaryDirectory() as work:
            result = self.run_suite(work, env={**os.environ, "FAKE_REPLAY_FAIL": "gather"})
            self.assertEqual(result.returncode, 1)
            self.assertIn("exchange-schedule invariant failed: fake", result.stderr)
            self.assertIn("gather.json", result.stderr)
            self.assertFalse(os.path.exists(os.path.join(work, "results.json")))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *sys.argv[1:]], verbosity=2)
