// The page's pure helpers, imported from the embedded module itself.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import * as app from '../../../src/adminui/assets/app.js';

test('uptime text', () => {
  const cases = [
    [0, '0s'],
    [7205, '2h 5s'],
    [90061, '1d 1h 1m 1s'],
    [86400, '1d 0s'],
    [-3, '0s'],
  ];
  for (const [seconds, want] of cases)
    assert.equal(app.formatUptime(seconds), want, String(seconds));
});

test('tab from fragment', () => {
  for (const [hash, want] of [
           ['#system', 'system'], ['#quarn', 'quarn'], ['', 'overview'], ['#System', 'overview'],
           ['#x', 'overview']]) {
    assert.equal(app.tabFromHash(hash), want, hash);
  }
});

test('probe badges', () => {
  const cases = [
    [{status: 200, body: ' ok \n'}, true, 'ok', 'Ready: ok'],
    [{status: 200, body: ''}, true, 'ok', 'Ready: ok'],
    [
      {status: 503, body: 'OAuth discovery PENDING'}, true, 'warn', 'Ready: OAuth discovery PENDING'
    ],
    [{status: 503, body: 'pending'}, false, 'bad', 'Ready: pending'],
    [{status: 503, body: 'main child gone'}, true, 'bad', 'Ready: main child gone'],
    [{status: 500, body: ''}, true, 'bad', 'Ready: HTTP 500'],
    [{error: 'TypeError'}, true, 'bad', 'Ready: error'],
  ];
  for (const [answer, pending, kind, text] of cases)
    assert.deepEqual(app.probeBadge('Ready', answer, pending), {kind, text});
});

test('prometheus parse and the three-pass lookup', () => {
  const samples = app.parsePrometheus(
      [
        '# HELP x y',
        'grellix_commands_poll_cycles_total 3',
        'grellix_commands_poll_cycles_total{shard="b"} 4 1700000000000',
        'commands_poll_errors_total 1e1',
        'a_commands_queue_length_extra 7',
        'commands_queue_length_extra 5',
        'bad_value NaN',
        'inf_value +Inf',
        'not a sample line',
        '',
      ].join('\n'),
  );
  assert.deepEqual(samples.get('grellix_commands_poll_cycles_total'), [3, 4]);
  assert.equal(samples.has('bad_value'), false);
  assert.equal(samples.has('inf_value'), false);
  // exact, then shortest suffix, then shortest containing
  assert.deepEqual(app.lookupMetric(samples, ['commands_poll_errors_total']), [10]);
  assert.deepEqual(
      app.lookupMetric(samples, ['commands_poll_cycles_total', 'commands_poll_cycles']), [3, 4]);
  assert.deepEqual(app.lookupMetric(samples, ['commands_queue_length']), [5]);
  assert.equal(app.lookupMetric(samples, ['nothing']), null);
});

test('metric figures', () => {
  const text = [
    'commands_poll_last_successful_timestamp_seconds 1700000000',
    'commands_poll_last_successful_timestamp_seconds 1699999990',
    'commands_poll_cycles_total 2',
    'commands_poll_cycles_total 3',
    'commands_queue_length 1',
    'commands_queue_capacity 20',
    'dispatcher_worker_pool_occupancy 4',
    'dispatcher_worker_pool_capacity 10',
    'commands_poll_errors_total 6',
  ].join('\n');
  const {figures, note} = app.metricFigures(app.parsePrometheus(text), 1700000065000);
  assert.deepEqual(figures, {
    'Last poll success': '2023-11-14T22:13:20.000Z (1m 5s ago)',
    'Poll cycles': '5',
    Queue: '1 / 20',
    'Worker pool': '4 / 10',
    'Poll errors': '6',
  });
  assert.equal(note, null);
  const other = app.metricFigures(app.parsePrometheus('grellix_commands_seen 1\nup 1'));
  assert.match(other.note, /could not be matched.*grellix_commands_seen/);
  assert.equal(other.figures['Poll cycles'], '—');
});

test('log levels and lines', () => {
  for (const [level, rank] of [
           ['DEBUG', 10], ['INFO', 20], ['INFO+2', 20], ['WARN', 30], ['ERROR', 40], ['TRACE', 0],
           ['', 0]]) {
    assert.equal(app.levelRank(level), rank, level);
  }
  const ev = {
    time: '2026-01-02T04:04:05.5+01:00',
    level: 'WARN',
    message: 'poll failed',
    attrs: {
      component: 'poll',
      request_id: 'r',
      tunnel_request_id: 't',
      session_id: 's',
      error: {code: 1},
      retry_in_ms: 500,
      poll_timeout_ms: 0,
      other: 'x'
    },
  };
  assert.equal(
      app.logLineText(ev),
      '2026-01-02T03:04:05.500Z WARN [poll] poll failed req=r ts=t sess=s error={"code":1} retry_in_ms=500 poll_timeout_ms=0');
  assert.ok(app.logLineText(ev, true).endsWith(JSON.stringify(ev.attrs)));
  assert.equal(app.logMatches(ev, 'OTHER', 0), true, 'the filter sees every attribute');
  assert.equal(app.logMatches(ev, '', 40), false);
  assert.equal(app.logMatches({...ev, attrs: undefined}, 'poll failed', 30), true);
});

test('download question only at debug with raw HTTP logging', () => {
  for (const [level, raw, want] of [
           ['debug', true, true], ['debug', false, false], ['info', true, false],
           ['warn', true, false]]) {
    assert.equal(app.needsDownloadConfirm(level, raw), want, `${level} ${raw}`);
  }
});

test('harpoon call key', () => {
  assert.equal(
      app.harpoonCallKey(
          {timestamp: 't', label: 'l', method: 'GET', url: 'u', status: 200, latency_ms: 9}),
      't|l|GET|u|200');
});

test('assistant state badges', () => {
  const cases = {
    ready: ['ok', 'ready'],
    logged_out: ['warn', 'logged out'],
    starting: ['warn', 'starting'],
    not_ready: ['warn', 'not ready'],
    quarn_missing: ['bad', 'quarn missing'],
    app_server_unsupported: ['bad', 'app-server unsupported'],
    error: ['bad', 'error'],
  };
  for (const [state, [kind, label]] of Object.entries(cases))
    assert.deepEqual(app.quarnStateBadge(state), {kind, label});
});

// issue 31 decided: Sign in only in the logged-out state, with no login pending.
test('assistant sign-in offer', () => {
  const cases = [
    [{state: 'logged_out'}, true, true],
    [{state: 'logged_out'}, false, false],
    [{state: 'logged_out', login: {pending: true}}, true, false],
    [{state: 'logged_out', login: {pending: false}}, true, true],
    [{state: 'ready', account: {type: 'pellora'}}, true, false],
    [{state: 'quarn_missing'}, true, false],
    [{state: 'app_server_unsupported'}, true, false],
    [{state: 'error', last_error: 'start process: exec: "quarn": not found'}, true, false],
    [{state: 'starting'}, true, false],
    [{state: 'not_ready'}, true, false],
    [null, true, false],
  ];
  for (const [status, token, want] of cases)
    assert.equal(app.quarnCanSignIn(status, token), want, JSON.stringify(status));
});

test('oauth timeline', () => {
  const view = {
    discovery_urls: [
      'https://mcp.example/.well-known/oauth-protected-resource/mcp',
      'https://mcp.example/.well-known/oauth-protected-resource'
    ],
    www_authenticate_probe: {attempted: true, error: 'no challenge'},
    metadata_source: 'well_known',
    metadata: {
      url: 'https://mcp.example/.well-known/oauth-protected-resource',
      status_code: 200,
      headers: {'Content-Type': ['application/json']},
      body: {authorization_servers: ['https://as.example']},
      attempts: [
        {
          url: 'https://mcp.example/.well-known/oauth-protected-resource/mcp',
          source: 'well_known_path',
          tried: true,
          status_code: 404,
          error: '404'
        },
        {
          url: 'https://mcp.example/.well-known/oauth-protected-resource',
          source: 'well_known_root',
          tried: true,
          status_code: 200,
          selected: true
        },
      ],
      auth_server_metadata: {
        attempts: [{
          url: 'https://as.example/.well-known/oauth-authorization-server',
          document: 'oauth-authorization-server',
          path_style: 'root',
          tried: true,
          selected: true,
          status_code: 200
        }]
      },
    },
  };
  const rows = app.buildOAuthTimeline(view);
  assert.deepEqual(
      rows.map((r) => [r.n, r.source, r.status, r.url]),
      [
        [1, 'www_authenticate', 'skipped', '—'],
        [
          2, 'well_known_path', 'error',
          'https://mcp.example/.well-known/oauth-protected-resource/mcp'
        ],
        [
          3, 'well_known_root', 'fetched',
          'https://mcp.example/.well-known/oauth-protected-resource'
        ],
        [
          4, 'auth_server_metadata', 'fetched',
          'https://as.example/.well-known/oauth-authorization-server'
        ],
      ],
  );
  assert.equal(rows[0].detail.error, 'no challenge');
  assert.equal(rows[1].detail.headers, undefined, 'headers only for the selected step');
  assert.deepEqual(rows[2].detail.headers, {'Content-Type': ['application/json']});
  assert.equal(rows[3].step, 'Authorization server metadata oauth-authorization-server (root)');
  // URL fallbacks from the discovery URLs, and pending.
  const pending = app.buildOAuthTimeline({pending: true, discovery_urls: ['a', 'b', 'c']});
  assert.deepEqual(
      pending.map((r) => [r.status, r.url]),
      [['pending', '—'], ['pending', 'b'], ['pending', 'c']]);
  assert.deepEqual(
      app.buildOAuthTimeline({discovery_urls: ['root']}).map((r) => r.url), ['—', '—', 'root']);
  // A failed request: three skipped rows without URLs.
  assert.deepEqual(
      app.buildOAuthTimeline(null).map((r) => [r.status, r.url, r.detail]),
      [['skipped', '—', null], ['skipped', '—', null], ['skipped', '—', null]]);
});

test('transcript grouping', () => {
  const events = [
    {
      seq: 1,
      method: 'item/completed',
      thread_id: 'thr',
      turn_id: 't1',
      payload: {
        method: 'item/completed',
        params: {
          threadId: 'thr',
          turnId: 't1',
          item: {type: 'userMessage', content: [{type: 'text', text: 'hi'}]}
        }
      }
    },
    {seq: 2, method: 'item/agentMessage/delta', thread_id: 'thr', turn_id: 't1', delta: 'Hel'},
    {seq: 3, method: 'item/agentMessage/delta', thread_id: 'thr', turn_id: 't1', delta: 'lo'},
    {
      seq: 4,
      method: 'item/commandExecution/outputDelta',
      payload: {params: {threadId: 'thr', turnId: 't1', delta: 'ls\n'}}
    },
    {
      seq: 5,
      method: 'turn/completed',
      thread_id: 'thr',
      turn_id: 't1',
      payload: {params: {threadId: 'thr', turn: {id: 't1', status: 'completed'}}}
    },
    {
      seq: 6,
      method: 'item/agentMessage/delta',
      thread_id: 'other',
      turn_id: 't9',
      delta: 'elsewhere'
    },
    {seq: 7, method: 'item/agentMessage/delta', thread_id: 'thr', delta: 'no turn '},
    {seq: 8, method: 'item/agentMessage/delta', thread_id: 'thr', delta: 'shared'},
  ];
  const turns = app.groupTranscript(events, 'thr');
  assert.equal(turns.length, 1, 'deltas without a turn join the current turn');
  assert.equal(turns[0].user, 'hi');
  assert.equal(turns[0].assistant, 'Hellono turn shared');
  assert.equal(turns[0].output, 'ls\n');
  assert.equal(turns[0].status, 'completed');
  assert.deepEqual(
      app.groupTranscript(events.slice(6), 'thr').map((t) => [t.id, t.assistant]),
      [['', 'no turn shared']]);
  assert.equal(app.changesQuarnStatus({method: 'turn/completed'}), true);
  assert.equal(app.changesQuarnStatus({method: 'item/agentMessage/delta'}), false);
});

test('isoUTC and show', () => {
  assert.equal(app.isoUTC('2026-01-02T04:04:05+01:00'), '2026-01-02T03:04:05.000Z');
  assert.equal(app.isoUTC('0001-01-01T00:00:00Z'), '—');
  assert.equal(app.isoUTC(undefined), '—');
  assert.equal(app.show(''), '—');
  assert.equal(app.show(0), '0');
  assert.equal(app.capNewest([1, 2, 3, 4], 2).join(), '3,4');
});

// A window stand-in: an address, a storage and a history that records replaceState.
function fakeWindow(href, stored = {}, storageThrows = false) {
  const u = new URL(href);
  const replaced = [];
  const data = {...stored};
  const storage = {
    getItem: (k) => (k in data ? data[k] : null),
    setItem: (k, v) => {
      data[k] = String(v);
    },
  };
  const win = {
    location: {pathname: u.pathname, search: u.search, hash: u.hash},
    history: {replaceState: (_s, _t, url) => replaced.push(url)},
    get sessionStorage() {
      if (storageThrows) throw new Error('denied');
      return storage;
    },
  };
  return {win, replaced, data};
}

test('token read once and taken out of the address', () => {
  const cases = [
    // [address, stored token, want token, want replaced address (none: untouched)]
    ['http://h/ui?token=abc', null, 'abc', '/ui'],
    ['http://h/ui?token=abc#logs', null, 'abc', '/ui#logs'],
    ['http://h/ui?x=1&token=abc', null, 'abc', '/ui?x=1'],
    ['http://h/ui#token=abc', null, 'abc', '/ui'],
    ['http://h/ui#system', 'kept', 'kept', undefined],
    ['http://h/ui', null, '', undefined],
  ];
  for (const [href, stored, want, address] of cases) {
    const {win, replaced, data} = fakeWindow(href, stored ? {'grellix.token': stored} : {});
    assert.equal(app.readToken(win), want, href);
    assert.deepEqual(replaced, address === undefined ? [] : [address], href);
    if (want) assert.equal(data['grellix.token'], want, href);
  }
  // Storage refused: the token lives in memory, the address is cleaned all the same.
  const {win, replaced} = fakeWindow('http://h/ui?token=abc', {}, true);
  assert.equal(app.readToken(win), 'abc');
  assert.deepEqual(replaced, ['/ui']);
});

// issue 74: the token the launcher page's POST handed over goes from the meta element to this
// tab's sessionStorage, and /ui is loaded again (a GET in place of the POST's entry); with
// storage refused it stays in memory and nothing is loaded again.
test('handed token: stored, the element removed, /ui loaded again', () => {
  for (const refused of [false, true]) {
    const {win, data} = fakeWindow('http://h/ui#quarn', {}, refused);
    let removed = false;
    const loaded = [];
    win.document = {
      querySelector: (sel) => sel === 'meta[name="grellix-token"]' ?
          {getAttribute: () => 'abc', remove: () => (removed = true)} :
          null,
    };
    win.location.replace = (url) => loaded.push(url);
    assert.deepEqual(app.takeHandedToken(win), {token: 'abc', reload: !refused});
    assert.equal(removed, true);
    assert.deepEqual(loaded, refused ? [] : ['/ui#quarn']);
    if (!refused) assert.equal(data['grellix.token'], 'abc');
    assert.equal(app.readToken(win, 'abc'), 'abc');
  }
  const {win} = fakeWindow('http://h/ui');
  win.document = {querySelector: () => null};
  assert.deepEqual(app.takeHandedToken(win), {token: '', reload: false});
});
