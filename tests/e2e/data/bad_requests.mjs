// Malformed and hostile requests, sent byte for byte over TCP. `expect` is the status the reply
// must have (a number or a list); absent, any 4xx. Requests end with a complete head so that a
// refusal, not the header time-out, answers them.
const B = 'bad-boundary';
const MP = `multipart/form-data; boundary=${B}`;

// A Host the service accepts, so that each row tests what it names and not the Host check.
const HOST = 'Host: 127.0.0.1';
const req = (line, headers = [HOST], body = '') => {
  const head = `${line}\r\n${headers.map((h) => `${h}\r\n`).join('')}`;
  const withLength = body && !headers.some((h) => /^(content-length|transfer-encoding):/i.test(h))
    ? `${head}Content-Length: ${Buffer.byteLength(body, 'latin1')}\r\n` : head;
  return Buffer.concat([Buffer.from(`${withLength}\r\n`, 'latin1'), Buffer.from(body, 'latin1')]);
};
const upload = (body, { type = MP, extra = [], path = '/upload' } = {}) =>
  req(`POST ${path} HTTP/1.1`, [HOST, `Content-Type: ${type}`, ...extra], body);
const part = (headers, data = 'x') => `--${B}\r\n${headers.join('\r\n')}\r\n\r\n${data}\r\n`;
const filePart = (name = 'f.jpg', data = 'x') =>
  part([`Content-Disposition: form-data; name="file"; filename="${name}"`], data);
const end = `--${B}--\r\n`;
const chunked = (chunks) => req('POST /upload HTTP/1.1', [HOST, `Content-Type: ${MP}`, 'Transfer-Encoding: chunked'], chunks);
const big = (n, c = 'a') => c.repeat(n);
// A 64-byte file the test puts into a tag folder (only files there are served) before sending these requests.
export const RANGE_FILE = 'ranges/ranges.txt';

export const badRequests = [
  // request line
  { what: 'garbage line', raw: 'GARBAGE\r\n\r\n' },
  { what: 'method only', raw: 'GET\r\n\r\n' },
  { what: 'no version', raw: 'GET /health\r\nHost: 127.0.0.1\r\n\r\n' },
  { what: 'HTTP/2.0 version', raw: req('GET /health HTTP/2.0') },
  { what: 'HTTP/9.9 version', raw: req('GET /health HTTP/9.9') },
  { what: 'lower-case version', raw: req('GET /health http/1.1') },
  { what: 'extra token', raw: req('GET /health HTTP/1.1 extra') },
  { what: 'two spaces', raw: req('GET  /health HTTP/1.1') },
  { what: 'leading space', raw: req(' GET /health HTTP/1.1') },
  { what: 'tab separator', raw: req('GET\t/health HTTP/1.1') },
  { what: 'NUL in method', raw: req('G\0T /health HTTP/1.1') },
  { what: 'NUL in target', raw: req('GET /he\0alth HTTP/1.1') },
  { what: 'space in target', raw: req('GET /a b HTTP/1.1') },
  { what: 'bad characters in method', raw: req('GE(T /health HTTP/1.1') },
  { what: 'empty method', raw: req(' /health HTTP/1.1') },
  { what: 'target without slash', raw: req('GET health HTTP/1.1') },
  { what: 'asterisk target on GET', raw: req('GET * HTTP/1.1'), expect: [301, 400, 404] },
  { what: 'authority-form target', raw: req('CONNECT x:80 HTTP/1.1') },
  { what: '100 KB target', raw: req(`GET /${big(100000)} HTTP/1.1`) },
  { what: 'high bytes in method', raw: req('G\xffT /health HTTP/1.1') },
  { what: 'CR alone ends line', raw: 'GET /health HTTP/1.1\rHost: 127.0.0.1\r\r' },
  { what: 'no Host on HTTP/1.1', raw: 'GET /health HTTP/1.1\r\n\r\n' },
  { what: 'two Host headers', raw: req('GET /health HTTP/1.1', [HOST, 'Host: localhost']) },
  // Host names a page of a foreign name may carry here (DNS rebinding): refused before routing
  { what: 'foreign Host', raw: req('GET /api/files HTTP/1.1', ['Host: evil.example']), expect: 421 },
  { what: 'foreign Host with the port', raw: req('GET /api/files HTTP/1.1', ['Host: evil.example:5000']), expect: 421 },
  { what: 'address-like foreign name', raw: req('GET /api/files HTTP/1.1', ['Host: 127.0.0.1.evil.example']), expect: 421 },
  { what: 'numeric name not an address', raw: req('GET /api/files HTTP/1.1', ['Host: 2130706433']), expect: 421 },
  { what: 'localhost with a trailing dot', raw: req('GET /api/files HTTP/1.1', ['Host: localhost.']), expect: 421 },
  { what: 'IPv6 without brackets', raw: req('GET /api/files HTTP/1.1', ['Host: ::1']), expect: 421 },
  { what: 'unclosed IPv6 bracket', raw: req('GET /api/files HTTP/1.1', ['Host: [::1']), expect: 421 },
  { what: 'Host port out of range', raw: req('GET /api/files HTTP/1.1', ['Host: 127.0.0.1:999999']), expect: 421 },
  { what: 'Host with user info', raw: req('GET /api/files HTTP/1.1', ['Host: a@127.0.0.1']), expect: 421 },
  { what: 'empty Host', raw: req('GET /api/files HTTP/1.1', ['Host:']), expect: [400, 421] },
  { what: 'foreign Host on an OPTIONS', raw: req('OPTIONS /upload HTTP/1.1', ['Host: evil.example']), expect: 421 },
  { what: 'foreign Host on a delete', raw: req('DELETE /api/delete?path=/files/x HTTP/1.1', ['Host: evil.example']), expect: 421 },
  { what: 'HTTP/1.0 without Host is served', raw: 'GET /health HTTP/1.0\r\n\r\n', expect: 200 },
  // requests a foreign web page makes
  { what: 'delete from a foreign Origin', raw: req('POST /api/delete?path=/files/x HTTP/1.1', [HOST, 'Origin: http://evil.example', 'Content-Length: 0']), expect: 403 },
  { what: 'delete from an opaque Origin', raw: req('DELETE /api/delete?path=/files/x HTTP/1.1', [HOST, 'Origin: null']), expect: 403 },
  { what: 'delete from an unreadable Origin', raw: req('DELETE /api/delete?path=/files/x HTTP/1.1', [HOST, 'Origin: \xff\xfe']), expect: 403 },
  { what: 'delete marked cross-site', raw: req('DELETE /api/delete?path=/files/x HTTP/1.1', [HOST, 'Sec-Fetch-Site: cross-site']), expect: 403 },
  { what: 'delete marked same-site', raw: req('DELETE /api/delete?path=/files/x HTTP/1.1', [HOST, 'Sec-Fetch-Site: same-site']), expect: 403 },
  { what: 'cross-site GET of the delete route', raw: req('GET /api/delete?path=/files/x HTTP/1.1', [HOST, 'Sec-Fetch-Site: cross-site']), expect: 403 },
  // headers
  { what: 'header without colon', raw: req('GET /health HTTP/1.1', [HOST, 'NoColon']) },
  { what: 'space in header name', raw: req('GET /health HTTP/1.1', [HOST, 'Bad Name: 1']) },
  { what: 'space before colon', raw: req('GET /health HTTP/1.1', [HOST, 'X-A : 1']) },
  { what: 'empty header name', raw: req('GET /health HTTP/1.1', [HOST, ': 1']) },
  { what: 'NUL in header value', raw: req('GET /health HTTP/1.1', [HOST, 'X-A: a\0b']) },
  { what: 'obsolete line folding', raw: req('GET /health HTTP/1.1', [HOST, 'X-A: a', ' folded']), expect: [200, 400] },
  { what: '100 KB header value', raw: req('GET /health HTTP/1.1', [HOST, `X-Big: ${big(100000)}`]) },
  { what: '2 MB of headers', raw: req('GET /health HTTP/1.1', [HOST, ...Array.from({ length: 200 }, (_, i) => `X-H${i}: ${big(10000)}`)]) },
  { what: '10,000 header lines', raw: req('GET /health HTTP/1.1', [HOST, ...Array.from({ length: 10000 }, (_, i) => `X-${i}: 1`)]) },
  { what: 'control byte in header name', raw: req('GET /health HTTP/1.1', [HOST, 'X\x01A: 1']) },
  { what: 'invalid UTF-8 in header value', raw: req('GET /health HTTP/1.1', [HOST, 'X-A: \xff\xfe\xc3']), expect: 200 },
  { what: 'Content-Length not a number', raw: req('POST /upload HTTP/1.1', [HOST, 'Content-Length: abc']) },
  { what: 'negative Content-Length', raw: req('POST /upload HTTP/1.1', [HOST, 'Content-Length: -1']) },
  { what: 'two different Content-Lengths', raw: req('POST /upload HTTP/1.1', [HOST, 'Content-Length: 1', 'Content-Length: 2'], 'ab') },
  { what: 'Content-Length overflowing 64 bits', raw: req('POST /upload HTTP/1.1', [HOST, 'Content-Length: 99999999999999999999999']) },
  { what: 'Content-Length and chunked', raw: req('POST /upload HTTP/1.1', [HOST, 'Content-Length: 5', 'Transfer-Encoding: chunked'], '0\r\n\r\n') },
  { what: 'unknown transfer coding', raw: req('POST /upload HTTP/1.1', [HOST, 'Transfer-Encoding: gzip'], 'x') },
  { what: 'chunked not last', raw: req('POST /upload HTTP/1.1', [HOST, 'Transfer-Encoding: chunked, gzip'], '0\r\n\r\n') },
  // chunked bodies
  { what: 'chunk size not hex', raw: chunked('zz\r\nabc\r\n0\r\n\r\n') },
  { what: 'chunk size overflow', raw: chunked('ffffffffffffffffffff\r\nabc\r\n0\r\n\r\n') },
  { what: 'chunk shorter than its size', raw: chunked('10\r\nabc\r\n0\r\n\r\n') },
  { what: 'chunk without CRLF after data', raw: chunked('3\r\nabcX0\r\n\r\n') },
  { what: 'negative chunk size', raw: chunked('-3\r\nabc\r\n0\r\n\r\n') },
  { what: 'chunk extension junk', raw: chunked('3;\0\r\nabc\r\n0\r\n\r\n') },
  { what: 'bad trailer', raw: chunked('0\r\nNoColon\r\n\r\n') },
  { what: 'chunked empty multipart', raw: chunked('0\r\n\r\n') },
  { what: 'chunked multipart without file',
    raw: chunked(`${(part(['Content-Disposition: form-data; name="tag"'], 't') + end).length.toString(16)}\r\n${part(['Content-Disposition: form-data; name="tag"'], 't') + end}\r\n0\r\n\r\n`) },
  // multipart structure and boundaries
  { what: 'not multipart', raw: upload('a=b', { type: 'application/x-www-form-urlencoded' }) },
  { what: 'no content type', raw: req('POST /upload HTTP/1.1', [HOST], 'x') },
  { what: 'multipart without boundary', raw: upload(filePart() + end, { type: 'multipart/form-data' }) },
  { what: 'empty boundary', raw: upload(filePart() + end, { type: 'multipart/form-data; boundary=' }) },
  { what: 'boundary of 200 bytes', raw: upload(filePart() + end, { type: `multipart/form-data; boundary=${big(200, 'b')}` }) },
  { what: 'boundary with NUL', raw: upload(filePart() + end, { type: 'multipart/form-data; boundary=a\0b' }) },
  { what: 'multipart/mixed', raw: upload(filePart() + end, { type: `multipart/mixed; boundary=${B}` }) },
  { what: 'unterminated quoted boundary', raw: upload(filePart() + end, { type: `multipart/form-data; boundary="${B}` }) },
  { what: 'empty body', raw: upload('') },
  { what: 'closing delimiter only', raw: upload(end) },
  { what: 'no closing delimiter', raw: upload(filePart()) },
  { what: 'body cut inside part headers', raw: upload(`--${B}\r\nContent-Disposition: form-data; na`) },
  { what: 'wrong boundary in body', raw: upload(`--other\r\nContent-Disposition: form-data; name="file"; filename="a"\r\n\r\nx\r\n--other--\r\n`) },
  { what: 'boundary without CRLF after it', raw: upload(`--${B}Content-Disposition: form-data; name="file"; filename="a"\r\n\r\nx\r\n${end}`) },
  { what: 'delimiter with trailing junk', raw: upload(`--${B}junk\r\n${filePart().slice(B.length + 4)}${end}`) },
  { what: 'part without headers', raw: upload(`--${B}\r\n\r\nx\r\n${end}`) },
  { what: 'part without Content-Disposition', raw: upload(part(['Content-Type: text/plain']) + end) },
  { what: 'Content-Disposition not form-data', raw: upload(part(['Content-Disposition: attachment; name="file"; filename="a"']) + end) },
  { what: 'part header without colon', raw: upload(part(['Content-Disposition: form-data; name="file"; filename="a"', 'NoColon']) + end) },
  { what: 'unterminated name quote', raw: upload(part(['Content-Disposition: form-data; name="file; filename="a']) + end) },
  { what: '100 KB part header', raw: upload(part([`Content-Disposition: form-data; name="file"; filename="${big(100000)}"`]) + end) },
  { what: '5,000 part header lines', raw: upload(part(['Content-Disposition: form-data; name="file"; filename="a"', ...Array.from({ length: 5000 }, (_, i) => `X-${i}: 1`)]) + end) },
  { what: '20,000 text fields', raw: upload(Array.from({ length: 20000 }, () => part(['Content-Disposition: form-data; name="n"'], 'v')).join('') + end) },
  { what: 'file field without filename', raw: upload(part(['Content-Disposition: form-data; name="file"']) + end) },
  { what: 'empty filename', raw: upload(part(['Content-Disposition: form-data; name="file"; filename=""']) + end) },
  { what: 'file under another name', raw: upload(part(['Content-Disposition: form-data; name="doc"; filename="a.jpg"']) + end) },
  { what: 'only a tag field', raw: upload(part(['Content-Disposition: form-data; name="tag"'], 't') + end) },
  { what: 'bad RFC 2231 filename*', raw: upload(part(["Content-Disposition: form-data; name=\"file\"; filename*=utf-8''%zz%"]) + end) },
  { what: 'CR LF LF inside part headers', raw: upload(`--${B}\r\nContent-Disposition: form-data; name="file"; filename="a"\r\n\n\nx\r\n${end}`), expect: [200, 400] },
  { what: 'text field over the memory budget', raw: upload(part(['Content-Disposition: form-data; name="tag"'], big(33 << 20)) + filePart() + end) },
  // accepted, but every name must land inside the upload folder
  { what: 'filename climbing out', raw: upload(filePart('../../../../etc/qv-escape.jpg') + end), expect: 200 },
  { what: 'Windows path filename', raw: upload(filePart('C:\\..\\..\\qv-escape.jpg') + end), expect: 200 },
  { what: 'filename with NUL', raw: upload(filePart('a\0/../../qv-nul.jpg') + end), expect: 200 },
  { what: 'filename of invalid UTF-8', raw: upload(filePart('\xff\xfe.\xc3') + end), expect: 200 },
  // The last backslash quotes the closing quote: no filename, so no file part.
  { what: 'filename of separators only', raw: upload(filePart('/\\/\\') + end), expect: [200, 400] },
  { what: 'tag climbing out in the body', raw: upload(part(['Content-Disposition: form-data; name="tag"'], '../../qv-tag') + filePart() + end), expect: 200 },
  { what: 'tag climbing out in the query', raw: upload(filePart() + end, { path: '/upload?tag=..%2F..%2Fqv-tag' }), expect: 200 },
  { what: 'tag of NUL and control bytes', raw: upload(filePart() + end, { path: '/upload?tag=%00%01%1f' }), expect: 200 },
  { what: 'tag "..', raw: upload(filePart() + end, { path: '/upload?tag=..' }), expect: 200 },
  { what: 'tag of invalid UTF-8', raw: upload(filePart() + end, { path: '/upload?tag=%ff%fe' }), expect: 200 },
  { what: 'tag of absolute path', raw: upload(filePart() + end, { path: '/upload?tag=/tmp/qv-abs' }), expect: 200 },
  { what: 'malformed query', raw: upload(filePart() + end, { path: '/upload?tag=%zz' }) },
  // paths and escapes
  { what: 'invalid percent escape', raw: req('GET /%zz HTTP/1.1') },
  { what: 'truncated percent escape', raw: req('GET /files/a% HTTP/1.1') },
  { what: 'dot-dot out of /files/', raw: req('GET /files/../../etc/passwd HTTP/1.1'), expect: [301, 404] },
  { what: 'encoded dot-dot', raw: req('GET /files/%2e%2e/%2e%2e/etc/passwd HTTP/1.1'), expect: [301, 404] },
  { what: 'encoded slash and dot-dot', raw: req('GET /files/..%2f..%2fetc%2fpasswd HTTP/1.1'), expect: [301, 400, 404] },
  { what: 'backslash dot-dot', raw: req('GET /files/..\\..\\etc\\passwd HTTP/1.1') },
  { what: 'encoded NUL in file path', raw: req('GET /files/%00 HTTP/1.1') },
  { what: 'invalid UTF-8 in file path', raw: req('GET /files/%ff%fe HTTP/1.1') },
  { what: 'absolute-form to /etc', raw: req('GET http://x/files/../../etc/passwd HTTP/1.1'), expect: [301, 404] },
  { what: 'double slashes', raw: req('GET //etc/passwd HTTP/1.1'), expect: [301, 404] },
  { what: 'delete outside the folder', raw: req('POST /api/delete?path=/files/../../etc/passwd HTTP/1.1', [HOST, 'Content-Length: 0']) },
  { what: 'delete with NUL', raw: req('DELETE /api/delete?path=/files/%00 HTTP/1.1') },
  { what: 'delete the folder itself', raw: req('DELETE /api/delete?path=/files/ HTTP/1.1') },
  { what: 'delete without path', raw: req('DELETE /api/delete HTTP/1.1') },
  { what: 'delete with invalid UTF-8', raw: req('DELETE /api/delete?path=/files/%ff/x HTTP/1.1') },
  { what: 'QR code with huge query', raw: req(`GET /qrcode?x=${big(60000)} HTTP/1.1`), expect: [200, 404] },
  // wrong methods
  { what: 'GET /upload', raw: req('GET /upload HTTP/1.1'), expect: 405 },
  { what: 'PUT /upload', raw: req('PUT /upload HTTP/1.1', [HOST, 'Content-Length: 1'], 'x'), expect: 405 },
  { what: 'DELETE /upload', raw: req('DELETE /upload HTTP/1.1'), expect: 405 },
  { what: 'lower-case post /upload', raw: upload(filePart() + end).toString('latin1').replace('POST', 'post'), expect: 405 },
  { what: 'GET /api/delete', raw: req('GET /api/delete?path=/files/x HTTP/1.1'), expect: 405 },
  { what: 'PATCH /api/delete', raw: req('PATCH /api/delete?path=/files/x HTTP/1.1'), expect: 405 },
  { what: 'made-up method on /upload', raw: req('BREW /upload HTTP/1.1'), expect: 405 },
  // per-request limits and names: accepted, cut or answered in full
  { what: 'tag field of 1 MiB', raw: upload(part(['Content-Disposition: form-data; name="tag"'], big(1 << 20, 't')) + filePart() + end), expect: 200 },
  { what: 'tag cut inside a 3-byte character', raw: upload(filePart() + end, { path: `/upload?tag=${'%E6%97%85'.repeat(22)}` }), expect: 200 },
  { what: 'line feed and escape in filename*', raw: upload(part(["Content-Disposition: form-data; name=\"file\"; filename*=utf-8''a.jpg%0A2024%2001%3A00%0D%1B%5B31m%E2%80%AE"]) + end), expect: 200 },
  { what: '17 ranges', raw: req(`GET /files/${RANGE_FILE} HTTP/1.1`, [HOST, `Range: bytes=${Array.from({ length: 17 }, (_, i) => `${2 * i}-${2 * i}`).join(',')}`]), expect: 200 },
  { what: '12,000 ranges of 0-0', raw: req(`GET /files/${RANGE_FILE} HTTP/1.1`, [HOST, `Range: bytes=${Array(12000).fill('0-0').join(',')}`]), expect: 200 },
  { what: 'overlapping ranges', raw: req(`GET /files/${RANGE_FILE} HTTP/1.1`, [HOST, 'Range: bytes=0-9,5-14']), expect: 200 },
];
