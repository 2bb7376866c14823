'use strict';
// The chat room in a real browser: headless Chromium driven by playwright-core
// against the parlix binary and the stand-in Varnholt host.
//
// The frameset never fires "load" while its board streams, so every page that
// holds it is opened with waitUntil "commit" and the frames are waited for by
// their content. Every wait is bounded; nothing here measures time.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const repo = path.resolve(__dirname, '..', '..');
const parlixBinary = process.env.PARLIX_BINARY || path.join(repo, 'build', 'parlix');
const standinBinary = process.env.PARLIX_STANDIN || path.join(repo, 'build', 'Varnholt');
const artifacts = process.env.PARLIX_ARTIFACTS || path.join(__dirname, 'artifacts');

// Hang guard for one wait. A message costs the server two 50 ms pauses per
// open board, so a step needs well under a second on an idle machine; the
// guard leaves room for a machine busy with builds.
const WAIT_MS = 30000;

// Markup, both quotes, an ampersand, a character reference, a percent escape
// (a javascript: URL is percent-decoded before it runs), an attempt to close
// the script string and a trailing backslash. Escaped wrongly anywhere, it
// breaks a script (the name never shows, or a click addresses something else)
// or runs alert(1), which the dialog watch below catches.
const MARKUP_NAME = `<b>O'Neil&"x"&#39;%27);alert(1)//\\`;
// How the list and the boards show it: the server writes the apostrophe as
// "&#146;" (a right single quotation mark in HTML) and leaves "&" alone, so
// the reference the name holds shows as the character it stands for.
const MARKUP_SHOWN = MARKUP_NAME.replace(/'/g, '\u2019').replace(/&#39;/g, "'");

// ---------------------------------------------------------------------------
// Processes

const children = new Set();
let scratch = null;  // the folder parlix runs from
process.on('exit', () => {
  for (const child of children) child.kill('SIGKILL');
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.once(signal, () => process.exit(1));  // runs the exit handler above
}

function startProcess(label, file, args, cwd) {
  const child = spawn(file, args, { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  const proc = { label, child, output: '', exit: null };
  const keep = (chunk) => {
    proc.output = (proc.output + chunk.toString('latin1')).slice(-4000);
  };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  children.add(child);
  proc.exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      proc.exit = { code, signal };
      children.delete(child);
      resolve();
    });
    child.on('error', (error) => {
      proc.exit = { error: error.message };
      children.delete(child);
      resolve();
    });
  });
  return proc;
}

async function stopProcess(proc) {
  if (!proc || proc.exit) return;
  proc.child.kill('SIGTERM');
  const guard = new Promise((resolve) => setTimeout(resolve, 5000).unref());
  await Promise.race([proc.exited, guard]);
  if (!proc.exit) {
    proc.child.kill('SIGKILL');
    await proc.exited;
  }
}

function describeExit(proc) {
  return `${proc.label} ended (${JSON.stringify(proc.exit)}); its output:\n${proc.output}`;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.on('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.on('error', () => resolve(false));
  });
}

// ---------------------------------------------------------------------------
// Bounded waits

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const watched = [];  // the processes every wait checks are still running
const problems = [];  // dialogs and script errors that no test asked for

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

// ---------------------------------------------------------------------------
// The chat frameset

// The board frame once its page has arrived: the board's own script is
// defined. With fresh set, a page marked with TestOldBoard does not count.
async function boardFrame(page, { fresh = false } = {}) {
  return until('the board frame', async () => {
    const frame = page.frame({ name: 'board' });
    if (!frame || !frame.url().includes('/board.htm')) return null;
    const ready = await frame.evaluate(
        (fresh) => typeof WriteList === 'function' && !!document.body &&
            !(fresh && window.TestOldBoard),
        fresh);
    return ready ? frame : null;
  });
}

async function bottomFrame(page) {
  return until('the input frame', async () => {
    const frame = page.frame({ name: 'bottom' });
    if (!frame || !frame.url().includes('/bottom.htm')) return null;
    const ready = await frame.evaluate(
        () => document.readyState === 'complete' && !!document.chatform);
    return ready ? frame : null;
  });
}

// The list frame starts as about:blank and is written by the board, so it is
// looked at only after the board reports that it has drawn it.
async function listFrame(page) {
  const board = await boardFrame(page);
  await until('the list frame drawn by the board', () => board.evaluate(() => {
    const list = parent.frames['list'];
    return !!(list && list.document && list.document.querySelector('.ListTitle'));
  }));
  return page.frame({ name: 'list' });
}

async function listNames(page) {
  const list = await listFrame(page);
  return list.locator('a.Name').allInnerTexts();
}

async function waitForListed(page, name, present = true) {
  return until(`"${name}" ${present ? 'in' : 'gone from'} the list`, async () => {
    const names = await listNames(page);
    return names.includes(name) === present ? names : null;
  });
}

async function boardLines(page) {
  const board = await boardFrame(page);
  return board.evaluate(() => document.body.innerText.split('\n').filter((line) => line));
}

// Waits for a board line holding text and returns it.
async function waitForLine(page, text) {
  let lines = [];
  try {
    return await until(`a board line with "${text}"`, async () => {
      lines = await boardLines(page);
      return lines.find((line) => line.includes(text));
    });
  } catch (error) {
    error.message += `\nthe board's lines: ${JSON.stringify(lines, null, 1)}`;
    throw error;
  }
}

async function send(page, text, { enter = true } = {}) {
  const bottom = await bottomFrame(page);
  const field = bottom.locator('input[name=newmsg]');
  await field.fill(text);
  if (enter) {
    await field.press('Enter');
  } else {
    await bottom.locator('input[name=sender]').click();
  }
  await until('the message field to empty after sending',
      async () => (await field.inputValue()) === '');
}

async function toName(page) {
  return (await bottomFrame(page)).locator('input[name=toname]').inputValue();
}

async function waitForToName(page, expected) {
  return until(`the addressee ${JSON.stringify(expected)}`, async () => {
    const value = await toName(page);
    if (value === expected) return true;
    throw new Error(`the toname field holds ${JSON.stringify(value)}`);
  });
}

// True while the input frame holds the focus and its newmsg field has it.
async function newmsgFocused(page) {
  const bottom = await bottomFrame(page);
  const inFrame = await bottom.evaluate(
      () => document.activeElement && document.activeElement.name === 'newmsg');
  const frameActive = await page.evaluate(
      () => document.activeElement && document.activeElement.name === 'bottom');
  return inFrame && frameActive;
}

// Waits for the board line holding body and checks all of it: the marker
// when marked, the stamp, then body.
async function expectLine(page, marked, body) {
  assert.match(await waitForLine(page, body), lineRe(marked, body));
}

// The stamp prefix as shown: "(hh:nn:ss AM) ".
const STAMP = String.raw`\([^)]*\) `;
function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}
function lineRe(marked, body) {
  return new RegExp(`^${marked ? escapeRegExp('* ') : ''}${STAMP}${escapeRegExp(body)}$`);
}

// ---------------------------------------------------------------------------

describe('the chat room in Chromium', () => {
  let browser;
  let host;
  let server;
  let base;
  let hostUrl;

  before(async () => {
    for (const file of [parlixBinary, standinBinary]) {
      assert.ok(fs.existsSync(file), `${file} is missing: build the parlix and Varnholt targets`);
    }
    fs.mkdirSync(artifacts, { recursive: true });
    // parlix reads config.ini from, and writes include.vhp into, the folder
    // of its own binary, so it runs from a private copy.
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'parlix-browser-'));
    scratch = dir;
    fs.copyFileSync(parlixBinary, path.join(dir, 'parlix'));
    fs.chmodSync(path.join(dir, 'parlix'), 0o755);
    const port = await freePort();
    let hostPort = await freePort();
    while (hostPort === port) hostPort = await freePort();
    fs.writeFileSync(path.join(dir, 'config.ini'), `PortNum=${port}\r\n`);
    base = `http://127.0.0.1:${port}`;
    hostUrl = `http://127.0.0.1:${hostPort}/`;

    // The server starts only while a Varnholt process runs; the stand-in reads
    // include.vhp at each request, so it may start before the file exists.
    host = startProcess('Varnholt stand-in', standinBinary,
        ['--port', String(hostPort), '--include', path.join(dir, 'include.vhp')], dir);
    watched.push(host);
    await until('the stand-in host to listen', () => canConnect(hostPort));
    // The default 50 ms pauses: the browsers get the fragments paced as the
    // shipped server paces them, and with at most three open boards a message
    // costs the server well under a second.
    server = startProcess('parlix', path.join(dir, 'parlix'), [], dir);
    watched.push(server);
    await until('parlix to listen', () => canConnect(port));

    browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
    });
  });

  after(async () => {
    watched.length = 0;
    if (browser) await browser.close().catch(() => {});
    await stopProcess(server);
    await stopProcess(host);
    if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
    scratch = null;
  });

  // A fresh browser profile; every dialog and uncaught script error is noted
  // unless the test expects it. A user still in the room when the test ends
  // leaves by the Exit button, so that no departure from an earlier test
  // redraws a list while a later test clicks in it.
  async function newPage(t, expectDialog = null) {
    const context = await browser.newContext({ viewport: { width: 1100, height: 680 } });
    let page = null;
    t.after(async () => {
      if (page) await leave(page).catch(() => {});
      await context.close().catch(() => {});
    });
    page = await context.newPage();
    page.on('dialog', (dialog) => {
      if (expectDialog) {
        expectDialog.push(dialog.message());
      } else {
        problems.push(`dialog: ${dialog.message()}`);
      }
      dialog.dismiss().catch(() => {});
    });
    page.on('pageerror', (error) => problems.push(`script error: ${error.message}`));
    return page;
  }

  async function openLogin(page) {
    await page.goto(`${base}/`, { waitUntil: 'load' });
    await page.locator('form[name=form1] input[name=UserName]').waitFor({ timeout: WAIT_MS });
  }

  // Posts the login form; the answer is either the frameset (never "load"ed)
  // or an ordinary page.
  async function submitName(page, name) {
    await openLogin(page);
    await page.locator('input[name=UserName]').fill(name);
    await page.locator('input[name=submit]').click();
    await page.waitForURL(/\/parlix\.htm$/, { waitUntil: 'commit', timeout: WAIT_MS });
  }

  async function enter(t, name) {
    const page = await newPage(t);
    await submitName(page, name);
    await boardFrame(page);
    await bottomFrame(page);
    await waitForListed(page, name);
    return page;
  }

  async function leave(page) {
    const bottom = page.frame({ name: 'bottom' });
    if (!bottom || !bottom.url().includes('/bottom.htm')) return;
    await bottom.locator('input[name=exit]').click({ timeout: 5000 });
    await page.waitForURL(/\/exit\.htm\?/, { timeout: 10000 });
  }

  async function shot(page, file) {
    await page.screenshot({ path: path.join(artifacts, file), timeout: WAIT_MS });
  }

  function noProblems() {
    assert.deepEqual(problems.splice(0), [], 'no dialog and no script error in any page');
  }

  // Runs the steps of one story in order; after a failure the rest are skipped
  // instead of failing on the wreckage.
  function story(t) {
    let failed = false;
    return (name, fn) => t.test(name, { skip: failed && 'an earlier step failed' }, async () => {
      try {
        await fn();
      } catch (error) {
        failed = true;
        throw error;
      }
    });
  }

  it('the host page embeds include.vhp and its "here" link opens the login page', async (t) => {
    const page = await newPage(t);
    await page.goto(hostUrl, { waitUntil: 'load' });
    assert.equal((await page.locator('#chat').innerText()).trim(),
        'Please click here to enter the chat room');
    await page.getByRole('link', { name: 'here', exact: true }).click();
    await page.waitForURL(`${base}/`, { waitUntil: 'load', timeout: WAIT_MS });
    await page.locator('input[name=UserName]').waitFor({ timeout: WAIT_MS });
    assert.equal(await page.title(), 'Chat Room for Varnholt');
    assert.equal(await page.locator('input[name=submit]').inputValue(), ' Enter ');
    await until('the name field to take the focus',
        () => page.evaluate(() => document.activeElement.name === 'UserName'));
    await shot(page, 'login.png');
    noProblems();
  });

  it('the login page refuses "Everyone" before anything is sent', async (t) => {
    const alerts = [];
    const page = await newPage(t, alerts);
    await openLogin(page);
    let posted = 0;
    page.on('request', (request) => posted += request.method() === 'POST' ? 1 : 0);
    for (const name of ['Everyone', 'everyone', '']) {
      await page.locator('input[name=UserName]').fill(name);
      await page.locator('input[name=submit]').click();
    }
    await until('two alerts', () => alerts.length >= 2);
    assert.deepEqual(alerts, ["Please don't use this nickname", "Please don't use this nickname"]);
    assert.equal(posted, 0);
    assert.match(page.url(), /:\d+\/$/);
    noProblems();
  });

  it('a nickname in use gets the "Sorry" page, whose Back link returns', async (t) => {
    await enter(t, 'Dora');
    const second = await newPage(t);
    await submitName(second, 'Dora');
    await second.waitForLoadState('load', { timeout: WAIT_MS });
    const text = (await second.locator('body').innerText()).trim();
    const message = 'Your nickname has been used by someone in the parlix. ' +
        'Please choose another nickname and login again.';
    assert.match(text, new RegExp(`^Sorry\\s+${escapeRegExp(message)}\\s+Back$`));
    assert.equal(second.frame({ name: 'board' }), null, 'no frameset for a refused name');
    await shot(second, 'name-used.png');
    await second.getByRole('link', { name: 'Back' }).click();
    await second.waitForURL(`${base}/`, { timeout: WAIT_MS });
    await second.locator('input[name=UserName]').waitFor({ timeout: WAIT_MS });
    noProblems();
  });

  it('two users chat from login to exit', async (t) => {
    const step = story(t);
    let alice;
    let bob;
    let bobBoardUrl;

    await step('each sees the other in the list frame', async () => {
      alice = await enter(t, 'Alice');
      bob = await enter(t, 'Bob');
      // Alice's list learns of Bob from the pushed addName, Bob's from the
      // names array of his board page.
      await waitForListed(alice, 'Bob');
      assert.ok((await listNames(bob)).includes('Alice'));
      await waitForLine(alice, 'Bob entered the chat room');
    });

    await step('messages to Everyone go both ways, marked on the sender\'s board', async () => {
      await send(alice, 'Hello from Alice');
      await expectLine(bob, false, 'Alice: Hello from Alice');
      await expectLine(alice, true, 'Alice: Hello from Alice');
      await send(bob, 'Hi from Bob', { enter: false });
      await expectLine(alice, false, 'Bob: Hi from Bob');
      await expectLine(bob, true, 'Bob: Hi from Bob');
      // Enter submits the form and its key release calls SendMsg again: one
      // message still makes one line. A second post would have been delivered
      // before the later message reached the boards.
      for (const page of [alice, bob]) {
        const lines = await boardLines(page);
        for (const text of ['Hello from Alice', 'Hi from Bob']) {
          assert.equal(lines.filter((line) => line.includes(text)).length, 1, `one "${text}"`);
        }
      }
    });

    await step('a name picked in the list is addressed and its user gets the focus', async () => {
      const list = await listFrame(bob);
      await list.locator('a.Name', { hasText: 'Alice' }).click();
      assert.equal(await toName(bob), 'Alice');
      await until('Bob\'s message field to take the focus', () => newmsgFocused(bob));
      // Take the focus away from Alice's message field, so that only the
      // pushed GetFocus can bring it back.
      await (await bottomFrame(alice)).evaluate(() => document.activeElement.blur());
      await (await boardFrame(alice)).evaluate(() => window.focus());
      assert.equal(await newmsgFocused(alice), false);

      await send(bob, 'Just for Alice');
      await expectLine(alice, true, 'Bob: {to: Alice} Just for Alice');
      await expectLine(bob, true, 'Bob: {to: Alice} Just for Alice');
      await until('Alice\'s message field to take the focus', () => newmsgFocused(alice));
      // The asterisks are the green marker, one per marked line.
      const markers = await (await boardFrame(alice)).evaluate(() =>
        [...document.querySelectorAll('font')].filter((font) => font.textContent === '* ')
            .map((font) => getComputedStyle(font).color));
      const marked = (await boardLines(alice)).filter((line) => line.startsWith('* '));
      assert.deepEqual(markers, marked.map(() => 'rgb(0, 128, 0)'));

      // A name link on the board addresses its name too.
      await (await boardFrame(alice)).locator('a', { hasText: /^Bob$/ }).first().click();
      await waitForToName(alice, 'Bob');
      await send(alice, 'Back to you, Bob');
      await expectLine(bob, true, 'Alice: {to: Bob} Back to you, Bob');

      await list.locator('a', { hasText: /^Everyone$/ }).click();
      assert.equal(await toName(bob), 'Everyone');
    });

    await step('a colour choice shows in the field and on the boards', async () => {
      const bottom = await bottomFrame(alice);
      await bottom.locator('select[name=fcolor]').selectOption('#FF0000');
      await bottom.locator('select[name=bcolor]').selectOption('C8');
      const field = await bottom.locator('input[name=newmsg]').evaluate((input) => {
        const style = getComputedStyle(input);
        return { color: style.color, background: style.backgroundColor };
      });
      assert.deepEqual(field, { color: 'rgb(255, 0, 0)', background: 'rgb(255, 255, 0)' });

      await send(alice, 'Red on yellow');
      for (const page of [alice, bob]) {
        await waitForLine(page, 'Red on yellow');
        const shown = await (await boardFrame(page)).evaluate(() => {
          const font = [...document.querySelectorAll('font')]
              .find((element) => element.textContent === 'Red on yellow');
          const span = font.parentElement;
          return {
            color: getComputedStyle(font).color,
            spanClass: span.className,
            background: getComputedStyle(span).backgroundColor,
          };
        });
        assert.deepEqual(shown,
            { color: 'rgb(255, 0, 0)', spanClass: 'C8', background: 'rgb(255, 255, 0)' });
      }
      await shot(alice, 'busy-board.png');
    });

    await step('"Clear" loads a new board page without the earlier lines', async () => {
      const board = await boardFrame(alice);
      await board.evaluate(() => { window.TestOldBoard = true; });
      await (await bottomFrame(alice)).locator('input[name=Clear]').click();
      await boardFrame(alice, { fresh: true });
      // Messages are not kept: the new page holds only the newest stored
      // line, Bob's arrival.
      const lines = await boardLines(alice);
      assert.equal(lines.length, 1, `the board after Clear: ${JSON.stringify(lines)}`);
      assert.match(lines[0], lineRe(false, 'Bob entered the chat room'));
      // The new board is Alice's stream now.
      await send(bob, 'After the clear');
      await expectLine(alice, false, 'Bob: After the clear');
      const names = await listNames(alice);
      assert.ok(names.includes('Alice') && names.includes('Bob'), `list after Clear: ${names}`);
    });

    await step('Bob exits: Alice sees the departure and his name leaves her list', async () => {
      bobBoardUrl = (await boardFrame(bob)).url();
      await (await bottomFrame(bob)).locator('input[name=exit]').click();
      await bob.waitForURL(/\/exit\.htm\?CHATUSERID=[A-Z]{24}$/, { timeout: WAIT_MS });
      await bob.locator('input[name=UserName]').waitFor({ timeout: WAIT_MS });
      await expectLine(alice, false, 'Bob exited.');
      await waitForListed(alice, 'Bob', false);
    });

    await step('Bob\'s old board page, reloaded, lands on the login page', async () => {
      await bob.goto(bobBoardUrl, { waitUntil: 'commit' });
      await bob.waitForURL(`${base}/login.htm`, { timeout: WAIT_MS });
      await bob.locator('input[name=UserName]').waitFor({ timeout: WAIT_MS });
    });

    await step('no dialog and no script error on the way', async () => noProblems());
  });

  it('a name with markup and quotes shows as text and is addressed as itself', async (t) => {
    const step = story(t);
    let carol;
    let odd;

    await step('it shows as text in the lists and on the boards', async () => {
      carol = await enter(t, 'Carol');
      odd = await newPage(t);
      await submitName(odd, MARKUP_NAME);
      await boardFrame(odd);
      for (const page of [carol, odd]) {
        const names = await waitForListed(page, MARKUP_SHOWN);
        assert.ok(names.includes('Carol'));
        const list = await listFrame(page);
        assert.equal(await list.locator('a.Name *').count(), 0, 'no markup inside the names');
      }
      await expectLine(carol, false, `${MARKUP_SHOWN} entered the chat room`);
    });

    await step('clicking it in the list addresses the name itself', async () => {
      const list = await listFrame(carol);
      await list.locator('a.Name', { hasText: MARKUP_SHOWN }).click();
      assert.equal(await toName(carol), MARKUP_NAME);
      await send(carol, 'Hello, odd one');
      await expectLine(odd, true, `Carol: {to: ${MARKUP_SHOWN}} Hello, odd one`);
    });

    await step('its name link on a board addresses the name itself', async () => {
      await send(odd, 'Hi Carol');
      await expectLine(carol, false, `${MARKUP_SHOWN}: Hi Carol`);
      const board = await boardFrame(carol);
      assert.equal(await board.locator('a b, span b').count(), 0, 'no markup from the name');
      // Move the addressee away first, so the click has something to change.
      await (await listFrame(carol)).locator('a', { hasText: /^Everyone$/ }).click();
      assert.equal(await toName(carol), 'Everyone');
      await board.locator('a', { hasText: MARKUP_SHOWN }).last().click();
      await waitForToName(carol, MARKUP_NAME);
    });

    await step('its departure removes it from the list', async () => {
      await (await bottomFrame(odd)).locator('input[name=exit]').click();
      await odd.waitForURL(/\/exit\.htm/, { timeout: WAIT_MS });
      await expectLine(carol, false, `${MARKUP_SHOWN} exited.`);
      await waitForListed(carol, MARKUP_SHOWN, false);
    });

    await step('no dialog and no script error on the way', async () => noProblems());
  });
});
