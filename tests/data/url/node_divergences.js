// Where Node's URL class departs from the URL Standard, and what the
// standard's answer is. Used by generate.js (the conformance data) and by
// tests/fuzz/compare_with_node.js (fuzzer inputs), so that a known departure
// is never reported as a fault of the parser.
//
// `expected(input, base)` returns the case record {input, base, failure} or
// {input, base, href, ...}, with `why` naming the departure when Node's answer
// was corrected.
'use strict';
const nodeUrl = require('url');

// Single cases, with the standard's answer written out.
const file = (input, href, pathname) => ({
    input, base: null, href, origin: 'null', protocol: 'file:', username: '', password: '',
    host: '', hostname: '', port: '', pathname, search: '', hash: '',
});
const corrections = [
    ...[['http://a\u05d0.com/', 'an LTR label may not hold an R character'],
        ['http://a\u061d/', 'an LTR label may not hold an AL character'],
    ].map(([input, rule]) => ({
        why: `UTS #46 CheckBidi: ${rule}`, input, base: null, failure: true,
    })),
    ...[file('file:///C:x/../z', 'file:///z', '/z'), file('file:///C:x/y/../../z', 'file:///z', '/z'),
        file('file:///C:%00/../z', 'file:///z', '/z')].map((c) => ({
        why: 'only a lone two-character drive letter ("C:") stays when a path is shortened', ...c,
    })),
];

const SPECIAL = new Set(['ftp:', 'file:', 'http:', 'https:', 'ws:', 'wss:']);
// The input as the parser reads it: C0 controls and spaces trimmed, tabs and
// newlines removed.
const cleaned = (text) => text.replace(/^[\u0000-\u0020]+|[\u0000-\u0020]+$/g, '').replace(/[\t\n\r]/g, '');
const hasScheme = (text) => /^[a-zA-Z][a-zA-Z0-9+\-.]*:/.test(cleaned(text));
const hasOpaquePath = (u) => !SPECIAL.has(u.protocol) && !u.href.startsWith(u.protocol + '/');

function parseWithNode(input, base) {
    try {
        return base === null ? new URL(input) : new URL(input, base);
    } catch (e) {
        return null;
    }
}

function record(input, base, u) {
    if (u === null) return { input, base, failure: true };
    return {
        input, base, href: u.href, origin: u.origin, protocol: u.protocol, username: u.username,
        password: u.password, host: u.host, hostname: u.hostname, port: u.port,
        pathname: u.pathname, search: u.search, hash: u.hash,
    };
}

// The end of the part of href before the query and fragment: the host cannot
// hold "?" or "#", and credentials and paths hold them percent-encoded.
const pathEnd = (href) => {
    const i = href.search(/[?#]/);
    return i < 0 ? href.length : i;
};

// Node fails on an all-ASCII domain with an "xn--" label that ToASCII refuses;
// the standard keeps every ASCII domain as it is, lowercased, without
// checking its "xn--" labels. Each such label is given another prefix
// ("xo--"), Node parses the result, and the prefixes are put back. Returns
// undefined when the rule does not apply.
function keptAceLabels(input, base) {
    if (/xo--/i.test(input) || /xo--/i.test(base ?? '')) return undefined;
    let changed = false;
    const twin = (text) => text === null ? null : text.replace(
        /(^|[./@\\:])(xn--[^./\\?#:@\[\]%\s]*)/gi, (all, lead, label) => {
            changed = true;
            return lead + label[0] + (label[1] === 'N' ? 'O' : 'o') + label.slice(2);
        });
    const twinInput = twin(input);
    const twinBase = twin(base);
    if (!changed || (twinBase !== null && parseWithNode(twinBase, null) === null)) return undefined;
    const u = parseWithNode(twinInput, twinBase);
    if (u === null) return undefined;
    // The rule is for ASCII domains: an "xn--" label that Node made from
    // other text means the host was not all ASCII.
    if (u.hostname.split('.').some((l) => l.startsWith('xn--'))) return undefined;
    const back = (text) => text.replace(/(x)(o)(--)/gi, (all, x, o, dashes) =>
        x + (o === 'O' ? 'N' : 'n') + dashes);
    const fixed = record(input, base, u);
    for (const key of Object.keys(fixed)) {
        if (key !== 'input' && key !== 'base') fixed[key] = back(fixed[key]);
    }
    return fixed;
}

// Rules for departures that show in Node's answer itself.
function applyRules(input, base, result, baseUrl) {
    const why = [];
    // A base with an opaque path resolves only a reference that starts with "#".
    if (baseUrl !== null && hasOpaquePath(baseUrl) && !hasScheme(input) &&
        !cleaned(input).startsWith('#')) {
        return { result: { input, base, failure: true },
                 why: ['a base with an opaque path resolves only a fragment-only reference'] };
    }
    if (result.failure) return { result, why };
    // A reference that is empty or only a fragment keeps the base's query, also
    // an empty one (Node drops an empty query).
    const ref = cleaned(input);
    if (baseUrl !== null && baseUrl.search === '' && baseUrl.href.slice(0, pathEnd(baseUrl.href) + 1)
        .endsWith('?') && (ref === '' || ref.startsWith('#')) && result.search === '' &&
        result.href.slice(0, pathEnd(result.href) + 1).slice(-1) !== '?') {
        const end = pathEnd(result.href);
        result.href = result.href.slice(0, end) + '?' + result.href.slice(end);
        why.push('an empty or fragment-only reference keeps the base\'s empty query');
    }
    const special = SPECIAL.has(result.protocol);
    const opaque = !special && !result.href.startsWith(result.protocol + '/');
    // U+005E (^) is in the path percent-encode set.
    if (!opaque && result.pathname.includes('^')) {
        const end = pathEnd(result.href);
        result.href = result.href.slice(0, end).replaceAll('^', '%5E') + result.href.slice(end);
        result.pathname = result.pathname.replaceAll('^', '%5E');
        why.push('U+005E (^) is in the path percent-encode set');
    }
    // In an opaque path, a space right before "?" or "#" is written "%20". The
    // input's trailing spaces are trimmed, so a path that ends in one is
    // followed by a query or fragment.
    if (opaque && result.pathname.endsWith(' ')) {
        const start = result.protocol.length;
        const path = result.pathname.slice(0, -1) + '%20';
        result.href = result.protocol + path + result.href.slice(start + result.pathname.length);
        result.pathname = path;
        why.push('in an opaque path a space before "?" or "#" is written "%20"');
    }
    // A final ".." in a non-special path that has nothing left to remove still
    // leaves one empty segment, so the path is "/" (Node leaves it empty).
    // (A ".." right after "//" is a host.)
    const pathInput = cleaned(input).slice(0, pathEnd(cleaned(input)));
    if (!special && result.pathname === '' &&
        /(^|\/)(\.|%2e)(\.|%2e)$/i.test(pathInput) && !/\/\/[^/]*$/.test(pathInput)) {
        const end = pathEnd(result.href);
        result.href = result.href.slice(0, end) + '/' + result.href.slice(end);
        result.pathname = '/';
        why.push('a final ".." segment leaves one empty segment, so the path is "/"');
    }
    return { result, why };
}

// Departures whose answer cannot be worked out from Node's.
function unresolved(input, result) {
    if (result.failure) return null;
    const host = nodeUrl.domainToUnicode(result.hostname);
    if (/[\u0590-\u08ff\ufb1d-\ufdff\ufe70-\ufeff\u{10800}-\u{10fff}\u{1e800}-\u{1efff}]/u.test(host)) {
        return 'Node does not apply the UTS #46 bidi rule';
    }
    if (result.protocol === 'file:' && /^\/[a-zA-Z][:|][^/]/.test(result.pathname) &&
        /(^|[/\\])(\.|%2e){2}([/\\?#]|$)/i.test(cleaned(input))) {
        return 'Node keeps a first segment that only starts with a drive letter when shortening';
    }
    return null;
}

// With `strict`, a case in an area where Node is known to be wrong in a way
// not worked out here is left out (null); otherwise Node's answer stands and
// the case carries `unresolved`, for a person to check.
function expected(input, base, { strict = false } = {}) {
    const fix = corrections.find((c) => c.input === input && c.base === base);
    if (fix) return { ...fix };
    const baseUrl = base === null ? null : parseWithNode(base, null);
    let result = base !== null && baseUrl === null
        ? { input, base, failure: true }
        : record(input, base, parseWithNode(input, base));
    const why = [];
    let kept;
    if (result.failure) {
        kept = keptAceLabels(input, base);
        if (kept !== undefined) {
            result = kept;
            why.push('domain to ASCII keeps an all-ASCII domain as it is, lowercased');
        }
    }
    const ruled = applyRules(input, base, result, baseUrl);
    why.push(...ruled.why);
    // A kept ASCII domain is the standard's answer, not Node's: nothing of it is
    // left unchecked.
    const reason = kept === undefined ? unresolved(input, ruled.result) : null;
    if (reason !== null) return strict ? null : { unresolved: reason, ...ruled.result };
    return why.length === 0 ? ruled.result : { why: why.join('; '), ...ruled.result };
}

module.exports = { expected };
