'use strict';
// The chat room on a phone's screen and in a window made narrow: Debian's
// Chromium with a phone's mobile viewport (touch, the page's viewport tag
// obeyed), or Firefox ESR with a window as narrow as a phone. PARLIX_BROWSER
// picks the browser, as for chat.test.js.
//
// Sizes are measured on the screen: a box in a frame times the page's
// zoom. Every wait is bounded and polls for what it waits for; nothing here
// measures time.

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
  parlixBinary, standinBinary, artifacts, BROWSER, FIREFOX, BROWSER_LABEL, WAIT_MS, SEVERE, watched,
  problems, request, until, bounded, fill,
} = require('./harness.js');

// A phone held upright, a small one, the first turned on its side, and a
// desktop window. Firefox has no mobile viewport to emulate: it gets a window
// of the phone's size, whose pages it lays out at the window's width anyway.
const phone = (width, height) => (FIREFOX ? { width, height } :
  { width, height, isMobile: true, hasTouch: true, deviceScaleFactor: 2 });
const PHONE = phone(390, 844);
const SMALL_PHONE = phone(360, 640);
const LANDSCAPE = phone(844, 390);
const DESKTOP = { width: 1280, height: 800 };
const NARROW_DESKTOP = { width: 390, height: 800 };

// What a thumb and an eye need on a phone.
const MIN_TEXT_PX = 16;
const MIN_TARGET_PX = 44;

// A word no line can break at spaces, and a name as long as the login
// form lets through.
const LONG_WORD = 'w'.repeat(4000);
const LONG_NAME = `N${'x'.repeat(48)}N`;

// ---------------------------------------------------------------------------
// Frames

// The child frame whose window has this name (under WebDriver BiDi a
// frame's name() is empty, so the window is asked).
async function frameNamed(page, name) {
  for (const frame of page.frames()) {
    if (frame === page.mainFrame() || frame.detached) continue;
    try {
      if (await bounded('window.name', frame.evaluate(() => window.name), 5000) === name) {
        return frame;
      }
    } catch {
      // A frame between two documents: the caller polls.
    }
  }
  return null;
}

async function boardFrame(page) {
  return until('the board frame', async () => {
    const frame = await frameNamed(page, 'board');
    const ready = frame && await frame.evaluate(() => location.pathname === '/board.htm' &&
        typeof WriteList === 'function' && !!document.body);
    return ready ? frame : null;
  });
}

async function bottomFrame(page) {
  return until('the input frame', async () => {
    const frame = await frameNamed(page, 'bottom');
    const ready = frame && await frame.evaluate(() => location.pathname === '/bottom.htm' &&
        document.readyState === 'complete' && !!document.chatform);
    return ready ? frame : null;
  });
}

async function listFrame(page) {
  return until('the list frame drawn by the board', async () => {
    const frame = await frameNamed(page, 'list');
    return frame && await frame.evaluate(() => !!document.querySelector('.ListTitle')) ? frame : null;
  });
}

async function listNames(page) {
  return (await listFrame(page)).$$eval('a.Name', (links) => links.map((link) => link.textContent));
}

async function waitForListed(page, name) {
  return until(`"${name}" in the list`, async () => (await listNames(page)).includes(name));
}

async function boardLines(page) {
  return (await boardFrame(page)).evaluate(
      () => document.body.innerText.split('\n').filter((line) => line));
}

async function waitForLine(page, text) {
  return until(`a board line with "${text.slice(0, 60)}"`,
      async () => (await boardLines(page)).find((line) => line.includes(text)));
}

// A finger on the element where the browser has touch, the mouse where not.
// Firefox runs a page's animation frames only while its tab is in front,
// and waits for one after a click: a click in a tab behind waited for
// half a minute.
async function tap(handle) {
  if (FIREFOX) {
    await handle.frame.page().bringToFront();
    await handle.click();
  } else {
    await handle.tap();
  }
  await handle.dispose();
}

async function tapText(frame, selector, text) {
  const handle = await until(`${selector} "${text}"`, async () => {
    const texts = await frame.$$eval(selector, (elements) => elements.map((e) => e.textContent));
    const index = texts.lastIndexOf(text);
    return index < 0 ? null : (await frame.$$(selector))[index];
  });
  await tap(handle);
}

// Taps a name on the board and waits for it to be addressed. Auto Scroll
// is off meanwhile, as a reader who scrolled up to a name has it: the form's
// once-a-second scroll to the newest line would otherwise move the name away
// between the pointer's aim and its tap, and a busy machine leaves that gap
// wide open.
async function tapNameOnBoard(page, name) {
  const bottom = await bottomFrame(page);
  await bottom.evaluate(() => { document.chatform.autosc.checked = false; });
  await tapText(await boardFrame(page), 'a', name);
  await waitForToName(page, name);
  await bottom.evaluate(() => { document.chatform.autosc.checked = true; });
}

async function toName(page) {
  return (await bottomFrame(page)).$eval('input[name=toname]', (input) => input.value);
}

async function waitForToName(page, expected) {
  return until(`the addressee ${JSON.stringify(expected)}`, async () => await toName(page) === expected);
}

// True while the input frame has the focus and its message field has it.
async function newmsgFocused(page) {
  const inFrame = await (await bottomFrame(page)).evaluate(
      () => !!document.activeElement && document.activeElement.name === 'newmsg');
  const frameActive = await page.evaluate(
      () => !!document.activeElement && document.activeElement.name === 'bottom');
  return inFrame && frameActive;
}

// Types into the message field and sends by the Send button, as a thumb does.
async function sendByTap(page, text) {
  const bottom = await bottomFrame(page);
  await fill(bottom, 'input[name=newmsg]', text);
  await tap(await bottom.$('input[name=sender]'));
  await until(`the field to empty after sending "${text.slice(0, 40)}"`,
      async () => await bottom.$eval('input[name=newmsg]', (input) => input.value) === '');
}

async function sendByEnter(page, text) {
  if (FIREFOX) await page.bringToFront();
  const bottom = await bottomFrame(page);
  await fill(bottom, 'input[name=newmsg]', text);
  await (await bottom.$('input[name=newmsg]')).press('Enter');
  await until(`the field to empty after sending "${text.slice(0, 40)}"`,
      async () => await bottom.$eval('input[name=newmsg]', (input) => input.value) === '');
}

// How the frameset lays its frames out now: each frame's box in the page,
// what its own window measures, the zoom of the page and the width of the
// page's layout.
async function frameLayout(page) {
  return page.evaluate(() => {
    const frames = {};
    for (const element of document.querySelectorAll('frame')) {
      const box = element.getBoundingClientRect();
      let inside = null;
      try {
        const doc = element.contentDocument;
        inside = {
          innerWidth: element.contentWindow.innerWidth,
          clientWidth: doc.documentElement.clientWidth,
          scrollWidth: doc.documentElement.scrollWidth,
          phone: doc.documentElement.classList.contains('Phone'),
        };
      } catch {
        // not there yet
      }
      frames[element.name] = { width: Math.round(box.width), height: Math.round(box.height), inside };
    }
    return {
      innerWidth: window.innerWidth,
      scale: window.visualViewport ? window.visualViewport.scale : 1,
      frames,
    };
  });
}

// Waits until the frameset shows the phone layout (board and form across the
// whole width, the list closed unless listOpen) or the desktop one.
async function waitForLayout(page, { phoneLayout, listOpen = false, width }) {
  return until(`the ${phoneLayout ? 'phone' : 'desktop'} layout at ${width} px` +
      `${listOpen ? ' with the list open' : ''}`, async () => {
    const layout = await frameLayout(page);
    const { board, bottom, list } = layout.frames;
    if (layout.innerWidth !== width || !board.inside || !bottom.inside) return null;
    if (board.inside.phone !== phoneLayout || bottom.inside.phone !== phoneLayout) return null;
    if (phoneLayout) {
      const shown = listOpen ? list.width === width && board.width === 0 :
        board.width === width && bottom.width === width && list.width === 0;
      return shown ? layout : null;
    }
    const columns = Math.abs(board.width - 0.8 * width) <= 2 && Math.abs(list.width - 0.2 * width) <= 2;
    return columns ? layout : null;
  });
}

// Every frame shown is laid out at its own width, at the page's scale 1 and
// at the width of the window, and nothing in it reaches past its right edge.
function assertFramesFit(layout, width) {
  assert.equal(layout.innerWidth, width, 'the frameset laid out at the device width');
  assert.equal(layout.scale, 1, 'the page shown at scale 1');
  for (const [name, frame] of Object.entries(layout.frames)) {
    if (frame.width === 0 || frame.height === 0 || !frame.inside) continue;
    assert.equal(frame.inside.innerWidth, frame.width, `the ${name} frame laid out at its own width`);
    assert.ok(frame.inside.scrollWidth <= frame.inside.clientWidth,
        `nothing in the ${name} frame scrolls sideways: ${JSON.stringify(frame)}`);
  }
}

// An element's box on the screen and its text size, or null when hidden.
async function measure(frame, selector) {
  return frame.$eval(selector, (element) => {
    const box = element.getBoundingClientRect();
    if (box.width === 0 && box.height === 0) return null;
    const scale = top.visualViewport ? top.visualViewport.scale : 1;
    return {
      left: box.left * scale,
      right: box.right * scale,
      top: box.top * scale,
      bottom: box.bottom * scale,
      width: box.width * scale,
      height: box.height * scale,
      font: parseFloat(getComputedStyle(element).fontSize) * scale,
    };
  });
}

async function axeViolations(frame) {
  await frame.evaluate(axe.source);
  return bounded('axe-core', frame.evaluate(async () => {
    const result = await window.axe.run(document, { iframes: false, resultTypes: ['violations'] });
    return result.violations.map((v) => ({
      id: v.id, impact: v.impact, help: v.help,
      where: v.nodes.slice(0, 3).map((node) => node.target.join(' ')),
    }));
  }));
}

// ---------------------------------------------------------------------------

describe(`the chat room on a phone in ${BROWSER_LABEL}`, () => {
  let browser;
  let host;
  let server;
  let base;

  before(async () => {
    for (const file of [parlixBinary, standinBinary]) {
      assert.ok(fs.existsSync(file), `${file} is missing: build the parlix and Varnholt targets`);
    }
    fs.mkdirSync(artifacts, { recursive: true });
    const dir = removeAtExit(fs.mkdtempSync(path.join(os.tmpdir(), 'parlix-phone-')));
    fs.copyFileSync(parlixBinary, path.join(dir, 'parlix'));
    fs.chmodSync(path.join(dir, 'parlix'), 0o755);
    const port = await testPort();
    const hostPort = await testPort();
    fs.writeFileSync(path.join(dir, 'config.ini'),
        `PortNum=${port}\r\nPostRate=0\r\nLoginRate=0\r\n`);
    base = `http://127.0.0.1:${port}`;
    host = startProcess('Varnholt stand-in', standinBinary,
        ['--port', String(hostPort), '--include', path.join(dir, 'include.vhp')], dir);
    watched.push(host);
    await until('the stand-in host to listen', () => canConnect(hostPort));
    server = startProcess('parlix', path.join(dir, 'parlix'), [], dir);
    watched.push(server);
    await until('parlix to listen', () => canConnect(port));

    const profile = removeAtExit(fs.mkdtempSync(path.join(os.tmpdir(), `parlix-${BROWSER}-phone-`)));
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
  });

  async function newPage(t, viewport) {
    const context = await browser.createBrowserContext();
    let page = null;
    t.after(async () => {
      if (page) await leave(page).catch(() => {});
      await bounded('a context to close', context.close(), 10000).catch(() => {});
    });
    page = await context.newPage();
    await page.setViewport(viewport);
    page.on('dialog', (dialog) => {
      problems.push(`dialog: ${dialog.message()}`);
      dialog.dismiss().catch(() => {});
    });
    page.on('pageerror', (error) => problems.push(`script error: ${error.message}`));
    return page;
  }

  async function leave(page) {
    const bottom = await frameNamed(page, 'bottom');
    if (!bottom || !await bottom.evaluate(() => location.pathname === '/bottom.htm')) return;
    await bounded('the Exit button', bottom.$eval('input[name=exit]', (button) => button.click()), 5000);
    await until('the exit page', () => /\/(exit|login)\.htm/.test(page.url()), 10000);
  }

  async function openLogin(page) {
    await page.goto(`${base}/`, { waitUntil: 'load', timeout: WAIT_MS });
    await page.waitForSelector('form[name=form1] input[name=UserName]', { timeout: WAIT_MS });
  }

  async function submitName(page, name) {
    await openLogin(page);
    await fill(page, 'input[name=UserName]', name);
    await tap(await page.$('input[name=submit]'));
    await until('the frameset', () => page.evaluate(() => location.pathname === '/parlix.htm'));
  }

  async function enter(t, name, viewport) {
    const page = await newPage(t, viewport);
    await submitName(page, name);
    await boardFrame(page);
    await bottomFrame(page);
    await waitForListed(page, name);
    return page;
  }

  // A visitor without a browser, with a board of its own so that it is
  // announced: its id and a way to end its board.
  async function plainVisitor(t, name) {
    const answer = await request(`${base}/parlix.htm`,
        { method: 'POST', body: `UserName=${encodeURIComponent(name)}` });
    const id = /CHATUSERID=([A-Z]{24})/.exec(answer);
    assert.ok(id, `a frameset for ${name}: ${answer.slice(0, 300)}`);
    const board = await new Promise((resolve, reject) => {
      const req = http.get(`${base}/board.htm?CHATUSERID=${id[1]}`, { agent: false }, (res) => {
        res.on('data', () => {});
        res.on('error', () => {});
        resolve(req);
      });
      req.on('error', reject);
    });
    t.after(async () => {
      board.destroy();
      await request(`${base}/exit.htm?CHATUSERID=${id[1]}`);
    });
    return id[1];
  }

  async function shot(page, file) {
    await page.screenshot({ path: path.join(artifacts, `${file}-${BROWSER}.png`) });
  }

  function noProblems() {
    assert.deepEqual(problems.splice(0), [], 'no dialog and no script error in any page');
  }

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

  // The sizes that make the room usable on a phone, measured on the screen.
  async function assertThumbSizes(page, width) {
    const bottom = await bottomFrame(page);
    const board = await boardFrame(page);
    // The smallest text on the board: stamps, names, messages, arrivals.
    const smallest = await board.evaluate(() => {
      const scale = top.visualViewport ? top.visualViewport.scale : 1;
      let least = { px: Infinity, text: '' };
      for (const element of document.body.querySelectorAll('*')) {
        const own = [...element.childNodes].filter((node) => node.nodeType === Node.TEXT_NODE)
            .map((node) => node.textContent).join('').trim();
        const px = parseFloat(getComputedStyle(element).fontSize) * scale;
        if (own && px < least.px) least = { px, text: own.slice(0, 40) };
      }
      return least;
    });
    assert.ok(smallest.px >= MIN_TEXT_PX, `board text ${JSON.stringify(smallest)}`);
    const field = await measure(bottom, 'input[name=newmsg]');
    const sendButton = await measure(bottom, 'input[name=sender]');
    const people = await measure(bottom, '#people');
    const to = await measure(bottom, 'input[name=toname]');
    for (const [what, box] of Object.entries({ field, 'Send': sendButton, 'the people button': people })) {
      assert.ok(box, `${what} shown`);
      assert.ok(box.height >= MIN_TARGET_PX, `${what} ${box.height} px tall`);
      assert.ok(box.font >= MIN_TEXT_PX, `${what}'s text ${box.font} px`);
    }
    assert.ok(to.font >= MIN_TEXT_PX, `the addressee's text ${to.font} px`);
    // The field and Send share a row, the field taking what Send leaves.
    assert.ok(Math.abs(field.top - sendButton.top) < 1, 'the field and Send on one row');
    assert.ok(sendButton.left - field.right <= 8, 'nothing between the field and Send');
    assert.ok(sendButton.right <= width && sendButton.right >= width - 16, 'Send at the right edge');
    assert.ok(field.left <= 16 && field.width >= width / 2, `the field ${field.width} px wide`);
    // The input frame is as tall as its form, not a fixed share of the screen.
    const layout = await frameLayout(page);
    const formBottom = await bottom.evaluate(
        () => Math.ceil(document.body.getBoundingClientRect().bottom));
    assert.ok(Math.abs(layout.frames.bottom.height - formBottom) <= 2,
        `the input frame ${layout.frames.bottom.height} px for a form of ${formBottom} px`);
  }

  // -------------------------------------------------------------------------

  it('every page a visitor sees is laid out at the width of the phone', async (t) => {
    const pages = [
      { what: 'the login page', open: async (page) => openLogin(page) },
      { what: 'the not-found page', open: async (page) => {
        await page.goto(`${base}/no-such-page.htm`, { waitUntil: 'load', timeout: WAIT_MS });
      } },
      { what: 'the nickname-in-use page', open: async (page) => {
        await submitName(page, 'Uma');
        await until('the "Sorry" page', () => page.evaluate(() => /Sorry/.test(document.body.innerText)));
      } },
    ];
    await plainVisitor(t, 'Uma');
    for (const viewport of FIREFOX ? [PHONE] : [PHONE, SMALL_PHONE]) {
      for (const { what, open } of pages) {
        const page = await newPage(t, viewport);
        await open(page);
        const fit = await page.evaluate(() => ({
          innerWidth: window.innerWidth,
          scale: window.visualViewport ? window.visualViewport.scale : 1,
          overflow: document.documentElement.scrollWidth - document.documentElement.clientWidth,
        }));
        assert.deepEqual(fit, { innerWidth: viewport.width, scale: 1, overflow: 0 },
            `${what} at ${viewport.width} px`);
        if (what === 'the login page' && viewport === PHONE) await shot(page, 'phone-login');
        await page.close();
      }
    }
    noProblems();
  });

  it('two people chat on phones', async (t) => {
    const step = story(t);
    let pia;
    let quinn;
    const { width } = PHONE;

    await step('the frames take the phone\'s width, at sizes a thumb can use', async () => {
      pia = await enter(t, 'Pia', PHONE);
      quinn = await enter(t, 'Quinn', PHONE);
      for (const page of [pia, quinn]) {
        assertFramesFit(await waitForLayout(page, { phoneLayout: true, width }), width);
        await assertThumbSizes(page, width);
      }
    });

    await step('they chat both ways, and the field keeps the focus after Send', async () => {
      await waitForListed(pia, 'Quinn');
      await sendByTap(pia, 'Hi Quinn, on my phone');
      await waitForLine(quinn, 'Pia: Hi Quinn, on my phone');
      await until('Pia\'s field to keep the focus', () => newmsgFocused(pia));
      await sendByEnter(quinn, 'Hello Pia, me too');
      await waitForLine(pia, 'Quinn: Hello Pia, me too');
      await sendByTap(quinn, 'Lunch at noon?');
      await waitForLine(pia, 'Quinn: Lunch at noon?');
      await until('Quinn\'s field to keep the focus', () => newmsgFocused(quinn));
      await sendByTap(pia, 'Yes, see you there!');
      await waitForLine(quinn, 'Pia: Yes, see you there!');
      await shot(pia, 'phone-conversation');
    });

    await step('the people button shows who is here and opens the list', async () => {
      const bottom = await bottomFrame(quinn);
      await until('the people button to show both',
          async () => await bottom.$eval('#people', (b) => b.textContent) === '2 online: Pia, Quinn');
      await tap(await bottom.$('#people'));
      const layout = await waitForLayout(quinn, { phoneLayout: true, listOpen: true, width });
      assertFramesFit(layout, width);
      assert.equal(await bottom.$eval('#people', (b) => b.getAttribute('aria-expanded')), 'true');
      const list = await listFrame(quinn);
      for (const selector of ['a.Name', '.Close']) {
        const box = await measure(list, selector);
        assert.ok(box && box.height >= MIN_TARGET_PX, `${selector} in the list: ${JSON.stringify(box)}`);
        assert.ok(box.font >= MIN_TEXT_PX, `${selector}'s text ${box.font} px`);
      }
      await shot(quinn, 'phone-list');
      // One tap closes it again.
      await tap(await list.$('.Close'));
      await waitForLayout(quinn, { phoneLayout: true, width });
      assert.equal(await bottom.$eval('#people', (b) => b.getAttribute('aria-expanded')), 'false');
    });

    await step('a name tapped in the list is addressed, and the list closes', async () => {
      await tap(await (await bottomFrame(quinn)).$('#people'));
      await waitForLayout(quinn, { phoneLayout: true, listOpen: true, width });
      await tapText(await listFrame(quinn), 'a.Name', 'Pia');
      await waitForToName(quinn, 'Pia');
      await waitForLayout(quinn, { phoneLayout: true, width });
      await until('Quinn\'s field to take the focus', () => newmsgFocused(quinn));
      await sendByTap(quinn, 'Just for you');
      await waitForLine(pia, 'Quinn: {to: Pia} Just for you');
    });

    await step('a name tapped on the board is addressed', async () => {
      await tapNameOnBoard(pia, 'Quinn');
    });

    await step('"More" shows the colours, Auto Scroll, Clear and Exit within reach', async () => {
      const bottom = await bottomFrame(pia);
      const hidden = ['select[name=fcolor]', 'select[name=bcolor]', '.AutoScroll',
        'input[name=Clear]', 'input[name=exit]'];
      for (const selector of hidden) assert.equal(await measure(bottom, selector), null, selector);
      await tap(await bottom.$('#more'));
      for (const selector of hidden) {
        const box = await until(`${selector} shown`, () => measure(bottom, selector));
        assert.ok(box.height >= MIN_TARGET_PX, `${selector} ${box.height} px tall`);
        assert.ok(box.right <= width && box.left >= 0, `${selector} within the screen`);
        assert.ok(box.font >= MIN_TEXT_PX, `${selector}'s text ${box.font} px`);
      }
      // The input frame grows with the form, so all of it is on the screen.
      await until('the input frame to fit the open menu', async () => {
        const frameHeight = (await frameLayout(pia)).frames.bottom.height;
        const exitButton = await measure(bottom, 'input[name=exit]');
        return exitButton.bottom <= frameHeight;
      });
      await bottom.select('select[name=fcolor]', '#800080');
      await tap(await bottom.$('#more'));
      await until('the menu to close', async () => await measure(bottom, 'input[name=exit]') === null);
      await assertThumbSizes(pia, width);
      await sendByTap(pia, 'In purple');
      await waitForLine(quinn, 'Pia: {to: Quinn} In purple');
    });

    await step('no dialog and no script error on the way', async () => noProblems());
  });

  it('a long word, a long name and a long addressee scroll nothing sideways', async (t) => {
    const width = SMALL_PHONE.width;
    const rosa = await enter(t, 'Rosa', SMALL_PHONE);
    const id = await plainVisitor(t, LONG_NAME);
    await waitForListed(rosa, LONG_NAME);
    await request(`${base}/submit.htm?toname=Everyone&fcolor=%23000000&bcolor=C16` +
        `&CHATUSERID=${id}&newmsg=${LONG_WORD}`);
    await waitForLine(rosa, `${LONG_NAME}: www`);
    await tapNameOnBoard(rosa, LONG_NAME);
    await sendByTap(rosa, LONG_WORD);
    await until('Rosa\'s own long word on her board',
        async () => (await boardLines(rosa)).some((line) => line.includes(`Rosa: {to: ${LONG_NAME}} www`)));
    assertFramesFit(await waitForLayout(rosa, { phoneLayout: true, width }), width);
    await assertThumbSizes(rosa, width);
    await tap(await (await bottomFrame(rosa)).$('#people'));
    assertFramesFit(await waitForLayout(rosa, { phoneLayout: true, listOpen: true, width }), width);
    noProblems();
  });

  it('with the keyboard open the newest line stays in view', async (t) => {
    const { width, height } = PHONE;
    const sam = await enter(t, 'Sam', PHONE);
    const id = await plainVisitor(t, 'Teller');
    for (let i = 1; i <= 40; i++) {
      await request(`${base}/submit.htm?toname=Everyone&fcolor=%23000000&bcolor=C16` +
          `&CHATUSERID=${id}&newmsg=line+${i}`);
    }
    await waitForLine(sam, 'Teller: line 40');
    await waitForLayout(sam, { phoneLayout: true, width });
    const board = await boardFrame(sam);
    const newestInView = () => board.evaluate(() => {
      const fonts = document.querySelectorAll('font');
      const last = fonts[fonts.length - 1];
      const box = last.getBoundingClientRect();
      return last.textContent === 'line 40' && box.top >= 0 && box.bottom <= window.innerHeight;
    });
    await until('the newest line in view', newestInView);
    // Only the board's following its own resize may bring the line back:
    // the form's once-a-second scroll stops. Its timer still holds the
    // scroll that ran last; once that has run, the next run finds this.
    const bottom = await bottomFrame(sam);
    await bottom.evaluate(() => { window.AutoScroll = function () { window.TestScrollStopped = true; }; });
    await until('the form\'s timed scroll to stop', () => bottom.evaluate(() => window.TestScrollStopped));
    // The keyboard takes the lower half of the screen.
    await sam.setViewport({ ...PHONE, height: Math.round(height / 2) });
    await until('the board to get smaller', async () =>
      (await frameLayout(sam)).frames.board.height < height / 2);
    await until('the newest line in view over the keyboard', newestInView);
    await (await bottomFrame(sam)).evaluate(() => document.chatform.newmsg.focus());
    assert.ok(await newmsgFocused(sam));
    noProblems();
  });

  it('turning the phone and resizing a desktop window switch layouts without reloading', async (t) => {
    const step = story(t);
    let vera;
    let walt;

    const markBoard = async (page) => (await boardFrame(page)).evaluate(() => { window.TestSameBoard = true; });
    const sameBoard = async (page) => (await boardFrame(page)).evaluate(() => window.TestSameBoard === true);

    await step('a phone turned on its side gets the desktop layout and back', async () => {
      vera = await enter(t, 'Vera', PHONE);
      await waitForLayout(vera, { phoneLayout: true, width: PHONE.width });
      await markBoard(vera);
      await vera.setViewport(LANDSCAPE);
      assertFramesFit(await waitForLayout(vera, { phoneLayout: false, width: LANDSCAPE.width }),
          LANDSCAPE.width);
      await vera.setViewport(PHONE);
      assertFramesFit(await waitForLayout(vera, { phoneLayout: true, width: PHONE.width }), PHONE.width);
      assert.ok(await sameBoard(vera), 'the board was not loaded again');
      await assertThumbSizes(vera, PHONE.width);
    });

    await step('a desktop window shows the list as a column, as before', async () => {
      walt = await enter(t, 'Walt', DESKTOP);
      assertFramesFit(await waitForLayout(walt, { phoneLayout: false, width: DESKTOP.width }),
          DESKTOP.width);
      const bottom = await bottomFrame(walt);
      assert.equal(await measure(bottom, '#people'), null, 'no people button on a desktop');
      assert.equal(await measure(bottom, '#more'), null, 'no "More" button on a desktop');
      for (const selector of ['select[name=fcolor]', 'input[name=Clear]', 'input[name=exit]']) {
        assert.ok(await measure(bottom, selector), `${selector} shown`);
      }
      await waitForListed(walt, 'Vera');
      const list = await listFrame(walt);
      const names = await list.$$eval('a.Name', (links) => links.map((a) => a.textContent));
      await (await list.$$('a.Name'))[names.indexOf('Vera')].click();
      await waitForToName(walt, 'Vera');
      await sendByEnter(walt, 'From the big screen');
      await waitForLine(vera, 'Walt: {to: Vera} From the big screen');
      await sendByTap(vera, 'From the small one');
      await waitForLine(walt, 'Vera: From the small one');
    });

    await step('made narrow, it gets the phone layout; made wide, the desktop one', async () => {
      await markBoard(walt);
      await walt.setViewport(NARROW_DESKTOP);
      assertFramesFit(await waitForLayout(walt, { phoneLayout: true, width: NARROW_DESKTOP.width }),
          NARROW_DESKTOP.width);
      await assertThumbSizes(walt, NARROW_DESKTOP.width);
      await sendByTap(walt, 'Now narrow');
      await waitForLine(vera, 'Walt: {to: Vera} Now narrow');
      // The list opened while narrow closes by itself when the window widens.
      await tap(await (await bottomFrame(walt)).$('#people'));
      await waitForLayout(walt, { phoneLayout: true, listOpen: true, width: NARROW_DESKTOP.width });
      await walt.setViewport(DESKTOP);
      assertFramesFit(await waitForLayout(walt, { phoneLayout: false, width: DESKTOP.width }),
          DESKTOP.width);
      assert.ok(await sameBoard(walt), 'the board was not loaded again');
      await sendByEnter(walt, 'Wide again');
      await waitForLine(vera, 'Walt: {to: Vera} Wide again');
    });

    await step('no dialog and no script error on the way', async () => noProblems());
  });

  it('the pages at phone size have no critical or serious accessibility fault', async (t) => {
    const found = [];
    const check = async (label, frame) => {
      for (const v of await axeViolations(frame)) found.push({ page: label, ...v });
    };
    const login = await newPage(t, PHONE);
    await openLogin(login);
    await check('login page', login.mainFrame());

    const xena = await enter(t, 'Xena', PHONE);
    await waitForLayout(xena, { phoneLayout: true, width: PHONE.width });
    await check('frameset', xena.mainFrame());
    await check('board', await boardFrame(xena));
    await check('input form', await bottomFrame(xena));
    await tap(await (await bottomFrame(xena)).$('#more'));
    await until('the menu open', async () => await measure(await bottomFrame(xena), 'input[name=exit]'));
    await check('input form with its menu open', await bottomFrame(xena));
    await tap(await (await bottomFrame(xena)).$('#people'));
    await waitForLayout(xena, { phoneLayout: true, listOpen: true, width: PHONE.width });
    await check('list', await listFrame(xena));

    const used = await newPage(t, PHONE);
    await submitName(used, 'Xena');
    await until('the "Sorry" page', () => used.evaluate(() => /Sorry/.test(document.body.innerText)));
    await check('nickname in use', used.mainFrame());

    for (const v of found) {
      console.log(`# ${BROWSER} axe: ${v.page}: ${v.impact} ${v.id} (${v.help}) at ${v.where.join(', ')}`);
    }
    assert.deepEqual(found.filter((v) => SEVERE.has(v.impact)), [], 'critical or serious faults');
    noProblems();
  });
});
