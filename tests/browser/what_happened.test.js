// What Velka saw, in the console: a card's order line leads to the order's
// timeline, which follows the order live; the recent orders reach an order
// without a number; the requests page lists the calls live, refused ones
// marked.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openPage, screenshot } from './lib/browser.js';
import { appUrl } from './lib/velka.js';
import { startServers, stopServers } from './lib/servers.js';

let velka;
let browser;
before(async () => ({ velka, browser } = await startServers()));
after(() => stopServers({ velka, browser }));

function kinds(page) {
  return page.locator('#admin-order li > span:first-of-type').allInnerTexts();
}

test("an order's page shows its timeline and follows it live", async () => {
  const { page, seen, close } = await openPage(browser, { viewport: { width: 1280, height: 720 } });
  const order = await velka.order('auth', { personalNumber: '199007070001' });
  await velka.collect(order.orderRef);
  await page.goto(`${appUrl}/admin`);
  // The card's order line opens the timeline.
  const card = page.locator('ul[role="list"] > li', { hasText: '199007070001' });
  await card.getByRole('link', { name: /^Order / }).click();
  await page.waitForURL(`${appUrl}/admin/orders/${order.orderRef}`);
  assert.deepEqual(await kinds(page), ['created', 'collect']);
  assert.match(await page.locator('#admin-order li').nth(1).innerText(), /status: pending/);

  // Later calls and the tester's finalize appear without a reload.
  await velka.rp('collect', { orderRef: 'no-such-order' });
  await velka.finalize(order.orderRef, 'complete');
  await velka.collect(order.orderRef);
  await page.locator('#admin-order li', { hasText: 'status: complete' }).waitFor();
  assert.deepEqual(await kinds(page), ['created', 'collect', 'finalize', 'collect']);
  assert.equal(await page.locator('#admin-order dd').nth(4).innerText(), 'complete');
  await screenshot(page, 'admin-order');
  assert.deepEqual(seen.errors, []);
  await close();
});

test('the recent orders reach an order without a number, and the requests page marks refusals', async () => {
  const { page, seen, close } = await openPage(browser, { viewport: { width: 1280, height: 720 } });
  const unbound = await velka.order('auth');
  await page.goto(`${appUrl}/admin/orders`);
  const row = page.locator('#admin-orders tr', { hasText: unbound.orderRef.slice(0, 8) });
  await row.getByRole('link').click();
  await page.waitForURL(`${appUrl}/admin/orders/${unbound.orderRef}`);
  assert.deepEqual(await kinds(page), ['created']);

  await page.goto(`${appUrl}/admin/requests`);
  const rows = page.locator('#admin-requests tbody tr');
  const before = await rows.count();
  await velka.rp('cancel', { orderRef: 'no-such-order' });
  await velka.collect(unbound.orderRef);
  // Newest first: the collect, then the refused cancel, both without a reload.
  await page.waitForFunction((n) => document.querySelectorAll('#admin-requests tbody tr').length >= n + 2, before);
  assert.match(await rows.nth(0).innerText(), /POST \/rp\/v5\.1\/collect\s+200/);
  assert.match(await rows.nth(1).innerText(), /POST \/rp\/v5\.1\/cancel\s+400/);
  assert.match(await rows.nth(1).getAttribute('class'), /bg-red/);
  assert.doesNotMatch((await rows.nth(0).getAttribute('class')) ?? '', /bg-red/);
  await screenshot(page, 'admin-requests');
  assert.deepEqual(seen.errors, []);
  await close();
});
