// Opens the Assistant tab of the admin page at the URL given, waits for the state "ready",
// starts a chat, sends the prompt given from the composer and waits until the answer holding
// the text given has streamed into the transcript, as text: no element made of it, no script
// run. Prints "assistant chat ok"; exit 1 on failure.
//
//   node tests/e2e/browser/assistant-chat.mjs <ui url> <prompt> <answer text>
import {runPageCheck} from './chromium.mjs';

const [url, prompt, answer] = process.argv.slice(2);
await runPageCheck('assistant-chat', async (page) => {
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
  return 'assistant chat ok\n';
});
