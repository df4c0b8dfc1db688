// issue 74: signs in through the launcher page in a persistent Chromium profile, visits the
// Logs and Assistant tabs, checks that the token is out of the address and in this tab's
// sessionStorage, and closes the profile (its files stay for the caller to search). Prints
// "profile ok"; exit 1 on failure.
//
//   node tests/e2e/browser/profile-sign-in.mjs <launcher file:// address> <profile directory>
import {chromium} from 'playwright-core';

import {chromiumPath} from './chromium.mjs';

const [launcher, profile] = process.argv.slice(2);
const wait = {timeout: 60000};

const context = await chromium.launchPersistentContext(profile, {
  executablePath: chromiumPath(),
  headless: true,
  args: [
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ],
});
let code = 0;
try {
  const page = context.pages()[0] || await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  // The answer to the launcher's POST stays the tab's entry for a while before the UI replaces
  // it, as on a slow machine: long enough for the browser to write that entry to its
  // session-restore files (it saves them a few seconds after a change).
  let held = false;
  await context.route('**/assets/app.js', async (route) => {
    if (!held) {
      held = true;
      await new Promise((resolve) => setTimeout(resolve, 4000));
    }
    await route.continue();
  });
  await page.goto(launcher);
  await page.waitForURL((u) => u.protocol === 'http:' && u.pathname === '/ui', wait);
  await page.locator('#panel-overview').waitFor({state: 'visible', ...wait});
  const kept = await page.evaluate(() => sessionStorage.getItem('grellix.token'));
  if (!/^[0-9a-f]{64}$/.test(kept || '')) throw new Error(`sessionStorage holds ${kept}`);
  const href = await page.evaluate(() => location.href);
  if (href.includes(kept)) throw new Error(`the address holds the token: ${href}`);
  if (await page.locator('meta[name="grellix-token"]').count()) {
    throw new Error('the token is still in the page');
  }
  await page.locator('#tab-logs').click(wait);
  await page.locator('#log-level-apply:not([disabled])').waitFor(wait);
  await page.locator('#tab-quarn').click(wait);
  await page.locator('#panel-quarn').waitFor({state: 'visible', ...wait});
  // A moment for the browser to write what it keeps of the visit.
  await page.waitForTimeout(1500);
  if (errors.length) throw new Error(`page errors: ${errors.join('; ')}`);
  process.stdout.write('profile ok\n');
} catch (err) {
  process.stderr.write(`profile-sign-in: ${err.message}\n`);
  code = 1;
} finally {
  await context.close();
}
process.exit(code);
