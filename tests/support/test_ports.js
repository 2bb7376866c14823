'use strict';
// Ports for the servers a test starts (parlix, the stand-in host, nginx),
// which no other test process picks while this one runs and which no
// outgoing connection takes.
//
// A port found by listening on port 0 comes from the kernel's ephemeral
// range, which every client socket of the tests running beside this one
// draws from too, so another process can hold it by the time the server
// binds. Ports come from outside ip_local_port_range instead, in blocks of
// BLOCK_SIZE: the first port of a block is claimed by a listener held until
// the process ends (another process's claim then fails), and the others are
// handed out one by one, each probed first. tests/fakes/test_ports.h, for
// the C++ tests, claims blocks the same way, so the two never share a port.

const fs = require('node:fs');
const net = require('node:net');

const BLOCK_SIZE = 32;
const LOWEST = 10000;  // below: well-known services

// [first, last] of the larger side of the ephemeral range, above LOWEST.
function portWindow() {
  let low = 32768;
  let high = 60999;
  try {
    const fields = fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'latin1')
        .trim().split(/\s+/).map(Number);
    if (fields.length === 2 && fields.every(Number.isInteger)) [low, high] = fields;
  } catch {
    // no /proc: the kernel's defaults
  }
  const below = low - 1 - LOWEST;
  const above = 65535 - (high + 1);
  return below >= above ? [LOWEST, low - 1] : [high + 1, 65535];
}

// A listener on `port` of every address, or null when it is taken.
function listenOn(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.unref();  // a claim never keeps the process alive
    server.once('error', () => resolve(null));
    server.listen({ port, exclusive: true }, () => resolve(server));
  });
}

const claims = [];  // the listeners holding each claimed block
let next = 0;
let blockEnd = 0;

async function claimBlock() {
  const [first, last] = portWindow();
  const blocks = Math.floor((last - first + 1) / BLOCK_SIZE);
  const start = (process.pid + claims.length) % blocks;
  for (let i = 0; i < blocks; ++i) {
    const base = first + ((start + i) % blocks) * BLOCK_SIZE;
    const claim = await listenOn(base);
    if (!claim) continue;
    claims.push(claim);
    next = base + 1;
    blockEnd = base + BLOCK_SIZE;
    return;
  }
  throw new Error('no free block of test ports outside the ephemeral range');
}

// A port nothing listens on now, which no other test process will pick.
async function testPort() {
  for (let tries = 0; tries < 64; ++tries) {
    if (next === blockEnd) await claimBlock();
    const port = next++;
    const probe = await listenOn(port);
    if (!probe) continue;
    await new Promise((resolve) => probe.close(resolve));
    return port;
  }
  throw new Error('no free test port outside the ephemeral range');
}

module.exports = { testPort, portWindow };
