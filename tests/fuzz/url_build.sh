#!/usr/bin/env bash
# Builds the URL parser's libFuzzer target into build-fuzz/url_fuzz (not part of
# the normal build) and, with "run [SECONDS]", runs it on the corpus in
# build-fuzz/url-corpus, seeded from the conformance data. With "compare", the
# corpus is run through Node's URL and the normal build's url-conformance
# (build/tests/drivers/url-conformance must exist) and the differences listed.
#
# The code is compiled with g++ under AddressSanitizer and
# UndefinedBehaviorSanitizer and linked with clang's libFuzzer runtime
# (libclang-rt-14-dev); coverage comes from GCC's trace-pc and trace-cmp hooks
# (see coverage_counters.cpp). Needs g++, binutils, node and libclang-rt-14-dev.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=build-fuzz
mkdir -p "$out"
fuzzer_lib=$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a 2>/dev/null | sort -V | tail -1)
if [ -z "$fuzzer_lib" ]; then
    echo "libFuzzer runtime not found; install libclang-rt-14-dev" >&2
    exit 1
fi
# libFuzzer's own __sanitizer_cov_trace_pc only reports that trace-pc is not
# supported; a copy of the runtime with that symbol made weak lets ours win.
objcopy --weaken-symbol=__sanitizer_cov_trace_pc "$fuzzer_lib" "$out/libfuzzer.a"
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
g++ -std=c++23 -O1 -g $sanitize -c tests/fuzz/coverage_counters.cpp -o "$out/coverage_counters.o"
g++ -std=c++23 -O1 -g $sanitize -fsanitize-coverage=trace-pc,trace-cmp -I. \
    platform/url/*.cpp platform/text/utf8.cpp tests/fuzz/url_fuzz.cpp "$out/coverage_counters.o" \
    "$out/libfuzzer.a" $(pkg-config --libs icu-uc) -lpthread -ldl -lm -o "$out/url_fuzz"
echo "built $out/url_fuzz"

if [ "${1:-}" = run ]; then
    seconds=${2:-120}
    mkdir -p "$out/url-corpus"
    if [ -z "$(ls -A "$out/url-corpus")" ]; then
        node -e '
            const cases = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
            let n = 0;
            for (const c of cases) {
                if (typeof c === "string") continue;
                const text = c.base === null ? c.input : c.base + "\n" + c.input;
                require("fs").writeFileSync(process.argv[2] + "/seed" + (n++), text);
            }' tests/data/url/conformance.json "$out/url-corpus"
    fi
    "$out/url_fuzz" -max_total_time="$seconds" -max_len=512 -use_value_profile=1 \
        -print_final_stats=1 "$out/url-corpus"
fi

if [ "${1:-}" = compare ]; then
    node tests/fuzz/compare_with_node.js "$out/url-corpus" "$out/url-corpus.json"
    build/tests/drivers/url-conformance "$out/url-corpus.json" --report
fi
