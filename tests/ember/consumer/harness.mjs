// SPDX-License-Identifier: GPL-3.0-or-later
// What the consumer tests share: virtual converters (`tarvonctl simulate`),
// the provider, `tarvonctl` as the reference reader, and the consumer
// libraries, loaded from the folder ../consumer_test.sh installed them into.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import os, { tmpdir } from 'node:os';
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
