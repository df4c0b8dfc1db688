// Opens the Assistant tab of the admin page at the URL given, waits for the state "ready",
// starts a chat, sends the prompt given from the composer and waits until the answer holding
// the text given has streamed into the transcript, as text: no element made of it, no script
// run. Prints "assistant chat ok"; exit 1 on failure.
//
//   node tests/e2e/browser/assistant-chat.mjs <ui url> <prompt> <answer text>
import {launch} from './chromium.mjs';

const [url, prompt, answer] = process.argv.slice(2);
const browser = await launch();
let code = 0;
try {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  await page.goto(`${url}#quarn`);
  await page.locator('#quarn-state[data-kind="ok"]').waitFor({state: 'attached', timeout: 60000});
  const state = await page.locator('#quarn-state').textContent();
  if (state !== 'ready') throw new Error(`state ${state}`);

  await page.locator('#quarn-start').click({timeout: 60000});
  // The composer opens once the status shows the new thread.
  await page.locator('#quarn-prompt').fill(prompt, {timeout: 60000});
  await page.locator('#quarn-send').click({timeout: 60000});
  await page.locator('#quarn-transcript', {hasText: answer}).waitFor({
    state: 'attached',
    timeout: 60000,
  });
  const images = await page.locator('#quarn-transcript img').count();
  if (images !== 0) throw new Error(`${images} image element(s) made from the answer`);
  if (await page.evaluate(() => window.__pwned !== undefined)) throw new Error('the answer ran');
  if (errors.length) throw new Error(`page errors: ${errors.join('; ')}`);
  process.stdout.write('assistant chat ok\n');
} catch (err) {
  process.stderr.write(`assistant-chat: ${err.message}\n`);
  code = 1;
} finally {
  await browser.close();
}
process.exit(code);
