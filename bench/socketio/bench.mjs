// Event round-trip latency, events per second and server CPU per event, for one client script run
// against Orbelo's Socket.IO server (tests/api/socketio/sio_test_server) and the reference Node.js
// server, each on its own loopback port, in one run.
//
//   node bench/socketio/bench.mjs <path of sio_test_server> [--rounds N] [--events N] [--window N]
//                                 [--transport websocket|polling]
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
  console.error("usage: node bench.mjs <sio_test_server> [--rounds N] [--events N] [--window N] [--transport T]");
  process.exit(2);
}
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? Number(args[i + 1]) : fallback;
};
const ROUNDS = option("--rounds", 3000);   // sequential round trips for the latency
const EVENTS = option("--events", 30000);  // acknowledged events for the throughput
const WINDOW = option("--window", 64);     // events in flight during the throughput run
const ONLY = args.includes("--transport") ? [args[args.indexOf("--transport") + 1]] : null;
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

const orbelo = await start(serverPath, []);
const reference = await start(process.execPath, [join(here, "reference_server.mjs")]);
const rows = [];
try {
  for (const transport of ONLY ?? ["websocket", "polling"]) {
    const a = await measure(orbelo, transport);
    const b = await measure(reference, transport);
    rows.push({ transport, a, b });
  }
} finally {
  orbelo.child.kill("SIGTERM");
  reference.child.kill("SIGTERM");
}

const f = (x, d = 0) => x.toFixed(d).padStart(9);
console.log(`rounds=${ROUNDS} events=${EVENTS} window=${WINDOW} node=${process.version}`);
console.log("transport  server     median_us   p99_us    events/s  cpu_us/event");
for (const { transport, a, b } of rows) {
  console.log(`${transport.padEnd(10)} orbelo   ${f(a.median, 1)} ${f(a.p99, 1)} ${f(a.rate)} ${f(a.cpu, 1)}`);
  console.log(`${transport.padEnd(10)} node     ${f(b.median, 1)} ${f(b.p99, 1)} ${f(b.rate)} ${f(b.cpu, 1)}`);
  console.log(`${transport.padEnd(10)} ratio    ${f(a.median / b.median, 2)} ${f(a.p99 / b.p99, 2)} ${f(a.rate / b.rate, 2)} ${f(a.cpu / b.cpu, 2)}   (orbelo / node)`);
}
