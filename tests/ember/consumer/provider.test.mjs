// The provider driven by a real Ember+ consumer (emberplus-connection's
// EmberClient) against virtual converters (`tarvonctl simulate` processes).
// Run by ../consumer_test.sh with TARVONCTL and TARVO_EMBER set.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import net from 'node:net';
import { EmberClient } from 'emberplus-connection';

const TARVONCTL = process.env.TARVONCTL;
const TARVO_EMBER = process.env.TARVO_EMBER;
const dir = mkdtempSync(join(tmpdir(), 'tarvo ember '));
const children = new Set();

after(() => {
  for (const c of children) c.kill('SIGKILL');
  rmSync(dir, { recursive: true, force: true });
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, check, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

// A process whose output is collected; `ready` resolves on the first line matching `pattern`.
function start(exe, args, env, pattern) {
  const child = spawn(exe, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  children.add(child);
  child.output = '';
  child.ended = new Promise((r) => child.on('exit', (code) => { children.delete(child); r(code); }));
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

function simulate(name, serial, extra = []) {
  const socket = join(dir, `${name}.sock`);
  const sim = start(TARVONCTL, ['simulate', '--socket', socket, '--serial', serial, ...extra], {}, /Serving/);
  sim.socket = socket;
  return sim;
}

// Ends a process with SIGTERM; a provider must then exit 0 (a sanitizer's finding would not).
async function stop(child) {
  child.kill('SIGTERM');
  const code = await child.ended;
  if (child.provider) assert.equal(code, 0, child.output);
}

async function provider(sockets, extra = []) {
  const p = start(TARVO_EMBER, ['--port', '0', '--interval', '200', ...extra],
    { TARVO_VIRTUAL_DEVICES: sockets.join(':') }, /port (\d+)/);
  p.port = Number((await p.ready)[1]);
  p.provider = true;
  return p;
}

function tool(args, sockets) {
  return execFileSync(TARVONCTL, args, { env: { ...process.env, TARVO_VIRTUAL_DEVICES: sockets.join(':') } }).toString();
}

async function consumer(port) {
  const c = new EmberClient('127.0.0.1', port, 3000);
  c.on('error', () => {});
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

const SETTINGS = ['setup-level', 'ref-mode', 'last-frame-mode', 'view-mode', 'noise-reduction',
  'frame-synchronizer', 'audio-headroom', 'audio-input-level', 'audio-input-source',
  'video-input-source', 'video-output-format'];

test('walks the tree and reads what tarvonctl reads', async () => {
  const a = simulate('walk-a', 'WALK0001', ['--settings', '0x050499A9', '--firmware', '0x01020300', '--ucom', '1002003']);
  const b = simulate('walk-b', 'WALK0002', ['--switch', '0']);
  await Promise.all([a.ready, b.ready]);
  const sockets = [a.socket, b.socket];
  const p = await provider(sockets);
  const c = await consumer(p.port);
  try {
    const root = await walk(c);
    assert.equal(root.contents.identifier, 'tarvo');
    assert.deepEqual(children_(root).map((n) => n.contents.identifier).sort(), ['WALK0001', 'WALK0002']);
    for (const [serial, sim] of [['WALK0001', a], ['WALK0002', b]]) {
      const node = byId(root, serial);
      assert.equal(node.contents.isOnline, true);
      const ids = children_(node).map((n) => n.contents.identifier);
      assert.deepEqual(ids, [...SETTINGS, 'firmware-version', 'ucom-version', 'usb-control', 'settings-word', 'identify']);
      const get = JSON.parse(tool(['--json', '-d', `serial:${serial}`, 'get'], sockets));
      const info = JSON.parse(tool(['--json', '-d', `serial:${serial}`, 'info'], sockets));
      const enabled = get.usb_control.enabled;
      for (const [i, id] of SETTINGS.entries()) {
        const p_ = byId(node, id).contents;
        assert.equal(p_.parameterType, 'ENUM');
        assert.equal(p_.enumeration.split('\n')[get.settings[i].row ?? 0] !== undefined, true);
        assert.equal(p_.value, get.settings[i].row ?? -1, `${serial} ${id}`);
        assert.equal(p_.access, enabled ? 'READ_WRITE' : 'NONE', `${serial} ${id}`);
        if (get.settings[i].entry !== null)
          assert.equal(p_.enumeration.split('\n')[p_.value], get.settings[i].entry);
      }
      assert.equal(byId(node, 'settings-word').contents.value, get.value);
      assert.equal(byId(node, 'usb-control').contents.value, enabled);
      assert.equal(byId(node, 'firmware-version').contents.value, info.firmware.version);
      assert.equal(byId(node, 'ucom-version').contents.value, info.ucom.version);
      assert.equal(byId(node, 'firmware-version').contents.access, 'READ');
    }
    assert.equal(byId(byId(root, 'WALK0001'), 'firmware-version').contents.value, '1.2.3');
  } finally {
    await c.disconnect();
    await stop(p);
    await Promise.all([stop(a), stop(b)]);
  }
});

test('a set goes through write protect and read-back; a set while USB control is off is refused', async () => {
  const on = simulate('set-on', 'SET00001');
  const off = simulate('set-off', 'SET00002', ['--switch', '0']);
  await Promise.all([on.ready, off.ready]);
  const sockets = [on.socket, off.socket];
  const p = await provider(sockets);
  const c = await consumer(p.port);
  try {
    const root = await walk(c);
    const param = byId(byId(root, 'SET00001'), 'video-input-source');
    const before = JSON.parse(tool(['--json', '-d', 'serial:SET00001', 'get'], sockets));
    const want = (before.settings[9].row + 2) % 9;
    const answer = await (await c.setValue(param, want)).response;
    assert.equal(answer.contents.value, want);
    const now = JSON.parse(tool(['--json', '-d', 'serial:SET00001', 'get'], sockets));
    assert.equal(now.settings[9].row, want);
    // The converter's own record: write protect released, the word written, protect set again.
    assert.match(on.output, /Write protect released/);
    assert.ok(on.output.includes(`Settings word written: ${now.word}`), on.output);
    assert.match(on.output, new RegExp(`Settings word written: ${now.word}\\n(.*\\n)*Write protect set`));

    const refused = byId(byId(root, 'SET00002'), 'video-input-source');
    const old = refused.contents.value;
    const offBefore = off.output;
    const reply = await (await c.setValue(refused, (old + 1) % 9)).response;
    assert.equal(reply.contents.value, old);
    assert.equal(reply.contents.access, 'NONE');
    await sleep(300);
    assert.doesNotMatch(off.output.slice(offBefore.length), /Settings word written|Write protect released/);
    assert.match(p.output, /refused a set of SET00002 1\.2\.10 .*USB control is disabled/);
  } finally {
    await c.disconnect();
    await stop(p);
    await Promise.all([stop(on), stop(off)]);
  }
});

test('--read-only refuses every set', async () => {
  const s = simulate('ro', 'RO000001');
  await s.ready;
  const p = await provider([s.socket], ['--read-only']);
  const c = await consumer(p.port);
  try {
    const root = await walk(c);
    const param = byId(byId(root, 'RO000001'), 'audio-headroom');
    assert.equal(param.contents.access, 'READ');
    const old = param.contents.value;
    const reply = await (await c.setValue(param, 1 - old)).response;
    assert.equal(reply.contents.value, old);
    assert.doesNotMatch(s.output, /Settings word written/);
  } finally {
    await c.disconnect();
    await stop(p);
    await stop(s);
  }
});

test('a change by tarvonctl set reaches a subscribed consumer', async () => {
  const s = simulate('follow', 'FOLLOW01');
  await s.ready;
  const p = await provider([s.socket]);
  const c = await consumer(p.port);
  try {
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
  } finally {
    await c.disconnect();
    await stop(p);
    await stop(s);
  }
});

test('unplugging a converter takes it offline; plugging it back brings it online', async () => {
  let s = simulate('plug', 'PLUG0001');
  await s.ready;
  const p = await provider([s.socket]);
  const c = await consumer(p.port);
  try {
    const root = await walk(c);
    const node = byId(root, 'PLUG0001');
    assert.equal(node.contents.isOnline, true);
    await stop(s);
    await until('offline', () => node.contents.isOnline === false);
    s = simulate('plug', 'PLUG0001');
    await s.ready;
    await until('online again', () => node.contents.isOnline === true);
    assert.equal(children_(root).length, 1);  // the same node, not a new one
    // It answers as before.
    const param = byId(node, 'noise-reduction');
    const reply = await (await c.setValue(param, 1 - param.contents.value)).response;
    assert.equal(reply.contents.value, JSON.parse(tool(['--json', 'get'], [s.socket])).settings[4].row);
  } finally {
    await c.disconnect();
    await stop(p);
    await stop(s);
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

function raw(port, bytes) {
  return new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1', () => sock.write(bytes));
    sock.on('data', () => {});
    sock.on('error', () => {});
    sock.on('close', () => resolve('closed'));
    setTimeout(() => { sock.destroy(); resolve('still open'); }, 5000);
  });
}

test('garbage and oversize frames close only their own connection', async () => {
  const s = simulate('bad', 'BAD00001');
  await s.ready;
  const p = await provider([s.socket]);
  const c = await consumer(p.port);
  try {
    await walk(c);
    const big = Buffer.alloc(200 * 1024, 0x30);
    big[0] = 0xfe;
    const results = await Promise.all([
      raw(p.port, Buffer.from('GET / HTTP/1.0\r\n\r\n')),
      raw(p.port, big),
      // A frame whose Glow nests deeper than the provider decodes.
      raw(p.port, Buffer.concat([Buffer.from([0xfe, 0x00, 0x0e, 0x00, 0x01, 0xc0, 0x01, 0x02, 0x1f, 0x02]),
        Buffer.from('3080'.repeat(100), 'hex'), Buffer.from([0x00, 0x00, 0xff])])),
    ]);
    assert.deepEqual(results, ['closed', 'closed', 'closed']);
    assert.match(p.output, /bytes outside a frame/);
    assert.match(p.output, /a frame longer than/);
    // The consumer that spoke Ember+ is served still.
    const param = byId(byId(c.tree[1], 'BAD00001'), 'frame-synchronizer');
    const reply = await (await c.setValue(param, 1 - param.contents.value)).response;
    assert.equal(reply.contents.value, JSON.parse(tool(['--json', 'get'], [s.socket])).settings[5].row);
  } finally {
    await c.disconnect();
    await stop(p);
    await stop(s);
  }
});

test('identify keeps the converter open, its LED blinking, for the time set, then closes it', async () => {
  const s = simulate('ident', 'IDENT001');
  await s.ready;
  const p = await provider([s.socket], ['--identify-seconds', '1', '--interval', '5000']);
  const c = await consumer(p.port);
  try {
    const root = await walk(c);
    const node = byId(root, 'IDENT001');
    const fn = byId(node, 'identify');
    assert.equal(fn.contents.type, 'FUNCTION');
    const t0 = Date.now();
    const result = await (await c.invoke(fn)).response;
    const took = Date.now() - t0;
    assert.equal(result.success, true);
    assert.ok(took >= 1000 && took < 4000, `identify took ${took} ms`);
    const leds = s.output.match(/LED (on|off)/g);
    assert.equal(leds.at(-1), 'LED off');  // closed again
    // A converter that is gone cannot blink.
    await stop(s);
    await until('offline', () => node.contents.isOnline === false, 15000);
    const none = await (await c.invoke(fn)).response;
    assert.equal(none.success, false);
  } finally {
    await c.disconnect();
    await stop(p);
  }
});
