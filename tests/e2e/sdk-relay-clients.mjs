// Two SDK clients whose request IDs run in step (each numbers from 0), reaching a channel of the
// agent through the fake tunnel service: each message is queued as a tunnel command
// (POST /test/enqueue), and what the agent posts for it (GET /test/responses) comes back to the
// client that sent it. A calls the long-running tool; B calls the same a moment later and
// aborts its own call. Prints one JSON document: {A: {ok, text|error}, B: {ok, text|error}}.
// Usage: node sdk-relay-clients.mjs <fake base URL> <channel> <duration s>
import { Client } from '@modelcontextprotocol/sdk/client/index.js';

const [base, channel, duration] = process.argv.slice(2);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

class RelayTransport {
  constructor(tag) {
    this.tag = tag;
    this.sent = 0;
    this.delivered = new Map(); // request ID of a command -> posts delivered
  }
  async start() {
    this.polling = true;
    this.loop = (async () => {
      while (this.polling) {
        await this.poll().catch((err) => this.onerror?.(err));
        await sleep(50);
      }
    })();
  }
  async poll() {
    const res = await fetch(`${base}/test/responses`);
    const posts = await res.json();
    const seen = new Map();
    for (const p of posts) {
      if (!this.delivered.has(p.request_id)) continue;
      const n = (seen.get(p.request_id) || 0) + 1;
      seen.set(p.request_id, n);
      if (n <= this.delivered.get(p.request_id)) continue;
      this.delivered.set(p.request_id, n);
      const body = p.body || {};
      if (body.resp_json && typeof body.resp_json === 'object') this.onmessage?.(body.resp_json);
    }
  }
  async send(message) {
    const id = `${this.tag}-${++this.sent}`;
    this.delivered.set(id, 0);
    const command = {
      request_id: id,
      shard_token: `shard-${id}`,
      command_type: 'jsonrpc',
      channel,
      jsonrpc: message,
      headers: {
        'X-Request-Id': [`cp-${id}`],
        Accept: ['application/json, text/event-stream'],
        'Content-Type': ['application/json'],
      },
    };
    const res = await fetch(`${base}/test/enqueue`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(command),
    });
    if (!res.ok) throw new Error(`enqueue: ${res.status}`);
  }
  async close() {
    this.polling = false;
    await this.loop;
    this.onclose?.();
  }
}

const longCall = { name: 'trigger-long-running-operation', arguments: { duration: Number(duration), steps: 2 } };
const outcome = (p) =>
  p.then(
    (r) => ({ ok: true, text: (r.content || []).map((c) => c.text).join(' ') }),
    (err) => ({ ok: false, error: String(err && err.message ? err.message : err) }),
  );

const timer = setTimeout(() => {
  process.stderr.write('sdk-relay-clients: no outcome within 90s\n');
  process.exit(1);
}, 90000);
try {
  const a = new Client({ name: 'relay-a', version: '1.0.0' });
  const b = new Client({ name: 'relay-b', version: '1.0.0' });
  const ta = new RelayTransport('A');
  const tb = new RelayTransport('B');
  await a.connect(ta);
  await b.connect(tb);
  const pa = outcome(a.callTool(longCall, undefined, { timeout: 60000 }));
  await sleep(300);
  const abort = new AbortController();
  const pb = outcome(b.callTool(longCall, undefined, { signal: abort.signal, timeout: 60000 }));
  await sleep(700);
  abort.abort('B cancels its own call');
  const out = { A: await pa, B: await pb };
  await ta.close();
  await tb.close();
  clearTimeout(timer);
  process.stdout.write(JSON.stringify(out) + '\n');
} catch (err) {
  process.stderr.write(`sdk-relay-clients: ${err && err.stack ? err.stack : err}\n`);
  process.exit(1);
}
