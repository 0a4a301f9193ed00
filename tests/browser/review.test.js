// The review in the browser: the console's page "Granskning" lists a
// client's findings live and clears them; an order page opened by a QR
// code that is not regenerated warns, and the app still opens.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openPage, panel, screenshot } from './lib/browser.js';
import { appUrl, qrUrl } from './lib/velka.js';
import { startServers, stopServers } from './lib/servers.js';

let velka;
let browser;
before(async () => ({ velka, browser } = await startServers()));
after(() => stopServers({ velka, browser }));

test('the review page lists the findings per client, live, and clears them', async () => {
  const { page, seen, close } = await openPage(browser, { viewport: { width: 1280, height: 720 } });
  await page.goto(`${appUrl}/admin/review`);
  await page.getByText('Inga fynd').waitFor();

  // Collects 0 ms apart, and a QR code of a wrong time.
  const hasty = await velka.order('auth');
  await velka.collect(hasty.orderRef);
  await velka.collect(hasty.orderRef);
  const stale = await velka.order('auth');
  await fetch(qrUrl(stale, 40));
  const rows = page.locator('section[data-client="default"] tbody tr');
  await page.waitForFunction(() => document.querySelectorAll('section[data-client] tbody tr').length >= 2);
  assert.match(await rows.nth(0).innerText(), /stale-qr[\s\S]*time 40 opened the order/);
  assert.match(await rows.nth(1).innerText(), /collect-too-often[\s\S]*ms apart/);
  await screenshot(page, 'admin-review');

  // A finding's order link opens the order's timeline, which marks it.
  await rows.nth(1).getByRole('link').click();
  await page.waitForURL(`${appUrl}/admin/orders/${hasty.orderRef}`);
  assert.match(await page.locator('#order-findings').innerText(), /collect-too-often/);

  await page.goto(`${appUrl}/admin/review`);
  await page.getByRole('button', { name: 'Rensa' }).click();
  await page.getByText('Inga fynd').waitFor();
  assert.deepEqual(seen.errors, []);
  await close();
});

test('a stale QR code warns on the order page, and the app opens all the same', async () => {
  const { page, seen, close } = await openPage(browser, { viewport: { width: 480, height: 800 } });
  const order = await velka.order('auth', { personalNumber: '199008080001' });
  await page.goto(qrUrl(order, 25));
  await page.locator('#stale-qr').waitFor();
  assert.match(await page.locator('#stale-qr').innerText(), /QR-koden var inaktuell/);
  await panel(page).waitFor();
  await screenshot(page, 'stale-qr');

  // A fresh code: the page asks the order's timeline, and shows nothing.
  const fresh = await velka.order('auth', { personalNumber: '199008080002' });
  const asked = page.waitForResponse((response) => response.url().endsWith(`/orders/${fresh.orderRef}`));
  await page.goto(qrUrl(fresh, 0));
  await asked;
  await panel(page).waitFor();
  assert.equal(await page.locator('#stale-qr').isVisible(), false);
  assert.deepEqual(seen.errors, []);
  await close();
});
