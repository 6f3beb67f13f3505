#!/usr/bin/env python3
"""Writes sample.csv: three metrics over three days, one measure every 5 minutes.

  5001  instant, 2 digits     room temperature in degrees Celsius (a gauge)
  5002  instant, 1 digit      relative humidity in percent (a gauge)
  5003  cumulative, 3 digits  an energy meter in kWh (a counter)

The lines of each metric come together, oldest first, as `quarvel import` sends
them best (one batch per metric). The numbers are a fixed function of time with
a seeded jitter, so the file is the same on every run.
"""
import math
import random

START = 1764547200  # 2025-12-01T00:00:00Z
STEP = 300
DAYS = 3


def main():
    rng = random.Random(14)
    times = range(START, START + DAYS * 86400, STEP)
    with open("sample.csv", "w", encoding="ascii") as out:
        out.write("metric,timestamp,value\n")
        for t in times:
            day = (t - START) % 86400 / 86400
            temp = 20.5 + 2.5 * math.sin(2 * math.pi * (day - 0.375)) + rng.uniform(-0.2, 0.2)
            out.write(f"5001,{t},{temp:.2f}\n")
        for t in times:
            day = (t - START) % 86400 / 86400
            hum = 45 - 8 * math.sin(2 * math.pi * (day - 0.375)) + rng.uniform(-1, 1)
            out.write(f"5002,{t},{hum:.1f}\n")
        energy = 1520.0
        for t in times:
            hour = (t - START) % 86400 // 3600
            kw = 0.3 + (1.2 if 7 <= hour < 23 else 0.0) + rng.uniform(0, 0.4)
            energy += kw * STEP / 3600
            out.write(f"5003,{t},{energy:.3f}\n")


if __name__ == "__main__":
    main()
