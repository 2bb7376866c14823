'use strict';
// What both browser tests share: where the programs are, which browser
// runs, and the bounded waits and plain requests every step is made of.
// Every wait is bounded and polls; nothing here measures time.

const http = require('node:http');
const path = require('node:path');
const { describeExit } = require('../support/child_processes.js');

const repo = path.resolve(__dirname, '..', '..');
const parlixBinary = process.env.PARLIX_BINARY || path.join(repo, 'build', 'parlix');
const standinBinary = process.env.PARLIX_STANDIN || path.join(repo, 'build', 'Varnholt');
const artifacts = process.env.PARLIX_ARTIFACTS || path.join(__dirname, 'artifacts');
const BROWSER = process.env.PARLIX_BROWSER || 'chromium';
const FIREFOX = BROWSER === 'firefox';
if (!['chromium', 'firefox'].includes(BROWSER)) {
  throw new Error(`PARLIX_BROWSER is "${BROWSER}": use chromium or firefox`);
}
const BROWSER_LABEL = FIREFOX ? 'Firefox' : 'Chromium';

// Hang guard for one wait. A message costs the server two 50 ms pauses, so
// a step needs well under a second on an idle machine; the guard leaves
// room for a machine busy with builds.
const WAIT_MS = 30000;

// Accessibility faults a page may not have.
const SEVERE = new Set(['critical', 'serious']);

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const watched = [];  // the processes every wait checks are still running
const problems = [];  // dialogs and script errors that no test asked for

// One plain HTTP request outside the browsers, for visitors that need no
// page: the body of the answer as latin1 text.
function request(url, { method = 'GET', body = null } = {}) {
  return new Promise((resolve, reject) => {
    const headers = { Connection: 'close' };
    if (body !== null) {
      headers['Content-Type'] = 'application/x-www-form-urlencoded';
      headers['Content-Length'] = Buffer.byteLength(body);
    }
    const req = http.request(url, { method, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => resolve(Buffer.concat(chunks).toString('latin1')));
      res.on('error', reject);
    });
    req.setTimeout(WAIT_MS, () => req.destroy(new Error(`no answer from ${url}`)));
    req.on('error', reject);
    if (body !== null) req.write(body);
    req.end();
  });
}

// Polls probe() until it returns something truthy and returns that. A probe
// that throws (a frame in the middle of a navigation) is simply retried.
async function until(what, probe, timeout = WAIT_MS) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    const ended = watched.find((proc) => proc.exit);
    if (ended) throw new Error(`waiting for ${what}: ${describeExit(ended)}`);
    try {
      const value = await probe();
      if (value) return value;
      last = value;
    } catch (error) {
      last = error.message.split('\n')[0];
    }
    if (Date.now() > deadline) {
      const seen = problems.length ? `; meanwhile ${JSON.stringify(problems)}` : '';
      throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})${seen}`);
    }
    await sleep(50);
  }
}

// A promise that gives up after the hang guard: for browser calls that have
// no timeout of their own.
function bounded(what, promise, timeout = WAIT_MS) {
  let timer;
  const guard = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), timeout);
  });
  return Promise.race([promise, guard]).finally(() => clearTimeout(timer));
}

// Replaces what a text field holds, as typing would.
async function fill(frame, selector, text) {
  await frame.$eval(selector, (element, text) => {
    element.focus();
    element.value = text;
    element.dispatchEvent(new Event('input', { bubbles: true }));
  }, text);
}

module.exports = {
  repo, parlixBinary, standinBinary, artifacts, BROWSER, FIREFOX, BROWSER_LABEL, WAIT_MS, SEVERE,
  sleep, watched, problems, request, until, bounded, fill,
};
