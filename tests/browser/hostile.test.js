// Personal numbers and user-visible data written to break out into markup or
// script: every page shows them as text (or as the server's sanitised HTML),
// and nothing in them ever runs. A run would open a dialog or log "ran".
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { listenForVelka, openPage, panel, whenVelkaReady } from './lib/browser.js';
import { embeddingPage } from './lib/relying_party.js';
import { appUrl } from './lib/velka.js';
import { startServers, stopServers } from './lib/servers.js';

const payload = `'"><img src=x onerror="alert(1);console.log('ran')"></script><script>alert(2)</script>\\'`;

let velka;
let rp;
let browser;
before(async () => ({ velka, rp, browser } = await startServers({ relyingParty: true })));
after(() => stopServers({ velka, rp, browser }));

function assertNothingRan(seen) {
  assert.deepEqual(seen.dialogs, []);
  assert.ok(!seen.console.includes('ran'), 'a payload logged "ran"');
  assert.deepEqual(seen.errors, []);
}

test('a hostile personal number shows as text on every page', async () => {
  const number = `1990${payload}`;
  const order = await velka.order('auth', { personalNumber: number });

  // The order page writes it into its script through escapejs.
  const orderPage = await openPage(browser);
  await orderPage.page.goto(`${appUrl}/?autostarttoken=${order.autoStartToken}`);
  const main = panel(orderPage.page);
  assert.equal(await main.getByText('Startad som personnummer').locator('span').innerText(), number);
  await main.getByText('Jag identifierar mig hos default.').waitFor();
  assertNothingRan(orderPage.seen);
  await orderPage.close();

  // The admin console writes it into its card's click handlers.
  const admin = await openPage(browser);
  await admin.page.goto(`${appUrl}/admin`);
  const card = admin.page.locator('ul[role="list"] > li', { hasText: '<img src=x' });
  await card.getByRole('button', { name: 'Öppna' }).click();
  const adminPanel = panel(admin.page);
  await adminPanel.getByText('Jag identifierar mig hos default.').waitFor();
  assert.equal(await adminPanel.getByText('Startad som personnummer').locator('span').innerText(), number);
  assertNothingRan(admin.seen);
  await admin.close();

  // A relying party passes it to window.velka.start, and types it.
  const embedding = await openPage(browser);
  await embedding.page.goto(rp.page('/hostile-number', embeddingPage('<velka-client></velka-client>')));
  await whenVelkaReady(embedding.page);
  await embedding.page.evaluate((number) => window.velka.start({ personalnumber: number }), number);
  const rpPanel = panel(embedding.page);
  await rpPanel.getByText('Jag identifierar mig hos default.').waitFor();
  await rpPanel.getByRole('button', { name: 'stäng app' }).click();
  await embedding.page.evaluate(() => window.velka.start({ personalnumber: '' }));
  await rpPanel.locator('#personal-number').fill(`${number}2`);
  await rpPanel.getByRole('button', { name: 'Starta' }).click();
  await rpPanel.getByText('Påbörja en inloggning').waitFor();
  assert.equal(await rpPanel.getByText('Startad som personnummer').locator('span').innerText(), `${number}2`);
  assertNothingRan(embedding.seen);
  await embedding.close();
});

test('hostile user-visible data never runs, in Markdown or in plain text', async () => {
  const markdown = [
    '# Rubrik',
    '',
    `Raw ${payload} and <iframe src="javascript:alert(3)"></iframe>`,
    '',
    '[klicka](javascript:alert(4)) and <a href="#" onclick="alert(5)">a</a>',
  ].join('\n');
  const cases = [
    { format: 'simpleMarkdownV1', personalNumber: '199005050001' },
    { format: undefined, personalNumber: '199005050002' },
  ];
  for (const { format, personalNumber } of cases) {
    await velka.order('sign', {
      personalNumber,
      userVisibleData: Buffer.from(markdown).toString('base64'),
      ...(format ? { userVisibleDataFormat: format } : {}),
    });
    const { page, seen, close } = await openPage(browser);
    await listenForVelka(page);
    await page.goto(`${appUrl}/app`);
    await whenVelkaReady(page);
    await page.evaluate((number) => window.velka.start({ personalnumber: number }), personalNumber);
    const main = panel(page);
    await main.getByRole('button', { name: 'Skriv under' }).waitFor();
    const box = main.locator('.user-visible-data-html');
    assert.equal(await box.locator('img, script, iframe, [onclick], [onerror]').count(), 0);
    assert.equal(await box.locator('a[href^="javascript"]').count(), 0);
    if (format) {
      await box.locator('h1', { hasText: 'Rubrik' }).waitFor();
      // The link without a web address stays as text, and clicking it does nothing.
      await box.getByText('klicka').click();
    } else {
      assert.equal(await box.innerHTML(), '');
      const text = main.locator('.user-visible-data-text');
      assert.equal(await text.textContent(), markdown);
      assert.equal(await text.evaluate((p) => p.childElementCount), 0);
    }
    assert.deepEqual(seen.dialogs, []);
    assert.ok(!seen.console.includes('ran'));
    await close();
  }
});
