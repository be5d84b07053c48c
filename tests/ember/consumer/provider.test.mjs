// SPDX-License-Identifier: GPL-3.0-or-later
// The provider driven by a real Ember+ consumer (emberplus-connection's
// EmberClient) against virtual converters (`tarvonctl simulate` processes).
// Run by ../consumer_test.sh with TARVONCTL and TARVO_EMBER set.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';
import {
  need, sleep, until, bounded, simulate, stop, provider, tool, reference, checkAgainst, since, writes,
  SETTINGS, CHILDREN, WALKED, scenarios, served, dir, freePort,
} from './harness.mjs';

const { EmberClient } = need('emberplus-connection');

// Each client's resend timer runs until it is discarded, and would keep Node
// alive once the tests are done.
const clients = new Set();
after(() => { for (const c of clients) c.discard(); });

// Intervals started from now on; end() clears those still running and stops tracking.
function trackIntervals() {
  const live = new Set();
  const [set, clear] = [global.setInterval, global.clearInterval];
  global.setInterval = (...args) => { const t = set(...args); live.add(t); return t; };
  global.clearInterval = (t) => { live.delete(t); return clear(t); };
  return {
    end() {
      [global.setInterval, global.clearInterval] = [set, clear];
      for (const t of live) clear(t);
    },
  };
}

// The library's own request time-out: what a consumer's operator waits at most.
async function consumer(port) {
  const c = new EmberClient('127.0.0.1', port, 3000);
  clients.add(c);
  c.errors = [];
  c.on('error', (e) => c.errors.push(e));
  // What arrived, for a failure to show (the library keeps no record of it).
  c.seen = [];
  c._client.on('emberTree', (t) => c.seen.push(JSON.stringify(t.value, (k, v) => (k === 'parent' ? undefined : v))));
  const err = await c.connect();
  if (err) throw err;
  return c;
}

// The whole tree, expanded.
async function walk(c) {
  await (await c.getDirectory(c.tree)).response;
  await c.expand(c.tree);
  return c.tree[1];
}

const children_ = (node) => Object.values(node.children ?? {});
const byId = (node, id) => children_(node).find((n) => n.contents.identifier === id);

// How many entries each setting has (the enumeration may add one for a pattern with none).
const SETTING_ROWS = { 'video-input-source': 9, 'audio-input-source': 3 };

// A converter node's parameters as the harness compares them.
const ACCESS = { READ: 'read', READ_WRITE: 'readWrite', NONE: 'none', WRITE: 'write', undefined: 'read' };
const view = (node) => (id) => {
  const p = byId(node, id).contents;
  return { value: p.value, entries: (p.enumeration ?? '').split('\n'), access: ACCESS[p.access] };
};

const lib = {
  consumer, walk, byId, view,
  walkEmpty: walk,
  top: (c) => c.tree[1],
  ids: (node) => children_(node).map((n) => n.contents.identifier),
  async expand(c, node) {
    await c.expand(node);
    assert.deepEqual(c.errors.map(String), []);
  },
  async set(c, param, want) {
    assert.equal((await (await c.setValue(param, want)).response).contents.value, want);
  },
  connected: (c) => c.connected,
  disconnect: (c) => c.disconnect(),
  received: (c) => `\nreceived:\n${c.seen.join('\n')}`,
};

test('walks the tree and reads what tarvonctl reads; getElementByPath finds one',
  () => served(lib, WALKED, async ({ c, p, sockets }) => {
  let fresh;
  try {
    const root = await walk(c);
    assert.equal(root.contents.identifier, 'tarvo');
    assert.deepEqual(children_(root).map((n) => n.contents.identifier).sort(), ['WALK0001', 'WALK0002', 'WALK0003']);
    for (const serial of ['WALK0001', 'WALK0002', 'WALK0003']) {
      const node = byId(root, serial);
      assert.equal(node.contents.isOnline, true);
      assert.deepEqual(children_(node).map((n) => n.contents.identifier), CHILDREN);
      for (const id of SETTINGS) assert.equal(byId(node, id).contents.parameterType, 'ENUM');
      assert.equal(byId(node, 'identify').contents.type, 'FUNCTION');
      checkAgainst(serial, reference(serial, sockets), view(node));
    }
    assert.equal(byId(byId(root, 'WALK0001'), 'firmware-version').contents.value, '1.2.3');

    // A fresh connection that asks for one parameter by its identifiers.
    fresh = await consumer(p.port);
    await (await fresh.getDirectory(fresh.tree)).response;
    const param = await fresh.getElementByPath('tarvo/WALK0001/video-input-source', undefined, '/');
    assert.equal(param.contents.value, reference('WALK0001', sockets).get.settings[9].row);
  } finally {
    await fresh?.disconnect();
  }
}));

test('identifiers follow the rules and keep across a restart that finds the converters in another order', async () => {
  const sims = [simulate('id-a', '0042ABCD'), simulate('id-b', 'A.B C'), simulate('id-c', 'SN0001')];
  await Promise.all(sims.map((s) => s.ready));
  const sockets = sims.map((s) => s.socket);
  const seen = async (order) => {
    const p = await provider(order);
    const c = await consumer(p.port);
    try {
      const found = {};
      for (const n of children_(await walk(c))) found[n.contents.description] = n.contents.identifier;
      return found;
    } finally {
      await c.disconnect();
      await stop(p);
    }
  };
  try {
    const first = await seen(sockets);
    for (const [description, identifier] of Object.entries(first))
      assert.match(identifier, /^[A-Za-z_][A-Za-z0-9_-]*$/, description);
    assert.equal(new Set(Object.values(first)).size, 3);
    assert.deepEqual(await seen([...sockets].reverse()), first);
  } finally {
    await Promise.all(sims.map(stop));
  }
});

test('a set goes through write protect and read-back; a set while USB control is off is refused',
  () => served(lib, [['set-on', 'SET00001'], ['set-off', 'SET00002', ['--switch', '0']]], async ({ c, p, sims: [on, off], sockets }) => {
  const root = await walk(c);
  const param = byId(byId(root, 'SET00001'), 'video-input-source');
  const before = JSON.parse(tool(['--json', '-d', 'serial:SET00001', 'get'], sockets));
  const want = (before.settings[9].row + 2) % 9;
  const answer = await (await c.setValue(param, want)).response;
  assert.equal(answer.contents.value, want);
  const now = JSON.parse(tool(['--json', '-d', 'serial:SET00001', 'get'], sockets));
  assert.equal(now.settings[9].row, want);
  // The converter's own record: write protect released, the word written, protect set again.
  await until('the record', () => /Write protect set/.test(on.output));
  assert.match(on.output, /Write protect released/);
  assert.ok(on.output.includes(`Settings word written: ${now.word}`), on.output);
  assert.match(on.output, new RegExp(`Settings word written: ${now.word}\\n(.*\\n)*Write protect set`));

  const refused = byId(byId(root, 'SET00002'), 'video-input-source');
  const old = refused.contents.value;
  const offBefore = off.output;
  const reply = await (await c.setValue(refused, (old + 1) % 9)).response;
  assert.equal(reply.contents.value, old);
  assert.equal(ACCESS[reply.contents.access], 'read');
  await sleep(300);
  assert.doesNotMatch(off.output.slice(offBefore.length), /Settings word written|Write protect released/);
  await until('the refusal in the log', () => /refused a set of SET00002 1\.2\.10 .*USB control is disabled/.test(p.output));
}));

test('--read-only refuses every set and identify',
  () => served(lib, [['ro', 'RO000001']], async ({ c, p, sims: [s] }) => {
  const root = await walk(c);
  const param = byId(byId(root, 'RO000001'), 'audio-headroom');
  assert.equal(param.contents.access, 'READ');
  const old = param.contents.value;
  const reply = await (await c.setValue(param, 1 - old)).response;
  assert.equal(reply.contents.value, old);
  assert.doesNotMatch(s.output, /Settings word written/);
  // Identify writes the LED register and holds the converter: a change too.
  const result = await (await c.invoke(byId(byId(root, 'RO000001'), 'identify'))).response;
  assert.equal(result.success, false);
  // The log line comes through its own pipe, maybe after the answer.
  await until('the refusal in the log', () => /refused an identify of RO000001/.test(p.output));
}, ['--read-only']));

test('a change by tarvonctl set reaches a subscribed consumer',
  () => served(lib, [['follow', 'FOLLOW01']], async ({ c, sims: [s] }) => {
  const root = await walk(c);
  const param = byId(byId(root, 'FOLLOW01'), 'audio-input-source');
  const seen = [];
  await (await c.subscribe(param, (n) => seen.push([Date.now(), n.contents.value]))).response?.catch(() => {});
  const target = (param.contents.value + 1) % 3;
  const entry = param.contents.enumeration.split('\n')[target];
  const t0 = Date.now();
  tool(['set', `audio-input-source=${entry}`], [s.socket]);
  const hit = await until('the update', () => seen.find(([, v]) => v === target), 30000);
  console.log(`# set-to-update: ${hit[0] - t0} ms (interval 200 ms)`);
  assert.equal(param.contents.value, target);
}));

test('Unsubscribe on a converter node ends what is beneath it, and only that', async () => {
  const a = simulate('unsub-a', 'UNSUB001'), b = simulate('unsub-b', 'UNSUB002');
  await Promise.all([a.ready, b.ready]);
  const sockets = [a.socket, b.socket];
  const p = await provider(sockets);
  const c = await consumer(p.port);
  try {
    const root = await walk(c);
    const [nodeA, nodeB] = [byId(root, 'UNSUB001'), byId(root, 'UNSUB002')];
    const [pa, pb] = [byId(nodeA, 'audio-input-source'), byId(nodeB, 'audio-input-source')];
    await c.subscribe(pa);
    await c.subscribe(pb);
    await c.unsubscribe(nodeA);
    // tarvonctl below blocks this process: the library's requests must be out
    // and served first, or the provider hears the change before the unsubscribe.
    await (await c.getDirectory(nodeB)).response;
    const [oldA, wantB] = [pa.contents.value, (pb.contents.value + 1) % 3];
    tool(['-d', 'serial:UNSUB001', 'set', `audio-input-source=${pa.contents.enumeration.split('\n')[(oldA + 1) % 3]}`], sockets);
    tool(['-d', 'serial:UNSUB002', 'set', `audio-input-source=${pb.contents.enumeration.split('\n')[wantB]}`], sockets);
    await until('the other converter\'s update', () => pb.contents.value === wantB);
    await sleep(1000);  // five polls
    assert.equal(pa.contents.value, oldA, `an update of the unsubscribed converter arrived\n${p.output}`);
  } finally {
    await c.disconnect();
    await stop(p);
    await Promise.all([stop(a), stop(b)]);
  }
});

test('unplugging a converter takes it offline; plugging it back brings it online', () => scenarios.plugBack(lib));

test('a consumer that connects while a converter is unplugged walks, then sees it come back', () => scenarios.connectWhileAway(lib));

test('two converters that share a serial: each node drives only its own, before and after the other is unplugged', async () => {
  const one = simulate('twin-1', 'TWIN0001', ['--port', '1-1']);
  const two = simulate('twin-2', 'TWIN0001', ['--port', '1-2']);
  await Promise.all([one.ready, two.ready]);
  const p = await provider([one.socket, two.socket]);
  const c = await consumer(p.port);
  let back;
  try {
    const nodes = children_(await walk(c));
    assert.equal(nodes.length, 2);
    assert.notEqual(nodes[0].contents.identifier, nodes[1].contents.identifier);
    // Which node is which converter: set one, see where it lands.
    const param = byId(nodes[0], 'view-mode');
    const want = (param.contents.value + 1) % 3;
    assert.equal((await (await c.setValue(param, want)).response).contents.value, want);
    await until('the write on a record', () => writes(one.output).length + writes(two.output).length > 0);
    const [mine, other] = writes(one.output).length ? [one, two] : [two, one];
    const [mineNode, otherNode] = [nodes[0], nodes[1]];
    assert.deepEqual(writes(other.output), []);
    // The first one's converter goes: its node goes offline, and a set on it reaches nobody.
    await stop(mine);
    await until('offline', () => mineNode.contents.isOnline === false);
    assert.equal(otherNode.contents.isOnline, true);
    const gone = byId(mineNode, 'audio-headroom');
    await (await c.setValue(gone, 1 - (gone.contents.value ?? 0))).response;
    await sleep(500);
    assert.deepEqual(writes(other.output), [], 'a set on the unplugged one reached the other');
    // The other node still drives the other converter.
    const still = byId(otherNode, 'audio-headroom');
    const w = 1 - still.contents.value;
    assert.equal((await (await c.setValue(still, w)).response).contents.value, w);
    await until('the write on its record', () => writes(other.output).length === 1);
    // Plugged back, the first one gets its own node again.
    back = simulate(mine === one ? 'twin-1' : 'twin-2', 'TWIN0001', ['--port', mine === one ? '1-1' : '1-2']);
    await back.ready;
    await until('online again', () => mineNode.contents.isOnline === true, 15000);
    assert.equal(children_(c.tree[1]).length, 2);
  } finally {
    await c.disconnect();
    await stop(p);
    await Promise.all([one, two, back].filter(Boolean).map(stop));
  }
});

test('two consumers at once are served one after the other', async () => {
  const s = simulate('two', 'TWO00001');
  await s.ready;
  const p = await provider([s.socket]);
  const [c1, c2] = await Promise.all([consumer(p.port), consumer(p.port)]);
  try {
    const [r1, r2] = await Promise.all([walk(c1), walk(c2)]);
    const a = byId(byId(r1, 'TWO00001'), 'view-mode');
    const b = byId(byId(r2, 'TWO00001'), 'audio-input-level');
    const wantA = (a.contents.value + 1) % 3, wantB = (b.contents.value + 1) % 4;
    const [x, y] = await Promise.all([
      (await c1.setValue(a, wantA)).response,
      (await c2.setValue(b, wantB)).response,
    ]);
    assert.equal(x.contents.value, wantA);
    assert.equal(y.contents.value, wantB);
    const get = JSON.parse(tool(['--json', 'get'], [s.socket]));
    assert.equal(get.settings[3].row, wantA);
    assert.equal(get.settings[7].row, wantB);
    // Each hears of the other's change.
    await until('c1 hears c2', () => byId(byId(r1, 'TWO00001'), 'audio-input-level').contents.value === wantB);
    await until('c2 hears c1', () => byId(byId(r2, 'TWO00001'), 'view-mode').contents.value === wantA);
  } finally {
    await Promise.all([c1.disconnect(), c2.disconnect()]);
    await stop(p);
    await stop(s);
  }
});

test('an idle consumer answers the provider\'s keep-alive requests and keeps its connection', () => scenarios.keepAlive(lib));

function raw(port, bytes) {
  return new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1', () => sock.write(bytes));
    sock.on('data', () => {});
    sock.on('error', () => {});
    sock.on('close', () => resolve('closed'));
    setTimeout(() => { sock.destroy(); resolve('still open'); }, 5000);
  });
}

test('an oversize frame closes its own connection; no bad frame costs another consumer',
  () => served(lib, [['bad', 'BAD00001']], async ({ c, p, sims: [s] }) => {
  await walk(c);
  const big = Buffer.alloc(200 * 1024, 0x30);
  big[0] = 0xfe;
  const results = await Promise.all([
    raw(p.port, big),
    // A frame whose Glow nests deeper than the provider decodes.
    raw(p.port, Buffer.concat([Buffer.from([0xfe, 0x00, 0x0e, 0x00, 0x01, 0xc0, 0x01, 0x02, 0x1f, 0x02]),
      Buffer.from('3080'.repeat(100), 'hex'), Buffer.from([0x00, 0x00, 0xff])])),
    // Not Ember+ at all: skipped like any bytes outside a frame (the wire tests say how).
    raw(p.port, Buffer.from('GET / HTTP/1.0\r\n\r\n')),
  ]);
  assert.equal(results[0], 'closed');
  await until('the reason in the log', () => /a frame longer than/.test(p.output));
  // The consumer that spoke Ember+ is served still.
  const param = byId(byId(c.tree[1], 'BAD00001'), 'frame-synchronizer');
  const reply = await (await c.setValue(param, 1 - param.contents.value)).response;
  assert.equal(reply.contents.value, JSON.parse(tool(['--json', 'get'], [s.socket])).settings[5].row);
}));

test('identify blinks the LED for the time set and keeps no other program out; a converter gone cannot blink', async () => {
  const s = simulate('ident', 'IDENT001');
  await s.ready;
  const p = await provider([s.socket], ['--identify-seconds', '1', '--interval', '5000']);
  const c = await consumer(p.port);
  try {
    const root = await walk(c);
    const node = byId(root, 'IDENT001');
    const fn = byId(node, 'identify');
    assert.equal(fn.contents.type, 'FUNCTION');
    const led = (from = 0) => (s.output.slice(from).match(/LED (on|off)/g) ?? []).at(-1);
    const result = await (await c.invoke(fn)).response;
    assert.equal(result.success, true);
    // Answered once the LED blinks, with the converter released: another
    // program gets it at once, and its own close stops the LED.
    await until('the LED on', () => led() === 'LED on', 1000);
    tool(['--wait', '0', 'get'], [s.socket]);
    await until('the LED off by the other program\'s close', () => led() === 'LED off', 1000);
    // Left alone, the LED stops once the identify time is over.
    const mark = s.output.length;
    assert.equal((await (await c.invoke(fn)).response).success, true);
    await until('the LED on again', () => led(mark) !== undefined, 1000);
    assert.equal(led(mark), 'LED on');
    await until('the LED off after its time', () => led(mark) === 'LED off', 3000);
    // A converter that is gone cannot blink.
    await stop(s);
    await until('offline', () => node.contents.isOnline === false, 15000);
    const none = await (await c.invoke(fn)).response;
    assert.equal(none.success, false);
  } finally {
    await c.disconnect();
    await stop(p);
    if (s.exitCode === null && s.signalCode === null) await stop(s);
  }
});

test('identify with the provider\'s default options answers at once; a set during the blink is answered with its outcome', async () => {
  // One converter takes the set; one holds write protect, so the set fails and must be answered so.
  const cases = [
    { serial: 'BLINK001', extra: [], takes: true },
    { serial: 'BLINK002', extra: ['--locked'], takes: false },
  ];
  for (const k of cases) k.sim = simulate(`blink-${k.serial}`, k.serial, k.extra);
  await Promise.all(cases.map((k) => k.sim.ready));
  const p = await provider(cases.map((k) => k.sim.socket), [], []);  // the provider's own interval and identify time
  const c = await consumer(p.port);
  try {
    const root = await walk(c);
    // Each answer must come within the library's request time-out (3 s), the blink lasting longer.
    // All are awaited before tarvonctl runs, as it blocks this process's event loop.
    await Promise.all(cases.map(async (k) => {
      const node = byId(root, k.serial), param = byId(node, 'video-input-source');
      k.old = param.contents.value;
      k.want = (k.old + 4) % 9;
      k.mark = k.sim.output.length;
      const invoked = (await c.invoke(byId(node, 'identify'))).response;
      const set = (await c.setValue(param, k.want)).response;
      [k.result, k.reply] = await Promise.all([invoked, set]);
    }));
    for (const k of cases) {
      assert.equal(k.result.success, true, k.serial);
      assert.equal(k.reply.contents.value, k.takes ? k.want : k.old, k.serial);
    }
    for (const k of cases) {
      const s = k.sim;
      // The set left the LED blinking, and the blink keeps no other program out.
      assert.equal(s.output.match(/LED (on|off)/g).at(-1), 'LED on', `${k.serial}: the set ended the blink`);
      // The set has been written once, or not at all.
      const record = () => `\nconverter: ${since(s, k.mark)}\nprovider: ${p.output}`;
      const get = JSON.parse(tool(['--wait', '3', '--json', 'get'], [s.socket], record));
      assert.equal(get.settings[9].row, k.takes ? k.want : k.old, record());
      assert.equal(writes(since(s, k.mark)).length, k.takes ? 1 : 0, record());
    }
    assert.match(p.output, /set BLINK002 \S+ failed/);
  } finally {
    await c.disconnect();
    await stop(p);
    await Promise.all(cases.map((k) => stop(k.sim)));
  }
});

test('Subscribe, Unsubscribe and GetDirectory carrying a parameter\'s cached value never write it', async () => {
  const s = simulate('cached', 'CACHED01');
  await s.ready;
  const interval = 500;
  const p = await provider([s.socket], ['--interval', String(interval)]);
  const c = await consumer(p.port);
  const send = {
    subscribe: (n) => c.subscribe(n),
    unsubscribe: (n) => c.unsubscribe(n),
    getDirectory: (n) => c.getDirectory(n),
  };
  try {
    const node = byId(await walk(c), 'CACHED01');
    const rows = [
      ['subscribe', 'video-input-source'], ['unsubscribe', 'video-input-source'], ['getDirectory', 'audio-input-source'],
      ['subscribe', 'firmware-version'], ['getDirectory', 'settings-word'],
    ];
    // Every row is run, then all are compared, so that a failure shows each command's outcome.
    const seen = [], wanted = [];
    for (const [command, id] of rows) {
      const param = byId(node, id);
      // The consumer's cache as it stands before an operator changes the setting elsewhere.
      const stale = { ...param, contents: { ...param.contents } };
      let want = null;
      if (SETTINGS.includes(id)) {
        const entries = param.contents.enumeration.split('\n');
        want = (param.contents.value + 1) % SETTING_ROWS[id];
        const before = writes(s.output).length;
        tool(['set', `${id}=${entries[want]}`], [s.socket]);
        // The converter's record of that write arrives through a pipe: wait for it before marking.
        await until('the record of the tarvonctl set', () => writes(s.output).length > before);
      }
      const mark = s.output.length, logMark = p.output.length;
      await send[command](stale);
      await sleep(2 * interval + 200);  // a poll or two: time for a wrongly queued write
      const now = want === null ? null : JSON.parse(tool(['--json', 'get'], [s.socket])).settings[SETTINGS.indexOf(id)].row;
      seen.push({ command, id, writes: writes(since(s, mark)), log: since(p, logMark).match(/refused a set.*/g) ?? [], now });
      wanted.push({ command, id, writes: [], log: [], now: want });
    }
    assert.deepEqual(seen, wanted);
  } finally {
    await c.disconnect();
    await stop(p);
    await stop(s);
  }
});

test('a converter plugged in after the consumer connected appears, is read and set', () => scenarios.pluggedLate(lib));

test('a provider started before its converters shows them to a consumer connected before them', () => scenarios.convertersAfterTheConsumer(lib));

test('both libraries at once: each hears the other\'s set', async () => {
  const { EmberClient: OtherClient } = need('node-emberplus');
  const s = simulate('mixed', 'MIXED001');
  await s.ready;
  const p = await provider([s.socket]);
  const c = await consumer(p.port);
  const other = new OtherClient({ host: '127.0.0.1', port: p.port });
  other.on('error', () => {});
  try {
    await other.connectAsync();
    const node = byId(await walk(c), 'MIXED001');
    await bounded('node-emberplus expandAsync()', other.expandAsync());
    // The same parameter in the other library's tree, by its numbers.
    const theirs = (id) => other.root.getElementByPath(`1.${node.number}.${byId(node, id).number}`);
    const a = byId(node, 'view-mode'), b = theirs('audio-input-level');
    const wantA = (a.contents.value + 1) % 3, wantB = (b.contents.value + 1) % 4;
    assert.equal((await (await c.setValue(a, wantA)).response).contents.value, wantA);
    await other.setValueAsync(b, wantB);
    await until('node-emberplus hears emberplus-connection', () => theirs('view-mode').contents.value === wantA);
    await until('emberplus-connection hears node-emberplus', () => byId(node, 'audio-input-level').contents.value === wantB);
    const get = reference('MIXED001', [s.socket]).get;
    assert.equal(get.settings[3].row, wantA);
    assert.equal(get.settings[7].row, wantB);
  } finally {
    await other.disconnectAsync();
    await c.disconnect();
    await stop(p);
    await stop(s);
  }
});

test('a converter keeps its number across a restart with another absent: the consumer, reconnected by itself with the tree it had, sets the right one; a set of the absent one is refused', async () => {
  const intervals = trackIntervals();
  const serials = ['KEEP0001', 'KEEP0002', 'KEEP0003'];
  let sims = serials.map((serial, i) => simulate(`keep-${i}`, serial));
  await Promise.all(sims.map((s) => s.ready));
  const sockets = sims.map((s) => s.socket);
  const state = join(dir, 'keep-state');
  mkdirSync(state, { mode: 0o700 });
  const port = await freePort();
  const options = ['--interval', '200', '--port', String(port), '--state-dir', state];
  let p = await provider(sockets, [], options);
  const c = await consumer(p.port);
  try {
    const root = await walk(c);
    const numbers = Object.fromEntries(children_(root).map((n) => [n.contents.identifier, n.number]));
    assert.deepEqual(numbers, { KEEP0001: 1, KEEP0002: 2, KEEP0003: 3 });
    assert.ok(existsSync(join(state, 'converter-numbers.json')), p.output);
    assert.match(readFileSync(join(state, 'converter-numbers.json'), 'utf8'), /"KEEP0003": 3/);
    // The provider restarts with KEEP0002 unplugged; the consumer reconnects by itself.
    await stop(p);
    await until('the consumer sees the provider gone', () => !c.connected);
    await stop(sims[1]);
    p = await provider(sockets, [], options);
    await until('the consumer connected again by itself', () => c.connected, 20000);
    const words = () => serials.filter((_, i) => i !== 1).map((serial) => reference(serial, sockets).get.word);
    const before = words();
    // Its tree as it was: KEEP0003 is still 1.3 to it, and to the provider.
    const third = byId(byId(c.tree[1], 'KEEP0003'), 'view-mode');
    assert.equal(third.parent.number, 3);
    const want = (third.contents.value + 1) % 3;
    const answer = await (await c.setValue(third, want)).response;
    assert.equal(answer.contents.value, want);
    assert.equal(reference('KEEP0003', sockets).get.settings[3].row, want);
    assert.equal(reference('KEEP0001', sockets).get.word, before[0], 'KEEP0001 was written');
    // KEEP0002's number reaches nobody: refused, and no converter is written.
    const afterSet = words();
    const gone = byId(byId(c.tree[1], 'KEEP0002'), 'audio-headroom');
    await (await c.setValue(gone, 1 - (gone.contents.value ?? 0))).response?.catch(() => {});
    await until('the refusal in the log',
      () => /refused a set of 1\.2\.7 from .*: the converter KEEP0002 that has number 1\.2 is not here/.test(p.output));
    await sleep(500);
    assert.deepEqual(words(), afterSet, 'a set of the absent converter reached another');
    // A fresh walk shows the numbers kept, the absent one's left free.
    const fresh = await consumer(p.port);
    try {
      const now = Object.fromEntries(children_(await walk(fresh)).map((n) => [n.contents.identifier, n.number]));
      assert.deepEqual(now, { KEEP0001: 1, KEEP0003: 3 });
    } finally {
      await fresh.disconnect();
    }
  } finally {
    await c.disconnect();
    // When its reconnect attempts race its connect time-out, the library starts
    // a second keep-alive timer that nothing ends: it would hold this process.
    intervals.end();
    await stop(p);
    await Promise.all(sims.filter((s, i) => i !== 1).map(stop));
  }
});

test('a GetDirectory asked again is answered each time: refresh and re-follow of a walked tree',
  () => served(lib, [['again-a', 'AGAIN001'], ['again-b', 'AGAIN002']], async ({ c, sockets }) => {
  const root = await walk(c);
  const node = byId(root, 'AGAIN002');
  const param = byId(node, 'video-input-source');
  const fn = byId(node, 'identify');
  // Each asked for again, twice, as a refresh does; each must be answered within the library's time-out.
  for (let round = 0; round < 2; round++) {
    for (const [what, element] of [['the machine', root], ['a converter', node], ['a parameter', param], ['the function', fn]]) {
      const answered = await bounded(`getDirectory(${what}) again`, (await c.getDirectory(element)).response, 5000);
      assert.ok(answered, what);
    }
    // Followed again: a subscribe of what it follows already is answered too.
    await c.subscribe(param);
  }
  assert.deepEqual(children_(c.tree[1]).map((n) => n.contents.identifier), ['AGAIN001', 'AGAIN002']);
  assert.deepEqual(children_(node).map((n) => n.contents.identifier), CHILDREN);
  // The refreshed tree still hears a change.
  const want = (param.contents.value + 3) % 9;
  tool(['-d', 'serial:AGAIN002', 'set', `video-input-source=${param.contents.enumeration.split('\n')[want]}`], sockets);
  await until('the change heard', () => param.contents.value === want);
  assert.deepEqual(c.errors.map(String), []);
}));

test('the entry for a pattern with no entry is marked as one that cannot be set',
  () => served(lib, [['tilde', 'TILDE001', ['--settings', '0xFFFFFFFF']]], async ({ c }) => {
  const node = byId(await walk(c), 'TILDE001');
  for (const id of SETTINGS) {
    const entries = byId(node, id).contents.enumeration.split('\n');
    assert.equal(entries.at(-1), '~(unlisted pattern)', id);
    assert.ok(entries.slice(0, -1).every((e) => !e.startsWith('~')), id);
  }
}));
