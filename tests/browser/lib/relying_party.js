// A relying party's own test site on another origin: a local HTTP server on
// a free port that serves the pages a test gives it and embeds the component
// from Velka's app port.
import http from 'node:http';
import { appUrl } from './velka.js';

// A page that loads the component from the server started last and holds
// `body`; its "velka" listener sets window.velkaReady.
export function embeddingPage(body, title = 'Relying party') {
  const componentScript = `${appUrl}/dist/velka-client.js`;
  return `<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <title>${title}</title>
  <script defer src="${componentScript}"></script>
</head>
<body style="font-family: sans-serif; background: #f4f4f5">
  <h1>${title}</h1>
  ${body}
  <script>
    window.addEventListener('velka', () => { window.velkaReady = true; });
  </script>
</body>
</html>`;
}

// Where the relying party's redirects lead.
const donePage = '<!DOCTYPE html><title>Done</title><p>done</p>';

export async function startRelyingParty() {
  const pages = new Map();
  const server = http.createServer((request, response) => {
    const path = new URL(request.url, 'http://localhost').pathname;
    const page = path === '/done' ? donePage : pages.get(path);
    if (page === undefined) {
      response.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
      return;
    }
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end(page);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    // Serves `html` at `path` and gives its address.
    page(path, html) {
      pages.set(path, html);
      return `${origin}${path}`;
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
