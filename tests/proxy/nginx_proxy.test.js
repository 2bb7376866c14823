'use strict';
// The chat room behind Debian's nginx, configured by the shipped snippets
// deploy/nginx/parlix-server.conf and parlix-location.conf: over HTTPS, under /chat/, with boards over
// HTTP/1.1 and HTTP/2, and parlix counting each visitor by the address
// nginx forwards. Every visitor connects to nginx from a loopback address of
// its own, so nginx's X-Forwarded-For differs between them.
//
// Exits 77 (skipped) when nginx is not installed. Every wait is bounded;
// nothing is timed.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const path = require('node:path');
const tls = require('node:tls');
const {
  findNginx, startStack, fetch, fetchH2, login, openBoard, until,
} = require('./nginx_stack');

if (!findNginx()) {
  console.log('nginx is not installed: skipped');
  process.exit(77);
}

const repo = path.resolve(__dirname, '..', '..');
const parlixBinary = process.env.PARLIX_BINARY || path.join(repo, 'build', 'parlix');
const standinBinary = process.env.PARLIX_STANDIN || path.join(repo, 'build', 'Varnholt');

// The default number of users without a board one address may have.
const NEW_USERS_PER_ADDRESS = 16;

describe('parlix behind nginx over HTTPS', () => {
  let stack;
  const boards = [];

  before(async () => {
    stack = await startStack({ parlixBinary, standinBinary });
  });
  after(async () => {
    for (const board of boards) board.close();
    if (stack) await stack.stop();
  });

  const waitFor = (what, probe) => until(what, probe, stack.procs);

  it('serves the login page under the path, and the bare path is sent there', async () => {
    const page = await fetch(stack, stack.base, { source: '127.0.1.1' });
    assert.equal(page.status, 200);
    assert.match(page.body, /name="?UserName/);
    const bare = await fetch(stack, stack.base.replace(/\/$/, ''), { source: '127.0.1.1' });
    assert.equal(bare.status, 301);
    assert.equal(new URL(bare.headers.location, stack.base).pathname, '/chat/');
  });

  it('gets a line onto two boards, one over HTTP/1.1 and one over HTTP/2', async () => {
    const ann = await login(stack, stack.base, 'Ann', '127.0.1.1');
    const bob = await login(stack, stack.base, 'Bob', '127.0.1.2');
    assert.ok(ann.id, ann.page);
    assert.ok(bob.id, bob.page);
    const annBoard = openBoard(stack, stack.base, ann.id, '127.0.1.1');
    const bobBoard = openBoard(stack, stack.base, bob.id, '127.0.1.2', { h2: true });
    boards.push(annBoard, bobBoard);
    // The board page itself comes through before anything is posted: with
    // nginx's buffering on, not even this would.
    for (const board of [annBoard, bobBoard]) {
      await waitFor('the board page', () => board.error || board.text.includes('WriteList'));
      assert.equal(board.error, null);
    }

    const token = 'ThroughNginx42';
    const posted = await fetch(stack, `${stack.base}submit.htm?toname=Everyone&fcolor=%23000000` +
        `&bcolor=C1&autosc=ON&CHATUSERID=${ann.id}&newmsg=${token}`, { source: '127.0.1.1' });
    assert.equal(posted.status, 200);
    for (const board of [annBoard, bobBoard]) {
      await waitFor(`the line on ${board === annBoard ? "Ann's" : "Bob's"} board`,
          () => board.error || board.ended || board.text.includes(token));
      assert.equal(board.error, null);
      assert.equal(board.ended, false);
      // Ann's message, whole and once.
      assert.match(board.text,
          new RegExp(`Ann</a>: <SPAN CLASS=C1><font color=#000000>${token}</font></SPAN><br>`));
      assert.equal(board.text.split(token).length, 2);
    }
  });

  it('carries the longest message the form sends, in Cyrillic, over HTTP/1.1 and HTTP/2', async () => {
    // The form's maxlength, each letter posted as the browsers post a
    // character outside the page's code page: "&#1078;", percent-encoded,
    // 13 bytes in the request line, some 52 KB in all.
    const MAX_CHARS = 4000;
    const message = (first) => Array.from({ length: MAX_CHARS },
        (_, i) => `&#${first + (i % 32)};`).join('');
    const lower = message(0x430);  // а to я
    const upper = message(0x410);  // А to Я
    const vera = await login(stack, stack.base, 'Vera', '127.0.5.1');
    const ivan = await login(stack, stack.base, 'Ivan', '127.0.5.2');
    assert.ok(vera.id, vera.page);
    assert.ok(ivan.id, ivan.page);
    const veraBoard = openBoard(stack, stack.base, vera.id, '127.0.5.1');
    const ivanBoard = openBoard(stack, stack.base, ivan.id, '127.0.5.2', { h2: true });
    boards.push(veraBoard, ivanBoard);
    for (const board of [veraBoard, ivanBoard]) {
      await waitFor('the board page', () => board.error || board.text.includes('WriteList'));
      assert.equal(board.error, null);
    }

    const post = (id, text) => `${stack.base}submit.htm?toname=Everyone&fcolor=%23000000` +
        `&bcolor=C1&autosc=ON&CHATUSERID=${id}&newmsg=${encodeURIComponent(text)}`;
    assert.ok(post(vera.id, lower).length > 50000);
    const overH1 = await fetch(stack, post(vera.id, lower), { source: '127.0.5.1' });
    assert.equal(overH1.status, 200, overH1.body.slice(0, 300));
    const overH2 = await fetchH2(stack, post(ivan.id, upper), { source: '127.0.5.2' });
    assert.equal(overH2.error, undefined);
    assert.equal(overH2.status, 200, overH2.body.slice(0, 300));

    for (const [board, name] of [[veraBoard, "Vera's"], [ivanBoard, "Ivan's"]]) {
      await waitFor(`both messages on ${name} board`, () => board.error || board.ended ||
          (board.text.includes(lower) && board.text.includes(upper)));
      assert.equal(board.error, null);
      assert.equal(board.ended, false);
      // Each whole, once, and in the line of the one who sent it.
      assert.equal(board.text.split(lower).length, 2);
      assert.equal(board.text.split(upper).length, 2);
      assert.ok(board.text.includes(`Vera</a>: <SPAN CLASS=C1><font color=#000000>${lower}</font>`));
      assert.ok(board.text.includes(`Ivan</a>: <SPAN CLASS=C1><font color=#000000>${upper}</font>`));
    }
  });

  it('counts visitors without a board by the address nginx forwards', async () => {
    // One login from each of 17 addresses: every one gets in.
    for (let i = 1; i <= NEW_USERS_PER_ADDRESS + 1; ++i) {
      const { id, page } = await login(stack, stack.base, `many${i}`, `127.0.2.${i}`);
      assert.ok(id, `login ${i} from its own address: ${page.slice(0, 300)}`);
    }
    // 17 from one address: the last meets the limit.
    for (let i = 1; i <= NEW_USERS_PER_ADDRESS; ++i) {
      const { id, page } = await login(stack, stack.base, `one${i}`, '127.0.3.1');
      assert.ok(id, `login ${i} from one address: ${page.slice(0, 300)}`);
    }
    const refused = await login(stack, stack.base, 'one17', '127.0.3.1');
    assert.equal(refused.id, null);
    assert.match(refused.page, /chat room is full/);
    // Another address behind the same proxy still gets in.
    assert.ok((await login(stack, stack.base, 'other', '127.0.3.2')).id);
  });

  it('closes a TLS hello on its own port at once', async () => {
    // A connection that has sent nothing, accepted first: closed by the
    // request deadline, it would go before the TLS connection does.
    const idle = net.connect({ host: '127.0.0.1', port: stack.parlixPort, localAddress: '127.0.4.1' });
    await new Promise((resolve, reject) => idle.once('connect', resolve).once('error', reject));
    let idleAnswer = '';
    idle.on('data', (chunk) => { idleAnswer += chunk.toString('latin1'); });
    const idleEnded = new Promise((resolve) => idle.once('close', resolve));

    const outcome = await new Promise((resolve) => {
      const socket = tls.connect({
        host: '127.0.0.1', port: stack.parlixPort, localAddress: '127.0.4.2', ca: stack.ca,
      });
      socket.once('secureConnect', () => { socket.destroy(); resolve('handshake'); });
      socket.once('error', (error) => resolve(error.code || error.message));
      socket.once('close', () => resolve('closed'));
    });
    assert.notEqual(outcome, 'handshake');

    // The idle connection is still there and still gets its answer.
    idle.end('GET / HTTP/1.0\r\n\r\n');
    await idleEnded;
    assert.match(idleAnswer, /^HTTP\/1\.0 200 OK/);
  });
});
