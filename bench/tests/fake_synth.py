#!/usr/bin/env python3
"""Stands in for synth_snapshot in the bench script test: records its request as JSON."""
import argparse
import json

parser = argparse.ArgumentParser()
for option in ("--pattern", "--tiles", "--phases", "--transfers", "--seed", "--output"):
    parser.add_argument(option)
request = parser.parse_args()
with open(request.output, "w", encoding="utf-8") as file:
    json.dump({"pattern": request.pattern, "tiles": int(request.tiles), "phases": int(request.phases),
               "transfers": int(request.transfers) if request.transfers else None}, file)
