'use strict';
// Time from a post to its line on two boards, through nginx over HTTPS (the
// shipped snippets, as the proxy test runs them; one board over HTTP/1.1, one
// over HTTP/2) and, for comparison, straight to parlix over plain HTTP.
// Figures only: nothing passes or fails.
//
//   node bench/proxy/https_latency.js [messages] [pause-ms ...]
//
// Defaults: 11 messages, at the default pause and at --pause-ms=0. Posts go
// out one every 1.1 s, each once the previous line has reached both boards;
// through nginx the poster keeps its HTTPS connection, as a browser does.
// Everything runs on 127.0.0.1 and stops by itself (each wait is bounded).

const https = require('node:https');
const path = require('node:path');
const {
  findNginx, startStack, fetch, login, openBoard, arrivalOf, until, sleep,
} = require('../../tests/proxy/nginx_stack');

const repo = path.resolve(__dirname, '..', '..');
const parlixBinary = process.env.PARLIX_BINARY || path.join(repo, 'build', 'parlix');
const standinBinary = process.env.PARLIX_STANDIN || path.join(repo, 'build', 'Varnholt');

const messages = Number(process.argv[2] || 11);
const pauses = process.argv.length > 3 ? process.argv.slice(3).map(Number) : [50, 0];

function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  const ms = (v) => v.toFixed(2);
  return `median ${ms(at(0.5))} ms, min ${ms(sorted[0])}, max ${ms(sorted[sorted.length - 1])}`;
}

async function run(stack, label, base, source) {
  const viaNginx = base.startsWith('https:');
  const ann = await login(stack, base, `Ann${source}`, `${source}.1`);
  const bob = await login(stack, base, `Bob${source}`, `${source}.2`);
  const boards = [
    { name: viaNginx ? 'HTTP/1.1 board' : 'first board', board: openBoard(stack, base, ann.id, `${source}.1`) },
    { name: viaNginx ? 'HTTP/2 board' : 'second board', board: openBoard(stack, base, bob.id, `${source}.2`, { h2: viaNginx }) },
  ];
  for (const { board } of boards) {
    await until('the board page', () => board.error || board.text.includes('WriteList'), stack.procs);
    if (board.error) throw board.error;
  }
  // Through nginx the poster's connection stays open between posts.
  const agent = viaNginx
    ? new https.Agent({ keepAlive: true, maxSockets: 1, ca: stack.ca, localAddress: `${source}.1` })
    : false;
  const post = (query) => new Promise((resolve, reject) => {
    const mod = viaNginx ? https : require('node:http');
    const req = mod.get(`${base}submit.htm?${query}`, { agent, localAddress: `${source}.1` }, (res) => {
      res.resume();
      res.on('end', resolve);
    });
    req.on('error', reject);
  });
  if (viaNginx) await post('warm=1');  // no CHATUSERID: posts nothing

  const took = boards.map(() => []);
  for (let i = 0; i < messages; ++i) {
    const token = `m${i}x${Date.now()}`;
    const sent = process.hrtime.bigint();
    const answered = post(`toname=Everyone&fcolor=%23000000&bcolor=C1&CHATUSERID=${ann.id}&newmsg=${token}`);
    for (const [k, { board }] of boards.entries()) {
      const at = await until(`line ${i}`, () => arrivalOf(board, token), stack.procs);
      took[k].push(Number(at - sent) / 1e6);
    }
    await answered;
    await sleep(1100);
  }
  for (const [k, { name }] of boards.entries()) {
    console.log(`${label}, ${name}: ${summary(took[k])} (${messages} messages)`);
  }
  for (const { board } of boards) board.close();
  if (agent) agent.destroy();
}

async function main() {
  if (!findNginx()) {
    console.log('nginx is not installed');
    process.exit(1);
  }
  for (const pause of pauses) {
    const stack = await startStack({ parlixBinary, standinBinary, parlixArgs: [`--pause-ms=${pause}`] });
    try {
      await run(stack, `--pause-ms=${pause}, nginx over HTTPS`, stack.base, '127.0.6');
      await run(stack, `--pause-ms=${pause}, straight to parlix`, stack.direct, '127.0.7');
    } finally {
      await stack.stop();
    }
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
