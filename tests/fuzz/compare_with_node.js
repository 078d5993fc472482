// Writes the inputs in a fuzzing corpus as a conformance data file with the
// results of Node's URL, so that url-conformance can compare the parser with
// Node on everything the fuzzer found:
//
//   node tests/fuzz/compare_with_node.js build-fuzz/url-corpus build-fuzz/url-corpus.json
//   build/tests/drivers/url-conformance build-fuzz/url-corpus.json --report
//
// Each corpus file is read as UTF-8 (ill-formed bytes become U+FFFD, as the
// parser reads them) and taken whole with no base, and, when it holds a line
// break, as a base (before it) and a reference (after it), as the fuzz target
// does. Where Node departs from the URL Standard in a known way, the expected
// result is the standard's (tests/data/url/node_divergences.js); a case in a
// known departure whose answer cannot be worked out from Node's is left out
// and counted, so that neither shows as a difference.
'use strict';
const fs = require('fs');
const path = require('path');
const divergences = require('../data/url/node_divergences.js');

const [dir, outFile] = process.argv.slice(2);
if (!dir || !outFile) {
    console.error('usage: node compare_with_node.js CORPUS_DIR OUT.json');
    process.exit(2);
}
const decoder = new TextDecoder();
const cases = [];
let corrected = 0;
let leftOut = 0;
for (const name of fs.readdirSync(dir)) {
    const text = decoder.decode(fs.readFileSync(path.join(dir, name)));
    const pairs = [[text, null]];
    const nl = text.indexOf('\n');
    if (nl >= 0) pairs.push([text.slice(nl + 1), text.slice(0, nl)]);
    for (const [input, base] of pairs) {
        if (base !== null && !URL.canParse(base)) continue;  // the fuzz target skips these too
        const result = divergences.expected(input, base, { strict: true });
        if (result === null) {
            ++leftOut;
            continue;
        }
        const { why, ...expected } = result;
        if (why) ++corrected;
        cases.push(expected);
    }
}
fs.writeFileSync(outFile, JSON.stringify(cases));
console.log(`${cases.length} cases (${corrected} corrected to the standard), ` +
            `${leftOut} left out (a known departure of Node's that cannot be worked out)`);
