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
// does. Node departs from the standard in a few places; see the corrections in
// tests/data/url/generate.js before trusting a difference.
'use strict';
const fs = require('fs');
const path = require('path');

const [dir, outFile] = process.argv.slice(2);
if (!dir || !outFile) {
    console.error('usage: node compare_with_node.js CORPUS_DIR OUT.json');
    process.exit(2);
}
const decoder = new TextDecoder();
const cases = [];
for (const name of fs.readdirSync(dir)) {
    const text = decoder.decode(fs.readFileSync(path.join(dir, name)));
    const pairs = [[text, null]];
    const nl = text.indexOf('\n');
    if (nl >= 0) pairs.push([text.slice(nl + 1), text.slice(0, nl)]);
    for (const [input, base] of pairs) {
        if (base !== null && !URL.canParse(base)) continue;  // the fuzz target skips these too
        let url;
        try {
            url = base === null ? new URL(input) : new URL(input, base);
        } catch (e) {
            cases.push({ input, base, failure: true });
            continue;
        }
        cases.push({
            input, base, href: url.href, origin: url.origin, protocol: url.protocol,
            username: url.username, password: url.password, host: url.host, hostname: url.hostname,
            port: url.port, pathname: url.pathname, search: url.search, hash: url.hash,
        });
    }
}
fs.writeFileSync(outFile, JSON.stringify(cases));
console.log(`${cases.length} cases`);
