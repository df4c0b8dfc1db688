// Visits the tabs of the admin page at the URL given, served by a running agent, and checks what
// each renders from the agent's own API: the tunnel ID on Overview, the five figures on Metrics,
// the OAuth timeline, Harpoon's reason for being off, the trust card on System. No tab may show
// an error line. Also: a #system fragment opens System, an unknown one the Overview, and a click
// on a tab adds no history entry. Prints what it saw and "tabs ok"; exit 1 on failure.
//
//   node tests/e2e/browser/render-tabs.mjs <ui url> <tunnel id>
import {runPageCheck} from './chromium.mjs';

const [url, tunnelID] = process.argv.slice(2);
const wait = {timeout: 60000};

async function shown(page, id) {
  await page.locator(`#tab-${id}`).click(wait);
  await page.locator(`#panel-${id}`).waitFor({state: 'visible', ...wait});
  return page.locator(`#panel-${id}`);
}

async function noErrorLine(panel, id) {
  for (const text of await panel.locator('.error-text').allTextContents()) {
    if (text.trim() !== '') throw new Error(`${id}: ${text}`);
  }
}

await runPageCheck('render-tabs', async (page) => {
  await page.goto(`${url}#system`);
  const system = page.locator('#panel-system');
  await system.waitFor({state: 'visible', ...wait});
  await system.getByText('System trust').first().waitFor(wait);
  await noErrorLine(system, 'system');

  await page.evaluate(() => (location.hash = '#no-such-tab'));
  const overview = page.locator('#panel-overview');
  await overview.waitFor({state: 'visible', ...wait});
  await page.locator('#tunnel-id', {hasText: tunnelID}).waitFor(wait);
  await noErrorLine(overview, 'overview');

  const length = await page.evaluate(() => history.length);
  const metrics = await shown(page, 'metrics');
  await page.locator('#metric-figures .figure').nth(4).waitFor(wait);
  const figures = await page.locator('#metric-figures .figure').count();
  if (figures !== 5) throw new Error(`metrics: ${figures} figures`);
  await noErrorLine(metrics, 'metrics');
  if (await page.evaluate(() => history.length) !== length) throw new Error('a tab click added history');

  const oauth = await shown(page, 'oauth');
  await oauth.locator('tr[data-step]').first().waitFor(wait);
  const steps = await oauth.locator('tr[data-step]').count();
  await noErrorLine(oauth, 'oauth');

  const harpoon = await shown(page, 'harpoon');
  await page.locator('#harpoon-reason').waitFor(wait);
  const reason = await page.locator('#harpoon-reason').textContent();
  await noErrorLine(harpoon, 'harpoon');

  return `oauth steps ${steps}\nharpoon reason ${reason}\ntabs ok\n`;
});
