// The official MCP SDK client against server-everything over stdio: spawn -> initialized
// (with the tool list) and the tools/call round trip. Prints one JSON line.
//   node sdk_client.mjs <peers folder> <calls> <spawns>
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [peers, callsArg = '2000', spawnsArg = '5'] = process.argv.slice(2);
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
const calls = [];
for (let i = 0; i < Number(callsArg); i++) {
  const t0 = process.hrtime.bigint();
  await client.callTool({ name: 'echo', arguments: { message: `m${i}` } });
  calls.push(ms(t0));
}
await client.close();
console.log(JSON.stringify({ client: 'sdk', spawn_ms: pct(spawnTimes, 0.5), call_median_ms: pct(calls, 0.5), call_p99_ms: pct(calls, 0.99) }));
