// Starts the built server (the path in $VELKA) in a fresh temporary
// directory, on ports of its own, and calls its order API as a relying party
// would, with the client certificate that the server hands out. Every server
// started is ended, and its directory removed, when the test process ends,
// however it ends; the system also sends it TERM should the process die
// without a chance to.
import { spawn } from 'node:child_process';
import { createHmac } from 'node:crypto';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import https from 'node:https';
import { tmpdir } from 'node:os';
import { delimiter, join } from 'node:path';

// The app URL of the server started last, on localhost with the port it
// took; set by startVelka.
export let appUrl;
const apiHost = 'localhost';

// The servers started and not yet stopped, with their directories.
const running = new Map();

function endAll() {
  for (const [child, dir] of running) {
    child.kill();
    rmSync(dir, { recursive: true, force: true });
  }
  running.clear();
}
process.once('exit', endAll);
for (const [signal, code] of [['SIGHUP', 129], ['SIGINT', 130], ['SIGTERM', 143]]) {
  process.once(signal, () => process.exit(code));
}

// setpriv, where it is, gives the server TERM when this process dies.
const setpriv = (process.env.PATH ?? '')
  .split(delimiter)
  .map((dir) => join(dir, 'setpriv'))
  .find((path) => existsSync(path));

async function text(path) {
  const response = await fetch(new URL(path, appUrl));
  if (!response.ok) {
    throw new Error(`GET ${path}: ${response.status}`);
  }
  return response.text();
}

// Resolves once the server has logged "server started".
function waitUntilStarted(child, log) {
  return new Promise((resolve, reject) => {
    const onData = () => {
      if (log().includes('server started')) {
        child.stderr.off('data', onData);
        child.off('exit', onExit);
        resolve();
      }
    };
    const onExit = (code) => reject(new Error(`velka ended (${code}) before it started:\n${log()}`));
    child.stderr.on('data', onData);
    child.once('exit', onExit);
  });
}

// Velka on 127.0.0.1 with port 0 for both services: the system gives it
// free ports, which it logs.
export async function startVelka() {
  if (!process.env.VELKA) {
    throw new Error('VELKA must name the built server');
  }
  const dir = mkdtempSync(join(tmpdir(), 'velka-browser-'));
  const args = ['-appaddr', '127.0.0.1:0', '-apiaddr', '127.0.0.1:0'];
  const [command, ...rest] = setpriv
    ? [setpriv, '--pdeathsig', 'TERM', process.env.VELKA, ...args]
    : [process.env.VELKA, ...args];
  const child = spawn(command, rest, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  running.set(child, dir);
  let stderr = '';
  // Read for the whole run, so that a full pipe never stalls the server.
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  try {
    await waitUntilStarted(child, () => stderr);
  } catch (error) {
    running.delete(child);
    rmSync(dir, { recursive: true, force: true });
    throw error;
  }
  const listening = / listening on .*:(\d+) \(app\) and .*:(\d+) \(order API\)$/m.exec(stderr);
  if (!listening) {
    throw new Error(`velka did not say where it listens:\n${stderr}`);
  }
  const [, appPort, apiPort] = listening;
  appUrl = `http://localhost:${appPort}`;
  const [ca, cert, key] = await Promise.all([
    text('/_/server.pem'),
    text('/_/client-cert.pem'),
    text('/_/client-key.pem'),
  ]);
  return new Velka(child, dir, Number(apiPort), { ca, cert, key });
}

class Velka {
  #child;
  #dir;
  #apiPort;
  #tls;

  constructor(child, dir, apiPort, tls) {
    this.#child = child;
    this.#dir = dir;
    this.#apiPort = apiPort;
    this.#tls = tls;
  }

  async stop() {
    if (this.#child.exitCode === null && this.#child.signalCode === null) {
      const exited = new Promise((resolve) => this.#child.once('exit', resolve));
      this.#child.kill();
      await exited;
    }
    running.delete(this.#child);
    rmSync(this.#dir, { recursive: true, force: true });
  }

  // POST of a JSON body to /rp/v5.1/<path> over mutual TLS: { status, body }.
  rp(path, body) {
    const payload = JSON.stringify(body);
    return new Promise((resolve, reject) => {
      const request = https.request(
        {
          host: apiHost,
          port: this.#apiPort,
          path: `/rp/v5.1/${path}`,
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(payload) },
          ...this.#tls,
        },
        (response) => {
          let answer = '';
          response.setEncoding('utf8');
          response.on('data', (chunk) => {
            answer += chunk;
          });
          response.on('end', () => {
            let parsed = answer;
            try {
              parsed = JSON.parse(answer);
            } catch {
              // A plain-text error answer stays text.
            }
            resolve({ status: response.statusCode, body: parsed });
          });
        },
      );
      request.on('error', reject);
      request.end(payload);
    });
  }

  // An auth or sign order; fails the test unless the server made it.
  async order(kind, body = {}) {
    const { status, body: answer } = await this.rp(kind, { endUserIp: '127.0.0.1', ...body });
    if (status !== 200) {
      throw new Error(`${kind}: ${status} ${JSON.stringify(answer)}`);
    }
    return answer;
  }

  async collect(orderRef) {
    const { status, body } = await this.rp('collect', { orderRef });
    if (status !== 200) {
      throw new Error(`collect: ${status} ${JSON.stringify(body)}`);
    }
    return body;
  }

  // Binds a number the way another browser would.
  async bind(autoStartToken, personalNumber) {
    const response = await fetch(new URL('/bind', appUrl), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ autoStartToken, personalNumber }),
    });
    return { status: response.status, body: await response.json() };
  }

  async finalize(orderRef, final) {
    await fetch(new URL('/finalize', appUrl), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ orderRef, final }),
    });
  }
}

// The address a phone reaches by scanning the order's QR code at second `time`.
export function qrUrl(order, time) {
  const code = createHmac('sha256', order.qrStartSecret).update(String(time)).digest('hex');
  return `${appUrl}/bankid.${order.qrStartToken}.${time}.${code}`;
}

// Collects until the order has the status `expected` and gives that answer;
// fails after 50 tries 100 ms apart (the browser's part is done long before).
export async function collectStatus(velka, orderRef, expected) {
  let answer;
  for (let i = 0; i < 50; i++) {
    answer = await velka.collect(orderRef);
    if (answer.status === expected) {
      return answer;
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`order ${orderRef} is not ${expected}: ${JSON.stringify(answer)}`);
}
