// grellix admin page: one hand-written module, no build step. Everything it shows comes from
// the agent's own routes; the DOM is built with element calls, text nodes and attribute
// setters only, never from HTML strings, so text from logs, views and the agent stays text.
//
// The pure helpers are exported for node's test runner; the page mounts only where a document
// exists.

export const DASH = '—';
export const MAX_LOG_EVENTS = 5000;
export const MAX_QUARN_EVENTS = 200;
export const TABS = [
  {id: 'overview', label: 'Overview'},
  {id: 'metrics', label: 'Metrics'},
  {id: 'oauth', label: 'OAuth'},
  {id: 'harpoon', label: 'Harpoon'},
  {id: 'system', label: 'System'},
  {id: 'quarn', label: 'Assistant'},
  {id: 'logs', label: 'Logs'},
];
export const DOWNLOAD_CONFIRM =
    'Logs may include sensitive data because debug logging and --log.http-raw-unsafe are enabled. Download logs anyway?';
const EXPORT_PATH = '/api/logs/export?minutes=30';

// ---------------------------------------------------------------------------------------------
// Pure helpers

// The tab a URL fragment selects: a known identifier, else the Overview.
export function tabFromHash(hash) {
  const id = String(hash || '').replace(/^#/, '');
  return TABS.some((t) => t.id === id) ? id : 'overview';
}

// Keeps the newest max entries of list, in place.
export function capNewest(list, max) {
  if (list.length > max) list.splice(0, list.length - max);
  return list;
}

export function show(value) {
  if (value === undefined || value === null) return DASH;
  const text = String(value);
  return text.trim() === '' ? DASH : text;
}

// ISO 8601 in UTC, or "—" for a missing or unreadable time (Go's zero time counts as missing).
export function isoUTC(value) {
  if (value === undefined || value === null || value === '') return DASH;
  const d = value instanceof Date ? value : new Date(value);
  if (Number.isNaN(d.getTime()) || d.getUTCFullYear() <= 1) return DASH;
  return d.toISOString();
}

// 7325 -> "2h 2m 5s"; zero days, hours and minutes are left out, seconds always shown.
export function formatUptime(seconds) {
  let s = Math.max(0, Math.floor(Number(seconds) || 0));
  const d = Math.floor(s / 86400);
  s -= d * 86400;
  const h = Math.floor(s / 3600);
  s -= h * 3600;
  const m = Math.floor(s / 60);
  s -= m * 60;
  const parts = [];
  if (d) parts.push(`${d}d`);
  if (h) parts.push(`${h}h`);
  if (m) parts.push(`${m}m`);
  parts.push(`${s}s`);
  return parts.join(' ');
}

function formatElapsed(ms) {
  return formatUptime(Math.max(0, ms) / 1000);
}

// Health and readiness badges. A failed request is { error }.
export function probeBadge(label, answer, pendingIsWarn) {
  if (!answer || answer.error !== undefined) return {kind: 'bad', text: `${label}: error`};
  const body = String(answer.body || '').trim();
  if (answer.status >= 200 && answer.status < 300)
    return {kind: 'ok', text: `${label}: ${body || 'ok'}`};
  const kind = pendingIsWarn && body.toLowerCase().includes('pending') ? 'warn' : 'bad';
  return {kind, text: `${label}: ${body || `HTTP ${answer.status}`}`};
}

// Prometheus text, leniently: name, optional {labels}, value, optional timestamp. Returns a Map
// of name -> finite sample values.
export function parsePrometheus(text) {
  const samples = new Map();
  const line = /^([A-Za-z_:][A-Za-z0-9_:]*)(\{.*\})?\s+(\S+)(\s+-?\d+)?\s*$/;
  const number = /^[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$/;
  for (const raw of String(text || '').split('\n')) {
    const trimmed = raw.trim();
    if (!trimmed || trimmed.startsWith('#')) continue;
    const m = line.exec(trimmed);
    if (!m) continue;
    const v = m[3];
    if (!number.test(v)) continue;  // NaN, +Inf, -Inf, Inf and anything else are skipped
    const value = Number(v);
    if (!Number.isFinite(value)) continue;
    if (!samples.has(m[1])) samples.set(m[1], []);
    samples.get(m[1]).push(value);
  }
  return samples;
}

// Three passes over the candidates in order: an equal name; else the shortest name ending
// with the candidate; else the shortest name containing it. The samples of the hit, or null.
export function lookupMetric(samples, candidates) {
  const names = [...samples.keys()].filter((n) => samples.get(n).length > 0);
  const shortest = (match) => names.filter(match).reduce(
      (best, n) => (best === null || n.length < best.length ? n : best), null);
  for (const c of candidates)
    if (names.includes(c)) return samples.get(c);
  for (const c of candidates) {
    const hit = shortest((n) => n.endsWith(c));
    if (hit) return samples.get(hit);
  }
  for (const c of candidates) {
    const hit = shortest((n) => n.includes(c));
    if (hit) return samples.get(hit);
  }
  return null;
}

const METRIC_CANDIDATES = {
  lastPoll: ['commands_poll_last_successful_timestamp_seconds'],
  pollCycles: ['commands_poll_cycles_total', 'commands_poll_cycles'],
  queueLength: ['commands_queue_length', 'commands_queue_length_total', 'queue_length'],
  queueCapacity: ['commands_queue_capacity', 'commands_queue_capacity_total', 'queue_capacity'],
  occupancy: [
    'dispatcher_worker_pool_occupancy',
    'dispatcher_worker_pool_occupancy_total',
    'worker_pool_occupancy',
  ],
  poolCapacity: [
    'dispatcher_worker_pool_capacity',
    'dispatcher_worker_pool_capacity_total',
    'worker_pool_capacity',
  ],
  pollErrors:
      ['commands_poll_errors', 'commands_poll_errors_total', 'poll_errors', 'poll_errors_total'],
};

// The five key figures as texts, plus the note when the agent's metrics could not be matched.
export function metricFigures(samples, nowMs = Date.now()) {
  const found = {};
  for (const [key, names] of Object.entries(METRIC_CANDIDATES))
    found[key] = lookupMetric(samples, names);
  const max = (v) => (v ? Math.max(...v) : null);
  const sum = (v) => (v ? v.reduce((a, b) => a + b, 0) : null);
  const pair = (a, b) => (a === null && b === null ? DASH : `${show(a)} / ${show(b)}`);
  let lastPoll = DASH;
  const last = max(found.lastPoll);
  if (last !== null && last > 0) {
    lastPoll = `${new Date(last * 1000).toISOString()} (${formatElapsed(nowMs - last * 1000)} ago)`;
  }
  const figures = {
    'Last poll success': lastPoll,
    'Poll cycles': show(sum(found.pollCycles)),
    Queue: pair(max(found.queueLength), max(found.queueCapacity)),
    'Worker pool': pair(max(found.occupancy), max(found.poolCapacity)),
    'Poll errors': show(sum(found.pollErrors)),
  };
  let note = null;
  const matched = ['queueLength', 'queueCapacity', 'occupancy', 'poolCapacity', 'pollErrors'].some(
      (k) => found[k]);
  if (!matched) {
    const names = [...samples.keys()]
                      .filter((n) => n.includes('commands_') || n.includes('dispatcher_'))
                      .slice(0, 12);
    note = names.length ?
        `The agent's metrics could not be matched. Metric names seen: ${names.join(', ')}` :
        'No agent metrics were found; inspect /metrics.';
  }
  return {figures, note};
}

// Log level ranks: debug 10, info 20, warn 30, error 40, anything else 0. A level between
// two ("INFO+2") counts as its base level.
export function levelRank(level) {
  const base = String(level || '').toLowerCase().replace(/[+-]\d+$/, '');
  return {debug: 10, info: 20, warn: 30, error: 40}[base] || 0;
}

export function levelClass(level) {
  const rank = levelRank(level);
  return {10: 'debug', 20: 'info', 30: 'warn', 40: 'error'}[rank] || 'other';
}

// One log line: ISO time, upper-cased level, [component], message, then the well-known
// attributes; with showAttrs the whole attribute object as JSON.
export function logLineText(ev, showAttrs = false) {
  const attrs = (ev && ev.attrs) || {};
  const parts = [isoUTC(ev.time), String(ev.level || '').toUpperCase()];
  if (attrs.component !== undefined && attrs.component !== '') parts.push(`[${attrs.component}]`);
  parts.push(String(ev.message ?? ''));
  const extra = [
    ['req', attrs.request_id],
    ['ts', attrs.tunnel_request_id],
    ['sess', attrs.session_id],
    ['error', attrs.error === undefined ? undefined : JSON.stringify(attrs.error)],
    ['retry_in_ms', attrs.retry_in_ms],
    ['poll_timeout_ms', attrs.poll_timeout_ms],
  ];
  for (const [k, v] of extra)
    if (v !== undefined && v !== null) parts.push(`${k}=${v}`);
  if (showAttrs && ev.attrs) parts.push(JSON.stringify(ev.attrs));
  return parts.join(' ');
}

// Whether an event passes the substring filter (over the line with all its attributes) and
// the minimum level rank.
export function logMatches(ev, needle, minRank) {
  if (minRank && levelRank(ev.level) < minRank) return false;
  if (!needle) return true;
  const full = `${logLineText(ev)} ${ev.attrs ? JSON.stringify(ev.attrs) : ''}`.toLowerCase();
  return full.includes(needle.toLowerCase());
}

export function needsDownloadConfirm(level, rawHTTP) {
  return String(level || '').toLowerCase() === 'debug' && rawHTTP === true;
}

// The key that keeps a Harpoon call's expanded state across refreshes.
export function harpoonCallKey(call) {
  return [call.timestamp, call.label, call.method, call.url, call.status].join('|');
}

const OAUTH_SOURCES = [
  {source: 'www_authenticate', name: 'WWW-Authenticate'},
  {source: 'well_known_path', name: 'Well-known (path)'},
  {source: 'well_known_root', name: 'Well-known (root)'},
];

function attemptStatus(attempt, pending) {
  if (attempt && attempt.selected) return 'fetched';
  if (attempt && attempt.tried && attempt.error) return 'error';
  if (attempt && attempt.tried) return 'tried';
  if (pending) return 'pending';
  return 'skipped';
}

// The OAuth discovery timeline: the three protected-resource sources, then one row per
// authorization-server metadata attempt. Without a view (a failed request) the three rows,
// skipped and without URLs.
export function buildOAuthTimeline(view) {
  if (!view) {
    return OAUTH_SOURCES.map((s, i) => ({
                               n: i + 1,
                               step: s.name,
                               source: s.source,
                               url: DASH,
                               status: 'skipped',
                               detail: null
                             }));
  }
  const metadata = view.metadata || {};
  const attempts = Array.isArray(metadata.attempts) ? metadata.attempts : [];
  const urls = Array.isArray(view.discovery_urls) ? view.discovery_urls : [];
  const probe = view.www_authenticate_probe || {};
  const pending = view.pending === true;
  const fallback = {
    www_authenticate: probe.url,
    well_known_path: urls.length === 2 ? urls[0] :
        urls.length >= 3               ? urls[1] :
                                         undefined,
    well_known_root: urls.length === 1 ? urls[0] :
        urls.length === 2              ? urls[1] :
        urls.length >= 3               ? urls[2] :
                                         undefined,
  };
  const rows = OAUTH_SOURCES.map((s, i) => {
    const attempt = attempts.find((a) => a && a.source === s.source);
    const status = attemptStatus(attempt, pending);
    let error = attempt && attempt.error;
    if (!error && s.source === 'www_authenticate' && probe.error) error = probe.error;
    if (!error && !pending && !(attempt && attempt.tried))
      error = 'not tried: a higher-priority step was selected';
    const selected = status === 'fetched';
    const detail = {
      status,
      fetched_at: selected ? metadata.fetched_at : undefined,
      url: (attempt && attempt.url) || fallback[s.source],
      metadata_source: view.metadata_source,
      status_code:
          (attempt && attempt.status_code) || (selected ? metadata.status_code : undefined),
      error,
      headers: selected ? metadata.headers : undefined,
      body: selected ? metadata.body : undefined,
      body_text: selected ? metadata.body_text : undefined,
    };
    return {
      n: i + 1,
      step: s.name,
      source: s.source,
      url: show(detail.url),
      status,
      detail: hasDetail(detail) ? detail : null
    };
  });
  const asm = (metadata.auth_server_metadata && metadata.auth_server_metadata.attempts) || [];
  for (const a of Array.isArray(asm) ? asm : []) {
    const status = attemptStatus(a, false);
    const detail = {
      status,
      fetched_at: a.fetched_at,
      url: a.url,
      metadata_source: view.metadata_source,
      status_code: a.status_code,
      error: a.error,
      headers: a.headers,
      body: a.body,
      body_text: a.body_text,
    };
    rows.push({
      n: rows.length + 1,
      step: `Authorization server metadata ${a.document || ''} (${a.path_style || ''})`,
      source: 'auth_server_metadata',
      url: show(a.url),
      status,
      detail: hasDetail(detail) ? detail : null,
    });
  }
  return rows;
}

function hasDetail(d) {
  const present = (v) => v !== undefined && v !== null && v !== '' &&
      !(typeof v === 'object' && Object.keys(v).length === 0);
  return [d.status_code, d.error, d.headers, d.body, d.body_text, d.fetched_at].some(present);
}

const QUARN_STATES = {
  ready: ['ok', 'ready'],
  logged_out: ['warn', 'logged out'],
  starting: ['warn', 'starting'],
  not_ready: ['warn', 'not ready'],
  quarn_missing: ['bad', 'quarn missing'],
  app_server_unsupported: ['bad', 'app-server unsupported'],
  error: ['bad', 'error'],
};

export function quarnStateBadge(state) {
  const [kind, label] = QUARN_STATES[state] || ['warn', 'not ready'];
  return {kind, label};
}

// Sign in is offered only while the app-server runs and says it is logged out, with no login
// pending and the token at hand: in every other state the request could not succeed.
export function quarnCanSignIn(status, hasToken) {
  const s = status || {};
  const account = s.account && String(s.account.type || '').trim();
  const pending = s.login && s.login.pending;
  return !!hasToken && s.state === 'logged_out' && !account && !pending;
}

function payloadParams(ev) {
  const p = ev && ev.payload;
  if (p && typeof p === 'object') return p.params && typeof p.params === 'object' ? p.params : p;
  return {};
}

export function eventThread(ev) {
  if (ev.thread_id) return ev.thread_id;
  const params = payloadParams(ev);
  return params.threadId || (params.thread && params.thread.id) ||
      (params.turn && params.turn.threadId) || '';
}

function eventTurn(ev) {
  if (ev.turn_id) return ev.turn_id;
  const params = payloadParams(ev);
  return params.turnId || (params.turn && params.turn.id) || '';
}

function itemText(item) {
  if (!item) return '';
  if (typeof item.text === 'string') return item.text;
  if (Array.isArray(item.content)) {
    return item.content.map((c) => (c && typeof c.text === 'string' ? c.text : ''))
        .filter(Boolean)
        .join('\n');
  }
  return '';
}

// The transcript of one chat: its events grouped by turn. Deltas accumulate the assistant's
// text and the command output; deltas without a turn belong to one shared current turn.
export function groupTranscript(events, threadId) {
  const turns = [];
  const byId = new Map();
  let current = null;
  const turnFor = (id) => {
    if (!id) {
      if (!current) {
        current =
            {id: '', user: '', assistant: '', output: '', status: 'in progress', streamed: false};
        turns.push(current);
      }
      return current;
    }
    if (!byId.has(id)) {
      const t = {id, user: '', assistant: '', output: '', status: 'in progress', streamed: false};
      byId.set(id, t);
      turns.push(t);
    }
    current = byId.get(id);
    return current;
  };
  for (const ev of events) {
    if (!threadId || eventThread(ev) !== threadId) continue;
    const method = ev.method || '';
    const params = payloadParams(ev);
    const turnId = eventTurn(ev);
    if (method === 'item/agentMessage/delta') {
      const t = turnFor(turnId);
      if (!t.streamed) {
        t.streamed = true;
        t.assistant = '';
      }
      t.assistant += ev.delta ?? params.delta ?? '';
    } else if (method === 'item/commandExecution/outputDelta') {
      turnFor(turnId).output += ev.delta ?? params.delta ?? '';
    } else if (method === 'item/started' || method === 'item/completed') {
      const item = params.item || {};
      const text = itemText(item);
      if (!text) continue;
      const t = turnFor(turnId);
      if (item.type === 'userMessage')
        t.user = text;
      else if (item.type === 'agentMessage' && (method === 'item/completed' || !t.streamed))
        t.assistant = text;
    } else if (method === 'turn/started') {
      turnFor(turnId);
    } else if (method === 'turn/completed') {
      const t = turnFor(turnId);
      t.status = (params.turn && params.turn.status) || 'completed';
    }
  }
  return turns;
}

const STATUS_EVENTS =
    new Set(['account/login/completed', 'account/updated', 'thread/started', 'turn/completed']);

export function changesQuarnStatus(ev) {
  return STATUS_EVENTS.has(ev && ev.method);
}

// ---------------------------------------------------------------------------------------------
// DOM and requests

function el(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null) continue;
    if (key === 'class')
      node.className = value;
    else if (key === 'text')
      node.textContent = value;
    else if (key.startsWith('on'))
      node.addEventListener(key.slice(2), value);
    else if (key.startsWith('data-') || key.startsWith('aria-') || key === 'role')
      node.setAttribute(key, value);
    else
      node[key] = value;
  }
  for (const child of [].concat(children)) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

function badgeNode(kind, text, props = {}) {
  return el('span', {class: `badge ${kind}`, 'data-kind': kind, text, ...props});
}

function setBadge(node, kind, text) {
  node.className = `badge ${kind}`;
  node.setAttribute('data-kind', kind);
  node.textContent = text;
}

let TOKEN = '';

function headersFor(path, extra = {}) {
  const headers = {...extra};
  if (TOKEN && path.startsWith('/api/')) headers['X-Grellix-Token'] = TOKEN;
  return headers;
}

async function request(path, options = {}) {
  const resp = await fetch(
      path, {cache: 'no-store', ...options, headers: headersFor(path, options.headers)});
  if (!resp.ok) {
    let text = (await resp.text()).trim();
    try {
      const parsed = JSON.parse(text);
      if (parsed && typeof parsed.error === 'string') text = parsed.error;
    } catch {
      // a plain-text error
    }
    throw new Error(`${resp.status} ${text || resp.statusText}`);
  }
  return resp;
}

async function getJSON(path) {
  return (await request(path)).json();
}

async function postJSON(path, body) {
  const resp = await request(path, {
    method: 'POST',
    headers: {'Content-Type': 'application/json'},
    body: JSON.stringify(body),
  });
  return resp.json();
}

function errorText(err) {
  return `error: ${(err && err.message) || err}`;
}

function card(title, children, width = 'full') {
  return el(
      'section', {class: `card span-${width}`},
      [title ? el('h2', {text: title}) : null, ...[].concat(children)]);
}

function kv(rows) {
  return el(
      'dl',
      {class: 'kv'},
      rows.flatMap(
          ([k, v]) => [el('dt', {text: k}), el('dd', {}, [v instanceof Node ? v : show(v)])]),
  );
}

function table(headers, rows, placeholder) {
  const body = rows.length ?
      rows :
      [el('tr', {class: 'placeholder'}, [el('td', {colSpan: headers.length, text: placeholder})])];
  return el('div', {class: 'table-wrap'}, [
    el('table', {},
       [
         el('thead', {}, [el('tr', {}, headers.map((h) => el('th', {text: h})))]),
         el('tbody', {}, body)
       ]),
  ]);
}

function raw(summary, value) {
  const text = typeof value === 'string' ? value : JSON.stringify(value, null, 2);
  return el(
      'details', {class: 'raw'},
      [el('summary', {text: summary}), el('pre', {class: 'mono box', text})]);
}

function mono(text) {
  return el('span', {class: 'mono', text: show(text)});
}

function routeModeBadge(route) {
  if (!route) return badgeNode('warn', 'unknown');
  const mode = route.route_mode || 'unknown';
  return badgeNode(mode === 'proxy' ? 'ok' : 'warn', mode);
}

function proxyURL(route) {
  if (!route) return DASH;
  return route.route_mode === 'direct' ? 'direct' : show(route.proxy_url);
}

function bodyText(body, base64) {
  if (body === undefined || body === null) return DASH;
  if (typeof body === 'object') return JSON.stringify(body, null, 2);
  const text = String(body);
  if (base64) return `[base64] ${text}`;
  try {
    return JSON.stringify(JSON.parse(text), null, 2);
  } catch {
    return text;
  }
}

// A tab's error line and its load step. fetchData runs the tab's requests and keeps their
// answers; then the line is cleared and the tab rendered. A failed request puts its error on
// the line and leaves the tab as it was, or with renderOnFailure runs onFailure and renders
// the tab from what it keeps.
function tabLoader(fetchData, render, {renderOnFailure = false, onFailure = () => {}} = {}) {
  const errorLine = el('div', {class: 'error-text'});
  async function load() {
    try {
      await fetchData();
      errorLine.textContent = '';
      if (!renderOnFailure) render();
    } catch (err) {
      errorLine.textContent = errorText(err);
      if (!renderOnFailure) return;
      onFailure();
    }
    if (renderOnFailure) render();
  }
  return {errorLine, load};
}

// A tab that polls only while shown: each activation loads at once and starts its timer;
// hiding cancels it.
function poller(load, intervalMs) {
  let timer = null;
  return {
    activate() {
      load();
      if (timer === null) timer = setInterval(load, intervalMs);
    },
    deactivate() {
      if (timer !== null) clearInterval(timer);
      timer = null;
    },
  };
}

function refreshButton(onclick) {
  return el('button', {class: 'refresh', text: 'Refresh', onclick});
}

// ---------------------------------------------------------------------------------------------
// Tabs

function overviewTab() {
  const body = el('div', {class: 'grid'});
  const expanded = new Set();
  let doc = null;
  const {errorLine, load} = tabLoader(async () => {
    doc = await getJSON('/api/status');
  }, render);
  const panel = el('div', {}, [errorLine, body]);

  function channelRows(status) {
    const routes = Array.isArray(status.mcp_routes) ? status.mcp_routes : [];
    const rows = [];
    for (const ch of Array.isArray(status.channels) ? status.channels : []) {
      const route = routes.find((r) => r && r.name === ch.name);
      const details = [];
      if (route)
        for (const k of ['proxy_mode', 'proxy_id', 'proxy_source', 'proxy_url', 'proxy_target']) {
          const v = {proxy_mode: route.route_mode, proxy_target: route.target}[k] ?? route[k];
          details.push([k, v]);
        }
      if (ch.transport_kind === 'http-streamable' || ch.transport_kind === 'stdio') {
        for (const d of Array.isArray(ch.details) ? ch.details : []) {
          if (d && (d.key || d.value)) details.push([show(d.key), d.value]);
        }
      }
      const open = expanded.has(ch.name);
      const toggle = details.length ? el('button', {
        class: 'toggle',
        text: open ? 'hide' : 'details',
        onclick: () => {
          if (expanded.has(ch.name))
            expanded.delete(ch.name);
          else
            expanded.add(ch.name);
          render();
        },
      }) :
                                      null;
      rows.push(
          el('tr', {},
             [
               el('td', {}, [mono(ch.name), toggle]),
               el('td', {},
                  [badgeNode(ch.enabled ? 'ok' : 'bad', ch.enabled ? 'enabled' : 'disabled')]),
               el('td', {text: show(ch.server_kind)}),
               el('td', {text: show(ch.transport_kind)}),
               el('td', {},
                  [
                    route ? routeModeBadge(route) : DASH,
                    route && route.proxy_id ? mono(` ${route.proxy_id}`) : null
                  ]),
               el('td', {text: show(ch.reason)}),
             ]),
      );
      if (open && details.length)
        rows.push(el('tr', {class: 'detail'}, [el('td', {colSpan: 6}, [kv(details)])]));
    }
    return rows;
  }

  function render() {
    if (!doc) return;
    const s = doc;
    const tunnelID = s.control_plane_tunnel_id;
    const copy = el('button', {
      class: 'small',
      text: 'Copy',
      disabled: !tunnelID,
      onclick: () => navigator.clipboard && navigator.clipboard.writeText(tunnelID).catch(() => {}),
    });
    const meta = s.tunnel_metadata || {};
    const route = s.control_plane_route;
    body.replaceChildren(
        card(
            'Client',
            kv([
              ['Version', s.version],
              ['Uptime', formatUptime(s.uptime_seconds)],
              ['Health listen address', mono(s.health_listen_addr)],
            ]),
            'half',
            ),
        card(
            'Control plane',
            kv([
              ['Base URL', mono(s.control_plane_base_url)],
              ['Tunnel ID', el('span', {id: 'tunnel-id'}, [mono(tunnelID), ' ', copy])],
              ['Tunnel name', meta.name],
              ['Tunnel description', meta.description],
              ['Metadata error', s.tunnel_metadata_error],
              ['Poll timeout', s.control_plane_poll_timeout],
              ['Max in-flight requests', s.control_plane_max_inflight],
              ['Route mode', routeModeBadge(route)],
              ['Proxy ID', mono(route && route.proxy_id)],
              ['Proxy URL', mono(proxyURL(route))],
              ['Proxy source', route && route.proxy_source],
            ]),
            'half',
            ),
        Array.isArray(s.warnings) && s.warnings.length ?
            card(
                'Warnings',
                el('ul', {class: 'warnings'}, s.warnings.map((w) => el('li', {text: w})))) :
            '',
        card(
            'Channels',
            table(
                ['Name', 'Enabled', 'Server kind', 'Transport', 'Proxy', 'Reason'], channelRows(s),
                'No channels configured.'),
            ),
        card('Raw status', raw('status document', s)),
    );
  }

  return {panel, ...poller(load, 10000)};
}

function metricsTab() {
  const figures = el('div', {class: 'figures', id: 'metric-figures'});
  const note = el('p', {class: 'note', id: 'metrics-note'});
  const rawBlock = el('div');
  let text = null;
  const {errorLine, load} = tabLoader(async () => {
    text = await (await request('/metrics')).text();
  }, render, {renderOnFailure: true});

  function render() {
    const {figures: f, note: n} = metricFigures(parsePrometheus(text || ''));
    figures.replaceChildren(
        ...Object.entries(f).map(
            ([label, value]) =>
                el('div', {class: 'figure', 'data-figure': label},
                   [
                     el('div', {class: 'label', text: label}),
                     el('div', {class: 'value mono', text: value})
                   ]),
            ),
    );
    note.textContent = n || '';
    note.hidden = !n;
    rawBlock.replaceChildren(raw('raw metrics text', text || ''));
  }

  const panel = el('div', {class: 'grid'}, [
    card(
        'Key figures',
        [el('div', {class: 'controls'}, [refreshButton(load)]), errorLine, figures, note]),
    card(
        'About these figures',
        [
          el('p', {},
             [
               'A light parse of the Prometheus text; the full exposition is at ',
               el('a', {href: '/metrics', target: '_blank', rel: 'noopener', text: '/metrics'}),
               '.',
             ]),
          rawBlock,
        ]),
  ]);
  load();
  return {panel, activate() {}, deactivate() {}};
}

function oauthTab() {
  const viewError = el('div', {class: 'error-text'});
  const rows = el('tbody');
  const expanded = new Set();
  let view = null;
  const {errorLine, load} = tabLoader(async () => {
    view = await getJSON('/api/oauth');
  }, render, {
    renderOnFailure: true,
    onFailure: () => {
      view = null;
    },
  });

  function detailPanel(d) {
    let bodyPre = null;
    if (d.body !== undefined && d.body !== null && d.body !== '')
      bodyPre = el('pre', {class: 'mono box', text: bodyText(d.body)});
    else if (d.body_text)
      bodyPre = el('pre', {class: 'mono box', text: d.body_text});
    const headers = d.headers && typeof d.headers === 'object' ?
        Object.entries(d.headers).map(([k, v]) => `${k}: ${[].concat(v).join(', ')}`).join('\n') :
        '';
    return el('div', {}, [
      kv([
        ['Status', d.status],
        ['Fetched at', isoUTC(d.fetched_at)],
        ['Source URL', mono(d.url)],
        ['Metadata source', d.metadata_source],
        ['HTTP status', d.status_code],
        ['Error', d.error],
      ]),
      headers ? el('pre', {class: 'mono box', text: headers}) : null,
      bodyPre,
    ]);
  }

  function render() {
    const timeline = buildOAuthTimeline(view);
    const kindOf = {fetched: 'ok', error: 'bad', tried: 'warn', pending: 'warn', skipped: 'muted'};
    const out = [];
    for (const r of timeline) {
      const key = `${r.n}|${r.step}`;
      const open = r.detail && expanded.has(key);
      out.push(
          el('tr', {'data-step': r.source},
             [
               el('td', {text: String(r.n)}),
               el('td', {},
                  [
                    r.step,
                    r.detail ? el('button', {
                      class: 'toggle',
                      text: open ? 'hide' : 'details',
                      onclick: () => {
                        if (expanded.has(key))
                          expanded.delete(key);
                        else
                          expanded.add(key);
                        render();
                      },
                    }) :
                               null,
                  ]),
               el('td', {}, [mono(r.url)]),
               el('td', {}, [badgeNode(kindOf[r.status], r.status)]),
             ]),
      );
      if (open)
        out.push(el('tr', {class: 'detail'}, [el('td', {colSpan: 4}, [detailPanel(r.detail)])]));
    }
    if (!out.length)
      out.push(
          el('tr', {class: 'placeholder'}, [el('td', {colSpan: 4, text: 'No discovery steps.'})]));
    rows.replaceChildren(...out);
    viewError.textContent = view && view.error ? `discovery error: ${view.error}` : '';
  }

  const summary = el('div');
  const panel = el('div', { class: 'grid' }, [
    card('OAuth discovery', [
      el('div', { class: 'controls' }, [refreshButton(load)]),
      errorLine,
      viewError,
      summary,
      el('div', { class: 'table-wrap' }, [
        el('table', {}, [el('thead', {}, [el('tr', {}, ['#', 'Step', 'URL', 'Status'].map((h) => el('th', { text: h })))]), rows]),
      ]),
    ]),
  ]);
  render();
  load();
  setInterval(load, 15000);
  return {panel, activate() {}, deactivate() {}};
}

function harpoonTab() {
  const body = el('div', {class: 'grid'});
  const expanded = new Set();
  const untransformed = new Set();
  let status = null;
  let targets = null;
  let calls = null;
  let label = '';
  const {errorLine, load} = tabLoader(async () => {
    status = await getJSON('/api/harpoon/status');
    if (status.enabled) {
      const query = label ? `?label=${encodeURIComponent(label)}` : '';
      const [t, c] = await Promise.all(
          [getJSON('/api/harpoon/targets'), getJSON(`/api/harpoon/calls${query}`)]);
      targets = t.targets || [];
      calls = c.calls || [];
    }
  }, render);
  const labelSelect =
      el('select', {id: 'harpoon-label'}, [el('option', {value: '', text: 'all labels'})]);
  labelSelect.addEventListener('change', () => {
    label = labelSelect.value;
  });

  function callEntry(c) {
    const key = harpoonCallKey(c);
    const open = expanded.has(key);
    const head = el(
        'div',
        {
          class: 'call-head',
          onclick: () => {
            if (expanded.has(key))
              expanded.delete(key);
            else
              expanded.add(key);
            render();
          },
        },
        [
          `${isoUTC(c.timestamp)} `,
          mono(c.label),
          ` ${show(c.method)} `,
          badgeNode(c.status >= 200 && c.status < 400 ? 'ok' : 'bad', String(show(c.status))),
          ` ${show(c.latency_ms)} ms, ${show(c.req_bytes)} B sent, ${
              show(c.resp_bytes)} B received`,
          c.error ? el('span', {class: 'bad-text', text: ` ${c.error}`}) : null,
        ],
    );
    const entry = el('div', {class: 'call'}, [head]);
    if (!open) return entry;
    const captured = 'request_body' in c || 'response_body' in c;
    if (!captured) {
      entry.append(el('p', {
        class: 'note',
        text: 'Bodies are not stored; enable --harpoon.capture-payloads to keep them.'
      }));
      return entry;
    }
    const hasTransformed =
        typeof c.response_body_transformed === 'string' && c.response_body_transformed !== '';
    const showRaw = untransformed.has(key);
    const response = hasTransformed && !showRaw ? c.response_body_transformed : c.response_body;
    entry.append(
        el('h3', {text: 'Request body'}),
        el('pre', {class: 'mono box', text: bodyText(c.request_body, false)}),
        el('h3', {text: c.body_is_base64 ? 'Response body (Base64)' : 'Response body'}),
        hasTransformed ? el('label', {},
                            [
                              el('input', {
                                type: 'checkbox',
                                checked: !showRaw,
                                onchange: () => {
                                  if (untransformed.has(key))
                                    untransformed.delete(key);
                                  else
                                    untransformed.add(key);
                                  render();
                                },
                              }),
                              ' transformed',
                            ]) :
                         null,
        el('pre', {
          class: 'mono box',
          text: bodyText(response, c.body_is_base64 && !(hasTransformed && !showRaw))
        }),
    );
    return entry;
  }

  function render() {
    if (!status) return;
    if (!status.enabled) {
      body.replaceChildren(card('Harpoon', [
        badgeNode('warn', 'disabled'),
        el('p', {id: 'harpoon-reason', text: status.reason || 'Harpoon is not enabled.'})
      ]));
      return;
    }
    const routes = Array.isArray(status.proxy_routes) ? status.proxy_routes : [];
    const proxied = routes.filter((r) => r.route_mode === 'proxy').length;
    const labels = (targets || []).map((t) => t.label);
    labelSelect.replaceChildren(
        el('option', {value: '', text: 'all labels'}),
        ...labels.map((l) => el('option', {value: l, text: l})));
    labelSelect.value = labels.includes(label) ? label : '';
    body.replaceChildren(
      card(
        'Summary',
        [
          kv([
            ['Enabled', badgeNode('ok', 'enabled')],
            ['Payload capture', status.capture_payloads ? 'on' : 'off'],
            ['Proxy routes', `${routes.length} (${proxied} proxied, ${routes.length - proxied} direct)`],
          ]),
          el('p', { class: 'note', text: 'Harpoon calls targets by label, never by raw URL, and keeps target URLs hidden from the caller.' }),
        ],
        'half',
      ),
      card(
        'Policy',
        kv([
          ['allow_plaintext_http', String(status.allow_plaintext_http === true)],
          ['max_response_bytes', status.max_response_bytes],
          ['max_redirects', status.max_redirects],
        ]),
        'half',
      ),
      card(
        'Proxy routes',
        table(
          ['Target', 'Mode', 'Proxy ID', 'Proxy URL', 'Proxy source'],
          routes.map((r) =>
            el('tr', {}, [
              el('td', {}, [mono(r.name), el('div', { class: 'muted mono', text: show(r.target) })]),
              el('td', {}, [routeModeBadge(r)]),
              el('td', {}, [mono(r.proxy_id)]),
              el('td', {}, [mono(proxyURL(r))]),
              el('td', { text: show(r.proxy_source) }),
            ]),
          ),
          'No Harpoon proxy routes.',
        ),
      ),
      card(
        'Targets',
        table(
          ['Label', 'Description', 'URL'],
          (targets || []).map((t) =>
            el('tr', {}, [
              el('td', {}, [mono(t.label)]),
              el('td', {}, [
                show(t.description),
                el('div', { class: 'muted', text: `category ${show(t.category)}, source ${show(t.source)}` }),
                el('div', { class: 'muted', text: `tags ${Array.isArray(t.tags) && t.tags.length ? t.tags.join(', ') : DASH}; ${show(t.inclusion_reason)}` }),
              ]),
              el('td', {}, [mono(t.url)]),
            ]),
          ),
          'No targets registered.',
        ),
      ),
      card('Recent calls', [
        el('div', { class: 'controls' }, [el('label', {}, ['label ', labelSelect])]),
        el('div', { class: 'calls' }, (calls || []).length ? calls.map(callEntry) : [el('p', { class: 'muted', text: 'No calls yet.' })]),
      ]),
    );
  }

  const panel =
      el('div', {}, [el('div', {class: 'controls'}, [refreshButton(load)]), errorLine, body]);
  return {panel, ...poller(load, 5000)};
}

function systemTab() {
  const body = el('div', {class: 'grid'});
  const expanded = new Set();
  let doc = null;
  const {errorLine, load} = tabLoader(async () => {
    doc = await getJSON('/api/system');
  }, render);

  function reachability(h) {
    const route = h.route || {};
    if (route.route_mode === 'direct' || h.health_state === 'direct')
      return badgeNode('muted', 'direct');
    if (h.health_state === 'healthy') return badgeNode('ok', 'reachable');
    if (h.health_state === 'unhealthy') return badgeNode('bad', 'unreachable');
    if (h.health_state === 'not_checked') return badgeNode('muted', 'not checked');
    return badgeNode('warn', 'unknown');
  }

  function lastError(h) {
    const history = Array.isArray(h.history) ? h.history : [];
    for (let i = history.length - 1; i >= 0; i--) {
      const r = history[i];
      if (r && r.success === false) {
        const parts = [r.error_phase, r.error_reason, r.http_status_category].filter((p) => p);
        return parts.length ? parts.join(' / ') : 'unreachable';
      }
    }
    return DASH;
  }

  function render() {
    if (!doc) return;
    const tls = doc.tls || {};
    const trust = tls.system_trust || {};
    const extra = tls.extra_bundle;
    const identities = Array.isArray(doc.proxy_identity_map) ? doc.proxy_identity_map : [];
    const health = Array.isArray(doc.proxy_health) ? doc.proxy_health : [];
    const healthRows = [];
    health.forEach((h, i) => {
      const route = h.route || {};
      const history = Array.isArray(h.history) ? h.history : [];
      const key = `${route.kind}:${route.name}:${i}`;
      const open = history.length && expanded.has(key);
      healthRows.push(
          el('tr', {},
             [
               el('td', {},
                  [
                    `${show(route.kind)} `,
                    mono(route.name),
                    history.length ? el('button', {
                      class: 'toggle',
                      text: open ? 'hide' : 'history',
                      onclick: () => {
                        if (expanded.has(key))
                          expanded.delete(key);
                        else
                          expanded.add(key);
                        render();
                      },
                    }) :
                                     null,
                  ]),
               el('td', {}, [mono(route.target)]),
               el('td', {}, [routeModeBadge(route)]),
               el('td', {}, [reachability(h)]),
               el('td', {}, [mono(route.proxy_id)]),
               el('td', {}, [mono(proxyURL(route))]),
               el('td', {text: show(route.proxy_source)}),
               el('td', {text: isoUTC(h.last_check)}),
               el('td', {text: lastError(h)}),
             ]),
      );
      if (open) {
        healthRows.push(
            el('tr', {class: 'detail'},
               [
                 el('td', {colSpan: 9},
                    [
                      kv([
                        ['Last check', isoUTC(h.last_check)],
                        ['Last success', isoUTC(h.last_success)],
                      ]),
                      table(
                          ['Time', 'Result', 'TCP ms', 'CONNECT ms', 'Category', 'Phase', 'Reason'],
                          history.map(
                              (r) =>
                                  el('tr', {},
                                     [
                                       el('td', {text: isoUTC(r.timestamp)}),
                                       el('td', {}, [badgeNode(
                                                        r.success ? 'ok' : 'bad',
                                                        r.success ? 'reachable' : 'unreachable')]),
                                       el('td', {text: show(r.tcp_duration_ms)}),
                                       el('td', {text: show(r.connect_duration_ms)}),
                                       el('td', {text: show(r.http_status_category)}),
                                       el('td', {text: show(r.error_phase)}),
                                       el('td', {text: show(r.error_reason)}),
                                     ]),
                              ),
                          'No checks yet.',
                          ),
                    ]),
               ]),
        );
      }
    });
    const certs = extra && Array.isArray(extra.certificates) ? extra.certificates : [];
    body.replaceChildren(
        card(
            'System trust',
            kv([
              ['Enabled', badgeNode(trust.enabled ? 'ok' : 'bad', trust.enabled ? 'yes' : 'no')],
              ['Source', trust.source],
              [
                'Source paths',
                Array.isArray(trust.source_paths) && trust.source_paths.length ?
                    mono(trust.source_paths.join(', ')) :
                    DASH
              ],
              ['Fallback note', trust.fallback_note],
            ]),
            'half',
            ),
        card(
            'Extra CA bundle',
            extra ?
                [
                  kv([
                    ['Path', mono(extra.path)],
                    ['Certificates', extra.cert_count],
                    ['Parse errors', extra.parse_errors],
                  ]),
                  certs.length ? table(
                                     ['Name', 'Subject', 'Issuer', 'Expires', 'Parse', 'ID'],
                                     certs
                                         .map(
                                             (c) =>
                                                 el('tr', {},
                                                    [
                                                      el('td', {},
                                                         [
                                                           show(c.name),
                                                           c.description ? el(
                                                                               'div', {
                                                                                 class: 'muted',
                                                                                 text: c.description
                                                                               }) :
                                                                           null
                                                         ]),
                                                      el('td', {text: show(c.subject_cn)}),
                                                      el('td', {text: show(c.issuer_cn)}),
                                                      el('td', {text: isoUTC(c.not_after)}),
                                                      el('td',
                                                         {}, [badgeNode(c.parse_status === 'ok' ? 'ok' : 'bad', show(c.parse_status))]),
                                                      el('td', {}, [mono(c.cert_id)]),
                                                    ]),
                                             ),
                                     '',
                                     ) :
                                 null,
                ] :
                el('p', {class: 'muted', text: 'No extra CA bundle is configured.'}),
            'half',
            ),
        card(
            'Proxy identity map',
            identities.length ? table(
                                    ['Proxy ID', 'Proxy URL', 'Source'],
                                    identities.map(
                                        (r) =>
                                            el('tr', {},
                                               [
                                                 el('td', {}, [mono(r.proxy_id)]),
                                                 el('td', {}, [mono(r.proxy_url)]),
                                                 el('td', {text: show(r.proxy_source)})
                                               ])),
                                    '',
                                    ) :
                                el('p', {class: 'muted', text: 'No proxied routes.'}),
            ),
        card(
            'Route reachability',
            table(
                [
                  'Route', 'Target', 'Mode', 'Reachability', 'Proxy ID', 'Proxy URL', 'Source',
                  'Last check', 'Last error'
                ],
                healthRows, 'No routes checked.'),
            ),
        card('Raw system document', raw('system document', doc)),
    );
  }

  const panel =
      el('div', {}, [el('div', {class: 'controls'}, [refreshButton(load)]), errorLine, body]);
  return {panel, ...poller(load, 10000)};
}

function quarnTab() {
  const stateBadge = badgeNode('warn', 'not ready', {id: 'quarn-state'});
  const accountBadge = badgeNode('warn', 'logged out', {id: 'quarn-account'});
  const streamNote =
      el('span', {class: 'note', id: 'quarn-stream-note', text: 'stream reconnecting', hidden: true});
  const info = el('div');
  const loginBox = el('div');
  const transcript = el('div', {class: 'transcript', id: 'quarn-transcript'});
  const diagnostics = el('div');
  const composerError = el('div', {class: 'error-text', id: 'quarn-composer-error'});
  // The last route's error; kept across the status polls until the next action.
  const actionError = el('div', {class: 'error-text', id: 'quarn-action-error'});
  const prompt = el('textarea', {id: 'quarn-prompt', rows: 3, placeholder: 'Ask the assistant'});
  const injectBox = el('input', {type: 'checkbox', checked: true});
  const sendButton = el('button', {text: 'Send', id: 'quarn-send'});
  const startButton = el('button', {text: 'Start chat', id: 'quarn-start'});
  const signInButton = el('button', {text: 'Sign in', id: 'quarn-signin'});
  const settings = {
    cwd: el('input', {type: 'text'}),
    model: el('input', {type: 'text', placeholder: 'default'}),
    inject: el('input', {type: 'checkbox', checked: true}),
    instructions: el('textarea', {rows: 3}),
  };
  let status = null;
  let events = [];
  let stream = null;
  let timer = null;
  let starting = false;
  let sending = false;
  let signingIn = false;
  let cwdFilled = false;
  const {errorLine, load: fetchStatus} = tabLoader(async () => {
    status = await getJSON('/api/quarn/status');
  }, render, {renderOnFailure: true});

  const threadID = () => (status && status.thread && status.thread.id) ||
      [...events].reverse().map(eventThread).find(Boolean) || '';
  const hasAccount = () => !!(status && status.account && String(status.account.type || '').trim());

  function render() {
    const s = status || {};
    const login = s.login && s.login.pending ? s.login : null;
    // Without the token the tab cannot read the assistant's state: it says so, not a state
    // (issue 74).
    const {kind, label} =
        TOKEN ? quarnStateBadge(s.state) : {kind: 'warn', label: 'needs the token'};
    setBadge(stateBadge, kind, label);
    if (!TOKEN)
      setBadge(accountBadge, 'warn', 'needs the token');
    else if (hasAccount())
      setBadge(
          accountBadge, 'ok',
          [s.account.email, s.account.plan_type].filter(Boolean).join(' · ') || s.account.type);
    else if (login)
      setBadge(accountBadge, 'warn', 'device login pending');
    else if (s.state === 'quarn_missing')
      setBadge(accountBadge, 'bad', 'install Quarn to use the assistant');
    else if (s.state === 'app_server_unsupported')
      setBadge(accountBadge, 'bad', 'upgrade Quarn: its app-server is not supported');
    else if (s.state === 'error')
      setBadge(accountBadge, 'bad', show(s.last_error));
    else
      setBadge(accountBadge, 'warn', s.auth_method || 'logged out');
    if (!cwdFilled && s.command_cwd) {
      settings.cwd.value = s.command_cwd;
      cwdFilled = true;
    }
    const thread = threadID();
    info.replaceChildren(
        kv([
          [
            'Working directory',
            mono((s.thread && s.thread.cwd) || s.command_cwd || settings.cwd.value)
          ],
          ['Current chat', thread ? mono(thread) : 'no active chat'],
        ]),
    );
    startButton.textContent = thread ? 'New chat' : 'Start chat';
    startButton.disabled = !(hasAccount() && s.ready === true && !starting);
    signInButton.hidden = !quarnCanSignIn(s, !!TOKEN);
    signInButton.disabled = signingIn;
    if (login) {
      const url = safeURL(login.verification_url);
      loginBox.replaceChildren(
          el('div', {class: 'callout'},
             [
               el('p', {},
                  [
                    'Enter the code ', el('strong', {class: 'mono', text: show(login.user_code)}),
                    ' at ', mono(login.verification_url)
                  ]),
               url ? el('a', {
                 href: url,
                 target: '_blank',
                 rel: 'noopener noreferrer',
                 text: 'Open the sign-in page'
               }) :
                     null,
               ' ',
               el('button', {
                 text: 'Cancel login',
                 onclick: () =>
                     action(() => postJSON('/api/quarn/login/cancel', {login_id: login.login_id}))
               }),
             ]),
      );
    } else
      loginBox.replaceChildren();
    prompt.disabled = !thread;
    sendButton.disabled = !(thread && hasAccount() && !sending);
    const turns = groupTranscript(events, thread);
    transcript.replaceChildren(
        ...(turns.length ?
                turns.map(
                    (t) =>
                        el('div', {class: 'turn'},
                           [
                             t.user ? el('div', {class: 'msg user', text: t.user}) : null,
                             t.assistant ? el('div', {class: 'msg assistant', text: t.assistant}) :
                                           null,
                             t.output ? el('pre', {class: 'mono box', text: t.output}) : null,
                             el('div', {class: 'muted', text: `turn ${show(t.id)}: ${t.status}`}),
                           ]),
                    ) :
                [el('p', {class: 'muted', text: 'No messages in this chat yet.'})]),
    );
    const init = s.initialize_info || {};
    const recent = events.filter((e) => e.method !== 'item/agentMessage/delta').slice(-8).reverse();
    diagnostics.replaceChildren(
        kv([
          ['Process',
           s.running      ? 'running' :
               s.starting ? 'starting' :
                            'stopped'],
          ['PID', s.pid],
          ['Command', mono([s.command, ...(s.command_args || [])].filter(Boolean).join(' '))],
          [
            'Platform', [init.platform_os, init.platform_family].filter(Boolean).join(' / ') || DASH
          ],
          [
            'Velmar authentication required',
            s.requires_velmar_auth === undefined ? DASH :
                s.requires_velmar_auth           ? 'yes' :
                                                   'no'
          ],
          ['Last error', s.last_error],
          ['Events kept', el('span', {id: 'quarn-event-count', text: String(events.length)})],
        ]),
        table(
            ['Time', 'Method', 'Summary'],
            recent.map(
                (e) =>
                    el('tr', {},
                       [
                         el('td', {text: isoUTC(e.time)}), el('td', {}, [mono(e.method)]),
                         el('td', {text: show(e.summary || e.delta)})
                       ])),
            'No events yet.',
            ),
    );
  }

  function safeURL(text) {
    try {
      const u = new URL(String(text || ''));
      return u.protocol === 'https:' || u.protocol === 'http:' ? u.href : '';
    } catch {
      return '';
    }
  }

  async function loadStatus() {
    if (!TOKEN) {
      errorLine.textContent =
          'The assistant needs the admin token: open the launcher page ' +
          '(file://…/grellix-ui-*/open-web-ui.html) that the start-up line "🌐 WEB UI" names; ' +
          'it lies in $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp.';
      render();
      return;
    }
    await fetchStatus();
  }

  function addEvents(list) {
    events.push(...list);
    capNewest(events, MAX_QUARN_EVENTS);
  }

  async function action(fn) {
    actionError.textContent = '';
    try {
      return await fn();
    } catch (err) {
      actionError.textContent = errorText(err);
      return null;
    } finally {
      loadStatus();
    }
  }

  startButton.addEventListener('click', async () => {
    starting = true;
    render();
    await action(
        () => postJSON('/api/quarn/thread/start', {
          cwd: settings.cwd.value.trim(),
          model: settings.model.value.trim(),
          developer_instructions: settings.instructions.value,
          inject_context: settings.inject.checked,
          approval_policy: 'never',
          sandbox_type: 'danger-full-access',
        }),
    );
    starting = false;
    render();
  });

  signInButton.addEventListener('click', async () => {
    signingIn = true;
    render();
    const result = await action(() => postJSON('/api/quarn/login/device', {}));
    signingIn = false;
    render();
    const url = result && safeURL(result.verification_url);
    if (url) window.open(url, '_blank', 'noopener');
  });

  sendButton.addEventListener('click', async () => {
    const text = prompt.value.trim();
    if (!text) {
      composerError.textContent = 'error: prompt is required';
      return;
    }
    composerError.textContent = '';
    sending = true;
    render();
    const result = await action(
        () => postJSON('/api/quarn/turn/start', {
          thread_id: threadID(),
          prompt: text,
          inject_context: injectBox.checked,
          approval_policy: 'never',
          sandbox_type: 'danger-full-access',
        }),
    );
    if (result && result.turn_id) prompt.value = '';
    // The app-server restarted since the chat began: its threads are gone (issue 74).
    if (!result && /thread not found/i.test(actionError.textContent)) {
      actionError.textContent += ' (the assistant restarted: start a New chat)';
    }
    sending = false;
    render();
  });

  // The kept events, merged by seq with what the stream already brought.
  function mergeEvents() {
    return getJSON(`/api/quarn/events?limit=${MAX_QUARN_EVENTS}`)
        .then((doc) => {
          const seen = new Set(events.map((e) => e.seq));
          addEvents((doc.events || []).filter((e) => !seen.has(e.seq)));
          events.sort((a, b) => (a.seq || 0) - (b.seq || 0));
          render();
        })
        .catch((err) => {
          errorLine.textContent = errorText(err);
        });
  }

  // reopen: the tab had a stream before; what happened in between is fetched once it is back
  // (issue 74), as the stream replays nothing.
  function openStream(reopen = false) {
    const query = TOKEN ? `?token=${encodeURIComponent(TOKEN)}` : '';
    const opened = new EventSource(`/api/quarn/events/stream${query}`);
    stream = opened;
    let opens = 0;
    opened.addEventListener('open', () => {
      streamNote.hidden = true;
      if (reopen || opens++ > 0) mergeEvents();
    });
    opened.addEventListener('error', () => {
      if (stream !== opened) return;
      streamNote.hidden = false;
      if (opened.readyState !== EventSource.CLOSED) {
        streamNote.textContent = 'stream reconnecting';
        return;
      }
      // A stream the agent refused (a 403 among them) is not retried by the browser: ask the
      // agent once why, and say it; only a stream that failed while the agent answers is
      // opened again, a little later.
      stream = null;
      streamNote.textContent = 'stream stopped';
      getJSON('/api/quarn/events?limit=1')
          .then(() => {
            setTimeout(() => {
              if (timer !== null && stream === null) openStream(true);
            }, 5000);
          })
          .catch((err) => {
            streamNote.textContent = `stream stopped: ${(err && err.message) || err}`;
          });
    });
    stream.addEventListener('quarn', (msg) => {
      let ev;
      try {
        ev = JSON.parse(msg.data);
      } catch {
        return;
      }
      // Already merged from the kept events (fetched while the stream was opening).
      if (ev.seq !== undefined && events.some((e) => e.seq === ev.seq)) return;
      addEvents([ev]);
      render();
      if (changesQuarnStatus(ev)) loadStatus();
    });
  }

  async function activate() {
    loadStatus();
    if (TOKEN) {
      mergeEvents();
      openStream();
    }
    if (timer === null) timer = setInterval(loadStatus, 7000);
  }

  function deactivate() {
    if (timer !== null) clearInterval(timer);
    timer = null;
    if (stream) stream.close();
    stream = null;
    streamNote.hidden = true;
  }

  const panel = el('div', { class: 'grid' }, [
    card('Assistant', [el('div', { class: 'controls' }, [stateBadge, accountBadge, streamNote]), errorLine, actionError, info, el('div', { class: 'controls' }, [startButton, signInButton]), loginBox], 'full'),
    card('Chat', [
      transcript,
      el('div', { class: 'composer' }, [prompt, el('div', { class: 'controls' }, [el('label', {}, [injectBox, ' inject the latest tunnel context']), sendButton]), composerError]),
    ]),
    card(
      '',
      el('details', {}, [
        el('summary', { text: 'Chat settings' }),
        kv([
          ['Working directory', settings.cwd],
          ['Model', settings.model],
          ['Inject tunnel context into a new chat', settings.inject],
          ['Developer instructions', settings.instructions],
        ]),
        el('button', { text: 'Start a fresh chat', onclick: () => startButton.click() }),
      ]),
      'half',
    ),
    card('', el('details', {}, [el('summary', { text: 'Diagnostics' }), diagnostics]), 'half'),
  ]);
  render();
  return {panel, activate, deactivate};
}

function logsTab(connection) {
  const state =
      {events: [], paused: null, filter: '', minRank: 0, autoscroll: true, showAttrs: false};
  let runtimeLevel = 'info';
  let rawHTTP = false;
  const view = el('div', {class: 'logview mono box', id: 'log-lines'});
  const errors = el('div', {class: 'error-text', id: 'logs-errors'});
  const levelSelect =
      el('select', {id: 'log-level', disabled: true},
         ['debug', 'info', 'warn'].map((l) => el('option', {value: l, text: l})));
  levelSelect.value = 'info';
  const levelNote = el('span', {class: 'muted', id: 'log-level-note'});
  const applyButton = el('button', {text: 'Apply', id: 'log-level-apply', disabled: true});

  function fail(step, err) {
    errors.append(el('div', {text: `error ${step}: ${(err && err.message) || err}`}));
  }

  function lineNode(ev) {
    const node = el(
        'div', {class: `logline ${levelClass(ev.level)}`, text: logLineText(ev, state.showAttrs)});
    node.logEvent = ev;
    return node;
  }

  // One scroll per burst of events: reading the height forces a layout of the whole list. A
  // hidden panel has no height to scroll to; showing the tab scrolls instead.
  let shown = false;
  let scrollQueued = false;
  function scroll() {
    if (scrollQueued || !shown) return;
    scrollQueued = true;
    setTimeout(() => {
      scrollQueued = false;
      if (shown && state.autoscroll && !state.paused) view.scrollTop = view.scrollHeight;
    }, 0);
  }

  // Whole list: after a filter, pause or option change.
  function render() {
    const source = state.paused || state.events;
    view.replaceChildren(
        ...source.filter((ev) => logMatches(ev, state.filter, state.minRank)).map(lineNode));
    scroll();
  }

  // New events: appended, and lines of events that fell out of the list removed.
  function add(list) {
    state.events.push(...list);
    capNewest(state.events, MAX_LOG_EVENTS);
    if (state.paused) return;
    for (const ev of list)
      if (logMatches(ev, state.filter, state.minRank)) view.append(lineNode(ev));
    const oldest = state.events.length ? state.events[0] : null;
    while (view.firstChild && (!oldest || view.firstChild.logEvent.seq < oldest.seq))
      view.firstChild.remove();
    scroll();
  }

  function showLevel(doc) {
    const levels = Array.isArray(doc.supported_levels) && doc.supported_levels.length ?
        doc.supported_levels :
        ['debug', 'info', 'warn'];
    levelSelect.replaceChildren(...levels.map((l) => el('option', {value: l, text: l})));
    levelSelect.value = doc.level;
    runtimeLevel = doc.level;
    levelNote.textContent = `runtime log level: ${doc.level}`;
  }

  function setBusy(busy) {
    levelSelect.disabled = busy;
    applyButton.disabled = busy || !TOKEN;
  }

  async function loadStatus() {
    try {
      const doc = await getJSON('/api/status');
      rawHTTP = doc.raw_http_logging_enabled === true;
    } catch (err) {
      fail('loading status', err);
    }
  }

  applyButton.addEventListener('click', async () => {
    setBusy(true);
    try {
      const resp = await request('/api/log-level', {
        method: 'PUT',
        headers: {'Content-Type': 'application/json'},
        body: JSON.stringify({level: levelSelect.value}),
      });
      showLevel(await resp.json());
    } catch (err) {
      fail('updating the runtime level', err);
    }
    setBusy(false);
  });

  const pause = el('button', {text: 'Pause', id: 'logs-pause'});
  pause.addEventListener('click', () => {
    state.paused = state.paused ? null : [...state.events];
    pause.textContent = state.paused ? 'Resume' : 'Pause';
    render();
  });
  const download = el('button', {
    text: 'Download recent logs',
    id: 'logs-download',
    onclick: async () => {
      await loadStatus();
      if (needsDownloadConfirm(runtimeLevel, rawHTTP) && !window.confirm(DOWNLOAD_CONFIRM)) return;
      window.location.assign(EXPORT_PATH);
    },
  });
  const checkbox = (label, initial, onChange) => {
    const box = el('input', {type: 'checkbox', checked: initial});
    box.addEventListener('change', () => onChange(box.checked));
    return el('label', {}, [box, ` ${label}`]);
  };
  const filter = el('input', {type: 'text', placeholder: 'filter', id: 'logs-filter'});
  filter.addEventListener('input', () => {
    state.filter = filter.value;
    render();
  });
  const levelFilter = el('select', {id: 'logs-level-filter'}, [
    el('option', {value: '0', text: 'all levels'}),
    el('option', {value: '10', text: 'debug and above'}),
    el('option', {value: '20', text: 'info and above'}),
    el('option', {value: '30', text: 'warn and above'}),
    el('option', {value: '40', text: 'error only'}),
  ]);
  levelFilter.addEventListener('change', () => {
    state.minRank = Number(levelFilter.value);
    render();
  });
  const curl =
      typeof location !== 'undefined' ? `curl -fsSJO "${location.origin}${EXPORT_PATH}"` : '';

  const panel = el('div', { class: 'grid' }, [
    card('Logs', [
      el('div', { class: 'controls' }, [
        checkbox('autoscroll', true, (v) => {
          state.autoscroll = v;
          scroll();
        }),
        checkbox('show attrs', false, (v) => {
          state.showAttrs = v;
          render();
        }),
        pause,
        download,
        el('button', {
          text: 'Clear',
          onclick: () => {
            state.events = [];
            state.paused = state.paused ? [] : null;
            render();
          },
        }),
      ]),
      el('div', { class: 'controls' }, [el('code', { class: 'mono', id: 'logs-curl', text: curl })]),
      el('div', { class: 'controls' }, [filter, levelFilter, el('label', {}, ['runtime level ', levelSelect]), applyButton, levelNote]),
      errors,
      view,
    ]),
  ]);

  async function start() {
    const [recent, level] = await Promise.allSettled(
        [getJSON('/api/logs?limit=500'), getJSON('/api/log-level'), loadStatus()]);
    if (recent.status === 'fulfilled')
      add((recent.value && recent.value.events) || []);
    else
      fail('loading initial logs', recent.reason);
    if (level.status === 'fulfilled')
      showLevel(level.value);
    else
      fail('loading the runtime level', level.reason);
    setBusy(false);
    try {
      const stream = new EventSource('/api/logs/stream');
      stream.addEventListener('open', () => connection('ok', 'Logs: connected'));
      stream.addEventListener('error', () => connection('warn', 'Logs: connecting'));
      stream.addEventListener('log', (msg) => {
        let ev;
        try {
          ev = JSON.parse(msg.data);
        } catch {
          return;  // a frame that is not an event
        }
        add([ev]);
      });
    } catch (err) {
      fail('starting the log stream', err);
    }
  }

  return {
    panel,
    activate() {
      shown = true;
      scroll();
    },
    deactivate() {
      shown = false;
    },
    start,
  };
}

// ---------------------------------------------------------------------------------------------
// Shell

async function probe(path) {
  try {
    const resp = await fetch(path, {cache: 'no-store'});
    return {status: resp.status, body: await resp.text()};
  } catch (err) {
    return {error: String(err)};
  }
}

const TOKEN_KEY = 'grellix.token';

// issue 74: the launcher page POSTs the token; the answer carries it in a meta element. It
// goes to this tab's sessionStorage, the element out of the page, and /ui is loaded again
// with GET in place of the POST's history entry (whose body holds the token). reload: that
// load is under way, nothing else to do. Storage refused: the token is kept in memory only.
export function takeHandedToken(win = window) {
  const meta = win.document && win.document.querySelector('meta[name="grellix-token"]');
  if (!meta) return {token: '', reload: false};
  const token = meta.getAttribute('content') || '';
  meta.remove();
  let stored = false;
  try {
    win.sessionStorage.setItem(TOKEN_KEY, token);
    stored = win.sessionStorage.getItem(TOKEN_KEY) === token;
  } catch {
    stored = false;
  }
  if (!stored || !token) return {token, reload: false};
  const loc = win.location;
  win.location.replace(`${loc.pathname}${loc.search}${loc.hash}`);
  return {token, reload: true};
}

// The admin token, read once: handed over by the launcher page (handed), else from the address
// (?token= or #token=, a login from another machine), else from this tab's sessionStorage (a
// reload). An address holding it is replaced without it.
export function readToken(win = window, handed = '') {
  const loc = win.location;
  const query = new URLSearchParams(loc.search);
  const fragment = new URLSearchParams(loc.hash.replace(/^#/, ''));
  const given = handed || query.get('token') || fragment.get('token') || '';
  let store = null;
  try {
    store = win.sessionStorage;
  } catch {
    store = null;
  }
  let token = given;
  try {
    if (given) {
      store?.setItem(TOKEN_KEY, given);
    } else {
      token = store?.getItem(TOKEN_KEY) || '';
    }
  } catch {
    // Storage refused: the token lives in memory only.
  }
  if (query.has('token') || fragment.has('token')) {
    query.delete('token');
    const search = query.toString();
    const hash = fragment.has('token') ? '' : loc.hash;
    win.history.replaceState(null, '', `${loc.pathname}${search ? `?${search}` : ''}${hash}`);
  }
  return token;
}

export function mount(doc = document) {
  const root = doc.getElementById('app');
  if (!root) throw new Error('grellix: mount element #app is missing');
  const handed = takeHandedToken();
  if (handed.reload) return;
  TOKEN = readToken(window, handed.token);

  const health = badgeNode('warn', 'Health: …', {id: 'badge-health'});
  const ready = badgeNode('warn', 'Ready: …', {id: 'badge-ready'});
  const logsBadge = badgeNode('warn', 'Logs: connecting', {id: 'badge-logs'});

  const logs = logsTab((kind, text) => setBadge(logsBadge, kind, text));
  const builders = {
    overview: overviewTab,
    metrics: metricsTab,
    oauth: oauthTab,
    harpoon: harpoonTab,
    system: systemTab,
    quarn: quarnTab,
    logs: () => logs
  };
  const tabs = TABS.map((t) => {
    const impl = builders[t.id]();
    const panel =
        el('section', {class: 'panel', id: `panel-${t.id}`, role: 'tabpanel', hidden: true},
           [impl.panel]);
    const button = el('button', {
      class: 'tab',
      id: `tab-${t.id}`,
      role: 'tab',
      'aria-selected': 'false',
      'aria-controls': `panel-${t.id}`,
      text: t.label,
      onclick: () => {
        history.replaceState(null, '', `${location.pathname}${location.search}#${t.id}`);
        select(t.id);
      },
    });
    return {...t, impl, panel, button};
  });
  let selected = null;

  function select(id) {
    const chosen = tabs.find((t) => t.id === tabFromHash(id));
    if (chosen === selected) return;
    if (selected) selected.impl.deactivate();
    for (const t of tabs) {
      t.panel.hidden = t !== chosen;
      t.button.setAttribute('aria-selected', String(t === chosen));
      t.button.classList.toggle('active', t === chosen);
    }
    selected = chosen;
    chosen.impl.activate();
  }

  root.replaceChildren(
      el('header', {class: 'topbar'},
         [
           el('span', {class: 'brand', text: 'grellix'}),
           el('span', {class: 'subtitle', text: 'admin UI at / and /ui'}),
           el('span', {class: 'badges'}, [health, ready, logsBadge]),
         ]),
      el('nav', {class: 'tabs', role: 'tablist'},
         [
           ...tabs.map((t) => t.button),
           el('a', {
             class: 'tab-link',
             href: '/metrics',
             target: '_blank',
             rel: 'noopener',
             text: '/metrics ↗'
           }),
         ]),
      el('main', {}, tabs.map((t) => t.panel)),
  );
  select(location.hash);
  window.addEventListener('hashchange', () => select(location.hash));

  const probes = async () => {
    const [h, r] = await Promise.all([probe('/healthz'), probe('/readyz')]);
    const hb = probeBadge('Health', h, false);
    setBadge(health, hb.kind, hb.text);
    const rb = probeBadge('Ready', r, true);
    setBadge(ready, rb.kind, rb.text);
  };
  probes();
  setInterval(probes, 5000);
  logs.start();
}

if (typeof document !== 'undefined') mount();
