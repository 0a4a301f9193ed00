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

test('a picker keeps its choice through refreshes, and cards show their order and scenario', async () => {
  const { page, seen, close } = await openPage(browser, { viewport: { width: 1280, height: 720 } });
  // A number bound through the API before the page opens.
  const bound = await fetch(new URL('/scenarios/personal-number/199007070002', appUrl), {
    method: 'PUT',
    body: JSON.stringify({
      steps: [{ status: 'pending', hintCode: 'userSign', collects: 2 }, { status: 'complete' }],
      errors: [{ endpoint: 'collect', errorCode: 'maintenance', times: 2 }],
    }),
  });
  assert.equal(bound.status, 200);
  await createApp('199007070001');
  await createApp('199007070002');
  await page.goto(`${appUrl}/admin`);
  const chosenCard = card(page, '199007070001');
  const boundCard = card(page, '199007070002');
  const picker = chosenCard.getByLabel('Scenario för 199007070001');
  assert.equal(await picker.inputValue(), '');
  assert.equal(await boundCard.getByLabel('Scenario för 199007070002').inputValue(), 'custom');
  await boundCard
    .getByText(
      'Scenario: steg: pending userSign (2 collect) → complete; fel: collect svarar 503 maintenance (2 kvar av 2)',
    )
    .waitFor();

  await picker.selectOption('normal');
  await page.locator('h1').click();
  // The list refreshes for an order of another number; the choice stays.
  const order = await velka.order('auth', { personalNumber: '199007070002' });
  await boundCard.getByText(`Order ${order.orderRef.slice(0, 8)}… · auth · pending`).waitFor();
  await velka.rp('collect', { orderRef: order.orderRef });
  await boundCard.getByText('(1 kvar av 2)').waitFor();
  assert.equal(await picker.inputValue(), 'normal');
  await screenshot(page, 'admin-cards-now');

  await chosenCard.getByRole('button', { name: 'Välj scenario' }).click();
  await page.locator('#scenario-bindings li', { hasText: 'Personnummer 199007070001' }).getByText('normal').waitFor();
  const listed = await (await fetch(new URL('/scenarios/personal-number/199007070001', appUrl))).json();
  assert.deepEqual(listed.scenario, { preset: 'normal' });
  assert.deepEqual(seen.errors, []);
  await close();
});

test('a picker in use keeps its card and its choice while the other cards change', async () => {
  const { page, seen, close } = await openPage(browser, { viewport: { width: 1280, height: 1100 } });
  await createApp('199008080001');
  await createApp('199008080003');
  await page.goto(`${appUrl}/admin`);
  const usedCard = card(page, '199008080003');
  const picker = usedCard.getByLabel('Scenario för 199008080003');
  // The tester is in the picker: it has the focus and a choice.
  await picker.focus();
  await picker.selectOption('userCancel');
  await picker.evaluate((select) => {
    select.dataset.untouched = 'yes';
  });

  // Meanwhile the other cards change: one turns active, a new one comes
  // before it, one after; the card in use has an order too.
  await velka.order('auth', { personalNumber: '199008080001' });
  await createApp('199008080000');
  await createApp('199008080004');
  await velka.order('auth', { personalNumber: '199008080003' });
  await card(page, '199008080001').getByRole('button', { name: 'Identifiera' }).waitFor();
  await card(page, '199008080000').waitFor();
  await card(page, '199008080004').waitFor();
  const numbers = await page.locator('ul[role="list"] > li h3').allInnerTexts();
  assert.deepEqual(
    numbers.filter((number) => number.startsWith('19900808')),
    ['199008080000', '199008080001', '199008080003', '199008080004'],
  );
  // Polls went on meanwhile, and the card in use stayed as it was: the
  // same picker, still in focus, with the tester's choice, and no order yet.
  await page.waitForTimeout(500);
  assert.equal(await picker.evaluate((select) => select.dataset.untouched), 'yes');
  assert.equal(await picker.evaluate((select) => document.activeElement === select), true);
  assert.equal(await picker.inputValue(), 'userCancel');
  assert.equal(await usedCard.getByRole('button', { name: 'Identifiera' }).count(), 0);
  await screenshot(page, 'admin-picker-in-use');

  // Once the tester leaves it, the card catches up and keeps the choice.
  await page.locator('h1').click();
  await usedCard.getByRole('button', { name: 'Identifiera' }).waitFor();
  assert.equal(await usedCard.getByLabel('Scenario för 199008080003').inputValue(), 'userCancel');
  assert.deepEqual(seen.errors, []);
  assert.deepEqual(seen.dialogs, []);
  await close();
});
