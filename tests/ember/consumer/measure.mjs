// Measures the provider (not a test): its memory with 16 virtual converters and
// one subscribed consumer, and the time from a `tarvonctl set` to the
// consumer's update. Usage, after ../consumer_test.sh has installed the consumer:
//   TARVONCTL=build/.../tarvonctl TARVO_EMBER=build/.../tarvo-ember node measure.mjs [INTERVAL_MS]
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { need } from './harness.mjs';

const { EmberClient } = need('emberplus-connection');

const interval = Number(process.argv[2] ?? 2000);
const dir = mkdtempSync(join(tmpdir(), 'tarvo-ember-measure-'));
const procs = [];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const waitFor = (child, pattern) => new Promise((resolve) => {
  let out = '';
  const take = (d) => { out += d; const m = out.match(pattern); if (m) resolve(m); };
  child.stdout.on('data', take);
  child.stderr.on('data', take);
});

const sockets = [];
for (let i = 0; i < 16; ++i) {
  const socket = join(dir, `c${i}.sock`);
  const sim = spawn(process.env.TARVONCTL, ['simulate', '--socket', socket, '--serial', `M${String(i).padStart(4, '0')}`]);
  procs.push(sim);
  await waitFor(sim, /Serving/);
  sockets.push(socket);
}
const env = { ...process.env, TARVO_VIRTUAL_DEVICES: sockets.join(':') };
const provider = spawn(process.env.TARVO_EMBER, ['--port', '0', '--interval', String(interval)], { env });
procs.push(provider);
const port = Number((await waitFor(provider, /port (\d+)/))[1]);

const status = () => Object.fromEntries(readFileSync(`/proc/${provider.pid}/status`, 'utf8').split('\n')
  .filter((l) => /^(VmRSS|VmHWM|Threads):/.test(l)).map((l) => l.split(/:\s+/)));

const c = new EmberClient('127.0.0.1', port, 5000);
c.on('error', () => {});
await c.connect();
await (await c.getDirectory(c.tree)).response;
await c.expand(c.tree);
const node = Object.values(c.tree[1].children).find((n) => n.contents.identifier === 'M0000');
const param = Object.values(node.children).find((n) => n.contents.identifier === 'audio-headroom');
let last = null;
await c.subscribe(param, (n) => { last = { at: Date.now(), value: n.contents.value }; });
await sleep(5 * interval);
console.log('after walk + subscribe, 16 converters polled every', interval, 'ms:', status());

const times = [];
for (let i = 0; i < 10; ++i) {
  const want = 1 - param.contents.value;
  const entry = param.contents.enumeration.split('\n')[want];
  last = null;
  const t0 = Date.now();
  execFileSync(process.env.TARVONCTL, ['-d', 'serial:M0000', 'set', `audio-headroom=${entry}`], { env });
  const t1 = Date.now();
  while (!(last && last.value === want)) await sleep(2);
  times.push([last.at - t0, last.at - t1]);
  await sleep(Math.random() * interval);
}
const med = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
console.log('set-to-update ms (from tarvonctl start, from its exit):', JSON.stringify(times));
console.log('median:', med(times.map((t) => t[0])), 'ms from start,', med(times.map((t) => t[1])), 'ms from exit; max',
  Math.max(...times.map((t) => t[0])));
console.log('at the end:', status());
await c.disconnect();
for (const p of procs) p.kill('SIGTERM');
await sleep(300);
rmSync(dir, { recursive: true, force: true });
