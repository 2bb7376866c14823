'use strict';
// The chat room in a real browser: Debian's Chromium (DevTools protocol) or
// Firefox ESR (WebDriver BiDi), headless, driven by puppeteer-core against the
// parlix binary and the stand-in Varnholt host. PARLIX_BROWSER picks the
// browser ("chromium" or "firefox"); CTest runs this file once for each, so a
// failure names the browser.
//
// The frameset never fires "load" while its board streams, so nothing here
// waits for a navigation to finish: every page is polled for its content.
// Every wait is bounded; nothing here measures time.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const puppeteer = require('puppeteer-core');
const axe = require('axe-core');
const {
  startProcess, stopProcess, canConnect, removeAtExit,
} = require('../support/child_processes.js');
const { testPort } = require('../support/test_ports.js');

const {
  repo, parlixBinary, standinBinary, artifacts, BROWSER, FIREFOX, BROWSER_LABEL, WAIT_MS, SEVERE,
  watched, problems, request, until, bounded, fill,
} = require('./harness.js');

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

// Greek, Japanese and an emoji: none of them is in windows-1252, the code
// page of the pages, so the browsers post them as character references.
const WIDE_NAME = 'Ζωή東京🎉';
const WIDE_MESSAGE = 'Καλημέρα, こんにちは 🙂!';

// ---------------------------------------------------------------------------
// Processes

let scratch = null;  // the folder parlix runs from
let profile = null;  // the browser's own profile folder

// ---------------------------------------------------------------------------
// Bounded waits

// Adds lines to a failure's report. An AssertionError is shown with the
// stack it took when it was made, so the stack gets them too.
function addToReport(error, text) {
  error.message += text;
  if (typeof error.stack === 'string' && !error.stack.includes(text)) error.stack += text;
}

// The main document's own address: under BiDi, url() may miss a move
// through the history.
async function waitForUrl(page, pattern) {
  return until(`the address to match ${pattern}`,
      async () => pattern.test(await page.evaluate(() => location.href)));
}

// ---------------------------------------------------------------------------
// Pages and frames

// The child frame whose window has this name. Under WebDriver BiDi a frame's
// name() is empty for these frames, so the name is asked of the window itself.
async function frameNamed(page, name) {
  for (const frame of page.frames()) {
    if (frame === page.mainFrame() || frame.detached) continue;
    try {
      if (await bounded('window.name', frame.evaluate(() => window.name), 5000) === name) {
        return frame;
      }
    } catch {
      // A frame between two documents: try the others, the caller polls.
    }
  }
  return null;
}

// The first element matching selector whose text is exactly text (or
// matches it, for a pattern).
async function elementWithText(frame, selector, text) {
  const texts = await frame.$$eval(selector, (elements) => elements.map((e) => e.textContent));
  const index = texts.findIndex((shown) => text instanceof RegExp ? text.test(shown) : shown === text);
  if (index < 0) return null;
  const handles = await frame.$$(selector);
  return handles[index] || null;
}

async function clickText(frame, selector, text) {
  const handle = await until(`${selector} "${text}"`, () => elementWithText(frame, selector, text));
  await handle.click();
  await handle.dispose();
}

async function value(frame, selector) {
  return frame.$eval(selector, (element) => element.value);
}

// ---------------------------------------------------------------------------
// The chat frameset

// The board frame once its page has arrived: the board's own script is
// defined. With fresh set, a page marked with TestOldBoard does not count.
async function boardFrame(page, { fresh = false } = {}) {
  return until('the board frame', async () => {
    const frame = await frameNamed(page, 'board');
    if (!frame) return null;
    // Asked of the document: under BiDi a frame's url() stays about:blank
    // while its page has not finished loading, and a board never finishes.
    const ready = await frame.evaluate(
        (fresh) => location.pathname === '/board.htm' && typeof WriteList === 'function' &&
            !!document.body && !(fresh && window.TestOldBoard),
        fresh);
    return ready ? frame : null;
  });
}

async function bottomFrame(page) {
  return until('the input frame', async () => {
    const frame = await frameNamed(page, 'bottom');
    if (!frame) return null;
    const ready = await frame.evaluate(() => location.pathname === '/bottom.htm' &&
        document.readyState === 'complete' && !!document.chatform);
    return ready ? frame : null;
  });
}

// The list frame starts as about:blank and is written by the board, so it is
// looked at only once it holds the drawn list. (Firefox gives the written
// document the board's address; Chromium keeps about:blank.)
async function listFrame(page) {
  return until('the list frame drawn by the board', async () => {
    const frame = await frameNamed(page, 'list');
    if (!frame) return null;
    return (await frame.evaluate(() => !!document.querySelector('.ListTitle'))) ? frame : null;
  });
}

async function listNames(page) {
  const list = await listFrame(page);
  return list.$$eval('a.Name', (links) => links.map((link) => link.textContent));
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

// Of the board's lines that end in prefix and a number, the numbers, in the
// board's order.
async function numbered(page, prefix) {
  const pattern = new RegExp(`${escapeRegExp(prefix)}(\\d+)$`);
  return (await boardLines(page))
      .map((line) => pattern.exec(line))
      .filter(Boolean)
      .map((match) => Number(match[1]));
}

const ticksOn = (page) => numbered(page, 'Frank: tick ');

// Notes the message posts a page's frames request and what became of each,
// for a failure's report.
function watchSubmits(page) {
  const seen = new Map();  // request -> { message, end }
  const message = (req) => {
    const found = /[?&]newmsg=([^&]*)/.exec(req.url());
    return found ? decodeURIComponent(found[1].replace(/\+/g, ' ')) : req.url();
  };
  const onRequest = (req) => {
    if (/\/submit\.htm\?/.test(req.url())) seen.set(req, { message: message(req), end: 'pending' });
  };
  const onFinished = (req) => {
    if (seen.has(req)) seen.get(req).end = 'answered';
  };
  const onFailed = (req) => {
    if (seen.has(req)) seen.get(req).end = `failed: ${(req.failure() || {}).errorText}`;
  };
  page.on('request', onRequest);
  page.on('requestfinished', onFinished);
  page.on('requestfailed', onFailed);
  return {
    summary: () => [...seen.values()].map((entry) => `${entry.message}: ${entry.end}`),
    stop: () => {
      page.off('request', onRequest);
      page.off('requestfinished', onFinished);
      page.off('requestfailed', onFailed);
    },
  };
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
    error.message += `\nthe board's lines: ${JSON.stringify(lines.slice(-30), null, 1)}`;
    throw error;
  }
}

async function send(page, text, { enter = true } = {}) {
  const bottom = await bottomFrame(page);
  await fill(bottom, 'input[name=newmsg]', text);
  const field = await bottom.$('input[name=newmsg]');
  if (enter) {
    await field.press('Enter');
  } else {
    await (await bottom.$('input[name=sender]')).click();
  }
  await until(`the message field to empty after sending "${text}"`, async () => {
    const left = await value(bottom, 'input[name=newmsg]');
    if (left === '') return true;
    const focus = await bottom.evaluate(() => document.hasFocus() + ' ' + (document.activeElement && document.activeElement.name));
    throw new Error(`the field holds ${JSON.stringify(left)}; focus ${focus}`);
  });
}

// Presses Exit and waits for the exit page. A message still on its way
// holds the exit back, so a failure tells what the input form had left.
async function pressExit(page) {
  const bottom = await bottomFrame(page);
  await bottom.$eval('input[name=exit]', (button) => button.click());
  try {
    await waitForUrl(page, /\/exit\.htm\?CHATUSERID=[A-Z]{24}$/);
  } catch (error) {
    let form;
    try {
      form = await bottom.evaluate(() => ({
        sending: Sending,
        leaving: Leaving,
        waiting: Outbox.length,
        answer: `${parent.frames.submithtm.location.href} ${parent.frames.submithtm.document.readyState}`,
      }));
    } catch (failure) {
      form = failure.message;  // the frame went away after all
    }
    addToReport(error, `\nthe input form: ${JSON.stringify(form)}`);
    throw error;
  }
}

async function toName(page) {
  return value(await bottomFrame(page), 'input[name=toname]');
}

async function waitForToName(page, expected) {
  return until(`the addressee ${JSON.stringify(expected)}`, async () => {
    const shown = await toName(page);
    if (shown === expected) return true;
    throw new Error(`the toname field holds ${JSON.stringify(shown)}`);
  });
}

// True while the input frame holds the focus and its newmsg field has it.
async function newmsgFocused(page) {
  const bottom = await bottomFrame(page);
  const inFrame = await bottom.evaluate(
      () => !!document.activeElement && document.activeElement.name === 'newmsg');
  const frameActive = await page.evaluate(
      () => !!document.activeElement && document.activeElement.name === 'bottom');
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
// Accessibility

// Runs axe-core in one document (never into its child frames: each frame is
// checked by itself) and returns its violations, shortly.
async function axeViolations(frame) {
  await frame.evaluate(axe.source);
  const violations = await bounded('axe-core', frame.evaluate(async () => {
    const result = await window.axe.run(document, { iframes: false, resultTypes: ['violations'] });
    return result.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      help: v.help,
      where: v.nodes.slice(0, 3).map((node) => node.target.join(' ')),
    }));
  }));
  return violations;
}

// ---------------------------------------------------------------------------

describe(`the chat room in ${BROWSER_LABEL}`, () => {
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
    scratch = removeAtExit(dir);
    fs.copyFileSync(parlixBinary, path.join(dir, 'parlix'));
    fs.chmodSync(path.join(dir, 'parlix'), 0o755);
    const port = await testPort();
    const hostPort = await testPort();
    // No limit on the rate of posts or logins: some steps post faster than
    // anyone types, and every visitor comes from this one address.
    fs.writeFileSync(path.join(dir, 'config.ini'),
        `PortNum=${port}\r\nPostRate=0\r\nLoginRate=0\r\n`);
    base = `http://127.0.0.1:${port}`;
    hostUrl = `http://127.0.0.1:${hostPort}/`;

    // The server starts only while a Varnholt process runs; the stand-in reads
    // include.vhp at each request, so it may start before the file exists.
    host = startProcess('Varnholt stand-in', standinBinary,
        ['--port', String(hostPort), '--include', path.join(dir, 'include.vhp')], dir);
    watched.push(host);
    await until('the stand-in host to listen', () => canConnect(hostPort));
    // The default 50 ms pauses: the browsers get the fragments paced as the
    // shipped server paces them.
    server = startProcess('parlix', path.join(dir, 'parlix'), [], dir);
    watched.push(server);
    await until('parlix to listen', () => canConnect(port));

    profile = removeAtExit(fs.mkdtempSync(path.join(os.tmpdir(), `parlix-${BROWSER}-profile-`)));
    browser = await bounded(`${BROWSER_LABEL} to start`, puppeteer.launch(FIREFOX ? {
      browser: 'firefox',
      executablePath: '/usr/bin/firefox-esr',
      headless: true,
      userDataDir: profile,
      protocolTimeout: WAIT_MS,
    } : {
      browser: 'chrome',
      executablePath: '/usr/bin/chromium',
      headless: true,
      userDataDir: profile,
      protocolTimeout: WAIT_MS,
      args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
    }), 60000);
  });

  after(async () => {
    watched.length = 0;
    if (browser) await bounded('the browser to close', browser.close(), 10000).catch(() => {
      const child = browser.process();
      if (child) child.kill('SIGKILL');
    });
    await stopProcess(server);
    await stopProcess(host);
    for (const dir of [scratch, profile]) {
      if (dir) fs.rmSync(dir, { recursive: true, force: true });
    }
    scratch = null;
    profile = null;
  });

  // A fresh browser context; every dialog and uncaught script error is noted
  // unless the test expects it. A user still in the room when the test ends
  // leaves by the Exit button, so that no departure from an earlier test
  // redraws a list while a later test clicks in it.
  async function newPage(t, expectDialog = null) {
    const context = await browser.createBrowserContext();
    let page = null;
    t.after(async () => {
      if (page) await leave(page).catch(() => {});
      await bounded('a context to close', context.close(), 10000).catch(() => {});
    });
    page = await context.newPage();
    await page.setViewport({ width: 1100, height: 680 });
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
    try {
      await page.goto(`${base}/`, { waitUntil: 'load', timeout: WAIT_MS });
    } catch (error) {
      // Says whether the server was listening right after the failure.
      const port = Number(new URL(base).port);
      error.message += `; parlix accepts a connection now: ${await canConnect(port)}` +
          `; its output: ${server.output}`;
      throw error;
    }
    await page.waitForSelector('form[name=form1] input[name=UserName]', { timeout: WAIT_MS });
  }

  // Posts the login form; the answer is either the frameset (never "load"ed)
  // or an ordinary page.
  async function submitName(page, name) {
    await openLogin(page);
    await fill(page, 'input[name=UserName]', name);
    await (await page.$('input[name=submit]')).click();
    await waitForUrl(page, /\/parlix\.htm$/);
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
    const bottom = await frameNamed(page, 'bottom');
    if (!bottom || !await bottom.evaluate(() => location.pathname === '/bottom.htm')) return;
    await bounded('the Exit button', bottom.$eval('input[name=exit]', (button) => button.click()), 5000);
    await until('the exit page', () => /\/exit\.htm\?/.test(page.url()), 10000);
  }

  // A visitor without a browser: logs in by a plain POST and returns its
  // user id. It is announced once its board opens (plainBoard) or it posts;
  // from then on its arrival and departure redraw every open list.
  async function plainLogin(name) {
    const page = await request(`${base}/parlix.htm`,
        { method: 'POST', body: `UserName=${encodeURIComponent(name)}` });
    const id = /CHATUSERID=([A-Z]{24})/.exec(page);
    assert.ok(id, `a frameset for ${name}: ${page.slice(0, 300)}`);
    return id[1];
  }

  async function plainExit(id) {
    await request(`${base}/exit.htm?CHATUSERID=${id}`);
  }

  async function plainPost(id, text) {
    await request(`${base}/submit.htm?toname=Everyone&fcolor=%23000000&bcolor=C16` +
        `&CHATUSERID=${id}&newmsg=${encodeURIComponent(text)}`);
  }

  // A board without a browser, read as it comes; `text()` is what it got.
  function plainBoard(id) {
    return new Promise((resolve, reject) => {
      let got = '';
      const req = http.get(`${base}/board.htm?CHATUSERID=${id}`, { agent: false }, (res) => {
        res.on('data', (chunk) => { got += chunk.toString('latin1'); });
        res.on('error', () => {});
        resolve({ text: () => got, close: () => req.destroy() });
      });
      req.on('error', reject);
    });
  }

  // The figures of the server's status report without labels, by their names.
  async function serverStatus() {
    server.output = '';
    server.child.kill('SIGUSR1');
    // The report's last line tells that all of it has arrived.
    const report = await until('the status report', () =>
      /^<6>parlix_registry_consistent \d+$/m.test(server.output) && server.output, 10000);
    const figures = {};
    for (const [, name, figure] of report.matchAll(/^<6>(parlix_[a-z_]+) (\d+(?:\.\d+)?)$/gm)) {
      figures[name] = Number(figure);
    }
    return figures;
  }

  async function openStreams() {
    return (await serverStatus()).parlix_boards_open;
  }

  async function shot(page, file) {
    const target = path.join(artifacts, `${path.basename(file, '.png')}-${BROWSER}.png`);
    await page.screenshot({ path: target });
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
    await page.goto(hostUrl, { waitUntil: 'load', timeout: WAIT_MS });
    assert.equal((await page.$eval('#chat', (element) => element.innerText)).trim(),
        'Please click here to enter the chat room');
    await clickText(page.mainFrame(), 'a', 'here');
    await waitForUrl(page, new RegExp(`^${escapeRegExp(base)}/$`));
    await page.waitForSelector('input[name=UserName]', { timeout: WAIT_MS });
    assert.equal(await page.title(), 'Chat Room for Varnholt');
    assert.equal(await value(page, 'input[name=submit]'), ' Enter ');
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
    page.on('request', (req) => posted += req.method() === 'POST' ? 1 : 0);
    for (const name of ['Everyone', 'everyone', '']) {
      await fill(page, 'input[name=UserName]', name);
      await (await page.$('input[name=submit]')).click();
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
    const text = await until('the "Sorry" page', async () => {
      const body = await second.evaluate(() => document.body && document.body.innerText);
      return body && body.includes('Back') ? body.trim() : null;
    });
    const message = 'Your nickname has been used by someone in the parlix. ' +
        'Please choose another nickname and login again.';
    assert.match(text, new RegExp(`^Sorry\\s+${escapeRegExp(message)}\\s+Back$`));
    assert.equal(await frameNamed(second, 'board'), null, 'no frameset for a refused name');
    await shot(second, 'name-used.png');
    await clickText(second.mainFrame(), 'a', 'Back');
    await waitForUrl(second, new RegExp(`^${escapeRegExp(base)}/$`));
    await second.waitForSelector('input[name=UserName]', { timeout: WAIT_MS });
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
      await clickText(list, 'a.Name', 'Alice');
      await waitForToName(bob, 'Alice');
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

      // A name link on the board addresses its name too. Auto Scroll is off
      // meanwhile, as for a reader who scrolled up to a name: the form's
      // once-a-second scroll must not move the name between aim and click.
      const aliceForm = await bottomFrame(alice);
      await aliceForm.evaluate(() => { document.chatform.autosc.checked = false; });
      await clickText(await boardFrame(alice), 'a', 'Bob');
      await waitForToName(alice, 'Bob');
      await aliceForm.evaluate(() => { document.chatform.autosc.checked = true; });
      await send(alice, 'Back to you, Bob');
      await expectLine(bob, true, 'Alice: {to: Bob} Back to you, Bob');

      await clickText(await listFrame(bob), 'a', 'Everyone');
      await waitForToName(bob, 'Everyone');
    });

    await step('a colour choice shows in the field and on the boards', async () => {
      const bottom = await bottomFrame(alice);
      await bottom.select('select[name=fcolor]', '#FF0000');
      await bottom.select('select[name=bcolor]', 'C8');
      const field = await bottom.$eval('input[name=newmsg]', (input) => {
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
      await shot(alice, 'two-users.png');
    });

    await step('"Clear" loads a new board page without the earlier lines', async () => {
      const board = await boardFrame(alice);
      await board.evaluate(() => { window.TestOldBoard = true; });
      await (await bottomFrame(alice)).$eval('input[name=Clear]', (button) => button.click());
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
      bobBoardUrl = await (await boardFrame(bob)).evaluate(() => location.href);
      await pressExit(bob);
      await bob.waitForSelector('input[name=UserName]', { timeout: WAIT_MS });
      await expectLine(alice, false, 'Bob exited.');
      await waitForListed(alice, 'Bob', false);
    });

    await step('Bob\'s old board page, reloaded, lands on the login page', async () => {
      // The old board's answer is a page that replaces the whole window, so
      // the navigation is started without waiting for it.
      await bob.evaluate((url) => { window.location.href = url; }, bobBoardUrl).catch(() => {});
      await waitForUrl(bob, new RegExp(`^${escapeRegExp(base)}/login\\.htm$`));
      await bob.waitForSelector('input[name=UserName]', { timeout: WAIT_MS });
    });

    await step('no dialog and no script error on the way', async () => noProblems());
  });

  it('three people chat, and every board shows the same conversation', async (t) => {
    // A lunch plan as people type it: Marta writes in navy, one message is
    // addressed by a click on a name in the list, and one name is outside
    // Latin-1. Its screenshot is the picture at the top of the README.
    const LUKASZ = 'Łukasz';
    const conversation = [
      { from: 'Marta', text: "Good morning! Who's up for lunch at noon?" },
      { from: 'Jonas', text: 'Count me in. The usual place on the corner?' },
      { from: LUKASZ, text: 'Me too, but my train is running ten minutes late.' },
      { from: 'Marta', to: LUKASZ, text: "No problem, we'll keep a seat for you." },
      { from: 'Jonas', text: "I'll book a table for three." },
      { from: LUKASZ, text: 'Thanks, see you there!' },
    ];
    const pages = {};
    for (const name of ['Marta', 'Jonas', LUKASZ]) pages[name] = await enter(t, name);
    await waitForListed(pages.Marta, LUKASZ);
    await waitForListed(pages.Jonas, LUKASZ);
    await (await bottomFrame(pages.Marta)).select('select[name=fcolor]', '#000080');

    // The server shows an apostrophe as a right single quotation mark.
    const body = (said) => `${said.from}: ${said.to ? `{to: ${said.to}} ` : ''}` +
        said.text.replace(/'/g, '\u2019');
    for (const said of conversation) {
      const page = pages[said.from];
      if (said.to) {
        await clickText(await listFrame(page), 'a.Name', said.to);
        await waitForToName(page, said.to);
      }
      await send(page, said.text);
      // Everyone reads a line before the next one is typed.
      for (const reader of Object.values(pages)) await waitForLine(reader, body(said));
    }

    for (const [reader, page] of Object.entries(pages)) {
      const lines = (await boardLines(page)).filter((line) => !line.endsWith('entered the chat room'));
      assert.equal(lines.length, conversation.length, `${reader}'s board: ${JSON.stringify(lines)}`);
      conversation.forEach((said, i) => {
        assert.match(lines[i], lineRe(reader === said.from || reader === said.to, body(said)));
      });
    }
    const navy = await (await boardFrame(pages.Jonas)).evaluate(() =>
      [...document.querySelectorAll('font[color]')].filter((font) => font.color === '#000080')
          .map((font) => font.textContent));
    assert.deepEqual(navy, conversation.filter((said) => said.from === 'Marta')
        .map((said) => said.text.replace(/'/g, '\u2019')));
    await shot(pages.Marta, 'conversation.png');
    noProblems();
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
        assert.equal((await list.$$('a.Name *')).length, 0, 'no markup inside the names');
      }
      await expectLine(carol, false, `${MARKUP_SHOWN} entered the chat room`);
    });

    await step('clicking it in the list addresses the name itself', async () => {
      await clickText(await listFrame(carol), 'a.Name', MARKUP_SHOWN);
      await waitForToName(carol, MARKUP_NAME);
      await send(carol, 'Hello, odd one');
      await expectLine(odd, true, `Carol: {to: ${MARKUP_SHOWN}} Hello, odd one`);
    });

    await step('its name link on a board addresses the name itself', async () => {
      await send(odd, 'Hi Carol');
      await expectLine(carol, false, `${MARKUP_SHOWN}: Hi Carol`);
      const board = await boardFrame(carol);
      assert.equal((await board.$$('a b, span b')).length, 0, 'no markup from the name');
      // Move the addressee away first, so the click has something to change.
      await clickText(await listFrame(carol), 'a', 'Everyone');
      await waitForToName(carol, 'Everyone');
      // The newest link for the name: the one in the line just posted.
      const texts = await board.$$eval('a', (links) => links.map((a) => a.textContent));
      const index = texts.lastIndexOf(MARKUP_SHOWN);
      assert.ok(index >= 0, 'a link for the name on the board');
      await (await board.$$('a'))[index].click();
      await waitForToName(carol, MARKUP_NAME);
    });

    await step('its departure removes it from the list', async () => {
      await pressExit(odd);
      await expectLine(carol, false, `${MARKUP_SHOWN} exited.`);
      await waitForListed(carol, MARKUP_SHOWN, false);
    });

    await step('no dialog and no script error on the way', async () => noProblems());
  });

  it('a name and a message outside the code page show as typed everywhere', async (t) => {
    const step = story(t);
    let dana;
    let wide;

    await step('the name shows as typed in both lists and on the boards', async () => {
      dana = await enter(t, 'Dana');
      wide = await newPage(t);
      await submitName(wide, WIDE_NAME);
      await boardFrame(wide);
      for (const page of [dana, wide]) {
        const names = await waitForListed(page, WIDE_NAME);
        assert.ok(names.includes('Dana'), `the list: ${names}`);
      }
      await expectLine(dana, false, `${WIDE_NAME} entered the chat room`);
    });

    await step('the message shows as typed on both boards', async () => {
      await send(wide, WIDE_MESSAGE);
      await expectLine(dana, false, `${WIDE_NAME}: ${WIDE_MESSAGE}`);
      await expectLine(wide, true, `${WIDE_NAME}: ${WIDE_MESSAGE}`);
    });

    await step('a click in the list addresses the name as typed, and it is marked', async () => {
      await clickText(await listFrame(dana), 'a.Name', WIDE_NAME);
      await waitForToName(dana, WIDE_NAME);
      await send(dana, 'Γεια σου');
      // Marked on the addressee's board: the server matched the name it was
      // sent back with to the name the user logged in with.
      await expectLine(wide, true, `Dana: {to: ${WIDE_NAME}} Γεια σου`);
      const link = await elementWithText(await boardFrame(wide), 'a', WIDE_NAME);
      assert.ok(link, 'the "{to: ...}" link shows the name as typed');
    });

    await step('a click on the name link of a board addresses it as typed', async () => {
      await clickText(await listFrame(dana), 'a', 'Everyone');
      await waitForToName(dana, 'Everyone');
      await clickText(await boardFrame(dana), 'a', WIDE_NAME);
      await waitForToName(dana, WIDE_NAME);
      await send(dana, '🎉 again');
      await expectLine(wide, true, `Dana: {to: ${WIDE_NAME}} 🎉 again`);
    });

    await step('no dialog and no script error on the way', async () => noProblems());
  });

  it('"Clear" while the other user posts loses no line on the new board', async (t) => {
    const step = story(t);
    let erin;
    let frank;

    await step('both are in the room', async () => {
      erin = await enter(t, 'Erin');
      frank = await enter(t, 'Frank');
      await waitForListed(erin, 'Frank');
    });

    await step('every message posted after the new board opened is on it, once', async () => {
      const before = await serverStatus();
      const submits = watchSubmits(frank);
      await (await boardFrame(erin)).evaluate(() => { window.TestOldBoard = true; });
      // Frank posts as fast as the form lets him: eight ticks, then, once
      // Erin's new board is open, three more. A tick posted before the new
      // board was seen open may have reached the server before the new
      // board did, and is owed to the old board only.
      let newBoardOpen = false;
      let stop = false;
      let owedFrom = 0;  // the first tick posted once the new board was open
      let last = 0;
      const posting = (async () => {
        for (let i = 1; !stop; i++) {
          if (i > 8) await until('Erin\'s new board', () => newBoardOpen || stop);
          if (stop) return;
          if (newBoardOpen && !owedFrom) owedFrom = i;
          await send(frank, `tick ${i}`);
          last = i;
          if (owedFrom && i >= owedFrom + 2) return;
        }
      })().then(() => null, (error) => error);
      try {
        // Clear once Frank's posts are under way.
        await until('the first tick on Erin\'s old board',
            async () => (await ticksOn(erin)).length > 0);
        await (await bottomFrame(erin)).$eval('input[name=Clear]', (button) => button.click());
        await boardFrame(erin, { fresh: true });
        newBoardOpen = true;
        const failed = await posting;
        if (failed) throw failed;
        await until(`tick ${last} on Erin's new board`,
            async () => (await ticksOn(erin)).includes(last));
        // The new board starts with some tick no later than the first one
        // owed to it, then has every later one, in order and once.
        const ticks = await ticksOn(erin);
        const first = ticks[0];
        assert.ok(first <= owedFrom, `the new board begins with tick ${first}, after ${owedFrom}`);
        assert.deepEqual(ticks, Array.from({ length: last + 1 - first }, (_, i) => first + i));
      } catch (error) {
        stop = true;
        await posting;
        // What went missing where: the browser's requests, what the server
        // took in and sent out, and what each board shows.
        const after = await serverStatus().catch(() => ({}));
        const gained = (label) => (after[label] ?? NaN) - (before[label] ?? NaN);
        addToReport(error, `\nticks posted: 1 to ${last}, owed to the new board from ${owedFrom}` +
            `\nsubmit.htm requests the browser made: ${JSON.stringify(submits.summary())}` +
            `\nmessage posts the server took in: ${gained('parlix_message_posts_total')}` +
            `, message broadcasts it made: ${gained('parlix_posts_accepted_total')}` +
            `\nticks on Frank's board: ${JSON.stringify(await ticksOn(frank).catch((e) => e.message))}` +
            `\nticks on Erin's new board: ${JSON.stringify(await ticksOn(erin).catch((e) => e.message))}`);
        throw error;
      } finally {
        submits.stop();
      }
    });

    await step('each user has one open stream left', async () => {
      await until('two open board streams', async () => (await openStreams()) === 2);
    });

    await step('no dialog and no script error on the way', async () => noProblems());
  });

  it('messages sent faster than their answers come are all posted, in order', async (t) => {
    const step = story(t);
    let kim;
    let lee;

    await step('both are in the room', async () => {
      kim = await enter(t, 'Kim');
      lee = await enter(t, 'Lee');
      await waitForListed(kim, 'Lee');
    });

    await step('five messages sent in one go reach both boards, each once and in order', async () => {
      // Each one asks the hidden frame for its answer before the one before
      // has had it.
      await (await bottomFrame(kim)).evaluate(() => {
        for (let i = 1; i <= 5; i++) {
          document.chatform.newmsg.value = `burst ${i}`;
          SendMsg();
        }
      });
      assert.equal(await value(await bottomFrame(kim), 'input[name=newmsg]'), '');
      for (const page of [kim, lee]) {
        await waitForLine(page, 'Kim: burst 5');
        assert.deepEqual(await numbered(page, 'Kim: burst '), [1, 2, 3, 4, 5]);
      }
    });

    await step('answers held past the form\'s wait still lose no message', async () => {
      // A message's broadcast takes its two pauses, 100 ms, and the server
      // holds a post's answer until its broadcast begins. Five readers'
      // posts queued just before Kim's hold Kim's answers for up to 500 ms,
      // longer than the form's wait, shortened here to 150 ms: the form then
      // stops the hidden frame and sends the next message. Two messages, the
      // most one user may have waiting (a third would be refused and kept in
      // the field). The readers' boards show the held messages reach plain
      // boards in order too.
      const readers = [];
      t.after(async () => {
        for (const reader of readers) {
          reader.board.close();
          await plainExit(reader.id);
        }
      });
      for (let i = 1; i <= 8; i++) {
        const id = await plainLogin(`Reader ${i}`);
        readers.push({ id, board: await plainBoard(id) });
      }
      // Nothing ahead of the three: the readers' arrivals have all gone out,
      // so the first begins at once and at most two ever wait, the most a
      // user may have waiting.
      await until('the readers\' arrivals to go out', async () => {
        const status = await serverStatus();
        return status.parlix_line_broadcasts_waiting + status.parlix_line_broadcast_running === 0 &&
            readers.every((r) => r.board.text().includes('Reader 8 entered'));
      });
      const bottom = await bottomFrame(kim);
      const postsBefore = (await serverStatus()).parlix_message_posts_total;
      const ahead = readers.slice(0, 5).map((r, i) => plainPost(r.id, `ahead ${i + 1}`));
      // The counter grows as each post arrives, whether or not it has gone out.
      await until('the readers\' posts to arrive', async () =>
        (await serverStatus()).parlix_message_posts_total >= postsBefore + 5);
      await bottom.evaluate(() => {
        // The form's wait is a timer on Answered, cleared when the answer
        // comes first: a run of it is a wait that ran out.
        window.TestLateAnswers = 0;
        const plain = window.setTimeout.bind(window);
        window.setTimeout = (fn, ms, ...rest) => {
          if (fn !== Answered) return plain(fn, ms, ...rest);
          return plain(() => {
            window.TestLateAnswers++;
            fn();
          }, ms);
        };
        AnswerWaitMs = 150;
        for (let i = 1; i <= 2; i++) {
          document.chatform.newmsg.value = `held ${i}`;
          SendMsg();
        }
      });
      for (const page of [kim, lee]) {
        await waitForLine(page, 'Kim: held 2');
        assert.deepEqual(await numbered(page, 'Kim: held '), [1, 2]);
      }
      // The readers come after both browsers in the room's order.
      const heldOn = (reader) =>
        [...reader.board.text().matchAll(/>Kim<\/a>: <SPAN[^>]*><font[^>]*>held (\d)/g)].map((m) => m[1]);
      for (const reader of readers) {
        await until('"held 2" on a reader\'s board', () => heldOn(reader).includes('2'));
        assert.deepEqual(heldOn(reader), ['1', '2'], 'a reader\'s board');
      }
      await Promise.all(ahead);
      // How long the readers' posts held Kim's answers depends on how soon
      // the status report saw them arrive, so whether the wait ran out is
      // told, not asserted: the step asserts that nothing was lost either way.
      t.diagnostic(`the form's wait ran out ${await bottom.evaluate(() => window.TestLateAnswers)} times`);
      await bottom.evaluate(() => { AnswerWaitMs = 60000; });
    });

    await step('a message sent right before Exit reaches the other board first', async () => {
      await (await bottomFrame(kim)).evaluate(() => {
        document.chatform.newmsg.value = 'Bye for now';
        SendMsg();
        exitroom();
      });
      await waitForUrl(kim, /\/exit\.htm\?CHATUSERID=[A-Z]{24}$/);
      await expectLine(lee, false, 'Kim exited.');
      const lines = await boardLines(lee);
      const bye = lines.findIndex((line) => line.endsWith('Kim: Bye for now'));
      assert.ok(bye >= 0 && bye < lines.findIndex((line) => line.endsWith('Kim exited.')),
          `the message before the departure: ${JSON.stringify(lines.slice(-4))}`);
    });

    await step('no dialog and no script error on the way', async () => noProblems());
  });

  it('a message the server refuses comes back into the field with the reason beside it', async (t) => {
    const rita = await enter(t, 'Rita');
    const bottom = await bottomFrame(rita);
    // One character more than the field allows, put there by a script (the
    // field's maxlength stops typing): the server refuses it for its length.
    const long = `${'r'.repeat(3996)}long!`;
    await fill(bottom, 'input[name=newmsg]', long);
    await (await bottom.$('input[name=newmsg]')).press('Enter');
    const note = await until('the refusal beside the field', async () => {
      const shown = await bottom.$eval('#refusal', (element) => element.textContent);
      return shown || null;
    });
    assert.equal(note,
        'Not sent: it is longer than 4000 characters. Press Enter to send it again.');
    assert.equal(await value(bottom, 'input[name=newmsg]'), long, 'the message is back in the field');
    // The next message goes once the visitor sends again, and the note goes.
    await send(rita, 'shorter now');
    await expectLine(rita, true, 'Rita: shorter now');
    assert.equal(await bottom.$eval('#refusal', (element) => element.textContent), '');
    assert.ok(!(await boardLines(rita)).some((line) => line.includes('long!')));
    noProblems();
  });

  it('the list survives many redraws with one status timer, and clicks address the right name', async (t) => {
    const step = story(t);
    let gina;

    await step('20 arrivals and departures redraw the list', async () => {
      gina = await enter(t, 'Gina');
      const list = await listFrame(gina);
      // Every SetStatu timer the list window starts is noted until it runs:
      // while one chain of timers runs, exactly one is pending between runs.
      await list.evaluate(() => {
        const pending = new Set();
        const plain = window.setTimeout.bind(window);
        window.TestStatu = { pending, runs: 0 };
        window.setTimeout = (fn, ms, ...rest) => {
          if (typeof fn !== 'function' || fn.name !== 'SetStatu') return plain(fn, ms, ...rest);
          const id = plain(() => {
            pending.delete(id);
            window.TestStatu.runs++;
            fn();
          }, ms);
          pending.add(id);
          return id;
        };
      });
      for (let i = 1; i <= 20; i++) {
        const id = await plainLogin(`Guest ${i}`);
        const board = await plainBoard(id);
        await waitForListed(gina, `Guest ${i}`);
        await plainExit(id);
        board.close();
        await waitForListed(gina, `Guest ${i}`, false);
      }
      const hal = await plainLogin('Hal');
      const halBoard = await plainBoard(hal);
      t.after(() => {
        halBoard.close();
        return plainExit(hal);
      });
      await waitForListed(gina, 'Hal');
      await waitForLine(gina, 'Hal entered the chat room');
    });

    await step('exactly one status timer runs afterwards', async () => {
      const list = await listFrame(gina);
      const start = await list.evaluate(() => window.TestStatu && window.TestStatu.runs);
      assert.equal(typeof start, 'number', 'the list window kept its timer watch over the redraws');
      await until('five more status timer runs',
          () => list.evaluate((start) => window.TestStatu.runs >= start + 5, start));
      assert.equal(await list.evaluate(() => window.TestStatu.pending.size), 1);
    });

    await step('a click in the list still addresses the right name', async () => {
      const list = await listFrame(gina);
      await clickText(list, 'a.Name', 'Hal');
      await waitForToName(gina, 'Hal');
      await clickText(list, 'a.Name', 'Gina');
      await waitForToName(gina, 'Gina');
    });

    await step('no dialog and no script error on the way', async () => noProblems());
  });

  it('auto scroll keeps the newest line in view after 200 lines', async (t) => {
    const ivy = await enter(t, 'Ivy');
    const poster = await plainLogin('Poster');
    t.after(() => plainExit(poster));
    // One line at a time, each once the last is on the board, as a person
    // posts: the server holds at most two messages of one user waiting.
    for (let i = 1; i <= 200; i++) {
      await plainPost(poster, `line ${i}`);
      await waitForLine(ivy, `Poster: line ${i}`);
    }
    await waitForLine(ivy, 'Poster: line 200');
    const board = await boardFrame(ivy);
    await until('the newest line in view', () => board.evaluate(() => {
      const links = document.querySelectorAll('font');
      const last = links[links.length - 1];
      if (!last || last.textContent !== 'line 200') return false;
      const box = last.getBoundingClientRect();
      return box.top >= 0 && box.bottom <= window.innerHeight;
    }));
    const scrolled = await board.evaluate(() => ({
      height: document.documentElement.scrollHeight, view: window.innerHeight, y: window.scrollY,
    }));
    assert.ok(scrolled.height > 4 * scrolled.view, `a board taller than its frame: ${JSON.stringify(scrolled)}`);
    assert.ok(scrolled.y > 0, 'the board was scrolled');
    await shot(ivy, 'busy-board.png');
    noProblems();
  });

  it('pages whose markup is ours have no critical or serious accessibility fault', async (t) => {
    const found = [];
    const check = async (label, frame, ours) => {
      const violations = await axeViolations(frame);
      for (const v of violations) found.push({ page: label, ours, ...v });
    };

    const login = await newPage(t);
    await openLogin(login);
    await check('login page', login.mainFrame(), true);

    const jay = await enter(t, 'Jay');
    await check('input form', await bottomFrame(jay), true);
    await check('list frame', await listFrame(jay), true);
    // The board's head and look are ours too; its only lines here are
    // arrivals, in no colour a user picked.
    await check('board', await boardFrame(jay), true);
    await check('frameset', jay.mainFrame(), false);

    const used = await newPage(t);
    await submitName(used, 'Jay');
    await until('the "Sorry" page', () => used.evaluate(() => /Sorry/.test(document.body.innerText)));
    await check('nickname in use', used.mainFrame(), true);

    // Ten thousand users fill the room; its page is checked as it is sent.
    const full = await newPage(t);
    await full.setContent(fs.readFileSync(path.join(repo, 'src/content/templates/120.txt'), 'latin1'),
        { waitUntil: 'load', timeout: WAIT_MS });
    await check('room full', full.mainFrame(), true);

    for (const v of found) {
      console.log(`# ${BROWSER} axe: ${v.page}: ${v.impact} ${v.id} (${v.help}) at ${v.where.join(', ')}`);
    }
    const severe = found.filter((v) => v.ours && SEVERE.has(v.impact));
    assert.deepEqual(severe, [], 'critical or serious faults on our pages');
    noProblems();
  });
});
