// The official MCP SDK client against server-everything over stdio: spawn -> initialized
// (with the tool list) and the tools/call round trip. Serves the C++ bench's rounds: prints
// {"spawn_ms"} once connected, then for each line "calls <n>" on its input runs n calls and
// prints one JSON line {"call_median_ms", "call_p99_ms"}; ends with its input.
//   node sdk_client.mjs <peers folder> <spawns>
import path from 'node:path';
import { createInterface } from 'node:readline';
import { pathToFileURL } from 'node:url';

const [peers, spawnsArg = '5'] = process.argv.slice(2);
const mod = (p) => import(pathToFileURL(path.join(peers, 'node_modules', p)).href);
const { Client } = await mod('@modelcontextprotocol/sdk/dist/esm/client/index.js');
const { StdioClientTransport } = await mod('@modelcontextprotocol/sdk/dist/esm/client/stdio.js');
const server = path.join(peers, 'node_modules/@modelcontextprotocol/server-everything/dist/index.js');

const ms = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;
const pct = (v, p) => { const s = [...v].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };

const spawnTimes = [];
let client;
for (let i = 0; i < Number(spawnsArg); i++) {
  const t0 = process.hrtime.bigint();
  const c = new Client({ name: 'bench', version: '1' });
  await c.connect(new StdioClientTransport({ command: 'node', args: [server, 'stdio'], stderr: 'ignore' }));
  await c.listTools();
  spawnTimes.push(ms(t0));
  if (client) await client.close();
  client = c;
}
console.log(JSON.stringify({ client: 'sdk', spawn_ms: pct(spawnTimes, 0.5) }));

let n = 0;
for await (const line of createInterface({ input: process.stdin })) {
  const m = /^calls (\d+)$/.exec(line.trim());
  if (!m) continue;
  const calls = [];
  for (let i = 0; i < Number(m[1]); i++) {
    const t0 = process.hrtime.bigint();
    await client.callTool({ name: 'echo', arguments: { message: `m${n++}` } });
    calls.push(ms(t0));
  }
  console.log(JSON.stringify({ call_median_ms: pct(calls, 0.5), call_p99_ms: pct(calls, 0.99) }));
}
await client.close();
