// Loads the admin page at the URL given and waits until the log line holding the text given
// is rendered and the log stream is connected; then prints the page's DOM. Exit 1 on failure.
//
//   node tests/e2e/browser/render-log.mjs <ui url> <text>
import {runPageCheck} from './chromium.mjs';

const [url, text] = process.argv.slice(2);
await runPageCheck('render-log', async (page) => {
  await page.goto(url);
  await page.locator('#log-lines .logline', {hasText: text}).first().waitFor({
    state: 'attached',
    timeout: 60000
  });
  await page.locator('#badge-logs[data-kind="ok"]').waitFor({state: 'attached', timeout: 60000});
  return page.content();
});
