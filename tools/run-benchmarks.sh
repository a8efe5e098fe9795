#!/bin/bash
# Runs benchmark programs one after another and fails when any of them failed: it ended with a
# status other than 0, or one of its benchmarks reported an error. Google Benchmark prints such
# a run as "ERROR OCCURRED" in its table and still ends the program with 0, so each program
# also writes its results as JSON (BENCHMARK_OUT, which the library reads from the environment;
# a program of our own that is not a Google Benchmark ignores it), and the errors are read from
# there. Every program runs even after one failed; the results stay in OUT_DIR/NAME.json.
#
#   tools/run-benchmarks.sh OUT_DIR PROGRAM...
set -uo pipefail

if [ $# -lt 2 ]; then
    echo "usage: $0 OUT_DIR PROGRAM..." >&2
    exit 2
fi
out=$1
shift
mkdir -p "$out" || exit 2

failed=()
for program in "$@"; do
    echo "== $program"
    results=$out/$(basename "$program").json
    rm -f "$results"
    BENCHMARK_OUT=$results BENCHMARK_OUT_FORMAT=json "$program"
    status=$?
    if [ "$status" != 0 ]; then
        failed+=("$program: ended with status $status")
    elif [ -f "$results" ] && grep -q '"error_occurred": *true' "$results"; then
        errors=$(grep -o '"error_message": *"[^"]*"' "$results" | sed 's/^"error_message": *//' | paste -sd ' ')
        failed+=("$program: a benchmark reported an error: $errors")
    fi
done
if [ ${#failed[@]} != 0 ]; then
    printf '== FAILED %s\n' "${failed[@]}"
    exit 1
fi
echo "== every benchmark ran without an error"
