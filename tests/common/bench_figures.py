#!/usr/bin/env python3
"""Checks that the two figures of a bench document come from one measured total.

tarnwick measures the total signing time T and prints
    avg_ms = round2(W / n)   with W = T in whole milliseconds (truncated)
    rate   = round2(n / T)   with T exact, in seconds
where round2 rounds to two decimal places. Their product is not 1000 exactly: rounding avg_ms
moves it by up to 0.005 * rate and rounding rate by up to 0.005 * avg_ms (about 0.7 at 7
signatures a second), and truncating W lowers it by up to 1000 / T_ms. So instead of a tolerance on
the product, the check recovers the interval of T that each figure allows and asks that they meet:
    avg_ms -> W in [n (avg - 0.005), n (avg + 0.005)], W whole, and T_ms in [W, W + 1)
    rate   -> T_ms in [1000 n / (rate + 0.005), 1000 n / (rate - 0.005)]
A small epsilon covers the binary representation of the printed decimals.

Usage: bench_figures.py ITERATIONS AVG_MS RATE [MIN_AVG_MS]   exit 0 when they agree
"""
import math
import sys

HALF_STEP = 0.005
EPS = 1e-9


def total_ms_interval(iterations, avg_ms, rate):
    """The interval of total milliseconds both figures allow, or None when they contradict."""
    w_low = math.ceil(iterations * (avg_ms - HALF_STEP) - EPS)
    w_high = math.floor(iterations * (avg_ms + HALF_STEP) + EPS)
    if w_high < max(w_low, 0):
        return None
    low_from_avg, high_from_avg = max(w_low, 0), w_high + 1
    low_from_rate = 1000.0 * iterations / (rate + HALF_STEP) - EPS
    high_from_rate = (1000.0 * iterations / (rate - HALF_STEP) + EPS
                      if rate > HALF_STEP else math.inf)
    low, high = max(low_from_avg, low_from_rate), min(high_from_avg, high_from_rate)
    return (low, high) if low < high else None


def agree(iterations, avg_ms, rate, min_avg_ms=0.0):
    return avg_ms >= min_avg_ms and total_ms_interval(iterations, avg_ms, rate) is not None


if __name__ == "__main__":
    n, avg, rate = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
    floor = float(sys.argv[4]) if len(sys.argv) > 4 else 0.0
    sys.exit(0 if agree(n, avg, rate, floor) else 1)
