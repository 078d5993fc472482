// Generates conformance.json next to this file: URL parsing cases with the
// expected results taken from Node's URL class, corrected where Node departs
// from the URL Standard (node_divergences.js).
//
//   node tests/data/url/generate.js
//
// Each case is {input, base} plus either {failure: true} or the components
// (href, origin, protocol, username, password, host, hostname, port,
// pathname, search, hash). Plain strings in the output are section comments.
'use strict';
const fs = require('fs');
const path = require('path');
const divergences = require('./node_divergences.js');

const sections = [];
// `inputs` against each of `bases`; or, with bases 'pairs', [input, base] pairs.
function section(title, inputs, bases = [null]) {
    sections.push({ title, inputs, bases });
}

section('scheme', [
    'HTTP://example.com/', 'HtTpS://Example.COM', 'h2tp+x-y.z://host/', 'web+demo:path', 'a:', 'A:B',
    '1http://a/', ':', '://a', ':foo', 'ht tp://a/', 'ht%74p://a/', 'http;//a', 'http:', 'https:',
    '  http://a/  ', '\t\nhttp://a/\r\n', '\u0000\u001f http://a/ \u0000', 'http://a\t/b\n/c\r',
    'h\nttp://a/', 'http\t://a/', 'ws:', 'wss://a', 'ftp:', 'x:\\y', 'sc:', 'sc:\\', 'mailto:',
], [null, 'http://base.test/dir/file']);

section('no scheme', ['', 'x', '?q', '#f', '/', '//h', '\\', 'x:'], [null, 'about:blank',
    'mailto:a@b?q#f', 'sc:opaque', 'sc://h/p', 'file:///a/b']);

section('special authority', [
    'http:a', 'http:/a', 'http:\\a', 'http://a', 'http:///a', 'http:////a', 'http:\\\\a', 'http:/\\/\\a',
    'https:a', 'https:/a', 'ws:/a', 'ftp:a', 'ftp:/a', 'http:', 'http:?q', 'http:#f',
], [null, 'http://base.test/x/y', 'https://base.test/x/y', 'sc://base/x']);

section('credentials', [
    'http://u@h/', 'http://u:p@h/', 'http://u:p:q@h/', 'http://a@b@c/', 'http://a:b@c:d@e/', 'http://:@h/',
    'http://@h/', 'http://:p@h/', 'http://u:@h/', 'http://@/', 'http://u@/', 'http://u:p@/x', 'http://u@:80/',
    'http://%@h/', 'http://%41:%42@h/', 'http://\u00fc:\u00f1@h/', 'http://a b:c d@h/', 'http://u\\@h/',
    'sc://u\\@h/', 'http://"<>`{}|^[]@h/', 'http://;=@h/', 'http://u/p@h/', 'http://u?p@h/', 'http://u#p@h/',
    'http://\u0000@h/', 'sc://u:p@h/', 'sc://@h/', 'sc://u@/', 'file://u@h/x', 'http://u:p@h:8080/x',
    'http://%40@h/', 'http://@@h/', 'http://:::@h/',
]);

section('special hosts: domains', [
    'http://EXAMPLE.COM/', 'http://ex%41mple.com/', 'http://ex%61mple.com/', 'http://%zz/', 'http://a%2Eb/',
    'http://a%2eb%2e/', 'http://\u00e4.com/', 'http://FASS.de/', 'http://fa\u00df.de/', 'http://xn--zca.de/',
    'http://xn--/', 'http://xn--a/', 'http://xn--a.xn--nxa/', 'http://XN--ZCA.de/', 'http://a..b/',
    'http://.a/', 'http://a./', 'http://../', 'http://./', 'http://ab--cd/', 'http://-a-.com/', 'http://a_b/',
    'http://a*b/', 'http://a$b/', 'http://a!b/', 'http://a&b/', 'http://a\'b/', 'http://a(b)/', 'http://a+b/',
    'http://a,b/', 'http://a;b/', 'http://a=b/', 'http://a~b/', 'http://a{b}/', 'http://a"b/', 'http://a`b/',
    'http://a%00b/', 'http://a<b/', 'http://a>b/', 'http://a^b/', 'http://a|b/', 'http://a%7Fb/',
    'http://a\u007fb/', 'http://a%20b/', 'http://a b/', 'http://a%25b/', 'http://a%/', 'http://%/',
    'http://a%2fb/', 'http://a%3ab/', 'http://a%5bb/', 'http://a\u0001b/', 'http://\u200d.com/',
    'http://a\u200cb/', 'http://\u0627\u0644\u0639\u0631\u0628\u064a\u0629.example/', 'http://a\u05d0.com/',
    'http://\u05d0\u05d1.com/', 'http://\u05d0a\u05d1.com/', 'http://\u65e5\u672c\u8a9e.jp/',
    'http://\uff21\uff22\uff23.com/', 'http://example.com\u3002jp/', 'http://example\uff0ecom/',
    'http://\ufffd/', 'http://a\u00adb/', 'http://%C2%AD/', 'http://\u00ad/', 'http://%e2%98%83.net/',
    'http://\u2603.net/', 'http://\ud83d\udca9.la/', 'http://xn--ls8h.la/', 'http://\uff27\uff4f.com/',
    'http://%ef%bc%85/', 'http://%ff/', 'http://%c3/', 'http://\u0301a/', 'http://a\u0301/', 'http://\u2488/',
    'http://\u00bd/', 'http://\u2126/', 'http://\ufeffa/', 'http://a\u180eb/', 'http://\u2028/',
    'http://' + 'a'.repeat(63) + '.com/', 'http://' + 'a'.repeat(64) + '.com/',
    'http://' + 'abcdefghi.'.repeat(30) + 'com/', 'http://' + '\u00e4'.repeat(70) + '/',
    'http://' + ('\u00e4'.repeat(40) + '.').repeat(7) + 'com/',
    'http://xn--ab--cd/', 'http://xn---a/', 'http://a.xn--/', 'http://localhost/', 'http://LOCALHOST/',
    'http://app.localhost:5173/', 'http://localhost./', 'http://xlocalhost/', 'https://\u00df/',
    'http://\u0130/', 'http://\u03c2.com/', 'http://\u200b/', 'http://a\u3000b/', 'http://a\u00a0b/',
]);

section('special hosts: IPv4', [
    'http://127.0.0.1/', 'http://127.1/', 'http://127.0.1/', 'http://0x7f.1/', 'http://0X7F.1/', 'http://0177.1/',
    'http://0x/', 'http://0x./', 'http://0x.0x.0/', 'http://09.1/', 'http://08/', 'http://0/', 'http://00/',
    'http://1.2.3.4./', 'http://1.2.3.4../', 'http://4294967295/', 'http://4294967296/', 'http://0xffffffff/',
    'http://0x100000000/', 'http://1.256/', 'http://1.16777215/', 'http://1.16777216/', 'http://1.1.65535/',
    'http://1.1.65536/', 'http://256.0.0.1/', 'http://1.2.3.256/', 'http://1.2.3.08/', 'http://1.2.3.0x/',
    'http://1.2.3.0xg/', 'http://00000000000000000001/', 'http://0x0000000000000001/', 'http://1..2/',
    'http://.1/', 'http://1.2.3.4.5/', 'http://1.2.3.4.5./', 'http://foo.1/', 'http://1.foo/', 'http://foo.0x/',
    'http://foo.0x1g/', 'http://foo.09/', 'http://foo.1a/', 'http://0xg/', 'http://1e3/', 'http://%31.2.3.4/',
    'http://\uff11\uff12\uff17.0.0.1/', 'http://192.168.0.257/', 'http://999999999999999999999/',
    'http://0x7f000001/', 'http://2130706433/', 'http://017700000001/', 'http://0.0.0.0/', 'http://10.0.2.2:8000/',
    'http://127.0.0.2/', 'http://1.2.3.4%2e/', 'http://0..0x300/', 'http://-1.2.3.4/', 'http://1.2.3.-4/',
    'http://+1.2.3.4/', 'sc://1.2.3.4.5/', 'sc://127.1/', 'http://1.2.3.4:80/', 'file://127.1/x',
]);

section('IPv6', [
    'http://[::]/', 'http://[::1]/', 'http://[1::]/', 'http://[1:0:0:0:0:0:0:0]/', 'http://[0:0:1:0:0:1:0:0]/',
    'http://[1:0:0:2:0:0:0:3]/', 'http://[1:0:2:0:3:0:4:0]/', 'http://[::ffff:1.2.3.4]/', 'http://[::1.2.3.4]/',
    'http://[1:2:3:4:5:6:1.2.3.4]/', 'http://[1:2:3:4:5:6:7:1.2.3.4]/', 'http://[::1.2.3]/', 'http://[::1.2.3.4.5]/',
    'http://[::1.2.3.256]/', 'http://[::01.2.3.4]/', 'http://[::1.2.3.04]/', 'http://[::1.2..4]/', 'http://[::.1.2.3]/',
    'http://[:1]/', 'http://[1:]/', 'http://[1::2::3]/', 'http://[12345::]/', 'http://[1:2:3:4:5:6:7:8:9]/',
    'http://[1:2:3:4:5:6:7:8]/', 'http://[1:2:3:4:5:6:7::]/', 'http://[::1:2:3:4:5:6:7]/', 'http://[ABCD::EF]/',
    'http://[0000:0000::0001]/', 'http://[::1%25eth0]/', 'http://[::1 ]/', 'http://[]/', 'http://[::1.]/',
    'http://[1.2.3.4]/', 'http://[::1]:8080/', 'http://[::1]x/', 'http://[::1', 'http://[::1]]/', 'http://a]b/',
    'http://[a]/', 'http://[g::]/', 'http://[::1]:/', 'http://[0:0:0:0:0:0:0:1]/', 'http://[1:2::3:4]/',
    'http://[::ffff:127.0.0.1]/', 'http://[::127.0.0.1]/', 'http://[1:2:3:4:5:6::]/', 'http://[1::4:5:6:7:8]/',
    'http://[::%31]/', 'http://[%3A%3A1]/', 'http://x[::1]/', 'sc://[::1]/', 'sc://[::1]:8080/', 'sc://[a]/',
    'sc://[::1/', 'file://[::1]/x', 'file://[1::x]/x', 'http://[1:0::]/', 'http://[0::0:1]/',
]);

section('port', [
    'http://a:/', 'http://a:0/', 'http://a:00080/', 'http://a:80/', 'http://a:8080/', 'http://a:65535/',
    'http://a:65536/', 'http://a:99999999999999999999/', 'http://a:1a/', 'http://a:-1/', 'http://a: 1/',
    'http://a:1 /', 'https://a:443/', 'https://a:80/', 'ws://a:80/', 'wss://a:443/', 'ftp://a:21/', 'ftp://a:80/',
    'sc://a:80/', 'sc://a:/', 'sc://a:0/', 'sc://a:65536/', 'http://a:\\x', 'sc://a:1\\x', 'file://a:1/',
    'http://a:8080?q', 'http://a:8080#f', 'http://:80/', 'http://a:80:80/', 'http://a:%38%30/', 'http://a:\uff18/',
    'http://a:8080', 'https://a:0443/',
]);

section('file', [
    'file:', 'file:/', 'file://', 'file:///', 'file:////', 'file:a', 'file:/a', 'file://a/b', 'file:///a/b',
    'file:////a/b', 'file://localhost/x', 'file://LOCALHOST/x', 'file://localhost.com/x', 'file://localhost',
    'file:///C:/x', 'file:///C|/x', 'file:C|/x', 'file:/C|/x', 'file://C|/x', 'file://C:', 'file://C:/',
    'file:///C:/../..', 'file:///C:/x/../../..', 'file:///C:/x/..', 'file:\\\\host\\share', 'file://host/share/../x',
    'file://host/C|/x', 'file:///c|', 'file:///C', 'file:///CC:/x', 'file:///C:a', 'file:///1:/x', 'file://x:/y',
    'file://ä/x', 'file://a b/x', 'file://%41/x', 'file://1.2.3.4.5/x', 'file:?q', 'file:#f', 'file://h?q',
    'file://h#f', 'file:/.//p', 'file:///./C:', 'file:///../C:', 'FILE:///X', 'file:///C:/a/%2e%2E/b',
    'file:///a/b/../../..', 'file://C|/../x', 'file:///%43%3A/x', 'file:..', 'file:.', 'file:C:', 'file:/C:',
]);

section('file relative', [
    '', 'x', '..', '../..', '/x', '//host/x', '///x', 'C|', 'C|/x', '/C|/x', 'D:/x', '?q', '#f', '.', './x',
    '\\x', '\\\\host\\x', 'file:x', 'file:', 'file:/', 'file:C|', '//C|/x', '/..', 'x?y#z', '//localhost/x',
], ['file:///C:/a/b', 'file://host/a/b?q#f', 'file:///a/b', 'file:///', 'file://h']);

section('dot segments and path encoding', [
    'http://a/.', 'http://a/..', 'http://a/./', 'http://a/../', 'http://a/b/.', 'http://a/b/..', 'http://a/b/%2e',
    'http://a/b/%2E%2e', 'http://a/b/.%2e/c', 'http://a/b/%2e./c', 'http://a/b/..%2e', 'http://a/b/...',
    'http://a/b/c/./../../d', 'http://a/b/%2e%2e%2f', 'http://a/b\\..\\c', 'sc://a/b\\..\\c', 'http://a/b/./c/.',
    'http://a/.//', 'http://a/..//b', 'http://a//b/../c', 'http://a/b/.?q', 'http://a/b/..#f', 'http://a/ b',
    'http://a/"<>`{}', 'http://a/?b', 'http://a/#b', 'http://a/\u00e9', 'http://a/%zz', 'http://a/%', 'http://a/%2',
    'http://a/%2g', 'http://a/^', 'http://a/|', 'http://a/[]', 'http://a/\\b', 'sc://a/\\b', 'http://a/;=@:$&+,',
    'http://a/\u0000\u0001\u001f\u007f', 'http://a/~!*()\'', 'http://a/\ud800', 'http://a/\udc00x',
    'http://a/\ud83d\ude00', 'http://a/C|/x', 'sc:/C|', 'sc:/.//p', 'sc:/..//p', 'web+demo:/.//not-a-host/',
    'sc:/a/..//b', 'sc:/a/../', 'sc:/a/.', 'sc:/.', 'sc:/..', 'sc:/', 'sc://h/..', 'sc://h/./', 'sc://h',
    'sc://h/a/b/../../../c', 'sc://h/%2e/', 'sc:/%2e%2e/x', 'http://a/%2E', 'http://a/.%2E/',
]);

section('opaque paths', [
    'mailto:a b', 'mailto:a@b.com?subject=x y#f g', 'javascript:alert(1)', 'data:,a\u0000b',
    'data:text/html,<p>x</p>', 'sc:a/../b', 'sc:\u00e9', 'sc: x ', 'sc:x\u007f', 'sc:\\x', 'sc:%zz',
    'about:blank', 'about:blank#x', 'urn:isbn:123', 'tel:+1-555', 'sc:x?\'"#`', 'sc:a#\u00e9', 'sc:\ud800',
    'sc:a\tb', 'sc:\u0001', 'sc:x y?z w',
]);

section('query and fragment', [
    'http://a/?a b', 'http://a/?\'', 'sc://a/?\'', 'sc:x?\'', 'http://a/?"#<>', 'http://a/?\u00e9', 'http://a/?%zz',
    'http://a/??', 'http://a/?', 'http://a/?#', 'http://a/#', 'http://a/#a b', 'http://a/#`', 'http://a/#\u00e9',
    'http://a/##', 'http://a/#\u0000', 'http://a/#"<>', 'http://a/?`{}|^', 'http://a/?\u0000\u007f',
    'http://a/#?x', 'http://a/?q#f#g', 'sc://a?q', 'sc://a#f', 'http://a?q', 'http://a#f', 'http://a/?\ud800',
    'http://a/#\udfff', 'http://a/?\\', 'http://a/#\\',
]);

section('non-special hosts', [
    'sc://%41/', 'sc://\u00e4/', 'sc://a%zz/', 'sc://a:b@c/', 'sc://a|b/', 'sc://a^b/', 'sc://a b/', 'sc://a<b/',
    'sc://a%00b/', 'sc://A.B/', 'sc://a\u0001b/', 'sc://a\u007fb/', 'sc://a"b/', 'sc://a{b}/', 'sc://a%/',
    'sc://', 'sc:///', 'sc:////x', 'sc://:/', 'sc://@/', 'sc://h:1/', 'sc://h/a', 'sc://xn--a/', 'sc://1.2.3/',
    'sc://\ufffd/', 'sc://a\ud800/', 'git+ssh://git@host:repo.git', 'ssh://user@host:22/x', 'redis://:pw@h:6379/0',
]);

section('blob and origins', [
    'blob:https://a.com/x', 'blob:http://a:8080/', 'blob:https://a:443/', 'blob:file:///x', 'blob:ftp://a/',
    'blob:ws://a/', 'blob:blob:https://a/', 'blob:', 'blob:d3958f5c-0777-0845-9dcf-2cb28783acaf',
    'blob:https://a%20b/', 'blob:sc://a/', 'BLOB:HTTPS://A.COM/', 'blob:https://a.com/x?q#f', 'ws://a/', 'wss://a/',
    'ftp://a/', 'ftp://a:8021/', 'file:///x', 'data:x', 'sc://a/', 'http://a:8080/', 'https://[::1]:443/',
    'blob:http://[::1]:8080/x', 'blob:HTTP://x', 'blob: https://a/', 'blob:https:a',
]);

section('found by comparing fuzzer inputs with Node', [
    ['http://a\u061d/', null], ['file:///C:x/../z', null], ['file:///C:x/y/../../z', null],
    ['file:///C:%00/../z', null], ['file:///C:/../z', null], ['..', 'sc://'], ['/..', 'e:///a/b'],
    ['%:#/a/', 'sc:a'], ['x?\u001d#', 'mailto:x'], ['#x', 'sc://'],
], 'pairs');

section('path percent-encode set: U+005E (^)', [
    'http://a/^', 'http://a/a^b/^^', 'sc://a/^', 'sc:/^', 'file:///^', 'http://a/%5E', 'http://a/^?^#^',
    'sc:^', 'mailto:a^b', 'http://a/\u00e9^',
], [null, 'http://base.test/dir/']);

section('opaque path: a space before "?" or "#"', [
    'non-special:opaque  ?hi', 'non-special:opaque  #hi', 'sc:a ?q', 'sc:a #f', 'sc:a b?q', 'sc:  ?',
    'sc: #', 'sc:a \t?q', 'sc:a \n#f', 'sc:a  ?q#f', 'sc:a\u00a0?q', 'sc:a%20?q', 'mailto:x ?subject=a b',
    'javascript:void(0) #x',
]);

section('opaque path base: a space before "?" or "#"', [
    ['#g', 'sc:a ?q'], ['#g', 'sc:a #f'], ['?x', 'sc:a ?q'],
], 'pairs');

section('domain to ASCII: all-ASCII domains with "xn--" labels', [
    'http://a.b.c.xn--pokxncvks', 'https://xn--/', 'http://10.0.0.xn--pokxncvks', 'http://a.b.c.XN--pokxncvks',
    'http://a.b.c.Xn--POKXNCVKS/', 'http://xn--ab--cd/', 'http://xn---a/', 'http://xn----/', 'http://a.xn--/',
    'http://xn--abc-/', 'http://xn--zca.xn--pokxncvks/', 'http://xn--zca.xn--/', 'http://xn--4dbc.xn--/',
    'http://xn--4dbc.xn--pokxncvks/', 'http://xn--a/', 'http://xn--a.xn--nxa/', 'http://xn--a.xn--pokxncvks/',
    'http://xn--zca.xn--a/', 'http://\u00e4.xn--pokxncvks/', 'http://\u00e4.xn--/', 'http://xn--%70okxncvks/',
    'http://xn--pokxncvks.1/', 'http:xn--z', 'http://u:xn--z@xn--z/', 'file://xn--/x', 'ws://xn--:8080/', 'sc://xn--/', 'http://u:p@xn--pokxncvks:81/p',
]);

section('a base with an empty query', ['', '#x', ' #x ', '?', 'x'],
    ['http://h/a?', 'http://h/a?#f', 'sc://h/a?', 'sc:/a?#f', 'sc:a?', 'file:///a?']);

section('relative references', [
    '', '.', '..', './', '../', 'x', 'x/', '/x', '//x', '///x', '\\x', '\\\\x', '/\\x', '?q', '#f',
    '../../../x', 'x/./y/../z', ';p', 'C|', 'C:/x', '/C|/x', '%2e%2E/x', 'g:h', 'http:x', 'https:x', 'file:x',
    'sc:x', ' x ', '//', '/.//x', 'x?#', '//@h', '//h:99999',
], ['http://a/b/c/d;p?q#f', 'https://u:p@h:8443/a/b', 'sc://h/a/b', 'sc:/a/b', 'sc:a', 'sc://h',
    'http://a', 'sc:/', 'about:blank']);

const out = [];
const seen = new Set();
for (const s of sections) {
    out.push(s.title);
    const pairs = s.bases === 'pairs' ? s.inputs : s.bases.flatMap((b) => s.inputs.map((i) => [i, b]));
    for (const [input, base] of pairs) {
        const key = JSON.stringify([input, base]);
        if (seen.has(key)) continue;
        seen.add(key);
        const { why, unresolved, ...result } = divergences.expected(input, base);
        if (why) out.push(`corrected (${why}): ${JSON.stringify(input)} against ${base}`);
        if (unresolved) console.log(`check by hand (${unresolved}): ${key}`);
        out.push(result);
    }
}
const text = '[\n' + out.map((c) => '  ' + JSON.stringify(c)).join(',\n') + '\n]\n';
fs.writeFileSync(path.join(__dirname, 'conformance.json'), text);
console.log(`${out.filter((c) => typeof c !== "string").length} cases`);
