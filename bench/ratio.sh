# shellcheck shell=bash
# Sourced by the figure scripts that compare one of ours with a peer: the line each of
# them ends with, the one the Google Benchmark programs end with too
# (bench::PrintRatio in ratio_reporter.h):
#
#   ratio NAME: R (ours A UNIT vs PEER B UNIT)
#
# R is A / B with two decimals; whether above or below 1 is better depends on the
# measure (throughput or time) and is said where the goal is. Scripts that run inside
# a guest cannot source this file; they print the same line with the same format.
#
#   ratio_line NAME A PEER B UNIT
ratio_line() {
  awk -v name="$1" -v a="$2" -v peer="$3" -v b="$4" -v unit="$5" 'BEGIN {
    printf "ratio %s: %.2f (ours %s %s vs %s %s %s)\n", name, a / b, a, unit, peer, b, unit
  }'
}
