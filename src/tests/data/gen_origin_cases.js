// Generates origin_cases.json: for each allowed-origins piece, what a
// WHATWG-conformant URL parser (Node's URL) makes of it under the rule of
// TARVIK_ALLOWED_ORIGINS:
//   "parse" - not an absolute URL
//   "exact" - not http(s), or the piece without trailing "/" differs from
//             the URL's origin
//   "ok"    - accepted; `origin` is the serialisation
// Labels that mix directions are left out: Node does not apply the bidi
// rule that the URL standard asks of domain names (ICU does).
// Run: node src/tests/data/gen_origin_cases.js > src/tests/data/origin_cases.json
'use strict';

const inputs = [
  // plain origins and default ports
  'http://127.0.0.1:3000', 'https://192.168.1.5', 'http://127.0.0.1:3000/', 'http://127.0.0.1:3000//',
  'http://127.0.0.1:3000/app', 'HTTP://127.0.0.1', 'http://127.0.0.1:80', 'https://127.0.0.1:443',
  'https://127.0.0.1:8443', 'http://localhost', 'http://localhost:0', 'http://localhost:65535',
  'http://localhost:65536', 'http://localhost:080', 'http://localhost:', 'http://localhost:8a',
  'http://example.com', 'http://Example.com', 'http://example.com.', 'http://example.com?x=1',
  'http://example.com#frag', 'http://user@example.com', 'http://user:pw@example.com', 'http://@example.com',
  'http://user@', 'http:example.com', 'http:/example.com', 'http:\\\\example.com', 'http:///example.com',
  'http://', 'http://:8080', 'https://a.b-c.d_e', 'http://*.example.com', 'http://exa mple.com',
  'http://ex%41mple.com', 'http://ex%2Fmple.com', 'http://%zz.com', 'http://a<b.com', 'http://a%25b.com',
  'http://xn--nxasmq6b.com', 'http://xn--a.com', 'http://xn--.com', 'http://-a.com', 'http://a-.com',
  'http://ab--cd.com', 'http://a..b.com',
  // internationalised names
  'http://bücher.example', 'http://xn--bcher-kva.example', 'http://BÜCHER.example', 'http://faß.de',
  'http://xn--zca.de', 'http://straße.de', 'http://ﬀ.com', 'http://例え.テスト', 'http://a\u200db.com',
  'http://\u0627\u0644\u0639\u0631\u0628\u064a\u0629.com', 'http://\u2024.com',
  'http://\uFF21.com', 'http://\u00AD.com', 'http://a\u3002b.com',
  // IPv4 legacy forms
  'http://0x7f.1', 'http://0x7f000001', 'http://2130706433', 'http://127.1', 'http://127.0.1',
  'http://0177.0.0.1', 'http://127.0.0.1.', 'http://127.0.0.1..', 'http://1.2.3.4.5', 'http://256.0.0.1',
  'http://1.2.3.256', 'http://4294967295', 'http://4294967296', 'http://0x', 'http://0x.0x.0', 'http://09.0.0.1',
  'http://1.2.3.09', 'http://foo.09', 'http://foo.0x1', 'http://foo.1a', 'http://1.0x', 'http://0X7F.0.0.1',
  'http://192.168.1.5', 'http://1.2.3.4:8080',
  // IPv6
  'https://[::1]:8443', 'http://[::1]', 'http://[0:0:0:0:0:0:0:1]', 'http://[::FFFF:127.0.0.1]',
  'http://[::ffff:7f00:1]', 'http://[1:0:0:2:0:0:0:3]', 'http://[1:0:0:0:2:0:0:3]', 'http://[1::]',
  'http://[::]', 'http://[1:2:3:4:5:6:7:8]', 'http://[1:2:3:4:5:6:7:8:9]', 'http://[1:2:3:4:5:6:7]',
  'http://[::1::]', 'http://[:1]', 'http://[1:]', 'http://[12345::]', 'http://[::1.2.3.4]',
  'http://[::1.2.3]', 'http://[::1.2.3.04]', 'http://[::1.2.3.4.5]', 'http://[1:2:3:4:5:6:1.2.3.4]',
  'http://[1:2:3:4:5:6:7:1.2.3.4]', 'http://[0001:0db8::0001]', 'http://[::1]:80', 'http://[::1', 'http://::1]',
  'http://[a:b:c:d:e:f:0:0]', 'http://[0:0:1:0:0:0:1:0]',
  // other schemes and non-URLs
  'ftp://127.0.0.1', 'ws://127.0.0.1', 'wss://[::1', 'file:///tmp', 'file://host/x', 'file://a:1',
  'mailto:x@y', 'javascript:alert(1)', 'foo://bar', 'foo://user@', 'foo://:80', 'foo://a b', 'foo://[::1',
  'localhost:3000', '127.0.0.1:3000', '*', '//example.com', 'http', '1http://a', 'h ttp://a', 'ht+tp://a',
  'null',
];

const cases = inputs.map((input) => {
  let url;
  try {
    url = new URL(input);
  } catch (e) {
    return { input, expect: 'parse' };
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return { input, expect: 'exact' };
  const written = input.replace(/\/+$/, '');
  if (written !== url.origin) return { input, expect: 'exact', origin: url.origin };
  return { input, expect: 'ok', origin: url.origin };
});
process.stdout.write(JSON.stringify({ generator: `node ${process.version}`, cases }, null, 1) + '\n');
