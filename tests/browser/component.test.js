// The velka-client component on a relying party's own page (another origin
// than Velka's), driven through window.velka as a test page would.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openPage, panel, screenshot, whenVelkaReady } from './lib/browser.js';
import { embeddingPage } from './lib/relying_party.js';
import { appUrl, collectStatus } from './lib/velka.js';
import { startServers, stopServers } from './lib/servers.js';

let velka;
let rp;
let browser;
before(async () => ({ velka, rp, browser } = await startServers({ relyingParty: true })));
after(() => stopServers({ velka, rp, browser }));

// Opens a relying-party page holding `body` (one plain element unless told)
// and waits until window.velka is there. Counts oncomplete calls in
// window.completed.
async function open(body = '<velka-client></velka-client>') {
  const opened = await openPage(browser);
  const path = `/page-${Math.random().toString(36).slice(2)}`;
  await opened.page.goto(rp.page(path, embeddingPage(body)));
  await whenVelkaReady(opened.page);
  await opened.page.evaluate(() => {
    window.completed = 0;
    window.countCompletion = () => {
      window.completed += 1;
    };
  });
  return opened;
}

// Calls window.velka[call] with `options`; oncomplete: true stands for the
// page's counter.
function velkaCall(page, call, options) {
  return page.evaluate(
    ([call, options]) => {
      const withHook = { ...options };
      if (withHook.oncomplete === true) {
        withHook.oncomplete = window.countCompletion;
      }
      window.velka[call](withHook);
    },
    [call, options],
  );
}

// Holds the component's /finalize requests until the returned release is
// called, so that what shows while the confirmation is on its way can be seen.
async function holdFinalize(page) {
  let release;
  const released = new Promise((resolve) => {
    release = resolve;
  });
  await page.route('**/finalize', async (route) => {
    await released;
    await route.continue();
  });
  return release;
}

function base64(text) {
  return Buffer.from(text, 'utf8').toString('base64');
}

// The app poll's answers with `name` as the relying party's, as a client
// certificate of that common name would give them. (The server hands out
// one certificate only, whose name is "default".)
async function nameRelyingParty(page, name) {
  await page.route((url) => url.pathname === '/app-events-poll', async (route) => {
    const response = await route.fetch();
    const answer = await response.json();
    for (const event of answer.events ?? []) {
      if (event.lastClientName !== undefined) {
        event.lastClientName = name;
      }
    }
    await route.fulfill({ response, json: answer });
  });
}

describe('window.velka.start', () => {
  test('with a number only opens the app, which the first poll creates idle', async () => {
    const { page, seen, close } = await open();
    const polls = [];
    page.on('request', (request) => {
      if (request.url().includes('/app-events-poll')) {
        polls.push(request.url());
      }
    });
    await velkaCall(page, 'start', { personalnumber: '199001010001' });
    const main = panel(page);
    await main.getByText('Startad som personnummer 199001010001').waitFor();
    await main
      .getByText('Påbörja en inloggning eller underskrift på en webbsida eller i en annan app.')
      .waitFor();
    await main.getByText('stäng app').waitFor({ state: 'attached' });
    // The requests go to the server that served the script.
    assert.equal(await page.locator('velka-client').getAttribute('url'), appUrl);
    assert.equal(
      polls[0],
      `${appUrl}/app-events-poll?personalNumber=199001010001&fetchLast=personalNumber&createApp=`,
    );
    await screenshot(page, 'component-idle');
    assert.deepEqual(seen.errors, []);
    await close();
  });

  test('with a token bound to another number follows that number (409)', async () => {
    const { page, seen, close } = await open();
    const order = await velka.order('auth');
    assert.equal((await velka.bind(order.autoStartToken, '199001010002')).status, 200);
    await velkaCall(page, 'start', {
      autostarttoken: order.autoStartToken,
      personalnumber: '199001010003',
    });
    const main = panel(page);
    await main.getByText('Startad som personnummer 199001010002').waitFor();
    await main.getByText('Jag identifierar mig hos default.').waitFor();
    assert.ok(seen.console.includes(`binding order to personalnumber ${order.autoStartToken} 199001010003`));
    assert.deepEqual(seen.errors, []);
    await close();
  });

  test('with a token of no order and a number shows the login form without a number', async () => {
    const { page, seen, close } = await open();
    await velkaCall(page, 'start', { autostarttoken: 'nosuchtoken', personalnumber: '199001010004' });
    const input = panel(page).locator('#personal-number');
    await input.waitFor();
    // The number goes once the bind's answer (409, no number) is in.
    await page.waitForFunction(
      () =>
        document.querySelector('velka-client').shadowRoot.querySelector('#personal-number').value ===
        '',
    );
    assert.equal(await panel(page).getByText('Startad som personnummer').isVisible(), false);
    assert.deepEqual(seen.errors, []);
    await close();
  });

  test('with neither shows the login form, which starts the app', async () => {
    const { page, seen, close } = await open();
    await velkaCall(page, 'start', {});
    const main = panel(page);
    const input = main.getByLabel('Välj ett påhittat personnummer.');
    await input.waitFor();
    assert.equal(await input.getAttribute('placeholder'), 'ÅÅÅÅMMDDNNNN');
    assert.equal(await input.getAttribute('autocomplete'), 'off');
    await screenshot(page, 'component-login');
    await input.fill('199001010005');
    await main.getByRole('button', { name: 'Starta' }).click();
    await main.getByText('Startad som personnummer 199001010005').waitFor();
    await main.getByText('Påbörja en inloggning').waitFor();
    assert.deepEqual(seen.errors, []);
    await close();
  });

  test('with an unknown option reports it and still starts', async () => {
    const { page, seen, close } = await open();
    await velkaCall(page, 'start', { bogus: 1, personalnumber: '199001010006' });
    await panel(page).getByText('Startad som personnummer 199001010006').waitFor();
    assert.ok(seen.errors.some((message) => message.includes('unknown option: bogus')), seen.errors.join());
    await close();
  });

  test('reaches every element of the page', async () => {
    const { page, seen, close } = await open(
      '<velka-client></velka-client><velka-client backdrop="none"></velka-client>',
    );
    await velkaCall(page, 'start', { personalnumber: '199001010007' });
    for (const n of [0, 1]) {
      await panel(page, n).getByText('Startad som personnummer 199001010007').waitFor();
    }
    assert.deepEqual(seen.errors, []);
    await close();
  });

  test('a url in the markup wins over the script origin', async () => {
    const markupUrl = appUrl.replace('localhost', '127.0.0.1');
    const { page, seen, close } = await open(`<velka-client url="${markupUrl}"></velka-client>`);
    const polled = page.waitForRequest((request) => request.url().includes('/app-events-poll'));
    await velkaCall(page, 'start', { personalnumber: '199001010008' });
    assert.ok((await polled).url().startsWith(`${markupUrl}/app-events-poll?`));
    await panel(page).getByText('Påbörja en inloggning').waitFor();
    assert.deepEqual(seen.errors, []);
    await close();
  });
});

describe('the login poll', () => {
  test('takes the number that another client binds, and Starta opens its order', async () => {
    const { page, seen, close } = await open();
    const order = await velka.order('auth');
    await velkaCall(page, 'start', { autostarttoken: order.autoStartToken, oncomplete: true });
    const main = panel(page);
    await main.locator('#personal-number').waitFor();
    await velka.bind(order.autoStartToken, '199001010010');
    await main.getByText('"Personnummer" har redan valts.').waitFor();
    assert.equal(await main.locator('#personal-number').isVisible(), false);
    // The number is the order's already: a bind would be refused.
    const binds = [];
    page.on('request', (request) => {
      if (request.url().includes('/bind')) {
        binds.push(request.url());
      }
    });
    await main.getByRole('button', { name: 'Starta' }).click();
    await main.getByText('Startad som personnummer 199001010010').waitFor();
    await main.getByRole('button', { name: 'Identifiera' }).click();
    await main.waitFor({ state: 'hidden' });
    await collectStatus(velka, order.orderRef, 'complete');
    assert.equal(await page.evaluate(() => window.completed), 1);
    assert.deepEqual(binds, []);
    assert.deepEqual(seen.errors, []);
    await close();
  });

  test('closes the app and calls oncomplete once when the order completes elsewhere', async () => {
    const { page, seen, close } = await open();
    const order = await velka.order('auth');
    await velkaCall(page, 'start', { autostarttoken: order.autoStartToken, oncomplete: true });
    const main = panel(page);
    await main.locator('#personal-number').waitFor();
    await velka.bind(order.autoStartToken, '199001010011');
    await main.getByText('"Personnummer" har redan valts.').waitFor();
    await velka.finalize(order.orderRef, 'complete');
    await main.waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate(() => window.completed), 1);
    assert.deepEqual(seen.errors, []);
    await close();
  });
});

describe('orders in the app', () => {
  test('accept mode completes the order without showing the dialog', async () => {
    const { page, seen, close } = await open();
    const order = await velka.order('auth', { personalNumber: '199001010020' });
    // Alpine shows the panel by changing its style; any change is noted.
    await page.evaluate(() => {
      const main = document.querySelector('velka-client').shadowRoot.getElementById('velka-main');
      window.panelShown = false;
      new MutationObserver(() => {
        window.panelShown ||= main.style.display !== 'none';
      }).observe(main, { attributes: true, attributeFilter: ['style'] });
    });
    await velkaCall(page, 'accept', { personalnumber: '199001010020', oncomplete: true });
    await page.waitForFunction(() => window.completed === 1);
    await collectStatus(velka, order.orderRef, 'complete');
    assert.equal(await page.evaluate(() => window.panelShown), false);
    assert.deepEqual(seen.errors, []);
    await close();
  });

  test('identify shows the confirmation until the finalize answer, then closes', async () => {
    const { page, seen, close } = await open();
    const order = await velka.order('auth', { personalNumber: '199001010021' });
    const release = await holdFinalize(page);
    await velkaCall(page, 'start', { personalnumber: '199001010021', oncomplete: true });
    const main = panel(page);
    await main.getByText('Jag identifierar mig hos default.').waitFor();
    await screenshot(page, 'component-identify');
    await main.getByRole('button', { name: 'Identifiera' }).click();
    await main.getByText('Du har identifierat dig hos default.').waitFor();
    release();
    await main.waitFor({ state: 'hidden' });
    await collectStatus(velka, order.orderRef, 'complete');
    assert.equal(await page.evaluate(() => window.completed), 1);
    assert.deepEqual(seen.errors, []);
    await close();
  });

  // Answers the page's /finalize as the server answers one it refuses.
  const refuseFinalize = (page, status, body) =>
    page.route('**/finalize', (route) =>
      route.fulfill({
        status,
        contentType: 'text/plain; charset=utf-8',
        headers: { 'Access-Control-Allow-Origin': '*' },
        body,
      }),
    );

  test('a finalize the server refuses is shown, the app stays open, in accept mode too', async () => {
    const { page, seen, close } = await open();
    // Velka refuses an order that was finished before the tester's click;
    // the answer is played here so that the order is still shown.
    await refuseFinalize(page, 409, 'order already finished\n');
    await velka.order('auth', { personalNumber: '199001010024' });
    await velkaCall(page, 'start', { personalnumber: '199001010024', oncomplete: true });
    const main = panel(page);
    await main.getByRole('button', { name: 'Identifiera' }).click();
    await main.getByText('Ordern avslutades inte: order already finished').waitFor();
    await main.getByRole('button', { name: 'Identifiera' }).waitFor();
    await screenshot(page, 'component-refused');

    // Closed, and then asked to accept another order without showing it.
    await main.getByRole('button', { name: 'stäng app' }).click();
    await main.waitFor({ state: 'hidden' });
    await velka.order('sign', { personalNumber: '199001010025' });
    await velkaCall(page, 'accept', { personalnumber: '199001010025', oncomplete: true });
    await main.getByText('Ordern avslutades inte: order already finished').waitFor();
    await main.getByRole('button', { name: 'Skriv under' }).waitFor();
    assert.equal(await page.evaluate(() => window.completed), 0);
    assert.deepEqual(seen.errors, []);
    await close();
  });

  test('sign shows Markdown as HTML and Skriv under completes it', async () => {
    const { page, seen, close } = await open();
    const markdown = [
      '# Köp av bil',
      '',
      'Du godkänner **köpet** av:',
      '',
      '- en Volvo',
      '- en släpvagn',
      '',
      '1. betala',
      '2. kör',
    ].join('\n');
    const order = await velka.order('sign', {
      personalNumber: '199001010022',
      userVisibleData: base64(markdown),
      userVisibleDataFormat: 'simpleMarkdownV1',
    });
    const release = await holdFinalize(page);
    await velkaCall(page, 'start', { personalnumber: '199001010022' });
    const main = panel(page);
    const box = main.locator('.user-visible-data-html');
    await box.locator('h1', { hasText: 'Köp av bil' }).waitFor();
    assert.equal(await box.locator('strong').textContent(), 'köpet');
    assert.deepEqual(await box.locator('ul li').allTextContents(), ['en Volvo', 'en släpvagn']);
    assert.deepEqual(await box.locator('ol li').allTextContents(), ['betala', 'kör']);
    // The component's own stylesheet gives the headings and lists their looks.
    assert.equal(await box.locator('h1').evaluate((h1) => getComputedStyle(h1).fontWeight), '700');
    assert.equal(await box.locator('ul').evaluate((ul) => getComputedStyle(ul).listStyleType), 'disc');
    await screenshot(page, 'component-sign-markdown');
    await main.getByRole('button', { name: 'Skriv under' }).click();
    await main.getByText('Du har skrivit under.').waitFor();
    release();
    await main.waitFor({ state: 'hidden' });
    await collectStatus(velka, order.orderRef, 'complete');
    assert.deepEqual(seen.errors, []);
    await close();
  });

  test('Avbryt that the server refuses is shown, and the order stays', async () => {
    const { page, seen, close } = await open();
    await refuseFinalize(page, 404, 'no such order\n');
    await velka.order('auth', { personalNumber: '199001010026' });
    await velkaCall(page, 'start', { personalnumber: '199001010026', oncomplete: true });
    const main = panel(page);
    await main.getByRole('button', { name: 'Avbryt' }).click();
    await main.getByText('Ordern avslutades inte: no such order').waitFor();
    await main.getByRole('button', { name: 'Avbryt' }).waitFor();
    await main.getByRole('button', { name: 'Identifiera' }).waitFor();
    assert.equal(await page.evaluate(() => window.completed), 0);
    assert.deepEqual(seen.errors, []);
    await close();
  });
});

describe('what the app shows of an order', () => {
  // Plain text is text: the tag shows as written and the line break stays.
  const plainText = 'Betala <b>100 kr</b>\ntill Kalle & Co';
  const cases = [
    { flow: 'auth', data: plainText, text: plainText },
    { flow: 'sign', data: plainText, text: plainText },
    { flow: 'auth', data: '# Inloggning\n\nhos **Kalle**', format: 'simpleMarkdownV1', heading: 'Inloggning' },
    { flow: 'auth' },
  ];
  cases.forEach((c, n) => {
    const shown = c.heading ? 'Markdown' : c.text ? 'plain text' : 'nothing';
    test(`${c.flow} with ${shown}`, async () => {
      const { page, seen, close } = await open();
      const personalNumber = `19900101004${n}`;
      const order = await velka.order(c.flow, {
        personalNumber,
        ...(c.data ? { userVisibleData: base64(c.data) } : {}),
        ...(c.format ? { userVisibleDataFormat: c.format } : {}),
      });
      await velkaCall(page, 'start', { personalnumber: personalNumber });
      const main = panel(page);
      const button = main.getByRole('button', { name: c.flow === 'auth' ? 'Identifiera' : 'Skriv under' });
      await button.waitFor();
      const text = main.locator('.user-visible-data-text');
      const html = main.locator('.user-visible-data-html');
      if (c.text) {
        // innerText follows the layout: the line break is there only when
        // it is shown.
        assert.equal(await text.innerText(), c.text);
        assert.equal(await text.evaluate((p) => p.childElementCount), 0);
        assert.equal(await html.innerHTML(), '');
        await screenshot(page, `component-${c.flow}-plain-text`);
      } else {
        assert.equal(await text.isVisible(), false);
      }
      if (c.heading) {
        await html.locator('h1', { hasText: c.heading }).waitFor();
        assert.equal(await html.locator('strong').textContent(), 'Kalle');
        await screenshot(page, `component-${c.flow}-markdown`);
      }
      if (!c.data) {
        assert.equal(await html.isVisible(), false);
      }
      await button.click();
      await main.waitFor({ state: 'hidden' });
      await collectStatus(velka, order.orderRef, 'complete');
      assert.deepEqual(seen.errors, []);
      await close();
    });
  });

  test("the relying party's name shows as text before, during and after the answer", async () => {
    const { page, seen, close } = await open('<velka-client nohide></velka-client>');
    const name = `<img src=x onerror="console.log('ran')"> & Söner`;
    await nameRelyingParty(page, name);
    await velka.order('auth', { personalNumber: '199001010050' });
    const release = await holdFinalize(page);
    await velkaCall(page, 'start', { personalnumber: '199001010050' });
    const main = panel(page);
    await main.getByText(`Jag identifierar mig hos ${name}.`).waitFor();
    await main.getByRole('button', { name: 'Identifiera' }).click();
    await main.getByText(`Du har identifierat dig hos ${name}.`).waitFor();
    release();
    await main.getByText('Klart', { exact: true }).waitFor();
    await main.getByText(`Du har identifierat dig hos ${name}.`).waitFor();
    assert.equal(await page.locator('velka-client img').count(), 0);
    assert.ok(!seen.console.includes('ran'));

    await velka.order('sign', { personalNumber: '199001010051', userVisibleData: base64('Avtal') });
    await main.getByRole('button', { name: 'stäng app' }).click();
    await velkaCall(page, 'start', { personalnumber: '199001010051' });
    await main.getByText(`Jag skriver under hos ${name}.`).waitFor();
    assert.deepEqual(seen.errors, []);
    // The poll in flight is dropped with the page.
    await page.unrouteAll({ behavior: 'ignoreErrors' });
    await close();
  });

  for (const [flow, personalNumber] of [
    ['auth', '199001010060'],
    ['sign', '199001010061'],
  ]) {
    test(`Avbryt fails the ${flow} order with userCancel and closes the app`, async () => {
      const { page, seen, close } = await open();
      const order = await velka.order(flow, { personalNumber, userVisibleData: base64('Avtal') });
      await velkaCall(page, 'start', { personalnumber: personalNumber, oncomplete: true });
      const main = panel(page);
      await main.getByRole('button', { name: 'Avbryt' }).click();
      await main.waitFor({ state: 'hidden' });
      const collected = await collectStatus(velka, order.orderRef, 'failed');
      assert.equal(collected.hintCode, 'userCancel');
      assert.equal(await page.evaluate(() => window.completed), 1);
      assert.deepEqual(seen.errors, []);
      await close();
    });
  }
});

// A dialog that stays open (nohide) tells how the order ended.
describe('the done screen', () => {
  const cases = [
    { flow: 'auth', button: 'Identifiera', heading: 'Klart', text: 'Du har identifierat dig hos default.', status: 'complete' },
    { flow: 'sign', button: 'Skriv under', heading: 'Klart', text: 'Du har skrivit under hos default.', status: 'complete' },
    { flow: 'auth', button: 'Avbryt', heading: 'Avbrutet', text: 'Du avbröt identifieringen.', status: 'failed' },
    { flow: 'sign', button: 'Avbryt', heading: 'Avbrutet', text: 'Du avbröt underskriften.', status: 'failed' },
  ];
  cases.forEach((c, n) => {
    test(`${c.button} on ${c.flow} ends on "${c.heading}", and closing opens the login form`, async () => {
      const { page, seen, close } = await open('<velka-client nohide></velka-client>');
      const personalNumber = `19900101007${n}`;
      const order = await velka.order(c.flow, { personalNumber, userVisibleData: base64('Avtal') });
      await velkaCall(page, 'start', { personalnumber: personalNumber, oncomplete: true });
      const main = panel(page);
      await main.getByRole('button', { name: c.button }).click();
      await main.getByText(c.heading, { exact: true }).waitFor();
      await main.getByText(c.text).waitFor();
      await screenshot(page, `component-done-${c.flow}-${c.status}`);
      await collectStatus(velka, order.orderRef, c.status);
      assert.equal(await page.evaluate(() => window.completed), 1);
      await main.getByRole('button', { name: 'stäng app' }).click();
      await main.locator('#personal-number').waitFor();
      assert.equal(await main.getByText(c.text).isVisible(), false);
      assert.deepEqual(seen.errors, []);
      await close();
    });
  });
});

describe('closing', () => {
  // How the app is closed, and what stays: 'hidden', 'login' or 'app'.
  const plain = '<velka-client></velka-client>';
  const nohide = '<velka-client nohide></velka-client>';
  const cases = [
    { name: 'Escape hides the dialog', markup: plain, close: 'escape', after: 'hidden' },
    { name: 'Escape with nohide returns to the login form', markup: nohide, close: 'escape', after: 'login' },
    { name: 'a click beside the panel hides the dialog', markup: plain, close: 'beside', after: 'hidden' },
    { name: 'a click beside the panel does nothing with nohide', markup: nohide, close: 'beside', after: 'app' },
    { name: 'the close button with nohide returns to the login', markup: nohide, close: 'button', after: 'login' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const { page, seen, close } = await open(c.markup);
      await velkaCall(page, 'start', { personalnumber: '199001010030' });
      const main = panel(page);
      await main.getByText('Påbörja en inloggning').waitFor();
      // A click inside the panel never closes it.
      await main.getByText('Startad som personnummer').click();
      assert.equal(await main.getByText('Påbörja en inloggning').isVisible(), true);
      if (c.close === 'escape') {
        await page.keyboard.press('Escape');
      } else if (c.close === 'beside') {
        await page.mouse.click(5, 5);
      } else {
        await main.getByRole('button', { name: 'stäng app' }).click();
      }
      if (c.after === 'hidden') {
        await main.waitFor({ state: 'hidden' });
      } else if (c.after === 'app') {
        // The click was handled once Playwright's click returned; a frame
        // later the screen shows what the handler left.
        await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
        assert.equal(await main.getByText('Påbörja en inloggning').isVisible(), true);
      } else {
        await main.locator('#personal-number').waitFor();
        assert.equal(await main.isVisible(), true);
      }
      assert.deepEqual(seen.errors, []);
      await close();
    });
  }
});
