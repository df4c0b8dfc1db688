// The admin page in a real headless Chromium against the static fixture server: fragment
// routing, badges, Harpoon's requests when disabled, the 5000-line log cap and text-only
// rendering, the download question, the Metrics note, and the Assistant's event cap and
// stream lifetime. Polls are driven with the browser clock, never waited for.
//
//   node --test tests/e2e/browser/
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {chromiumPath, launch} from './chromium.mjs';
import {logEvent, startFixture, TOKEN} from './fixture.mjs';

const skip = chromiumPath() ? false : 'chromium is not installed (scripts/setup installs it)';
let browser;

before(async () => {
  if (!skip) browser = await launch();
});
after(async () => {
  if (browser) await browser.close();
});

// Waits for a condition on the fixture's side (requests made, streams open).
async function until(what, predicate) {
  for (let i = 0; i < 600; i++) {
    if (predicate()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`timed out waiting for ${what}`);
}

// A fresh page on a fresh fixture with the browser clock installed before load.
async function open(t, overrides = {}, fragment = '') {
  const fixture = await startFixture(overrides);
  const context = await browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  await page.clock.install();
  await page.goto(fixture.ui + fragment);
  t.after(async () => {
    await context.close();
    await fixture.close();
    assert.deepEqual(errors, []);
  });
  return {fixture, page};
}

const kind = (page, id) => page.locator(`#${id}`).getAttribute('data-kind');

test('fragment routing: #system, an unknown fragment, a click on Logs', {skip}, async (t) => {
  const {page} = await open(t, {}, '#system');
  await page.locator('#panel-system').waitFor({state: 'visible'});
  assert.equal(await page.locator('#tab-system').getAttribute('aria-selected'), 'true');
  assert.equal(await page.locator('#panel-overview').isHidden(), true);

  await page.evaluate(() => (location.hash = '#no-such-tab'));
  await page.locator('#panel-overview').waitFor({state: 'visible'});
  assert.equal(await page.locator('#panel-system').isHidden(), true);

  const length = await page.evaluate(() => history.length);
  await page.locator('#tab-logs').click();
  await page.locator('#panel-logs').waitFor({state: 'visible'});
  assert.equal(await page.evaluate(() => location.hash), '#logs');
  assert.equal(await page.evaluate(() => history.length), length);
  assert.equal(await page.locator('#tab-logs').getAttribute('aria-selected'), 'true');
});

test(
    'badges: Ready amber for a pending 503, red for another; Health and Logs ok', {skip},
    async (t) => {
      let ready = {status: 503, text: 'oauth discovery pending\n'};
      const {page} = await open(t, {'/readyz': () => ready});
      await page.locator('#badge-ready[data-kind="warn"]').waitFor();
      assert.equal(
          await page.locator('#badge-ready').textContent(), 'Ready: oauth discovery pending');
      await page.locator('#badge-health[data-kind="ok"]').waitFor();
      assert.equal(await page.locator('#badge-health').textContent(), 'Health: ok');
      await page.locator('#badge-logs[data-kind="ok"]').waitFor();
      assert.equal(await page.locator('#badge-logs').textContent(), 'Logs: connected');

      ready = {status: 503, text: ''};
      await page.clock.runFor(5000);
      await page.locator('#badge-ready[data-kind="bad"]').waitFor();
      assert.equal(await page.locator('#badge-ready').textContent(), 'Ready: HTTP 503');
    });

test('Harpoon disabled: only status requests, one per refresh', {skip}, async (t) => {
  const {fixture, page} = await open(t, {}, '#harpoon');
  await page.locator('#harpoon-reason').waitFor();
  assert.equal(await page.locator('#harpoon-reason').textContent(), 'no targets configured');
  for (let n = 2; n <= 3; n++) {
    await page.clock.runFor(5000);
    await until(`status request ${n}`, () => fixture.count('/api/harpoon/status') >= n);
  }
  await page.locator('#panel-harpoon').getByRole('button', {name: 'Refresh'}).click();
  await until('status request 4', () => fixture.count('/api/harpoon/status') >= 4);
  assert.equal(fixture.count('/api/harpoon/targets'), 0);
  assert.equal(fixture.count('/api/harpoon/calls'), 0);
  // Leaving the tab stops its timer.
  await page.locator('#tab-logs').click();
  const seen = fixture.count('/api/harpoon/status');
  await page.clock.runFor(15000);
  await page.evaluate(() => fetch('/healthz'));  // a round trip, so a due poll would be recorded
  assert.equal(fixture.count('/api/harpoon/status'), seen);
});

test(
    'logs: the first 500, streamed lines, the 5000 cap, markup shown as text', {skip},
    async (t) => {
      const hostile = '<img src=x onerror="window.__hit=1">';
      const initial = [logEvent(1, hostile, {attrs: {component: 'poll', request_id: 'r-1'}})];
      for (let i = 2; i <= 500; i++) initial.push(logEvent(i, `initial ${i}`));
      const {fixture, page} = await open(t, {'/api/logs': {json: {events: initial}}}, '#logs');
      await page.locator('#log-lines .logline', {hasText: 'initial 500'}).waitFor({
        state: 'attached'
      });
      assert.equal(fixture.requests.find((r) => r.path === '/api/logs').search, '?limit=500');
      const first = await page.locator('#log-lines .logline').first().textContent();
      assert.equal(first, `2026-01-02T03:04:05.001Z INFO [poll] ${hostile} req=r-1`);
      assert.equal(await page.locator('#log-lines img').count(), 0);

      await until('the log stream', () => fixture.subscribers('/api/logs/stream') === 1);
      const pushed = [];
      for (let i = 501; i <= 5600; i++) pushed.push(logEvent(i, `streamed ${i}`));
      fixture.push('/api/logs/stream', 'log', pushed);
      await page.locator('#log-lines .logline', {hasText: 'streamed 5600'}).waitFor({
        state: 'attached'
      });
      assert.equal(await page.locator('#log-lines .logline').count(), 5000);
      assert.equal(
          await page.locator('#log-lines .logline').first().textContent(),
          '2026-01-02T03:04:05.601Z INFO streamed 601');
      assert.equal(await page.evaluate(() => window.__hit), undefined);

      // The filter works over the kept list.
      await page.locator('#logs-filter').fill('streamed 560');
      assert.equal(await page.locator('#log-lines .logline').count(), 1);
    });

// issue 30 decided: the list is scrolled to its newest line when the tab is shown, not while
// its panel is hidden.
test('logs: opening the tab shows the newest line', {skip}, async (t) => {
  const initial = [];
  for (let i = 1; i <= 500; i++) initial.push(logEvent(i, `initial ${i}`));
  const {page} = await open(t, {'/api/logs': {json: {events: initial}}}, '#overview');
  await page.locator('#log-lines .logline', {hasText: 'initial 500'}).waitFor({state: 'attached'});
  await page.locator('#tab-logs').click();
  await page.locator('#panel-logs').waitFor({state: 'visible'});
  await page.clock.runFor(100);
  const atEnd = () => page.evaluate(() => {
    const view = document.getElementById('log-lines');
    return view.scrollHeight > view.clientHeight &&
        view.scrollTop + view.clientHeight >= view.scrollHeight - 2;
  });
  assert.equal(await atEnd(), true);
});

test('download: no question at info, the question at debug with raw HTTP logging', {skip}, async (t) => {
  let level = 'info';
  const {fixture, page} = await open(
      t, {
        '/api/status':
            {json: {version: 'x', uptime_seconds: 1, channels: [], raw_http_logging_enabled: true}},
        '/api/log-level': () => ({json: {level, supported_levels: ['debug', 'info', 'warn']}}),
      },
      '#logs');
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.dismiss();
  });
  await page.locator('#log-level-note', {hasText: 'runtime log level: info'}).waitFor();
  assert.match(
      await page.locator('#logs-curl').textContent(),
      /^curl -fsSJO "http:\/\/127\.0\.0\.1:\d+\/api\/logs\/export\?minutes=30"$/);
  const download = page.waitForEvent('download');
  await page.locator('#logs-download').click();
  assert.match((await download).suggestedFilename(), /^grellix-logs-\d{8}T\d{6}Z\.tar\.gz$/);
  assert.deepEqual(dialogs, []);
  assert.equal(fixture.requests.find((r) => r.path === '/api/logs/export').search, '?minutes=30');

  // The level applied is debug now: the same download asks first, and a "no" fetches nothing.
  level = 'debug';
  await page.locator('#log-level').selectOption('debug');
  await page.locator('#log-level-apply').click();
  await page.locator('#log-level-note', {hasText: 'runtime log level: debug'}).waitFor();
  const put = fixture.requests.find((r) => r.method === 'PUT' && r.path === '/api/log-level');
  assert.equal(put.headers['x-grellix-token'], TOKEN);
  const statusReads = fixture.count('/api/status');
  await page.locator('#logs-download').click();
  await until('the question', () => dialogs.length === 1);
  assert.deepEqual(dialogs, [
    'Logs may include sensitive data because debug logging and --log.http-raw-unsafe are enabled. Download logs anyway?',
  ]);
  assert.ok(fixture.count('/api/status') > statusReads, 'the download re-reads the status');
  assert.equal(fixture.count('/api/logs/export'), 1);
});

test('metrics: no agent metrics gives the note and a dash for every figure', {skip}, async (t) => {
  const {page} =
      await open(t, {'/metrics': {text: '# HELP up x\nup 1\nprocess_open_fds 12\n'}}, '#metrics');
  await page.locator('#metrics-note').waitFor();
  assert.equal(
      await page.locator('#metrics-note').textContent(),
      'No agent metrics were found; inspect /metrics.');
  const values = await page.locator('#metric-figures .value').allTextContents();
  assert.deepEqual(values, ['—', '—', '—', '—', '—']);
});

test(
    'assistant: state badge, 200-event cap, stream only while shown, empty prompt', {skip},
    async (t) => {
      const {fixture, page} = await open(
          t, {
            '/api/quarn/status': {
              json: {
                state: 'ready',
                command: 'quarn',
                running: true,
                starting: false,
                ready: true,
                initialized: true,
                account: {type: 'pellora', email: 'dev@example.test', plan_type: 'pro'},
                thread: {id: 'thr_1'}
              },
            },
          },
          '#quarn');
      await page.locator('#quarn-state[data-kind="ok"]').waitFor();
      assert.equal(await page.locator('#quarn-state').textContent(), 'ready');
      await until(
          'the assistant stream', () => fixture.subscribers('/api/quarn/events/stream') === 1);
      assert.equal(
          fixture.requests.find((r) => r.path === '/api/quarn/events/stream').search,
          `?token=${TOKEN}`);
      assert.equal(
          fixture.requests.find((r) => r.path === '/api/quarn/status').headers['x-grellix-token'],
          TOKEN);
      const events = [];
      for (let i = 1; i <= 230; i++)
        events.push({
          seq: i,
          time: '2026-01-02T03:04:05Z',
          method: 'item/agentMessage/delta',
          thread_id: 'thr_1',
          turn_id: 't1',
          delta: `${i} `
        });
      fixture.push('/api/quarn/events/stream', 'quarn', events);
      await page.locator('#quarn-event-count', {hasText: '200'}).waitFor({state: 'attached'});

      await page.locator('#quarn-send').click();
      assert.equal(
          await page.locator('#quarn-composer-error').textContent(), 'error: prompt is required');
      assert.equal(fixture.count('/api/quarn/turn/start'), 0);

      await page.locator('#tab-overview').click();
      await until(
          'the stream to close', () => fixture.subscribers('/api/quarn/events/stream') === 0);
    });

// issue 31 decided: Sign in only while logged out; a route's error stays on the page.
test('assistant: sign in only while logged out, its error shown', {skip}, async (t) => {
  let status = {state: 'error', command: 'quarn', ready: false, last_error: 'exit status 9'};
  const {fixture, page} = await open(
      t, {
        '/api/quarn/status': () => ({json: status}),
        '/api/quarn/login/device':
            {status: 502, json: {error: 'initialize: initialize: quarn app-server exited'}},
      },
      '#quarn');
  await page.locator('#quarn-state[data-kind="bad"]').waitFor();
  assert.equal(await page.locator('#quarn-signin').isHidden(), true);
  status = {state: 'logged_out', command: 'quarn', ready: true, requires_velmar_auth: true};
  await page.clock.runFor(7000);
  await page.locator('#quarn-signin').waitFor({state: 'visible'});
  await page.locator('#quarn-signin').click();
  await page.locator('#quarn-action-error', {hasText: 'quarn app-server exited'}).waitFor();
  assert.equal(
      await page.locator('#quarn-action-error').textContent(),
      'error: 502 initialize: initialize: quarn app-server exited');
  assert.equal(fixture.count('/api/quarn/login/device'), 1);
  // A status poll later, the error is still there.
  const polls = fixture.count('/api/quarn/status');
  await page.clock.runFor(7000);
  await until('another status poll', () => fixture.count('/api/quarn/status') > polls);
  assert.equal(
      await page.locator('#quarn-action-error').textContent(),
      'error: 502 initialize: initialize: quarn app-server exited');
});

// issue 67: a stream the agent refuses (403) is not reopened, and the tab says why.
test('assistant: a refused stream stops and says why', {skip}, async (t) => {
  const refused = {status: 403, json: {error: 'admin UI token required: open the web UI URL'}};
  const {fixture, page} = await open(
      t, {'/api/quarn/events/stream': refused, '/api/quarn/events': refused}, '#quarn');
  await page.locator('#quarn-stream-note', {hasText: 'stream stopped: 403 admin UI token required'})
      .waitFor();
  assert.equal(
      await page.locator('#quarn-stream-note').textContent(),
      'stream stopped: 403 admin UI token required: open the web UI URL');
  // Later polls leave the stream alone.
  await page.clock.runFor(60000);
  await until('a status poll', () => fixture.count('/api/quarn/status') > 2);
  assert.equal(fixture.count('/api/quarn/events/stream'), 1);
});

const readyStatus = {
  state: 'ready',
  command: 'quarn',
  running: true,
  starting: false,
  ready: true,
  initialized: true,
  account: {type: 'pellora', email: 'dev@example.test', plan_type: 'pro'},
  thread: {id: 'thr_1'}
};

// issue 74: a turn answered while the stream was refused is shown once the stream is back: the
// tab fetches the kept events after a reopen and merges them by seq.
test('assistant: what happened while the stream was away is shown once it is back', {skip},
     async (t) => {
       let refuse = true;
       let kept = [];
       const {fixture, page} = await open(
           t, {
             '/api/quarn/status': {json: readyStatus},
             '/api/quarn/events/stream': () =>
                 refuse ? {status: 503, text: 'too many open event streams\n'} : undefined,
             '/api/quarn/events': () => ({json: {events: kept}}),
           },
           '#quarn');
       await page.locator('#quarn-stream-note', {hasText: 'stream stopped'}).waitFor();
       refuse = false;
       kept = [
         {
           seq: 1,
           method: 'item/completed',
           thread_id: 'thr_1',
           turn_id: 'turn_1',
           payload: {params: {item: {type: 'userMessage', content: [{type: 'text', text: 'Hello'}]}}}
         },
         {
           seq: 2,
           method: 'item/completed',
           thread_id: 'thr_1',
           turn_id: 'turn_1',
           payload: {params: {item: {type: 'agentMessage', text: 'answered while away'}}}
         },
         {seq: 3, method: 'turn/completed', thread_id: 'thr_1', turn_id: 'turn_1'},
       ];
       await page.clock.runFor(5000);
       await until(
           'the stream to reopen', () => fixture.subscribers('/api/quarn/events/stream') === 1);
       await page.locator('#quarn-transcript', {hasText: 'answered while away'}).waitFor();
       // Merged by seq: an event the stream brings again is not shown twice.
       fixture.push('/api/quarn/events/stream', 'quarn', [kept[1]]);
       await page.locator('#quarn-event-count', {hasText: '3'}).waitFor({state: 'attached'});
     });

// issue 74: without the token the badges say so, not a state; a send into a chat the restarted
// app-server no longer knows says to start a New chat.
test('assistant: neutral badges without the token; a lost chat says New chat', {skip},
     async (t) => {
       const fixture = await startFixture({'/api/quarn/status': {json: readyStatus}});
       const context = await browser.newContext();
       const page = await context.newPage();
       t.after(async () => {
         await context.close();
         await fixture.close();
       });
       await page.goto(`${fixture.base}/ui#quarn`);
       await page.locator('#quarn-state', {hasText: 'needs the token'}).waitFor();
       assert.equal(await page.locator('#quarn-account').textContent(), 'needs the token');
       assert.equal(fixture.count('/api/quarn/status'), 0);

       const {page: signed} = await open(
           t, {
             '/api/quarn/status': {json: readyStatus},
             '/api/quarn/turn/start':
                 {status: 502, json: {error: 'thread/inject_items: thread not found: thr_1'}},
           },
           '#quarn');
       await signed.locator('#quarn-state[data-kind="ok"]').waitFor();
       await signed.locator('#quarn-prompt').fill('hi');
       await signed.locator('#quarn-send:not([disabled])').click();
       await signed.locator('#quarn-action-error', {hasText: 'start a New chat'}).waitFor();
     });

// issue 67: at a phone's width a long value wraps inside its card, and a 5,000-character word
// inside its message box, as the log view's lines do.
test('narrow window: long values and words wrap inside their boxes', {skip}, async (t) => {
  const version = `0.0.7+${'2d24cf702f2899e6a0d3'.repeat(3)}`;
  const {fixture, page} = await open(
      t, {
        '/api/status': {
          json: {version, uptime_seconds: 1, channels: [], raw_http_logging_enabled: false}
        },
        '/api/quarn/status': {
          json: {
            state: 'ready',
            command: 'quarn',
            running: true,
            ready: true,
            initialized: true,
            account: {type: 'pellora', email: 'dev@example.test'},
            thread: {id: 'thr_1'}
          }
        },
      });
  await page.setViewportSize({width: 420, height: 900});
  await page.getByText(version).first().waitFor();
  const overflowing = (selector) => page.locator(selector).evaluateAll(
      (nodes) => nodes.filter((n) => n.scrollWidth > n.clientWidth + 1).map((n) => n.textContent));
  assert.deepEqual(await overflowing('#panel-overview .card'), []);

  await page.locator('#tab-quarn').click();
  await until('the assistant stream', () => fixture.subscribers('/api/quarn/events/stream') === 1);
  const word = 'x'.repeat(5000);
  fixture.push('/api/quarn/events/stream', 'quarn', [{
                 seq: 1,
                 time: '2026-01-02T03:04:05Z',
                 method: 'item/agentMessage/delta',
                 thread_id: 'thr_1',
                 turn_id: 't1',
                 delta: word
               }]);
  await page.locator('.msg.assistant', {hasText: word}).waitFor();
  assert.deepEqual(await overflowing('#panel-quarn .msg'), []);
  assert.deepEqual(await overflowing('#panel-quarn .card'), []);
});
