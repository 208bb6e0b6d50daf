// The mixed load of tests/peers/mixed_load.test.mjs run long: RUNS runs of SECONDS each, each
// against a program of its own (headless, local mode, fresh data directory), 50 keep-alive
// clients mixing the routes beside as many silent connections as the server has workers. Per
// run: the answers, the requests lost, the connections ended after an answer that did not say
// so, the answers of an unexpected status, and the slowest answer. Goal: 0 lost in every run.
// Run from the tree once built (run_peer.mjs gives it a network namespace of its own and ends
// all it started; its bound covers the runs):
//   ORBELO_EXECUTABLE=$PWD/build/default/launcher/orbelo ORBELO_PEER_RUN_LIMIT_S=900 \
//     [MIXED_RUNS=10] [MIXED_SECONDS=60] node tests/peers/run_peer.mjs bench/api/mixed_load.mjs
import { mkdtempSync, rmSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

const peers = join(process.cwd(), 'tests', 'peers');
const { startOrbelo } = await import(join(peers, 'orbelo_app.mjs'));
const { SERVER_WORKERS, mixedLoad } = await import(join(peers, 'mixed_load.mjs'));
const RUNS = Number(process.env.MIXED_RUNS ?? 10);
const SECONDS = Number(process.env.MIXED_SECONDS ?? 60);
const CLIENTS = 50;

const tally = (list, key) => {
  const out = {};
  for (const x of list) out[key(x)] = (out[key(x)] ?? 0) + 1;
  return JSON.stringify(out);
};

test('mixed load, long runs', { timeout: (RUNS * (SECONDS + 60)) * 1000 }, async () => {
  console.log(`${RUNS} runs of ${SECONDS} s, ${CLIENTS} clients beside ${SERVER_WORKERS} silent connections ` +
    `(server workers: ${SERVER_WORKERS}); load average ${loadavg().map((x) => x.toFixed(2)).join(' ')}`);
  let clean = 0;
  for (let run = 1; run <= RUNS; run++) {
    const root = mkdtempSync(join(tmpdir(), 'orbelo-mixed-bench-'));
    const app = await startOrbelo(root);
    try {
      const r = await mixedLoad({ port: app.port, token: app.token, clients: CLIENTS, seconds: SECONDS,
        holders: SERVER_WORKERS });
      if (r.lost.length === 0 && r.unannounced.length === 0) clean++;
      console.log(`run ${run}: ${r.answers} answers, lost ${r.lost.length} ${tally(r.lost, (x) => x.route)}, ` +
        `ended unannounced ${r.unannounced.length}, unexpected ${r.unexpected.length} ` +
        `${tally(r.unexpected, (x) => `${x.route} ${x.status}`)}, slowest ${r.slowest} ms; ` +
        `load average ${loadavg()[0].toFixed(2)}`);
      await app.stop();
    } finally {
      rmSync(root, { recursive: true, force: true });
    }
  }
  console.log(`0 lost in ${clean} of ${RUNS} runs (goal: every run)`);
});
