// Velka's own order page, reached by the autostart link or the QR code, from
// the first screen to the redirect back to the relying party.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openPage, panel, screenshot } from './lib/browser.js';
import { appUrl, collectStatus, qrUrl } from './lib/velka.js';
import { startServers, stopServers } from './lib/servers.js';

let velka;
let rp;
let browser;
before(async () => ({ velka, rp, browser } = await startServers({ relyingParty: true })));
after(() => stopServers({ velka, rp, browser }));

function autostartLink(order, redirect) {
  const link = new URL(appUrl);
  link.searchParams.set('autostarttoken', order.autoStartToken);
  if (redirect) {
    link.searchParams.set('redirect', redirect);
  }
  return link.toString();
}

test('autostart link: choose a number, identify, and land on the redirect', async () => {
  const { page, seen, close } = await openPage(browser);
  const order = await velka.order('auth');
  await page.goto(autostartLink(order, `${rp.origin}/done`));
  const main = panel(page);
  const input = main.getByLabel('Välj ett påhittat personnummer.');
  await input.waitFor();
  await screenshot(page, 'order-page');
  await input.fill('199002020001');
  await main.getByRole('button', { name: 'Starta' }).click();
  await main.getByText('Startad som personnummer 199002020001').waitFor();
  await main.getByText('Jag identifierar mig hos default.').waitFor();
  await screenshot(page, 'order-page-identify');
  await main.getByRole('button', { name: 'Identifiera' }).click();
  await page.waitForURL(`${rp.origin}/done`);
  const collected = await collectStatus(velka, order.orderRef, 'complete');
  assert.equal(collected.completionData.user.personalNumber, '199002020001');
  assert.deepEqual(seen.dialogs, []);
  assert.deepEqual(seen.errors, []);
  await close();
});

test('an order made with a number opens straight on the app, without a bind', async () => {
  const { page, seen, close } = await openPage(browser);
  const binds = [];
  page.on('request', (request) => {
    if (request.url().includes('/bind')) {
      binds.push(request.url());
    }
  });
  const order = await velka.order('sign', { personalNumber: '199002020002', userVisibleData: 'SGVq' });
  await page.goto(autostartLink(order, `${rp.origin}/done`));
  const main = panel(page);
  await main.getByText('Startad som personnummer 199002020002').waitFor();
  await main.getByText('Jag skriver under hos default.').waitFor();
  assert.equal(await main.locator('.user-visible-data-text').innerText(), 'Hej');
  await main.getByRole('button', { name: 'Skriv under' }).click();
  await page.waitForURL(`${rp.origin}/done`);
  await collectStatus(velka, order.orderRef, 'complete');
  // The number is the order's already: a bind would be refused.
  assert.deepEqual(binds, []);
  assert.deepEqual(seen.errors, []);
  await close();
});

test('Avbryt fails the order with userCancel and lands on the redirect', async () => {
  const { page, seen, close } = await openPage(browser);
  const order = await velka.order('auth', { personalNumber: '199002020005' });
  await page.goto(autostartLink(order, `${rp.origin}/done`));
  await panel(page).getByRole('button', { name: 'Avbryt' }).click();
  await page.waitForURL(`${rp.origin}/done`);
  const collected = await collectStatus(velka, order.orderRef, 'failed');
  assert.equal(collected.hintCode, 'userCancel');
  assert.deepEqual(seen.errors, []);
  await close();
});

test('QR code: the scanned address opens the order, which completes in place', async () => {
  const { page, seen, close } = await openPage(browser);
  const order = await velka.order('auth');
  await page.goto(qrUrl(order, 0));
  const main = panel(page);
  await main.getByLabel('Välj ett påhittat personnummer.').fill('199002020003');
  await main.getByRole('button', { name: 'Starta' }).click();
  await main.getByRole('button', { name: 'Identifiera' }).click();
  // No redirect: the page stays, and the app says that it is done.
  await main.getByText('Klart', { exact: true }).waitFor();
  await main.getByText('Du har identifierat dig hos default.').waitFor();
  await screenshot(page, 'order-page-done');
  await collectStatus(velka, order.orderRef, 'complete');
  assert.deepEqual(seen.errors, []);
  await close();
});

test('an order that another client completes sends the page to the redirect', async () => {
  const { page, seen, close } = await openPage(browser);
  const order = await velka.order('auth');
  await page.goto(autostartLink(order, `${rp.origin}/done`));
  const main = panel(page);
  await main.locator('#personal-number').waitFor();
  await velka.bind(order.autoStartToken, '199002020004');
  await main.getByText('"Personnummer" har redan valts.').waitFor();
  await velka.finalize(order.orderRef, 'complete');
  await page.waitForURL(`${rp.origin}/done`);
  assert.deepEqual(seen.errors, []);
  await close();
});

// The order page also takes the end user's answer as a form post; a
// relying party's test page can offer it as buttons.
for (const { button, final, hintCode } of [
  { button: 'Avbryt', final: 'cancel', hintCode: 'userCancel' },
  { button: 'Låt tiden gå ut', final: 'timeout', hintCode: 'expiredTransaction' },
]) {
  test(`the ${final} button fails the order with ${hintCode}`, async () => {
    const { page, seen, close } = await openPage(browser);
    const order = await velka.order('auth');
    const action = autostartLink(order, `${rp.origin}/done`);
    const form = `<!DOCTYPE html><title>Buttons</title>
      <form method="post" action="${action.replaceAll('&', '&amp;')}">
        <button name="final" value="cancel">Avbryt</button>
        <button name="final" value="timeout">Låt tiden gå ut</button>
      </form>`;
    await page.goto(rp.page(`/buttons-${final}`, form));
    await page.getByRole('button', { name: button }).click();
    await page.waitForURL(`${rp.origin}/done`);
    const collected = await collectStatus(velka, order.orderRef, 'failed');
    assert.equal(collected.hintCode, hintCode);
    assert.deepEqual(seen.errors, []);
    await close();
  });
}

// "null" is what apps and client libraries send for no redirect.
test('redirect=null is no redirect: the app ends on its done screen', async () => {
  const { page, seen, close } = await openPage(browser);
  const order = await velka.order('auth', { personalNumber: '199002020006' });
  await page.goto(autostartLink(order, 'null'));
  const main = panel(page);
  await main.getByRole('button', { name: 'Identifiera' }).click();
  await main.getByText('Klart', { exact: true }).waitFor();
  assert.equal(new URL(page.url()).pathname, '/');
  await collectStatus(velka, order.orderRef, 'complete');
  assert.deepEqual(seen.errors, []);
  await close();
});

test('an order the relying party cancels ends the page on Avbrutet', async () => {
  const { page, seen, close } = await openPage(browser);
  const order = await velka.order('sign', { personalNumber: '199002020007', userVisibleData: 'SGVq' });
  await page.goto(autostartLink(order));
  const main = panel(page);
  await main.getByText('Jag skriver under hos default.').waitFor();
  const { status } = await velka.rp('cancel', { orderRef: order.orderRef });
  assert.equal(status, 200);
  await main.getByText('Avbrutet', { exact: true }).waitFor();
  await main.getByText('Underskriften avbröts utan ditt svar.').waitFor();
  await screenshot(page, 'order-page-cancelled-by-rp');
  assert.deepEqual(seen.errors, []);
  await close();
});

for (const { final, expected } of [
  { final: 'complete', expected: 'Ordern är redan genomförd.' },
  { final: 'cancel', expected: 'Ordern är redan avbruten.' },
]) {
  test(`the link of an order finished with ${final} says that it has ended`, async () => {
    const { page, seen, close } = await openPage(browser);
    const order = await velka.order('auth', { personalNumber: '199002020008' });
    await velka.finalize(order.orderRef, final);
    await page.goto(autostartLink(order, `${rp.origin}/done`));
    await page.getByText(expected).waitFor();
    assert.equal(await panel(page).getByText('Påbörja en inloggning').isVisible(), false);
    assert.deepEqual(seen.errors, []);
    await close();
  });
}
