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
