// Debian's Chromium driven by playwright-core (which downloads no browser), headless and kept
// on loopback: no background networking, sync, component updates or QUIC.
import {accessSync, constants} from 'node:fs';
import {chromium} from 'playwright-core';

export function chromiumPath() {
  for (const p
           of [process.env.GRELLIX_CHROMIUM, '/usr/bin/chromium', '/usr/bin/chromium-browser']) {
    if (!p) continue;
    try {
      accessSync(p, constants.X_OK);
      return p;
    } catch {
      // next candidate
    }
  }
  return '';
}

export function launch() {
  return chromium.launch({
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
}

// Runs check(page) on a fresh page of a new browser and exits: 0 after printing the text check
// returns, 1 with "<name>: <why>" on stderr when check throws or the page reported an error.
export async function runPageCheck(name, check) {
  const browser = await launch();
  let code = 0;
  try {
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (err) => errors.push(String(err)));
    const out = await check(page);
    if (errors.length) throw new Error(`page errors: ${errors.join('; ')}`);
    process.stdout.write(out);
  } catch (err) {
    process.stderr.write(`${name}: ${err.message}\n`);
    code = 1;
  } finally {
    await browser.close();
  }
  process.exit(code);
}
