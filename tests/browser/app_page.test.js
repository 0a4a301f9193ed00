// /app, the simulated app for a native app's web view, in a plain browser
// and with a stand-in for the web view's message channel.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openPage, panel, screenshot } from './lib/browser.js';
import { appUrl } from './lib/velka.js';
import { startServers, stopServers } from './lib/servers.js';

let velka;
let browser;
before(async () => ({ velka, browser } = await startServers()));
after(() => stopServers({ velka, browser }));

test('in a web view the page sends the init message and shows the login form', async () => {
  const { page, seen, close } = await openPage(browser);
  await page.addInitScript(() => {
    window.webViewMessages = [];
    window.ReactNativeWebView = { postMessage: (message) => window.webViewMessages.push(message) };
  });
  await page.goto(`${appUrl}/app`);
  const main = panel(page);
  await main.locator('#personal-number').waitFor();
  await page.waitForFunction(() => window.webViewMessages.length > 0);
  assert.deepEqual(await page.evaluate(() => window.webViewMessages), ['{"event":"init"}']);
  assert.deepEqual(seen.errors, []);
  await close();
});

test('in a plain browser the login form still works, and closing keeps the app shown', async () => {
  const { page, seen, close } = await openPage(browser);
  await page.goto(`${appUrl}/app`);
  const main = panel(page);
  await main.getByLabel('Välj ett påhittat personnummer.').waitFor();
  await screenshot(page, 'app-page');
  await main.getByLabel('Välj ett påhittat personnummer.').fill('199003030001');
  await main.getByRole('button', { name: 'Starta' }).click();
  await main.getByText('Påbörja en inloggning').waitFor();
  // nohide: neither a click beside the panel nor the close button hides it.
  await page.mouse.click(5, 5);
  assert.equal(await main.getByText('Påbörja en inloggning').isVisible(), true);
  await main.getByRole('button', { name: 'stäng app' }).click();
  await main.locator('#personal-number').waitFor();
  assert.equal(await main.isVisible(), true);
  // The black backdrop of the page.
  const backdrop = page.locator('velka-client #velka-root > div').first();
  assert.equal(await backdrop.evaluate((div) => getComputedStyle(div).backgroundColor), 'rgba(0, 0, 0, 0.75)');
  // Without a web view there is no one to tell, and nothing fails.
  assert.deepEqual(seen.errors, []);
  assert.deepEqual(seen.consoleErrors, []);
  await close();
});
