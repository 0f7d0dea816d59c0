#!/usr/bin/env bash
# vexo::encode as a client's own Release build gets it: this folder built
# against an installed encwire with -O2 and none of the project's flags, run
# in interleaved repetitions. Prints the medians (CPU time: on a shared
# machine, wall time also counts the waits for a core) and encode's ratio to
# the hand-written writer; fails only past a generous bound, so that a noisy
# machine does not fail it while a slowdown a client would feel does.
#   bench/consumer/run.sh PREFIX [BUILD_DIR]
# PREFIX is where encwire was installed (its include/ and lib/); the libraries
# are found through the build's run path or LD_LIBRARY_PATH.
# ENCWIRE_ENCODE_BOUND: the ratio past which it fails (1.6; today about 1.0).
set -euo pipefail

prefix=$(realpath "${1:?usage: run.sh PREFIX [BUILD_DIR]}")
here=$(cd "$(dirname "$0")" && pwd)
build=${2:-}
if [ -z "$build" ]; then
    build=$(mktemp -d)
    trap 'rm -rf "$build"' EXIT
fi
bound=${ENCWIRE_ENCODE_BOUND:-1.6}

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$build" >/dev/null
# About 2 s: 9 repetitions of each case, in random order.
"$build/consumer-bench" --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true \
    --benchmark_min_time=0.05 --benchmark_report_aggregates_only=true \
    --benchmark_format=json --benchmark_out="$build/results.json" >/dev/null
python3 - "$build/results.json" "$bound" <<'PYTHON'
import json, sys
results = json.load(open(sys.argv[1]))
bound = float(sys.argv[2])
medians = {b["run_name"]: b["cpu_time"] for b in results["benchmarks"]
           if b.get("aggregate_name") == "median"}
errors = [b["run_name"] for b in results["benchmarks"] if b.get("error_occurred")]
if errors or "session_params/encode" not in medians:
    sys.exit("the consumer benchmark failed: " + ", ".join(errors or ["no encode case"]))
encode = medians["session_params/encode"]
hand = medians["session_params/encode/hand_written"]
line = f"  vexo::encode {encode:.1f} ns, hand-written {hand:.1f} ns"
if "session_params/encode/protobuf" in medians:
    line += f", protobuf {medians['session_params/encode/protobuf']:.1f} ns"
print(line + f" (CPU time, medians of 9)")
print(f"  encode / hand-written: {encode / hand:.2f}x (fails past {bound}x)")
if encode / hand > bound:
    sys.exit(f"vexo::encode is {encode / hand:.2f}x the hand-written writer, past {bound}x")
PYTHON
