// Reference answers from Node's built-in WHATWG `URL` and `URLSearchParams`.
//
// stdin:  {"urls": [{"input": s, "base": s|null, "set": [[op, value], ...]}],
//          "forms": [[[name, value], ...], ...],
//          "form_parse": [s, ...]}
// stdout: {"urls": [{"ok": false} | {"ok": true, "href", "protocol", "username",
//          "password", "hostname", "port", "pathname", "search", "hash", "origin"}],
//          "forms": [s, ...], "form_parse": [[[name, value], ...], ...]}
// The setter ops are "pathname", "search", "hash" and "port" (value "" removes
// the port), applied in order after parsing.
'use strict';

const chunks = [];
process.stdin.on('data', (c) => chunks.push(c));
process.stdin.on('end', () => {
  const req = JSON.parse(Buffer.concat(chunks).toString('utf8'));
  const urls = (req.urls || []).map((c) => {
    let u;
    try {
      u = c.base === null || c.base === undefined ? new URL(c.input) : new URL(c.input, c.base);
    } catch (e) {
      return { ok: false };
    }
    for (const [op, value] of c.set || []) u[op] = value;
    return {
      ok: true,
      href: u.href,
      protocol: u.protocol,
      username: u.username,
      password: u.password,
      hostname: u.hostname,
      port: u.port,
      pathname: u.pathname,
      search: u.search,
      hash: u.hash,
      origin: u.origin,
    };
  });
  const forms = (req.forms || []).map((pairs) => new URLSearchParams(pairs).toString());
  const formParse = (req.form_parse || []).map((s) => [...new URLSearchParams(s)]);
  process.stdout.write(JSON.stringify({ urls, forms, form_parse: formParse }));
});
