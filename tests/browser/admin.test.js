// The admin console: cards that follow the simulated apps while the page
// stays open, and card buttons that drive the hidden component.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openPage, panel, screenshot } from './lib/browser.js';
import { appUrl, collectStatus } from './lib/velka.js';
import { startServers, stopServers } from './lib/servers.js';

let velka;
let browser;
before(async () => ({ velka, browser } = await startServers()));
after(() => stopServers({ velka, browser }));

// What a browser's first app poll does: create the app of a number.
async function createApp(personalNumber) {
  const poll = new URL('/app-events-poll', appUrl);
  poll.searchParams.set('personalNumber', personalNumber);
  poll.searchParams.set('fetchLast', 'personalNumber');
  poll.searchParams.set('createApp', '');
  const response = await fetch(poll);
  assert.equal(response.status, 200);
}

function card(page, personalNumber) {
  return page.locator('ul[role="list"] > li', { hasText: personalNumber });
}

test('cards appear and change live, and their buttons drive the app', async () => {
  const { page, seen, close } = await openPage(browser, { viewport: { width: 1280, height: 720 } });
  await page.goto(`${appUrl}/admin`);
  await createApp('199004040001');
  await createApp('199004040002');
  const idle = card(page, '199004040001');
  await idle.waitFor();
  // An idle app: no badge, only "Öppna" and the scenario picker.
  assert.deepEqual(await idle.getByRole('button').allInnerTexts(), ['Öppna', 'Välj scenario']);

  const auth = await velka.order('auth', { personalNumber: '199004040002' });
  const sign = await velka.order('sign', { personalNumber: '199004040003', userVisibleData: 'SGVq' });
  const authCard = card(page, '199004040002');
  await authCard.getByRole('button', { name: 'Identifiera' }).waitFor();
  assert.equal(await authCard.locator('span.animate-pulse').innerText(), 'auth');
  const signCard = card(page, '199004040003');
  await signCard.getByRole('button', { name: 'Godkänn' }).waitFor();
  assert.equal(await signCard.locator('span.animate-pulse').innerText(), 'sign');
  await screenshot(page, 'admin');

  // "Identifiera" completes the order through the hidden component.
  await authCard.getByRole('button', { name: 'Identifiera' }).click();
  await collectStatus(velka, auth.orderRef, 'complete');
  await authCard.getByRole('button', { name: 'Identifiera' }).waitFor({ state: 'detached' });
  assert.equal(await authCard.locator('span.animate-pulse').count(), 0);
  assert.equal(await panel(page).isVisible(), false);

  // "Öppna" shows that app, and there it can be signed by hand.
  await signCard.getByRole('button', { name: 'Öppna' }).click();
  const main = panel(page);
  await main.getByText('Startad som personnummer 199004040003').waitFor();
  await screenshot(page, 'admin-open');
  await main.getByRole('button', { name: 'Skriv under' }).click();
  await main.waitFor({ state: 'hidden' });
  await collectStatus(velka, sign.orderRef, 'complete');
  await signCard.getByRole('button', { name: 'Godkänn' }).waitFor({ state: 'detached' });

  // The console's component has no login form, only its dot.
  await page.keyboard.press('Escape');
  await idle.getByRole('button', { name: 'Öppna' }).click();
  await main.getByText('Påbörja en inloggning').waitFor();
  await main.getByRole('button', { name: 'stäng app' }).click();
  await main.waitFor({ state: 'hidden' });
  assert.equal(await main.locator('form').isVisible(), false);
  assert.deepEqual(seen.dialogs, []);
  assert.deepEqual(seen.errors, []);
  await close();
});

test('a card picks a scenario for its number, and the list removes it', async () => {
  const { page, seen, close } = await openPage(browser, { viewport: { width: 1280, height: 720 } });
  await page.goto(`${appUrl}/admin`);
  const bindings = page.locator('#scenario-bindings');
  await bindings.getByText('Inga scenarier valda').waitFor();
  await createApp('199006060001');
  const numberCard = card(page, '199006060001');
  await numberCard.getByLabel('Scenario för 199006060001').selectOption('userCancel');
  await numberCard.getByRole('button', { name: 'Välj scenario' }).click();
  const binding = bindings.locator('li', { hasText: 'Personnummer 199006060001' });
  await binding.getByText('userCancel').waitFor();
  await screenshot(page, 'admin-scenario');

  // The number's next order walks the preset: one pending collect, then failed.
  const order = await velka.order('auth', { personalNumber: '199006060001' });
  assert.equal((await velka.collect(order.orderRef)).hintCode, 'outstandingTransaction');
  const failed = await collectStatus(velka, order.orderRef, 'failed');
  assert.equal(failed.hintCode, 'userCancel');

  await binding.getByRole('button', { name: 'Ta bort' }).click();
  await bindings.getByText('Inga scenarier valda').waitFor();
  const listed = await (await fetch(new URL('/scenarios', appUrl))).json();
  assert.deepEqual(listed.bindings, []);
  assert.deepEqual(seen.dialogs, []);
  assert.deepEqual(seen.errors, []);
  await close();
});
