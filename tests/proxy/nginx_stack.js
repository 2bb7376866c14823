'use strict';
// parlix behind Debian's nginx on loopback, as the snippets in deploy/nginx/
// set it up: nginx terminates TLS with a certificate made for the run and serves
// the chat under /chat/; parlix trusts nginx's X-Forwarded-For. Used by the
// proxy test and by the latency run under bench/proxy/.
//
// Every process is a child of this one, started in a folder of its own and
// stopped by its pid; nginx runs without a master process, so its pid is
// all of it. Nothing outside that folder is written, and nothing listens
// beyond 127.0.0.1.

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const http2 = require('node:http2');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');
const {
  startProcess, stopProcess, describeExit, canConnect, removeAtExit,
} = require('../support/child_processes.js');
const { testPort } = require('../support/test_ports.js');

const repo = path.resolve(__dirname, '..', '..');
// Included in the server block, as the README has it.
const snippets = ['parlix-server.conf', 'parlix-location.conf']
    .map((name) => path.join(repo, 'deploy', 'nginx', name));

// Hang guard for one wait; nothing is timed against it.
const WAIT_MS = 30000;

function findNginx() {
  for (const dir of (process.env.PATH || '').split(':').concat(['/usr/sbin', '/sbin'])) {
    const file = path.join(dir, 'nginx');
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return file;
    } catch {
      // not here
    }
  }
  return null;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls probe() until it returns something truthy, and returns that; throws
// once a watched process has ended or the hang guard has passed.
async function until(what, probe, watched = [], timeout = WAIT_MS) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    const ended = watched.find((proc) => proc.exit);
    if (ended) throw new Error(`waiting for ${what}: ${describeExit(ended)}`);
    last = await probe();
    if (last) return last;
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
    }
    await sleep(20);
  }
}

function nginxConf(dir, nginxPort, parlixPort) {
  // Temporary files stay in the run's folder: the built-in paths are the
  // system nginx's.
  const temp = ['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi']
      .map((kind) => `    ${kind}_temp_path ${path.join(dir, 'temp', kind)};`).join('\n');
  return `daemon off;
master_process off;
pid ${path.join(dir, 'nginx.pid')};
error_log ${path.join(dir, 'error.log')} warn;
events {
    worker_connections 1024;
}
http {
    access_log off;
${temp}
    upstream parlix {
        server 127.0.0.1:${parlixPort};
    }
    server {
        listen 127.0.0.1:${nginxPort} ssl http2;
        ssl_certificate ${path.join(dir, 'cert.pem')};
        ssl_certificate_key ${path.join(dir, 'key.pem')};
${snippets.map((file) => `        include ${file};`).join('\n')}
    }
}
`;
}

// Starts the stand-in host, parlix (`parlixArgs`) and nginx in front of it.
// Resolves once both listen.
async function startStack({ parlixBinary, standinBinary, parlixArgs = [] }) {
  // The processes run in the run's folder: a relative name would point there.
  parlixBinary = path.resolve(parlixBinary);
  standinBinary = path.resolve(standinBinary);
  const nginx = findNginx();
  if (!nginx) throw new Error('nginx is missing');
  for (const file of [parlixBinary, standinBinary]) {
    if (!fs.existsSync(file)) throw new Error(`${file} is missing: build parlix and Varnholt`);
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'parlix-nginx-'));
  removeAtExit(dir);
  fs.mkdirSync(path.join(dir, 'temp'));
  // A certificate for 127.0.0.1, made for this run only.
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
    '-nodes', '-keyout', path.join(dir, 'key.pem'), '-out', path.join(dir, 'cert.pem'),
    '-days', '2', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'],
  { stdio: ['ignore', 'ignore', 'pipe'] });
  const ca = fs.readFileSync(path.join(dir, 'cert.pem'));

  // parlix reads config.ini from the folder of its own binary.
  fs.copyFileSync(parlixBinary, path.join(dir, 'parlix'));
  fs.chmodSync(path.join(dir, 'parlix'), 0o755);

  const procs = [];
  const stack = {
    dir, ca, procs,
    async stop() {
      for (const proc of procs.reverse()) await stopProcess(proc);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  // Starts `start(port)` until its process listens on the port; a process
  // that ends first (its port taken meanwhile) is tried again on another.
  const listening = async (what, start) => {
    for (let attempt = 1; ; ++attempt) {
      const port = await testPort();
      const proc = start(port);
      procs.push(proc);
      try {
        await until(`${what} to listen`, () => canConnect(port), procs);
        return port;
      } catch (error) {
        if (!proc.exit || attempt === 5) throw error;
        procs.pop();
      }
    }
  };
  try {
    // parlix serves only while a Varnholt process runs: the stand-in, once
    // it has become one.
    const host = startProcess('Varnholt stand-in', standinBinary, [], dir);
    procs.push(host);
    await until('the stand-in host to run', () => {
      try {
        return fs.readFileSync(`/proc/${host.child.pid}/comm`, 'latin1').trim() === 'Varnholt';
      } catch {
        return false;
      }
    }, procs);
    stack.parlixPort = await listening('parlix', (port) => {
      fs.writeFileSync(path.join(dir, 'config.ini'),
          // A login burst above the 16 users without a board that one
          // forwarded address may have, which a test fills.
          `PortNum=${port}\r\nTrustedProxies=127.0.0.1\r\nLoginBurst=40\r\n`);
      return startProcess('parlix', path.join(dir, 'parlix'), parlixArgs, dir);
    });
    stack.nginxPort = await listening('nginx', (port) => {
      fs.writeFileSync(path.join(dir, 'nginx.conf'), nginxConf(dir, port, stack.parlixPort));
      return startProcess('nginx', nginx,
          ['-e', path.join(dir, 'error.log'), '-p', dir, '-c', path.join(dir, 'nginx.conf')], dir);
    }).catch((error) => {
      const log = path.join(dir, 'error.log');
      throw new Error(`${error.message}\n${fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : ''}`);
    });
  } catch (error) {
    await stack.stop();
    throw error;
  }
  stack.base = `https://127.0.0.1:${stack.nginxPort}/chat/`;
  stack.direct = `http://127.0.0.1:${stack.parlixPort}/`;
  return stack;
}

// One request through nginx over HTTPS (or straight to parlix for an http
// address) from `source`, a loopback address of the visitor's own: the
// status, the headers and the body as latin1 text.
function fetch(stack, url, { source = '127.0.0.1', method = 'GET', body = null } = {}) {
  return new Promise((resolve, reject) => {
    const headers = {};
    if (body !== null) {
      headers['Content-Type'] = 'application/x-www-form-urlencoded';
      headers['Content-Length'] = Buffer.byteLength(body);
    }
    const mod = url.startsWith('https:') ? https : http;
    const req = mod.request(url, { method, headers, agent: false, ca: stack.ca, localAddress: source },
        (res) => {
          const chunks = [];
          res.on('data', (chunk) => chunks.push(chunk));
          res.on('end', () => resolve({
            status: res.statusCode, headers: res.headers,
            body: Buffer.concat(chunks).toString('latin1'),
          }));
          res.on('error', reject);
        });
    req.setTimeout(WAIT_MS, () => req.destroy(new Error(`no answer from ${url}`)));
    req.on('error', reject);
    if (body !== null) req.write(body);
    req.end();
  });
}

// One GET through nginx over HTTP/2 from `source`: the status and the body
// as latin1 text, or the error that ended the stream or its connection.
function fetchH2(stack, url, { source = '127.0.0.1' } = {}) {
  return new Promise((resolve) => {
    const target = new URL(url);
    const session = http2.connect(target.origin, { ca: stack.ca, localAddress: source });
    const done = (result) => { session.destroy(); resolve(result); };
    session.on('error', (error) => done({ error }));
    session.setTimeout(WAIT_MS, () => done({ error: new Error(`no answer from ${url}`) }));
    const stream = session.request({ ':path': target.pathname + target.search });
    const chunks = [];
    let status = null;
    stream.on('response', (headers) => { status = headers[':status']; });
    stream.on('data', (chunk) => chunks.push(chunk));
    stream.on('end', () => done({ status, body: Buffer.concat(chunks).toString('latin1') }));
    stream.on('error', (error) => done({ error }));
    stream.end();
  });
}

// Logs `name` in; the user's id, or null with the page in `page`.
async function login(stack, base, name, source) {
  const res = await fetch(stack, `${base}parlix.htm`,
      { source, method: 'POST', body: `UserName=${encodeURIComponent(name)}&submit=+Enter+` });
  const match = /CHATUSERID=([A-Z]{24})/.exec(res.body);
  return { id: match ? match[1] : null, page: res.body };
}

// An open board: `text` grows as lines arrive, each chunk noted with its
// arrival time in `chunks`. Over HTTP/2 when `h2` is set, else HTTP/1.1
// (or 1.0 straight to parlix).
function openBoard(stack, base, id, source, { h2 = false } = {}) {
  const board = { text: '', chunks: [], ended: false, error: null, close: () => {} };
  const note = (chunk) => {
    const at = process.hrtime.bigint();
    const s = chunk.toString('latin1');
    board.text += s;
    board.chunks.push({ at, length: board.text.length });
  };
  const target = `${base}board.htm?CHATUSERID=${id}`;
  if (h2) {
    const url = new URL(target);
    const session = http2.connect(url.origin, { ca: stack.ca, localAddress: source });
    session.on('error', (error) => { board.error = error; });
    const stream = session.request({ ':path': url.pathname + url.search });
    stream.on('data', note);
    stream.on('end', () => { board.ended = true; });
    stream.on('error', (error) => { board.error = error; });
    board.close = () => session.destroy();
  } else {
    const mod = target.startsWith('https:') ? https : http;
    const req = mod.get(target, { agent: false, ca: stack.ca, localAddress: source }, (res) => {
      board.status = res.statusCode;
      res.on('data', note);
      res.on('end', () => { board.ended = true; });
      res.on('error', (error) => { board.error = error; });
    });
    req.on('error', (error) => { board.error = error; });
    board.close = () => req.destroy();
  }
  return board;
}

// The moment (process.hrtime.bigint) the board's text first held `token`.
function arrivalOf(board, token) {
  const at = board.text.indexOf(token);
  if (at < 0) return null;
  return board.chunks.find((c) => c.length >= at + token.length).at;
}

module.exports = {
  WAIT_MS, findNginx, startStack, fetch, fetchH2, login, openBoard, arrivalOf, until, sleep,
};
