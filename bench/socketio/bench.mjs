// Event round-trip latency, events per second and server CPU per event, for one client script run
// against Orbelo's Socket.IO server (tests/api/socketio/sio_test_server) and the reference Node.js
// server, each on its own loopback port, in one run of several interleaved rounds (the order of
// the servers turning each round); then each ratio's min, median and max over the rounds.
// --also names another build of sio_test_server (say, the one before a change), measured in the
// same rounds and set against the reference the same way.
//
//   node bench/socketio/bench.mjs <path of sio_test_server> [--runs N] [--rounds N] [--events N]
//                                 [--window N] [--transport websocket|polling] [--also <path>]
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { dirname, join } from "node:path";
import { io } from "socket.io-client";

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const serverPath = args[0];
if (!serverPath) {
  console.error("usage: node bench.mjs <sio_test_server> [--runs N] [--rounds N] [--events N] [--window N] [--transport T] [--also <path>]");
  process.exit(2);
}
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? Number(args[i + 1]) : fallback;
};
const ROUNDS = option("--rounds", 3000);   // sequential round trips for the latency
const EVENTS = option("--events", 30000);  // acknowledged events for the throughput
const WINDOW = option("--window", 64);     // events in flight during the throughput run
const RUNS = option("--runs", 5);         // interleaved rounds of every server
const ONLY = args.includes("--transport") ? [args[args.indexOf("--transport") + 1]] : null;
const ALSO = args.includes("--also") ? args[args.indexOf("--also") + 1] : null;
const PAYLOAD = { text: "bonjour", n: 42, list: [1, 2, 3] };

function start(command, commandArgs) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, commandArgs, { stdio: ["ignore", "pipe", "inherit"] });
    child.on("error", reject);
    createInterface({ input: child.stdout }).on("line", (line) => {
      const m = /^PORT (\d+)$/.exec(line);
      if (m) resolve({ child, port: Number(m[1]) });
    });
  });
}

// CPU seconds (user + system, every thread) the process has used so far.
const TICKS_PER_SECOND = 100;
function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) / TICKS_PER_SECOND;  // utime, stime
}

function ask(socket) {
  return new Promise((resolve) => socket.emit("echo", PAYLOAD, resolve));
}

async function measure({ port, child }, transport) {
  const socket = io(`http://127.0.0.1:${port}`, { transports: [transport], forceNew: true, reconnection: false });
  await new Promise((resolve, reject) => {
    socket.once("connect", resolve);
    socket.once("connect_error", reject);
  });
  for (let i = 0; i < 200; i++) await ask(socket);  // warm-up

  const samples = new Float64Array(ROUNDS);
  for (let i = 0; i < ROUNDS; i++) {
    const t0 = process.hrtime.bigint();
    await ask(socket);
    samples[i] = Number(process.hrtime.bigint() - t0) / 1e3;  // microseconds
  }
  samples.sort();
  const median = samples[Math.floor(ROUNDS / 2)];
  const p99 = samples[Math.floor(ROUNDS * 0.99)];

  let sent = 0;
  let done = 0;
  const cpu0 = cpuSeconds(child.pid);
  const t0 = process.hrtime.bigint();
  await new Promise((resolve) => {
    const next = () => {
      if (sent >= EVENTS) return;
      sent++;
      socket.emit("echo", PAYLOAD, () => {
        done++;
        if (done === EVENTS) resolve();
        else next();
      });
    };
    for (let i = 0; i < WINDOW; i++) next();
  });
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  const cpuPerEvent = ((cpuSeconds(child.pid) - cpu0) / EVENTS) * 1e6;  // microseconds
  socket.disconnect();
  return { median, p99, rate: EVENTS / seconds, cpu: cpuPerEvent };
}

const servers = [{ name: "orbelo", ...(await start(serverPath, [])) }];
if (ALSO) servers.push({ name: "also", ...(await start(ALSO, [])) });
servers.push({ name: "node", ...(await start(process.execPath, [join(here, "reference_server.mjs")])) });
const reference = servers.length - 1;
const rows = [];  // {transport, run, results: [per server]}
try {
  for (const transport of ONLY ?? ["websocket", "polling"]) {
    for (let run = 0; run < RUNS; run++) {
      const results = new Array(servers.length);
      for (let k = 0; k < servers.length; k++) {
        const i = (k + run) % servers.length;
        results[i] = await measure(servers[i], transport);
      }
      rows.push({ transport, run, results });
    }
  }
} finally {
  for (const s of servers) s.child.kill("SIGTERM");
}

const f = (x, d = 0) => x.toFixed(d).padStart(9);
const spread = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return `${s[0].toFixed(2)}-${s[Math.floor(s.length / 2)].toFixed(2)}-${s[s.length - 1].toFixed(2)}`;
};
console.log(`runs=${RUNS} rounds=${ROUNDS} events=${EVENTS} window=${WINDOW} node=${process.version}`);
console.log("transport  run server     median_us   p99_us    events/s  cpu_us/event");
for (const { transport, run, results } of rows) {
  const b = results[reference];
  results.forEach((a, i) => {
    console.log(`${transport.padEnd(10)} ${String(run + 1).padStart(3)} ${servers[i].name.padEnd(6)} ${f(a.median, 1)} ${f(a.p99, 1)} ${f(a.rate)} ${f(a.cpu, 1)}`);
  });
  results.forEach((a, i) => {
    if (i === reference) return;
    console.log(`${transport.padEnd(10)} ${String(run + 1).padStart(3)} ${`${servers[i].name}/node`.padEnd(6)} ${f(a.median / b.median, 2)} ${f(a.p99 / b.p99, 2)} ${f(a.rate / b.rate, 2)} ${f(a.cpu / b.cpu, 2)}`);
  });
}
console.log("ratios to node over the runs, min-median-max: median_us | p99_us | events/s | cpu_us/event");
for (const transport of ONLY ?? ["websocket", "polling"]) {
  const mine = rows.filter((r) => r.transport === transport);
  servers.forEach((srv, i) => {
    if (i === reference) return;
    const ratio = (key) => spread(mine.map((r) => r.results[i][key] / r.results[reference][key]));
    console.log(`${transport.padEnd(10)} ${srv.name.padEnd(6)} ${ratio("median")} | ${ratio("p99")} | ${ratio("rate")} | ${ratio("cpu")}`);
  });
}
