// SPDX-License-Identifier: GPL-3.0-or-later
// The provider driven by a second, independent Ember+ consumer: node-emberplus
// (its own S101 and BER code), through its usual calls: expandAsync,
// getElementByPathAsync, setValueAsync, invokeFunctionAsync.
// Run by ../consumer_test.sh with TARVONCTL and TARVO_EMBER set.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  need, until, bounded, tool, reference, checkAgainst, since, writes,
  SETTINGS, CHILDREN, WALKED, scenarios, served,
} from './harness.mjs';

const { EmberClient } = need('node-emberplus');

// The library's defaults: a 3 s request time-out, one request at a time.
async function consumer(port) {
  const c = new EmberClient({ host: '127.0.0.1', port });
  c.errors = [];
  c.on('error', (e) => c.errors.push(e));
  await c.connectAsync();
  return c;
}

const kids = (node) => node?.getChildren() ?? [];
const byId = (node, id) => kids(node).find((n) => n.contents?.identifier === id);
const ids = (node) => kids(node).map((n) => n.contents?.identifier);
const tarvo = (c) => c.root.getElementByPath('1');

// The whole tree, as this library's users fetch it. A provider that answers in
// a shape the library does not take makes it ask again without end.
async function walk(c) {
  await bounded('expandAsync()', c.expandAsync());
  return tarvo(c);
}

const ACCESS = ['none', 'read', 'write', 'readWrite'];
const view = (node) => (id) => {
  const p = byId(node, id).contents;
  return { value: p.value, entries: (p.enumeration ?? '').split('\n'), access: ACCESS[p.access ?? 1] };
};

const row = (serial, sockets, id) => reference(serial, sockets).get.settings[SETTINGS.indexOf(id)].row;

const lib = {
  consumer, walk, byId, ids, view,
  top: tarvo,
  // This library cannot take any answer to a GetDirectory on a node with no
  // children (it asks again for a node that comes back, and waits out its
  // time-out otherwise), so its walk may end in time-outs, but it must end.
  async walkEmpty(c) {
    const walked = await bounded('expandAsync() with no converters', c.expandAsync().then(() => null, (e) => e));
    for (const e of walked?.errors ?? (walked ? [walked] : []))
      assert.match(String(e), /timed out/i, String(e));
    return tarvo(c);
  },
  expand: (c, node, what) => bounded(`expandAsync(${what})`, c.expandAsync(node)),
  async set(c, param, want) {
    await c.setValueAsync(param, want);
    await until('the set answered', () => param.contents.value === want, 3000);
  },
  connected: (c) => c.isConnected(),
  disconnect: (c) => c.disconnectAsync(),
  received: () => '',
};

test('expandAsync walks the tree and every value reads as tarvonctl reads it; getElementByPathAsync finds one',
  () => served(lib, WALKED, async ({ c, p, sockets }) => {
  let fresh;
  try {
    const root = await walk(c);
    assert.deepEqual(c.errors.map(String), []);
    assert.equal(root.contents.identifier, 'tarvo');
    assert.deepEqual(ids(root).sort(), ['WALK0001', 'WALK0002', 'WALK0003']);
    for (const serial of ['WALK0001', 'WALK0002', 'WALK0003']) {
      const node = byId(root, serial);
      assert.equal(node.contents.isOnline, true);
      assert.deepEqual(ids(node), CHILDREN);
      assert.ok(byId(node, 'identify').isFunction());
      checkAgainst(serial, reference(serial, sockets), view(node));
    }
    assert.equal(byId(byId(root, 'WALK0001'), 'firmware-version').contents.value, '1.2.3');

    // A fresh connection that asks for one parameter by its identifiers, then by its numbers.
    fresh = await consumer(p.port);
    const param = await bounded('getElementByPathAsync', fresh.getElementByPathAsync('tarvo/WALK0001/video-input-source'));
    assert.equal(param.contents.value, row('WALK0001', sockets, 'video-input-source'));
    const again = await bounded('getElementByPathAsync', fresh.getElementByPathAsync(param.getPath()));
    assert.equal(again.contents.identifier, 'video-input-source');
  } finally {
    await fresh?.disconnectAsync();
  }
}));

test('setValueAsync goes through to the converter; a set while USB control is off is refused',
  () => served(lib, [['set-on', 'SET00001'], ['set-off', 'SET00002', ['--switch', '0']]], async ({ c, p, sims: [on, off], sockets }) => {
  const root = await walk(c);
  const param = byId(byId(root, 'SET00001'), 'video-input-source');
  const want = (param.contents.value + 2) % 9;
  await bounded('setValueAsync', c.setValueAsync(param, want));
  await until('the answer in the tree', () => param.contents.value === want, 3000);
  assert.equal(row('SET00001', sockets, 'video-input-source'), want);
  await until('the record', () => /Write protect released[\s\S]*Settings word written[\s\S]*Write protect set/.test(on.output));

  const refused = byId(byId(root, 'SET00002'), 'video-input-source');
  const old = refused.contents.value;
  const mark = off.output.length;
  await bounded('setValueAsync', c.setValueAsync(refused, (old + 1) % 9));
  await until('the refusal logged', () => /refused a set of SET00002/.test(p.output), 3000);
  assert.equal(refused.contents.value, old);
  assert.equal(row('SET00002', sockets, 'video-input-source'), old);
  assert.deepEqual(writes(since(off, mark)), []);
}));

test('--read-only: a set keeps the value and identify answers a failure',
  () => served(lib, [['ro', 'RO000001']], async ({ c, p, sims: [s] }) => {
  const node = byId(await walk(c), 'RO000001');
  const param = byId(node, 'audio-headroom');
  assert.equal(ACCESS[param.contents.access ?? 1], 'read');
  const old = param.contents.value;
  await c.setValueAsync(param, 1 - old);
  await until('the refusal logged', () => /refused a set of RO000001/.test(p.output), 3000);
  assert.equal(param.contents.value, old);
  const result = await c.invokeFunctionAsync(byId(node, 'identify'), []);
  assert.equal(result.constructor.name, 'InvocationResult');
  assert.equal(result.success, false);
  assert.deepEqual(writes(s.output), []);
}, ['--read-only']));

test('a change by tarvonctl set reaches the walked tree',
  () => served(lib, [['follow', 'FOLLOW01']], async ({ c, sims: [s] }) => {
  const param = byId(byId(await walk(c), 'FOLLOW01'), 'audio-input-source');
  // The library's way to follow a parameter: a callback given with the path.
  const heard = [];
  await c.getElementByPathAsync(param.getPath(), (n) => heard.push(n.contents.value));
  const target = (param.contents.value + 1) % 3;
  tool(['set', `audio-input-source=${param.contents.enumeration.split('\n')[target]}`], [s.socket]);
  await until('the update', () => heard.includes(target), 10000);
  assert.equal(param.contents.value, target);
}));

test('identify with the provider\'s default options answers at once; a set during the blink is served',
  () => served(lib, [['blink', 'BLINK001']], async ({ c, p, sims: [s] }) => {
  const node = byId(await walk(c), 'BLINK001');
  const param = byId(node, 'video-input-source');
  const want = (param.contents.value + 4) % 9;
  const mark = s.output.length;
  // Within the library's 3 s request time-out, the blink lasting longer.
  const result = await c.invokeFunctionAsync(byId(node, 'identify'), []);
  assert.equal(result.constructor.name, 'InvocationResult');
  assert.equal(result.success, true);
  // This library sends one request at a time: the set goes once identify is answered.
  await c.setValueAsync(param, want);
  await until('the set answered', () => param.contents.value === want, 3000);
  // The set left the LED blinking, and the blink keeps no other program out.
  assert.equal(s.output.match(/LED (on|off)/g).at(-1), 'LED on', 'the set ended the blink');
  const record = () => `\nconverter: ${since(s, mark)}\nprovider: ${p.output}`;
  assert.equal(JSON.parse(tool(['--wait', '3', '--json', 'get'], [s.socket], record)).settings[9].row, want);
  assert.equal(writes(since(s, mark)).length, 1, record());
}, [], []));  // the provider's own interval and identify time

test('an idle consumer answers the provider\'s keep-alive requests and keeps its connection', () => scenarios.keepAlive(lib));

test('unplugging a converter takes its node offline; plugging it back brings the same node online', () => scenarios.plugBack(lib));

test('a consumer that connects while a converter is unplugged walks, then sees it come back', () => scenarios.connectWhileAway(lib));

test('a converter plugged in after the consumer connected appears, is expanded, read and set', () => scenarios.pluggedLate(lib));

test('a provider started before its converters shows them to a consumer connected before them', () => scenarios.convertersAfterTheConsumer(lib));


test('a GetDirectory asked again is answered each time: refresh and re-follow of a walked tree',
  () => served(lib, [['again-a', 'AGAIN001'], ['again-b', 'AGAIN002']], async ({ c, sockets }) => {
  const root = await walk(c);
  const node = byId(root, 'AGAIN002');
  const param = byId(node, 'video-input-source');
  for (let round = 0; round < 2; round++) {
    for (const [what, element] of [['the machine', root], ['a converter', node], ['a parameter', param],
      ['the function', byId(node, 'identify')]])
      assert.ok(await bounded(`getDirectoryAsync(${what}) again`, c.getDirectoryAsync(element), 5000), what);
    // The whole walk again, as a refresh does, and the parameter followed again.
    await walk(c);
    await bounded('getElementByPathAsync again', c.getElementByPathAsync(param.getPath(), () => {}));
  }
  assert.deepEqual(c.errors.map(String), []);
  assert.deepEqual(ids(tarvo(c)), ['AGAIN001', 'AGAIN002']);
  const now = byId(tarvo(c), 'AGAIN002');
  assert.deepEqual(ids(now), CHILDREN);
  const heard = byId(now, 'video-input-source');
  const want = (heard.contents.value + 3) % 9;
  tool(['-d', 'serial:AGAIN002', 'set', `video-input-source=${heard.contents.enumeration.split('\n')[want]}`], sockets);
  await until('the change heard', () => heard.contents.value === want, 10000);
}));
