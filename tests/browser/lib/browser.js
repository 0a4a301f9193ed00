// Debian's chromium driven by playwright-core: no browser is downloaded.
// Every page is watched for dialogs, script errors and console output, so
// that a test can tell that nothing the page was given ever ran.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const chromiumArgs = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Playwright gives each launch a fresh, temporary user-data directory.
export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: chromiumArgs,
  });
}

// A page in a context of its own, with what it reported in `seen`.
export async function openPage(browser, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1024, height: 720 }, ...options });
  context.setDefaultTimeout(15_000);
  const page = await context.newPage();
  // consoleErrors also holds the browser's own reports, such as a request
  // that the server refused.
  const seen = { dialogs: [], errors: [], console: [], consoleErrors: [] };
  page.on('dialog', (dialog) => {
    seen.dialogs.push(dialog.message());
    dialog.dismiss().catch(() => {});
  });
  page.on('pageerror', (error) => seen.errors.push(error.message));
  page.on('console', (message) => {
    seen.console.push(message.text());
    if (message.type() === 'error') {
      seen.consoleErrors.push(message.text());
    }
  });
  return { page, seen, close: () => context.close() };
}

export async function screenshot(page, name) {
  const dir = process.env.VELKA_SCREENSHOTS;
  if (!dir) {
    return;
  }
  mkdirSync(dir, { recursive: true });
  // The pointer leaves the last button clicked, which a new screen may have
  // put another button under.
  await page.mouse.move(0, 0);
  // Transitions are run to their end, so that nothing shows half faded.
  await page.screenshot({ path: join(dir, `${name}.png`), animations: 'disabled' });
}

// The dialog panel of the n-th velka-client of the page; Playwright's CSS
// locators reach into open shadow roots.
export function panel(page, n = 0) {
  return page.locator('velka-client').nth(n).locator('#velka-main');
}

// Resolves once the component script has fired its "velka" event. Pages in
// these tests set window.velkaReady from their listener; server pages get a
// listener added before any of their scripts runs.
export async function whenVelkaReady(page) {
  await page.waitForFunction(() => window.velkaReady === true);
}

export async function listenForVelka(page) {
  await page.addInitScript(() => {
    window.addEventListener('velka', () => {
      window.velkaReady = true;
    });
  });
}
