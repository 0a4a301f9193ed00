// The servers and the browser a test file shares: started before its first
// test, stopped after its last, in the reverse order.
import { launchBrowser } from './browser.js';
import { startRelyingParty } from './relying_party.js';
import { startVelka } from './velka.js';

// Velka, a browser and, when asked, a relying party's page server.
export async function startServers({ relyingParty = false } = {}) {
  const velka = await startVelka();
  const rp = relyingParty ? await startRelyingParty() : undefined;
  const browser = await launchBrowser();
  return { velka, rp, browser };
}

export async function stopServers({ velka, rp, browser }) {
  await browser?.close();
  await rp?.close();
  await velka?.stop();
}
