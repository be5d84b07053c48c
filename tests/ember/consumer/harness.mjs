// SPDX-License-Identifier: GPL-3.0-or-later
// What the consumer tests share: virtual converters (`tarvonctl simulate`),
// the provider, `tarvonctl` as the reference reader, and the consumer
// libraries, loaded from the folder ../consumer_test.sh installed them into.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import os, { tmpdir } from 'node:os';
import net from 'node:net';
import { join } from 'node:path';

export const TARVONCTL = process.env.TARVONCTL;
export const TARVO_EMBER = process.env.TARVO_EMBER;

// The libraries live outside the source tree (TARVO_CONSUMER_MODULES names the
// folder holding their node_modules); beside this file otherwise.
export const need = createRequire(process.env.TARVO_CONSUMER_MODULES
  ? join(process.env.TARVO_CONSUMER_MODULES, 'package.json') : import.meta.url);

export const dir = mkdtempSync(join(tmpdir(), 'tarvo ember '));
const running = new Set();

// On exit rather than after the tests, so that scripts outside the test runner
// can share this module; and on a signal, which skips the exit handlers.
const cleanUp = () => {
  for (const c of running) c.kill('SIGKILL');
  rmSync(dir, { recursive: true, force: true });
};
process.on('exit', cleanUp);
for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP'])
  process.on(signal, () => { cleanUp(); process.exit(128 + os.constants.signals[signal]); });

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function until(what, check, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

// A library call that may never settle (a request loop) fails by name instead
// of holding the whole run.
export function bounded(what, promise, ms = 10000) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what} did not finish in ${ms} ms`)), ms); }),
  ]).finally(() => clearTimeout(timer));
}

// A process whose output is collected; `ready` resolves on the first line matching `pattern`.
export function start(exe, args, env, pattern) {
  const child = spawn(exe, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  running.add(child);
  child.output = '';
  child.ended = new Promise((r) => child.on('exit', (code) => { running.delete(child); r(code); }));
  child.ready = new Promise((resolve, reject) => {
    const take = (d) => {
      child.output += d.toString();
      const m = child.output.match(pattern);
      if (m) resolve(m);
    };
    child.stdout.on('data', take);
    child.stderr.on('data', take);
    child.on('exit', (code) => reject(new Error(`${exe} ended (${code}) before it was ready:\n${child.output}`)));
  });
  return child;
}

// A TCP port free now, for a provider that must come back on the same port.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A virtual converter on its own socket. `socketOf` names the socket without
// starting it, for a provider that must find it later.
export const socketOf = (name) => join(dir, `${name}.sock`);

export function simulate(name, serial, extra = []) {
  const socket = socketOf(name);
  const sim = start(TARVONCTL, ['simulate', '--socket', socket, '--serial', serial, ...extra], {}, /Serving/);
  sim.socket = socket;
  return sim;
}

// Ends a process with SIGTERM; a provider must then exit 0 (a sanitizer's finding would not).
export async function stop(child) {
  child.kill('SIGTERM');
  const late = setTimeout(() => child.kill('SIGKILL'), 10000);  // then it fails below
  const code = await child.ended;
  clearTimeout(late);
  if (child.provider) assert.equal(code, 0, child.output);
}

// The provider on a free port, polling every 200 ms unless `options` says
// otherwise ([] for its own defaults); `extra` adds to them.
export async function provider(sockets, extra = [], options = ['--interval', '200']) {
  const p = start(TARVO_EMBER, ['--port', '0', ...options, ...extra],
    { TARVO_VIRTUAL_DEVICES: sockets.join(':') }, /port (\d+)/);
  p.port = Number((await p.ready)[1]);
  p.provider = true;
  return p;
}

// `record` adds what the processes said to a failure.
export function tool(args, sockets, record = () => '') {
  try {
    return execFileSync(TARVONCTL, args, { env: { ...process.env, TARVO_VIRTUAL_DEVICES: sockets.join(':') } }).toString();
  } catch (e) {
    e.message += record();
    throw e;
  }
}

// What `tarvonctl --json get` and `info` say of one converter.
export function reference(serial, sockets) {
  return {
    get: JSON.parse(tool(['--json', '-d', `serial:${serial}`, 'get'], sockets)),
    info: JSON.parse(tool(['--json', '-d', `serial:${serial}`, 'info'], sockets)),
  };
}

// The converter's settings, in their parameter order; then the read-only ones and identify.
export const SETTINGS = ['setup-level', 'ref-mode', 'last-frame-mode', 'view-mode', 'noise-reduction',
  'frame-synchronizer', 'audio-headroom', 'audio-input-level', 'audio-input-source',
  'video-input-source', 'video-output-format'];
export const CHILDREN = [...SETTINGS, 'firmware-version', 'ucom-version', 'usb-control', 'settings-word', 'identify'];

// Each consumer's view of a parameter, as library-neutral values, against the
// reference; `access` is 'read', 'readWrite' or 'none'.
export function checkAgainst(serial, ref, read) {
  const enabled = ref.get.usb_control.enabled;
  for (const [i, id] of SETTINGS.entries()) {
    const p = read(id);
    const want = ref.get.settings[i];
    assert.ok(p.entries.length > 1, `${serial} ${id}: enumeration ${JSON.stringify(p.entries)}`);
    if (want.row !== null) {
      assert.equal(p.value, want.row, `${serial} ${id}: value`);
      assert.equal(p.entries[p.value], want.entry, `${serial} ${id}: entry`);
    } else {
      // A pattern with no entry still shows as one of the enumeration's entries.
      assert.ok(Number.isInteger(p.value) && p.value >= 0 && p.value < p.entries.length,
        `${serial} ${id}: value ${p.value} outside its ${p.entries.length} entries`);
    }
    // A value that can be read has read access even while the switch keeps it from being written.
    assert.equal(p.access, enabled ? 'readWrite' : 'read', `${serial} ${id}: access`);
  }
  // The whole word, as the number it is or as tarvonctl writes it: never cut to a signed 32-bit value.
  const word = read('settings-word').value;
  assert.ok(word === ref.get.value || word === ref.get.word,
    `${serial} settings-word: ${JSON.stringify(word)}, tarvonctl: ${ref.get.value} (${ref.get.word})`);
  assert.equal(read('usb-control').value, enabled, `${serial} usb-control`);
  assert.equal(read('firmware-version').value, ref.info.firmware.version, `${serial} firmware-version`);
  assert.equal(read('ucom-version').value, ref.info.ucom.version, `${serial} ucom-version`);
  for (const id of ['firmware-version', 'ucom-version', 'usb-control', 'settings-word'])
    assert.equal(read(id).access, 'read', `${serial} ${id}: access`);
}

// The converter's own record since `mark` (a length of its output).
export const since = (sim, mark) => sim.output.slice(mark);
export const writes = (text) => (text.match(/Settings word written: \S+/g) ?? []);

// Converters started ([name, serial, extra arguments] each), the provider over
// them (`extra` and `options` as provider() takes them) and a consumer of `lib`
// connected to it (see below); `body({ c, p, sims, sockets })` runs, and all of
// them end after it, whatever happened.
export async function served(lib, converters, body, extra = [], options = undefined) {
  const sims = converters.map(([name, serial, args]) => simulate(name, serial, args));
  await Promise.all(sims.map((s) => s.ready));
  const sockets = sims.map((s) => s.socket);
  const p = await provider(sockets, extra, options);
  const c = await lib.consumer(p.port);
  try {
    return await body({ c, p, sims, sockets });
  } finally {
    await lib.disconnect(c);
    await stop(p);
    await Promise.all(sims.map(stop));
  }
}

// Three converters for a walk of the whole tree: versions of their own, USB
// control off, and every bit of the word set (its maximum, and patterns that
// name no entry).
export const WALKED = [
  ['walk-a', 'WALK0001', ['--settings', '0x050499A9', '--firmware', '0x01020300', '--ucom', '1002003']],
  ['walk-b', 'WALK0002', ['--switch', '0']],
  ['walk-d', 'WALK0003', ['--settings', '0xFFFFFFFF']],
];

// Plugging, unplugging and idling as each consumer library meets them. `lib`
// speaks for one library: consumer(port), walk(c) (the whole tree, to the
// provider's node), top(c) (that node as the library holds it now), byId(node,
// id), ids(node), view(node) (for checkAgainst), expand(c, node, what),
// set(c, param, value) (resolved once the library holds the value as answered),
// connected(c), disconnect(c), and received(c) (what arrived, for a failure).
const rowOf = (serial, sockets, id) => reference(serial, sockets).get.settings[SETTINGS.indexOf(id)].row;

function checkNode(lib, c, serial, sockets, node) {
  try {
    checkAgainst(serial, reference(serial, sockets), lib.view(node));
  } catch (e) {
    e.message += lib.received(c);
    throw e;
  }
}

export const scenarios = {
  keepAlive: (lib) => served(lib, [['idle', 'IDLE0001']], async ({ c, p }) => {
    const param = lib.byId(lib.byId(await lib.walk(c), 'IDLE0001'), 'ref-mode');
    await sleep(4000);  // silent for several keep-alive rounds
    assert.doesNotMatch(p.output, /closed/);
    assert.equal(lib.connected(c), true);
    await lib.set(c, param, 1 - param.contents.value);
  }, ['--keep-alive-seconds', '1']),

  // The same node goes offline and comes back, and answers as before.
  plugBack: (lib) => served(lib, [['plug', 'PLUG0001']], async ({ c, sims }) => {
    const node = lib.byId(await lib.walk(c), 'PLUG0001');
    assert.equal(node.contents.isOnline, true);
    await stop(sims[0]);
    await until('offline', () => node.contents.isOnline === false);
    sims[0] = simulate('plug', 'PLUG0001');  // served() ends this one
    await sims[0].ready;
    await until('online again', () => node.contents.isOnline === true);
    assert.deepEqual(lib.ids(lib.top(c)), ['PLUG0001']);
    const param = lib.byId(node, 'noise-reduction');
    const want = 1 - param.contents.value;
    await lib.set(c, param, want);
    assert.equal(rowOf('PLUG0001', [sims[0].socket], 'noise-reduction'), want);
  }),

  async connectWhileAway(lib) {
    let s = simulate('away', 'AWAY0001');
    await s.ready;
    const p = await provider([s.socket]);
    // The provider reads its converters while someone looks: a first consumer does.
    const first = await lib.consumer(p.port);
    await lib.walk(first);
    await stop(s);
    await until('the converter gone', () => /converter gone: AWAY0001/.test(p.output));
    const c = await lib.consumer(p.port);
    try {
      const node = lib.byId(await lib.walk(c), 'AWAY0001');
      assert.equal(node.contents.isOnline, false);
      s = simulate('away', 'AWAY0001');
      await s.ready;
      await until('online again', () => node.contents.isOnline === true, 15000);
      await lib.expand(c, node, 'the node back');
      checkNode(lib, c, 'AWAY0001', [s.socket], node);
    } finally {
      await lib.disconnect(first);
      await lib.disconnect(c);
      await stop(p);
      await stop(s);
    }
  },

  async pluggedLate(lib) {
    const a = simulate('late-a', 'LATE0001');
    await a.ready;
    const sockets = [a.socket, socketOf('late-b')];
    const p = await provider(sockets);
    const c = await lib.consumer(p.port);
    let b;
    try {
      assert.deepEqual(lib.ids(await lib.walk(c)), ['LATE0001']);
      b = simulate('late-b', 'LATE0002');
      await b.ready;
      const node = await until('LATE0002 in the tree', () => lib.byId(lib.top(c), 'LATE0002'), 15000);
      await lib.expand(c, node, 'the new node');
      assert.deepEqual(c.errors.map(String), []);
      assert.equal(node.contents.isOnline, true);
      assert.deepEqual(lib.ids(node), CHILDREN);
      checkNode(lib, c, 'LATE0002', sockets, node);
      const param = lib.byId(node, 'view-mode');
      const want = (param.contents.value + 1) % 3;
      await lib.set(c, param, want);
      assert.equal(rowOf('LATE0002', sockets, 'view-mode'), want);
    } finally {
      await lib.disconnect(c);
      await stop(p);
      await Promise.all([stop(a), b && stop(b)]);
    }
  },

  // `lib.walkEmpty(c)` walks a provider with no converters yet, to its node.
  async convertersAfterTheConsumer(lib) {
    const sockets = [socketOf('boot-a'), socketOf('boot-b')];
    const p = await provider(sockets);
    const c = await lib.consumer(p.port);
    const sims = [];
    try {
      const root = await lib.walkEmpty(c);
      assert.equal(root.contents.identifier, 'tarvo');
      assert.deepEqual(lib.ids(root), []);
      sims.push(simulate('boot-a', 'BOOT0001'), simulate('boot-b', 'BOOT0002', ['--switch', '0']));
      await Promise.all(sims.map((s) => s.ready));
      await until('both converters in the tree',
        () => ['BOOT0001', 'BOOT0002'].every((id) => lib.byId(lib.top(c), id)), 15000);
      for (const serial of ['BOOT0001', 'BOOT0002']) {
        const node = lib.byId(lib.top(c), serial);
        await lib.expand(c, node, serial);
        assert.equal(node.contents.isOnline, true);
        checkNode(lib, c, serial, sockets, node);
      }
      assert.deepEqual(c.errors.map(String), []);
    } finally {
      await lib.disconnect(c);
      await stop(p);
      await Promise.all(sims.map(stop));
    }
  },
};
