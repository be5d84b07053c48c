// SPDX-License-Identifier: GPL-3.0-or-later
// The provider on a real hidraw node, seen by emberplus-connection's EmberClient:
// walk the tree, read every parameter against `tarvonctl --json get`, set one.
// Run inside the qemu guest by tests/kernel/guest.sh:
//   TARVONCTL=... node hidraw.mjs PORT SERIAL TIMEOUT_MS
// Prints one "ok:" line per step and "set word: 0x..." for the guest to find on
// the converter's own record; any failure ends it with a non-zero exit.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { need } from './harness.mjs';

const { EmberClient } = need('emberplus-connection');

const [port, serial, timeoutArg] = process.argv.slice(2);
const timeout = Number(timeoutArg ?? 20000);
const SETTINGS = ['setup-level', 'ref-mode', 'last-frame-mode', 'view-mode', 'noise-reduction',
  'frame-synchronizer', 'audio-headroom', 'audio-input-level', 'audio-input-source',
  'video-input-source', 'video-output-format'];

const kids = (node) => Object.values(node.children ?? {});
const byId = (node, id) => kids(node).find((n) => n.contents.identifier === id);
const tool = (...args) =>
  JSON.parse(execFileSync(process.env.TARVONCTL, ['--json', '-d', `serial:${serial}`, ...args], { timeout }).toString());

// Nothing may keep this process waiting past its bound: the guest's timeout is the last resort.
const guard = setTimeout(() => { console.error(`not done in ${4 * timeout} ms`); process.exit(3); }, 4 * timeout);

const c = new EmberClient('127.0.0.1', Number(port), timeout);
c.on('error', () => {});
try {
  const err = await c.connect();
  if (err) throw err;
  await (await c.getDirectory(c.tree)).response;
  await c.expand(c.tree);
  const root = c.tree[1];
  assert.equal(root?.contents.identifier, 'tarvo');
  const node = byId(root, serial);
  assert.ok(node, `no node ${serial} under the root: ${kids(root).map((n) => n.contents.identifier)}`);
  assert.equal(node.contents.isOnline, true);
  assert.deepEqual(kids(node).map((n) => n.contents.identifier),
    [...SETTINGS, 'firmware-version', 'ucom-version', 'usb-control', 'settings-word', 'identify']);
  console.log(`ok: walk: the root, ${serial} online, its ${kids(node).length} children`);

  const get = tool('get');
  const info = tool('info');
  for (const [i, id] of SETTINGS.entries()) {
    const p = byId(node, id).contents;
    assert.equal(p.parameterType, 'ENUM', id);
    // A pattern without an entry shows as the last entry, "~(unlisted pattern)".
    assert.equal(p.value, get.settings[i].row ?? p.enumeration.split('\n').length - 1, id);
    if (get.settings[i].entry !== null) assert.equal(p.enumeration.split('\n')[p.value], get.settings[i].entry, id);
  }
  assert.equal(byId(node, 'settings-word').contents.value, get.word);
  assert.equal(byId(node, 'usb-control').contents.value, get.usb_control.enabled);
  assert.equal(byId(node, 'firmware-version').contents.value, info.firmware.version);
  assert.equal(byId(node, 'ucom-version').contents.value, info.ucom.version);
  console.log(`ok: get: every parameter as tarvonctl reads it (word ${get.word})`);

  const param = byId(node, 'video-input-source');
  const want = (get.settings[9].row + 2) % 9;
  const answer = await (await c.setValue(param, want)).response;
  assert.equal(answer.contents.value, want, 'the answer to the set');
  const now = tool('get');
  assert.equal(now.settings[9].row, want, 'tarvonctl after the set');
  console.log(`ok: set: video-input-source ${get.settings[9].row} -> ${want}, read back by tarvonctl`);
  console.log(`set word: ${now.word}`);
} catch (e) {
  console.error(`FAILED: ${e.stack ?? e}`);
  process.exitCode = 1;
} finally {
  clearTimeout(guard);
  await c.disconnect().catch(() => {});
}
// The consumer library's reconnect timer would keep Node alive.
process.exit(process.exitCode ?? 0);
