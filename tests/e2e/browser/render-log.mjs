// Loads the admin page at the URL given and waits until the log line holding the text given
// is rendered and the log stream is connected; then prints the page's DOM. Exit 1 on failure.
//
//   node tests/e2e/browser/render-log.mjs <ui url> <text>
import {launch} from './chromium.mjs';

const [url, text] = process.argv.slice(2);
const browser = await launch();
let code = 0;
try {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  await page.goto(url);
  await page.locator('#log-lines .logline', {hasText: text}).first().waitFor({
    state: 'attached',
    timeout: 60000
  });
  await page.locator('#badge-logs[data-kind="ok"]').waitFor({state: 'attached', timeout: 60000});
  if (errors.length) throw new Error(`page errors: ${errors.join('; ')}`);
  process.stdout.write(await page.content());
} catch (err) {
  process.stderr.write(`render-log: ${err.message}\n`);
  code = 1;
} finally {
  await browser.close();
}
process.exit(code);
