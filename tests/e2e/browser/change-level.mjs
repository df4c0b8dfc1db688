// Opens each address given as a person would paste it into the browser (the launcher page's
// file:// address, or the UI address with the token in its fragment), goes to the Logs tab,
// sets the runtime log level given and presses Apply, and waits until the page shows the new
// level or an error. Prints "level <level> via <address without its fragment>" per address,
// then "levels ok"; exit 1 on failure.
//
//   node tests/e2e/browser/change-level.mjs <address> <level> [<address> <level>...]
import {runPageCheck} from './chromium.mjs';

const args = process.argv.slice(2);
const wait = {timeout: 60000};

await runPageCheck('change-level', async (first) => {
  let out = '';
  for (let i = 0; i + 1 < args.length; i += 2) {
    const [address, level] = [args[i], args[i + 1]];
    const shown = address.split('#')[0];
    const page = i === 0 ? first : await first.context().browser().newPage();
    await page.goto(address);
    await page.waitForURL((u) => u.protocol === 'http:' && u.pathname === '/ui', wait);
    await page.locator('#tab-logs').click(wait);
    // Enabled once the level is loaded, and only with a token.
    await page.locator('#log-level-apply:not([disabled])').waitFor(wait);
    await page.locator('#log-level').selectOption(level, wait);
    await page.locator('#log-level-apply').click(wait);
    await page.waitForFunction((want) => {
      const note = document.querySelector('#log-level-note');
      const errors = document.querySelector('#logs-errors');
      return (note && note.textContent === `runtime log level: ${want}`) ||
          (errors && errors.textContent.trim() !== '');
    }, level, wait);
    const errors = (await page.locator('#logs-errors').textContent()).trim();
    if (errors) throw new Error(`${shown}: ${errors}`);
    out += `level ${level} via ${shown}\n`;
  }
  return `${out}levels ok\n`;
});
