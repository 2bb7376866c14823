'use strict';
// Child processes a test starts (the server, the stand-in host, nginx) and
// the folders it makes for them. Whatever way the test ends, even by a
// signal, every child still running is killed and every folder removed, so
// no run leaves a server listening or a scratch folder behind.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');

const children = new Set();
const scratches = new Set();
process.on('exit', () => {
  for (const child of children) child.kill('SIGKILL');
  for (const dir of scratches) fs.rmSync(dir, { recursive: true, force: true });
});
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.once(signal, () => process.exit(1));  // runs the exit handler above
}

// A folder removed when the test process ends.
function removeAtExit(dir) {
  scratches.add(dir);
  return dir;
}

// Keeps the last 4000 characters of the child's output, for the report when
// it ends too early.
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

// SIGTERM, and SIGKILL when that has not ended it within 5 s.
async function stopProcess(proc) {
  if (!proc || proc.exit) return;
  proc.child.kill('SIGTERM');
  let timer;
  const guard = new Promise((resolve) => { timer = setTimeout(resolve, 5000); });
  await Promise.race([proc.exited, guard]);
  clearTimeout(timer);
  if (!proc.exit) {
    proc.child.kill('SIGKILL');
    await proc.exited;
  }
}

function describeExit(proc) {
  return `${proc.label} ended (${JSON.stringify(proc.exit)}); its output:\n${proc.output}`;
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

module.exports = { startProcess, stopProcess, describeExit, canConnect, removeAtExit };
