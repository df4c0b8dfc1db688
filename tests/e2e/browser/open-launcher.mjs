// Opens the launcher page --open-web-ui wrote, as the browser xdg-open starts would, and
// checks where it leads: the admin page, with the token taken out of the address (so not in
// history or session restore) and kept in this tab's sessionStorage, a reload included. Then
// the printed ?token= address: read and taken out the same way. Prints "launcher ok".
//
//   node tests/e2e/browser/open-launcher.mjs <launcher path> <ui url with ?token=> <token>
import {runPageCheck} from './chromium.mjs';

const [launcher, printed, token] = process.argv.slice(2);
const wait = {timeout: 60000};

async function tokenTakenOut(page, from) {
  await page.waitForURL((u) => u.pathname === '/ui' && !u.href.includes(token), wait);
  await page.locator('#panel-overview').waitFor({state: 'visible', ...wait});
  const href = await page.evaluate(() => location.href);
  if (href.includes('token')) throw new Error(`${from}: address still holds the token: ${href}`);
  const kept = await page.evaluate(() => sessionStorage.getItem('grellix.token'));
  if (kept !== token) throw new Error(`${from}: sessionStorage holds ${kept}`);
  return href;
}

await runPageCheck('open-launcher', async (page) => {
  await page.goto(`file://${launcher}`);
  const first = await tokenTakenOut(page, 'launcher');
  await page.reload();
  await tokenTakenOut(page, 'reload');
  const fresh = await page.context().browser().newPage();
  await fresh.goto(printed);
  const second = await tokenTakenOut(fresh, 'printed address');
  return `${first}\n${second}\nlauncher ok\n`;
});
