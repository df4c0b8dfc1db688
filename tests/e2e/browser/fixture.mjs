// A static stand-in for the agent's admin listener on 127.0.0.1 port 0: the page's real
// assets from src/adminui/assets with the agent's page headers, canned JSON or text per route,
// and the two event streams, into which a test pushes frames. Every request is recorded.
import {readFileSync} from 'node:fs';
import http from 'node:http';

const ASSETS = new URL('../../../src/adminui/assets/', import.meta.url);
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8'
};
const CSP =
    'default-src \'self\'; img-src \'self\' data:; object-src \'none\'; base-uri \'none\'; frame-ancestors \'none\'';
const STREAMS = ['/api/logs/stream', '/api/quarn/events/stream'];

export const TOKEN = 'a'.repeat(64);

export function logEvent(seq, message, extra = {}) {
  return {
    seq,
    time: new Date(Date.UTC(2026, 0, 2, 3, 4, 5) + seq).toISOString(),
    level: 'INFO',
    message,
    ...extra
  };
}

function defaults() {
  return {
    '/healthz': {text: 'ok'},
    '/readyz': {text: 'ok'},
    '/metrics': {text: '# no samples\n'},
    '/api/status': {
      json: {
        version: '0.0.0-test',
        uptime_seconds: 7205,
        channels: [],
        raw_http_logging_enabled: false
      }
    },
    '/api/logs': {json: {events: null}},
    '/api/log-level': {json: {level: 'info', supported_levels: ['debug', 'info', 'warn']}},
    '/api/oauth': {
      json: {
        auth_server_metadata_mode: 'authorization_servers[0] only (source of truth)',
        authorization_server_count: 0
      }
    },
    '/api/system': {json: {tls: {system_trust: {enabled: true, source: 'system'}}}},
    '/api/harpoon/status': {json: {enabled: false, reason: 'no targets configured'}},
    '/api/quarn/status': {
      json: {
        state: 'not_ready',
        command: 'quarn',
        running: false,
        starting: false,
        ready: false,
        initialized: false
      }
    },
    '/api/quarn/events': {json: {events: []}},
    '/api/logs/export': {
      status: 200,
      text: 'bundle',
      headers: {
        'Content-Type': 'application/gzip',
        'Content-Disposition': 'attachment; filename="grellix-logs-20260102T030405Z.tar.gz"'
      }
    },
  };
}

export async function startFixture(overrides = {}) {
  const routes = {...defaults(), ...overrides};
  const requests = [];
  const streams = new Map(STREAMS.map((p) => [p, new Set()]));
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://fixture');
    requests.push(
        {method: req.method, path: url.pathname, search: url.search, headers: req.headers});
    const headers = {'Cache-Control': 'no-store, max-age=0'};
    if (['/', '/ui', '/ui/'].includes(url.pathname) || url.pathname.startsWith('/assets/')) {
      const name = url.pathname.startsWith('/assets/') ? url.pathname.slice('/assets/'.length) :
                                                         'index.html';
      let body;
      try {
        body = readFileSync(new URL(name, ASSETS));
      } catch {
        res.writeHead(404, headers).end('404 page not found\n');
        return;
      }
      res.writeHead(200, {
        ...headers,
        'Content-Type': TYPES[name.slice(name.lastIndexOf('.'))] || 'application/octet-stream',
        'Content-Security-Policy': CSP,
        'Referrer-Policy': 'no-referrer',
      });
      res.end(body);
      return;
    }
    // An override of a stream that answers nothing (a function giving undefined) lets the
    // stream through.
    let answer = routes[url.pathname];
    if (typeof answer === 'function') answer = answer(url, req);
    if (streams.has(url.pathname) && !answer) {
      res.writeHead(200, {...headers, 'Content-Type': 'text/event-stream'});
      res.write(': open\n\n');
      const set = streams.get(url.pathname);
      set.add(res);
      req.on('close', () => set.delete(res));
      return;
    }
    if (!answer) answer = {status: 404, text: '404 page not found\n'};
    const status = answer.status || 200;
    if (answer.json !== undefined) {
      res.writeHead(
          status,
          {...headers, 'Content-Type': 'application/json; charset=utf-8', ...answer.headers});
      res.end(JSON.stringify(answer.json) + '\n');
    } else {
      res.writeHead(
          status, {...headers, 'Content-Type': 'text/plain; charset=utf-8', ...answer.headers});
      res.end(answer.text || '');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    base,
    ui: `${base}/ui?token=${TOKEN}`,
    routes,
    requests,
    count: (path) => requests.filter((r) => r.path === path).length,
    subscribers: (path) => streams.get(path).size,
    // Writes one frame per data object to every open stream of path.
    push(path, event, list) {
      const frames =
          list.map((d) => `event: ${event}\nid: ${d.seq ?? 0}\ndata: ${JSON.stringify(d)}\n\n`)
              .join('');
      for (const res of streams.get(path)) res.write(frames);
    },
    close() {
      for (const set of streams.values())
        for (const res of set) res.destroy();
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}
