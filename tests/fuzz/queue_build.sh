#!/usr/bin/env bash
# Builds the entry reader's libFuzzer targets with clang (they are not part of
# the normal build) and, with a number of seconds as argument, runs each of
# them that long: queue_entry_reader_fuzz (no crash or leak; what is accepted
# re-encodes to the same entry) and queue_entry_paths_fuzz (every payload path
# this CPU runs gives what the portable path gives).
# libstdc++ 12 offers std::expected only when the compiler announces C++20
# concepts in full; clang 16 implements what it needs (conditionally trivial
# special members) but does not announce it, so the announcement is made here.
#
#   tests/fuzz/queue_build.sh          # build both into build-fuzz/
#   tests/fuzz/queue_build.sh 300      # build, then fuzz each for five minutes
#
# The working corpus lives in tests/fuzz/corpus-queue/ (not committed); it is
# seeded from the conformance fixtures in tests/data/queue/ and from
# tests/fuzz/queue_seeds/ (long payload arrays, for the reader's fast path).
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/packages.sh
ensure_packages "${FUZZ_PACKAGES[@]}"
CXX=${CXX:-clang++-16}
out=build-fuzz
mkdir -p "$out"
for target in queue_entry_reader_fuzz queue_entry_paths_fuzz; do
    "$CXX" -std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
        -I. \
        "tests/fuzz/$target.cpp" \
        src/native_store/entry_reader.cpp src/native_store/entry_reader_avx2.cpp \
        src/native_store/entry_reader_avx512.cpp \
        src/native_store/entry_writer.cpp platform/json/writer.cpp platform/text/utf8.cpp \
        $(pkg-config --libs icu-uc) -o "$out/$target"
    echo "built $out/$target"
done

if [ $# -ge 1 ]; then
    corpus=tests/fuzz/corpus-queue
    mkdir -p "$corpus"
    cp -n tests/data/queue/*.json tests/fuzz/queue_seeds/*.json "$corpus"/ 2>/dev/null || true
    for target in queue_entry_reader_fuzz queue_entry_paths_fuzz; do
        "$out/$target" -max_total_time="$1" -max_len=4096 \
            -dict=tests/fuzz/queue_entry.dict "$corpus"
    done
fi
