// The Socket.IO server checked with the reference client library (socket.io-client 4) against
// tests/api/socketio/sio_test_server, whose path comes in SIO_TEST_SERVER.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { createInterface } from "node:readline";
import { io } from "socket.io-client";
import WebSocket from "ws";
import { SLOWDOWN } from './sanitizer_env.mjs';

const SERVER = process.env.SIO_TEST_SERVER;
const TOKEN = "jeton-de-test";
const WAIT_MS = 15000 * SLOWDOWN;

function startServer(args = []) {
  return new Promise((resolve, reject) => {
    const child = spawn(SERVER, ["--token", TOKEN, ...args], { stdio: ["ignore", "pipe", "inherit"] });
    const lines = createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error("server did not start")), WAIT_MS);
    child.on("error", reject);
    lines.on("line", (line) => {
      const m = /^PORT (\d+)$/.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve({ child, port: Number(m[1]) });
      }
    });
  });
}

function stopServer(server) {
  return new Promise((resolve) => {
    if (server.child.exitCode !== null) return resolve(server.child.exitCode);
    const kill = setTimeout(() => server.child.kill("SIGKILL"), WAIT_MS);
    server.child.once("exit", (code) => {
      clearTimeout(kill);
      resolve(code);
    });
    server.child.kill("SIGTERM");
  });
}

function waitFor(emitter, event) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ${event} within ${WAIT_MS} ms`)), WAIT_MS);
    emitter.once(event, (...args) => {
      clearTimeout(timer);
      resolve(args);
    });
  });
}

async function waitUntil(check) {
  const end = Date.now() + WAIT_MS;
  while (Date.now() < end) {
    if (await check()) return true;
    await new Promise((r) => setTimeout(r, 50));
  }
  return check();
}

// Emits with an acknowledgement and resolves with all of its arguments.
function ask(socket, event, ...args) {
  return new Promise((resolve, reject) => {
    socket.timeout(WAIT_MS).emit(event, ...args, (err, ...answer) => (err ? reject(err) : resolve(answer)));
  });
}

const TRANSPORTS = {
  polling: { transports: ["polling"], upgrade: false },
  websocket: { transports: ["websocket"] },
  upgrade: {},
};

function connect(port, transport, extra = {}) {
  return io(`http://127.0.0.1:${port}`, {
    ...TRANSPORTS[transport],
    auth: { token: TOKEN },
    reconnection: false,
    forceNew: true,
    ...extra,
  });
}

async function connected(port, transport, extra) {
  const socket = connect(port, transport, extra);
  await waitFor(socket, "connect");
  if (transport === "upgrade" && socket.io.engine.transport.name !== "websocket") {
    await waitFor(socket.io.engine, "upgrade");
  }
  return socket;
}

let server;
before(async () => {
  assert.ok(SERVER, "SIO_TEST_SERVER must name the test server");
  server = await startServer();
});
after(async () => {
  assert.equal(await stopServer(server), 0);
});

for (const transport of Object.keys(TRANSPORTS)) {
  describe(`over ${transport}`, () => {
    test("connects with the expected transport and gets a session id", async () => {
      const socket = await connected(server.port, transport);
      const expected = transport === "polling" ? "polling" : "websocket";
      assert.equal(socket.io.engine.transport.name, expected);
      assert.match(socket.id, /^[A-Za-z0-9_-]{20}$/);
      socket.disconnect();
    });

    test("events with and without acknowledgement, both ways", async () => {
      const socket = await connected(server.port, transport);
      // Client to server, acknowledged by the server.
      const acked = await ask(socket, "echo", "é", { n: 1, list: [true, null] });
      assert.deepEqual(acked, ["é", { n: 1, list: [true, null] }]);
      // Client to server without acknowledgement; the server emits back.
      const back = waitFor(socket, "echo");
      socket.emit("echo", 42, "x");
      assert.deepEqual(await back, [42, "x"]);
      // Server to client, acknowledged by the client.
      socket.on("question", (value, answer) => answer(value * 2));
      const answer = waitFor(socket, "answer");
      socket.emit("ask", 21);
      assert.deepEqual(await answer, [[42]]);
      socket.disconnect();
    });

    test("an audio-sized Buffer goes through in both directions", async () => {
      const socket = await connected(server.port, transport);
      const audio = randomBytes(300 * 1024);
      const sha256 = createHash("sha256").update(audio).digest("hex");
      const back = waitFor(socket, "binary_back");
      const [info] = await ask(socket, "binary", audio);
      assert.deepEqual(info, { size: audio.length, sha256 });
      const [bytes, info2] = await back;
      assert.ok(Buffer.isBuffer(bytes));
      assert.ok(bytes.equals(audio));
      assert.deepEqual(info2, info);
      socket.disconnect();
    });

    test("handlers run on their own threads, side by side", async () => {
      const socket = await connected(server.port, transport);
      const [name] = await ask(socket, "thread");
      assert.equal(name, "sio-worker");
      // "hold" blocks its handler until "release" arrives: a single handler thread never acks it.
      const held = ask(socket, "hold", "g");
      await ask(socket, "release", "g");
      assert.deepEqual(await held, [true]);
      socket.disconnect();
    });

    test("the client is told when the server disconnects it, and the session is released", async () => {
      const observer = await connected(server.port, "websocket");
      const socket = await connected(server.port, transport);
      const gone = waitFor(socket, "disconnect");
      socket.emit("kick");
      const [reason] = await gone;
      assert.equal(reason, "io server disconnect");
      assert.ok(
        await waitUntil(async () => {
          const [sessions, sockets] = await ask(observer, "sessions");
          return sessions === 1 && sockets === 1;
        }),
        "only the observer's session is left",
      );
      observer.disconnect();
    });
  });
}

describe("connect-time auth", () => {
  for (const transport of ["polling", "websocket"]) {
    test(`a wrong token is refused with CONNECT_ERROR (${transport})`, async () => {
      const socket = connect(server.port, transport, { auth: { token: "faux" } });
      const [err] = await waitFor(socket, "connect_error");
      assert.equal(err.message, "unauthorized");
      assert.deepEqual(err.data, { reason: "token" });
      assert.equal(socket.connected, false);
      socket.close();
    });
  }

  test("no auth object counts as a wrong token", async () => {
    const socket = connect(server.port, "polling", { auth: undefined });
    const [err] = await waitFor(socket, "connect_error");
    assert.equal(err.message, "unauthorized");
    socket.close();
  });
});

describe("refused WebSocket handshakes", () => {
  // The WebSocket library under socket.io-client sees the server's HTTP answer to the upgrade.
  function refusal(query) {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(`ws://127.0.0.1:${server.port}/socket.io/?${query}`);
      const timer = setTimeout(() => reject(new Error("no answer")), WAIT_MS);
      ws.on("open", () => reject(new Error("upgraded")));
      ws.on("error", () => {});
      ws.on("unexpected-response", (req, res) => {
        let body = "";
        res.on("data", (chunk) => (body += chunk));
        res.on("end", () => {
          clearTimeout(timer);
          ws.terminate();
          resolve({ status: res.statusCode, type: res.headers["content-type"], body: JSON.parse(body) });
        });
      });
    });
  }

  for (const [label, query, code, message] of [
    ["an unknown sid", "EIO=4&transport=websocket&sid=inconnu", 1, "Session ID unknown"],
    ["an unsupported EIO", "EIO=3&transport=websocket", 5, "Unsupported protocol version"],
  ]) {
    test(`${label} gets the polling error answer`, async () => {
      const answer = await refusal(query);
      assert.deepEqual(answer, { status: 400, type: "application/json", body: { code, message } });
    });
  }

  test("the upgrade of a live polling session still goes through", async () => {
    const socket = await connected(server.port, "upgrade");
    assert.equal(socket.io.engine.transport.name, "websocket");
    assert.deepEqual(await ask(socket, "echo", "ok"), ["ok"]);
    socket.disconnect();
  });
});

test("the client reconnects after a server restart", async () => {
  const own = await startServer();
  const port = own.port;
  const socket = connect(port, "upgrade", {
    reconnection: true,
    reconnectionDelay: 100,
    reconnectionDelayMax: 300,
    randomizationFactor: 0,
  });
  await waitFor(socket, "connect");
  const firstId = socket.id;
  const dropped = waitFor(socket, "disconnect");
  assert.equal(await stopServer(own), 0);
  const [reason] = await dropped;
  assert.ok(["transport close", "transport error"].includes(reason), reason);
  const again = await startServer(["--port", String(port)]);
  try {
    await waitFor(socket, "connect");
    assert.notEqual(socket.id, firstId);
    const acked = await ask(socket, "echo", "again");
    assert.deepEqual(acked, ["again"]);
  } finally {
    socket.disconnect();
    await stopServer(again);
  }
});

test("a message over the payload cap ends that session only", async () => {
  const own = await startServer(["--max-payload", "100000"]);
  try {
    for (const transport of ["websocket", "polling"]) {
      const socket = await connected(own.port, transport);
      const gone = waitFor(socket, "disconnect");
      socket.emit("binary", randomBytes(200 * 1024));
      const [reason] = await gone;
      assert.ok(["transport close", "transport error"].includes(reason), `${transport}: ${reason}`);
    }
    const fresh = await connected(own.port, "upgrade");
    assert.deepEqual(await ask(fresh, "echo", "ok"), ["ok"]);
    fresh.disconnect();
  } finally {
    assert.equal(await stopServer(own), 0);
  }
});
