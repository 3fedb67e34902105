"""Inference URLs of a task container, as Python sees them.

Node's built-in WHATWG `URL` judges the URL tables: the script below computes each
normaliser's answer with it.
"""

import json
import os
import shutil
import subprocess
import textwrap

import pytest

import orvex_ai_py as m
from orvex_ai.core.errors import ValidationError

_NODE = shutil.which("node") or "/usr/bin/node"

_ORACLE = textwrap.dedent(r"""
    const c = JSON.parse(require('fs').readFileSync(0, 'utf8'));
    const strip = (s) => s.replace(/\/+$/, '');
    const parse = (s) => { try { return new URL(s); } catch (e) { return null; } };
    const isChat = (p) => p.endsWith('/chat/completions');
    const complete = (p, completionsRule) => {
      const v1 = p.includes('/v1/') || p.endsWith('/v1');
      if (p.endsWith('/chat') && (!completionsRule || v1)) return p + '/completions';
      if (v1) return p + '/chat/completions';
      if (completionsRule && p.endsWith('/completions')) return p.slice(0, p.lastIndexOf('/')) + '/chat/completions';
      if (p === '') return '/v1/chat/completions';
      return p + '/v1/chat/completions';
    };
    const ID_KEYS = ['cid', 'trace', 'trace_correlation_id'];
    const inference = ([url, dflt]) => {
      let cand = (url === null ? dflt : url).trim();
      if (!cand) cand = dflt;
      const u = parse(cand);
      if (!u) return null;
      let p = strip(u.pathname);
      const q = u.search.slice(1);
      const slash = q.indexOf('/');
      if (slash >= 0) {
        const head = q.slice(0, slash);
        const pair = head.slice(head.lastIndexOf('&') + 1);
        const eq = pair.indexOf('=');
        let tail = q.slice(slash + 1), extra = '';
        let sep = tail.indexOf('&');
        if (sep < 0) sep = tail.indexOf('?');
        if (sep >= 0) { extra = tail.slice(sep + 1); tail = tail.slice(0, sep); }
        tail = tail.replace(/^\/+/, '');
        if (eq >= 0 && ID_KEYS.includes(pair.slice(0, eq)) && ['v1', 'chat', 'completions'].includes(tail.split('/')[0])) {
          u.pathname = p + '/' + tail;
          u.search = [head, extra].filter((x) => x).join('&');
          p = strip(u.pathname);
        }
      }
      if (!isChat(p)) u.pathname = complete(p, false);
      return u.href;
    };
    const lenient = (s) => {
      const t = strip(s.trim());
      if (!t) return '/chat/completions';
      if (t.includes('://')) {
        const u = parse(t);
        if (u) {
          const p = strip(u.pathname);
          if (!isChat(p)) u.pathname = complete(p, true);
          return u.href;
        }
      }
      let rest = t, frag = '', query = '';
      const h = rest.indexOf('#');
      if (h >= 0) { frag = rest.slice(h); rest = rest.slice(0, h); }
      const qm = rest.indexOf('?');
      if (qm >= 0) { query = rest.slice(qm); rest = rest.slice(0, qm); }
      const base = strip(rest);
      return (isChat(base) ? base : complete(base, true)) + query + frag;
    };
    const validate = (s) => {
      const u = parse(s);
      if (!u || !['http:', 'https:'].includes(u.protocol)) return null;
      const h = u.href;
      return h.includes('?') || h.includes('#') ? h : h.replace(/\/+$/, '');
    };
    const traceId = (s) => {
      if (!s.trim()) return null;
      const t = s.trim();
      let u = parse(t);
      if (!u) {
        if (t.startsWith('/')) u = parse('http://localhost' + t);
        else if (!t.includes('://')) u = parse('http://' + t);
      }
      if (!u) return null;
      const segs = u.pathname.split('/').filter((x) => x);
      for (let i = segs.length - 1; i >= 0; --i) if (/^(trace_|cid_|eval_)/.test(segs[i])) return segs[i];
      for (const [k, v] of u.searchParams) if (ID_KEYS.includes(k) && v.trim()) return v;
      return null;
    };
    const PROVIDERS = ['api.openai.com', 'api.anthropic.com', 'api.groq.com', 'generativelanguage.googleapis.com',
                       'api.cohere.com', 'api.together.xyz', 'api.perplexity.ai'];
    const direct = (s) => {
      const u = parse(s.trim());
      if (!u || !u.hostname) return false;
      return PROVIDERS.some((h) => u.hostname === h || u.hostname.endsWith('.' + h));
    };
    process.stdout.write(JSON.stringify({
      inference: c.inference.map(inference), lenient: c.lenient.map(lenient), validate: c.validate.map(validate),
      trace: c.trace.map(traceId), direct: c.direct.map(direct),
    }));
""")

INFERENCE = [
    [None, "https://api.openai.com/v1/chat/completions"],
    ["  ", "http://d:1"],
    ["http://localhost:8000", "x"], ["http://localhost:8000/v1", "x"], ["http://localhost:8000/v1/", "x"],
    ["http://localhost:8000/chat", "x"], ["http://localhost:8000/v1/chat", "x"], ["http://h/proxy", "x"],
    ["http://h/v1/models", "x"], ["http://h/v1/completions", "x"], ["http://h/chat/completions/", "x"],
    ["HTTPS://API.Example.COM:443/a/./b/../v1?x=1#frag", "x"], ["http://b\u00fccher.de/v1", "x"],
    ["http://[::1]:8000/", "x"], ["http://127.1:80/api", "x"], ["http://u:p@h/p a/", "x"],
    ["http://localhost:8000?cid=trace_1/v1/chat/completions", "x"],
    ["http://h/api?cid=x/chat/completions&seed=3", "x"],
    ["http://h/api?seed=3&trace=t/v1?x=1", "x"],
    ["http://h/api?trace_correlation_id=t//v1/chat", "x"],
    ["http://h/v1/chat/completions?next=/v1/chat/completions", "x"],
    ["http://h/api?redirect=https://x.test/y&cid=c", "x"],
    ["http://h/?cid=trace_1/models/x", "x"],
    ["http://h?cid=a%2Fb/v1", "x"],
    ["foo://host/v1", "x"],
]

LENIENT = [
    "   ", "localhost:8000/v1", "localhost/api/completions?x=1#f", "http://localhost/v1/chat/completions/",
    "http://localhost/api/completions", "http://localhost/completions", "http://localhost/v1/completions",
    "http://localhost/v1/chat", "http://localhost:9000", "http://localhost/proxy?x=1#f", "HTTP://LOCALHOST:80/v1/",
    "/v1/", "h://[bad/v1", "https://b\u00fccher.de:443/x?q=a b", "http://h/a/?next=/b/",
    "http://h/api/chat", "http://h/chat/", "h/api/chat?x=1#f", "http://h/api/v1/chat/", "h/v1/chat?x=1#f",
    "http://h/v1/models/chat", "/v1/chat", "http://h/v1chat",
]

VALIDATE = [
    "http://localhost:8001/", "HTTPS://Example.COM:443/a//", "http://h/a/?next=/b/", "http://h/#/",
    "http://h/?", "http://[::1]:80/", "https://b\u00fccher.de/x/", "http://127.1/",
]

TRACE = [
    "http://h/v1/trace_abc/chat/completions", "http://h/cid_9/v1/chat/completions", "http://h/trace_a/x/eval_b",
    "http://h/trace_a%20b/chat/completions", "/trace_x/chat/completions", "localhost:8000/eval_7",
    "http://h/Trace_x?cid=q", "http://h/trace_p/chat/completions?cid=q", "http://h/v1?cid=&trace=t1",
    "http://h/v1?CID=x", "http://h/v1?cid=a%20b", "http://h/v1?trace=a+b", "http://h/v1/chat/completions",
    "h.test/cid_\u00e9", "http://h/v1?cid=%E2%82%AC",
]

DIRECT = [
    "https://api.openai.com/v1/chat/completions", "http://API.OPENAI.COM:8443/x", "https://eu.api.anthropic.com",
    "https://api.groq.com/openai/v1", "https://generativelanguage.googleapis.com/v1beta", "https://api.cohere.com",
    "https://api.together.xyz/v1", " https://api.perplexity.ai ", "http://localhost:8000/v1",
    "https://myapi.openai.com", "https://api.openai.com.evil.test", "https://proxy.test/?u=https://api.openai.com",
    "api.openai.com/v1", "", "mailto:x",
]


@pytest.mark.skipif(not os.path.exists(_NODE), reason="node is needed as the URL oracle")
def test_urls_match_node():
    cases = {"inference": INFERENCE, "lenient": LENIENT, "validate": VALIDATE, "trace": TRACE, "direct": DIRECT}
    res = subprocess.run([_NODE, "-e", _ORACLE], input=json.dumps(cases), capture_output=True, text=True, check=True)
    want = json.loads(res.stdout)
    for (url, default), expected in zip(INFERENCE, want["inference"]):
        if expected is None:
            with pytest.raises(ValidationError):
                m.container_normalize_inference_url(url, default)
        else:
            assert m.container_normalize_inference_url(url, default) == expected, url
    assert [m.container_normalize_chat_completion_url(u) for u in LENIENT] == want["lenient"]
    for url, expected in zip(VALIDATE, want["validate"]):
        assert m.container_validate_url(url) == expected, url
    assert [m.container_extract_trace_correlation_id(u) for u in TRACE] == want["trace"]
    assert [m.container_check_url_for_direct_provider_call(u) for u in DIRECT] == want["direct"]


def test_url_functions_from_python():
    assert m.container_normalize_inference_url() == "https://api.openai.com/v1/chat/completions"
    assert m.container_normalize_inference_url(None, None) == "https://api.openai.com/v1/chat/completions"
    assert m.container_normalize_inference_url(default="http://d:9") == "http://d:9/v1/chat/completions"
    with pytest.raises(ValidationError) as e:
        m.container_normalize_inference_url("not a url")
    assert str(e.value) == "relative URL without a base"
    with pytest.raises(ValidationError) as e:
        m.container_validate_url("ftp://h")
    assert "unsupported scheme: ftp" in str(e.value)
    with pytest.raises(ValidationError):
        m.container_validate_url("/v1")
    assert m.container_extract_trace_correlation_id() is None
    assert m.container_extract_trace_correlation_id(None) is None
    with pytest.raises(TypeError):
        m.container_check_url_for_direct_provider_call(None)
    with pytest.raises(TypeError):
        m.container_normalize_chat_completion_url(5)


def test_the_chat_rule_of_each_normaliser():
    # The strict normaliser completes every path ending in "/chat"; the lenient one only
    # those under "/v1", which both complete alike (never a second "/chat").
    for path, strict, lenient in [
        ("/api/chat", "/api/chat/completions", "/api/chat/v1/chat/completions"),
        ("/chat", "/chat/completions", "/chat/v1/chat/completions"),
        ("/api/completions", "/api/completions/v1/chat/completions", "/api/chat/completions"),
        ("/v1/chat", "/v1/chat/completions", "/v1/chat/completions"),
        ("/proxy/v1/chat/", "/proxy/v1/chat/completions", "/proxy/v1/chat/completions"),
    ]:
        assert m.container_normalize_inference_url("http://h" + path) == "http://h" + strict
        assert m.container_normalize_chat_completion_url("http://h" + path) == "http://h" + lenient
        assert m.container_normalize_chat_completion_url("h" + path) == "h" + lenient
