// Keep-alive clients mixing the program's routes over raw sockets, as the web interface, the
// settings window, the capsule and the tray do together: each client sends its next request as
// soon as it has read its answer whole, on the same connection until an answer says
// "Connection: close". Every answer is counted by route and status. Lost: a request whose
// connection ended before its answer came whole, and a connection the server ended after an
// answer that did not say so (the request sent next on it is the one a client loses).
// Used by mixed_load.test.mjs (a short run) and bench/api/mixed_load.mjs (long runs).
import { connect } from 'node:net';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { SLOWDOWN } from './sanitizer_env.mjs';

// An answer must come within this, however loaded the machine (a request cut is seen at once).
export const ANSWER_BOUND_MS = 30000 * SLOWDOWN;
// The server's workers (SERVER_THREADS): connections beyond them make the server make room.
export const SERVER_WORKERS = Number(/SERVER_THREADS = (\d+);/.exec(
  readFileSync(join(import.meta.dirname, '..', '..', 'src', 'api', 'server.hpp'), 'utf8'))[1]);
const HEAD_END = Buffer.from('\r\n\r\n');

// What the clients send, in turn. Each row: a name, the request (from the client's state `s`,
// which `seen` may update with the answer), and the statuses it may answer.
// s: { id (client number), n (its request count), token, port, conversation }.
export const ROUTES = [
  { name: 'GET /api/auth/status (public)', request: () => ['GET', '/api/auth/status'], statuses: [200] },
  { name: 'GET /api/status', request: () => ['GET', '/api/status'], statuses: [200] },
  { name: 'GET /api/status without token', request: () => ['GET', '/api/status', null, { token: false }], statuses: [403] },
  { name: 'GET /api/agents', request: () => ['GET', '/api/agents'], statuses: [200] },
  { name: 'GET /api/memory', request: () => ['GET', '/api/memory'], statuses: [200] },
  {
    name: 'POST /api/memory',
    request: (s) => ['POST', '/api/memory', { name: `charge-${s.id}`, entityType: 'concept', observations: [`n${s.n}`] }],
    statuses: [200],
  },
  // A client whose first turn falls here has created nothing yet.
  { name: 'GET /api/memory/<name>', request: (s) => ['GET', `/api/memory/charge-${s.id}`], statuses: [200, 404] },
  { name: 'DELETE /api/memory/<name>', request: (s) => ['DELETE', `/api/memory/charge-${s.id}`], statuses: [200, 404] },
  {
    name: 'PUT /api/settings/vocabulary',
    request: (s) => ['PUT', '/api/settings/vocabulary', { words: [`mot${s.id % 7}`] }],
    statuses: [200],
  },
  {
    name: 'POST /api/chat/conversations',
    request: (s) => ['POST', '/api/chat/conversations', { title: `charge ${s.id}` }],
    statuses: [200, 201],
    seen: (s, body) => { s.conversation = JSON.parse(body).conversation?.id; },
  },
  {
    // Streamed (server-sent events): the model's address is a closed port, so the turn ends
    // with an error event.
    name: 'POST /api/chat/conversations/<id>/messages (stream)',
    request: (s) => ['POST', `/api/chat/conversations/${s.conversation}/messages`, { content: 'bonjour' }],
    statuses: [200, 400, 404, 409, 503],
  },
  {
    name: 'DELETE /api/chat/conversations/<id>',
    request: (s) => ['DELETE', `/api/chat/conversations/${s.conversation}`],
    statuses: [200, 404],
  },
  { name: 'GET /api/hotkeys', request: () => ['GET', '/api/hotkeys'], statuses: [200] },
  { name: 'GET /static/sw.js (file)', request: () => ['GET', '/static/sw.js'], statuses: [200] },
  { name: 'GET /v3/agents (page)', request: () => ['GET', '/v3/agents'], statuses: [200] },
  { name: 'GET /api/nothing-here (404)', request: () => ['GET', '/api/nothing-here'], statuses: [404] },
  { name: 'HEAD /api/status', request: () => ['HEAD', '/api/status'], statuses: [200] },
  {
    // Socket.IO's handshake; past its sessions for one address, its refusal.
    name: 'GET /socket.io/ (handshake)',
    request: () => ['GET', '/socket.io/?EIO=4&transport=polling', null, { token: false }],
    statuses: [200, 403],
  },
  {
    // Refused on its declared length alone: the body is never sent, so the answer closes.
    name: 'POST /api/memory over the body cap (413)',
    request: () => ['POST', '/api/memory', null, { declaredLength: 4 * 1024 * 1024 }],
    statuses: [413],
  },
  {
    name: 'GET in absolute form naming another authority (400)',
    request: () => ['GET', 'http://evil.example/api/status'],
    statuses: [400],
  },
];

// Resolves once `promise` has, or after ms: nothing is left waiting afterwards.
function within(promise, ms) {
  let timer;
  return Promise.race([promise, new Promise((r) => { timer = setTimeout(r, ms); })]).finally(() => clearTimeout(timer));
}

function requestText(s, [method, target, body, options = {}]) {
  let head = `${method} ${target} HTTP/1.1\r\nHost: localhost:${s.port}\r\n`;
  if (options.token !== false) head += `X-Orbelo-Token: ${s.token}\r\n`;
  let payload = '';
  if (body !== undefined && body !== null) {
    payload = JSON.stringify(body);
    head += `Content-Type: application/json\r\nContent-Length: ${Buffer.byteLength(payload)}\r\n`;
  } else if (options.declaredLength) {
    head += `Content-Type: application/json\r\nContent-Length: ${options.declaredLength}\r\n`;
  }
  return Buffer.from(`${head}\r\n${payload}`);
}

// The end of one answer in `buf` (an answer to a HEAD has no body): {status, close, body, length}
// once it is whole, null before.
function parseAnswer(buf, head) {
  const end = buf.indexOf(HEAD_END);
  if (end < 0) return null;
  const lines = buf.subarray(0, end).toString('latin1').split('\r\n');
  const status = Number(lines[0].split(' ')[1]);
  const headers = {};
  for (const line of lines.slice(1)) {
    const colon = line.indexOf(':');
    headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
  }
  const close = /(^|,)\s*close\s*(,|$)/i.test(headers.connection ?? '');
  let at = end + 4;
  if (head || status === 204 || status === 304 || (status >= 100 && status < 200))
    return { status, close, body: '', length: at, informational: status >= 100 && status < 200 };
  if (/chunked/i.test(headers['transfer-encoding'] ?? '')) {
    const parts = [];
    for (;;) {
      const lineEnd = buf.indexOf('\r\n', at);
      if (lineEnd < 0) return null;
      const size = parseInt(buf.subarray(at, lineEnd).toString('latin1'), 16);
      if (buf.length < lineEnd + 2 + size + 2) return null;
      if (size === 0) return { status, close, body: Buffer.concat(parts).toString(), length: lineEnd + 4 };
      parts.push(buf.subarray(lineEnd + 2, lineEnd + 2 + size));
      at = lineEnd + 2 + size + 2;
    }
  }
  const length = Number(headers['content-length'] ?? 0);
  if (buf.length < at + length) return null;
  return { status, close, body: buf.subarray(at, at + length).toString(), length: at + length };
}

// One connection: send(text, head) resolves {answer} or {ended} (the connection ended, or
// failed, before the answer came whole); closed() resolves once the server has ended it.
function openConnection(port) {
  return new Promise((resolve) => {
    const socket = connect({ host: '127.0.0.1', port, noDelay: true });
    let buf = Buffer.alloc(0);
    let waiting = null;  // {head, resolve}
    let ended = false;
    const endWaiters = [];
    const finish = (why) => {
      if (ended) return;
      ended = why;
      if (waiting) { const w = waiting; waiting = null; w.resolve({ ended: why }); }
      for (const r of endWaiters.splice(0)) r();
    };
    const take = () => {
      while (waiting) {
        const answer = parseAnswer(buf, waiting.head);
        if (!answer) return;
        buf = buf.subarray(answer.length);
        if (answer.informational) continue;
        const w = waiting;
        waiting = null;
        w.resolve({ answer });
      }
    };
    socket.on('data', (chunk) => { buf = Buffer.concat([buf, chunk]); take(); });
    socket.on('end', () => finish('end'));
    socket.on('error', (e) => finish(e.code ?? e.message));
    socket.on('close', () => finish('close'));
    socket.once('connect', () => resolve({
      // Bytes left unread once the server ended the connection: an answer nobody asked for.
      get leftover() { return buf.length; },
      get ended() { return ended; },
      send(text, head) {
        return new Promise((done) => {
          if (ended) { done({ ended, unsent: true }); return; }
          waiting = { head, resolve: done };
          socket.write(text);
          take();
        });
      },
      closed() { return ended ? Promise.resolve() : new Promise((r) => endWaiters.push(r)); },
      destroy() { socket.destroy(); },
    }));
    socket.once('error', (e) => resolve({ failed: e.code ?? e.message }));
  });
}

// Runs `clients` clients for `seconds` against the program on `port` (its `token`), beside
// `holders` connections that each send one request and then stay silent until the server ends
// them (then they open another): with them the clients outnumber the server's workers, and the
// server has to make room. Resolves {answers, byRoute: {name: {status: count}}, lost: [{route,
// why}], unannounced: [{route}], unexpected: [{route, status}], failedConnects, slowest (ms)}.
export async function mixedLoad({ port, token, clients = 50, seconds = 5, holders = 0 }) {
  const result = { answers: 0, byRoute: {}, lost: [], unannounced: [], unexpected: [], failedConnects: 0, slowest: 0 };
  const until = Date.now() + seconds * 1000;
  let running = true;

  const client = async (id) => {
    const s = { id, n: 0, token, port, conversation: 'none' };
    let c = null;
    let previous = null;  // the route of the last answer on c, which kept it open
    let turn = id % ROUTES.length;
    while (Date.now() < until) {
      if (!c) {
        c = await openConnection(port);
        if (c.failed) { result.failedConnects++; c = null; continue; }
        previous = null;
      }
      const route = ROUTES[turn];
      turn = (turn + 1) % ROUTES.length;
      s.n++;
      const request = route.request(s);
      const started = Date.now();
      const timer = setTimeout(() => c.destroy(), ANSWER_BOUND_MS);
      const got = await c.send(requestText(s, request), request[0] === 'HEAD');
      clearTimeout(timer);
      result.slowest = Math.max(result.slowest, Date.now() - started);
      if (got.ended) {
        // Ended after an answer that kept it open, before this request was answered.
        if (previous) result.unannounced.push({ route: previous, then: route.name, why: got.ended });
        if (!got.unsent) result.lost.push({ route: route.name, why: got.ended });
        c.destroy();
        c = null;
        continue;
      }
      const { answer } = got;
      result.answers++;
      const counts = (result.byRoute[route.name] ??= {});
      counts[answer.status] = (counts[answer.status] ?? 0) + 1;
      if (!route.statuses.includes(answer.status))
        result.unexpected.push({ route: route.name, status: answer.status, body: answer.body.slice(0, 200) });
      else if (route.seen) try { route.seen(s, answer.body); } catch { /* not the answer it reads */ }
      if (answer.close) {
        // As HTTP/1.1 says: the server ends it; the next request goes on a new connection.
        await within(c.closed(), ANSWER_BOUND_MS);
        if (!c.ended) result.unexpected.push({ route: route.name, status: answer.status, body: 'said close, stayed open' });
        c.destroy();
        c = null;
      } else {
        previous = route.name;
      }
    }
    if (c) c.destroy();
  };

  // A holder takes a worker with one request, then leaves its connection silent.
  const holder = async () => {
    while (running) {
      const c = await openConnection(port);
      if (c.failed) { await new Promise((r) => setTimeout(r, 10)); continue; }
      const got = await c.send(requestText({ port, token }, ['GET', '/api/auth/status']), false);
      if (got.answer && !got.answer.close) await within(c.closed(), until - Date.now());
      c.destroy();
      if (Date.now() >= until) return;
    }
  };

  const holding = Array.from({ length: holders }, holder);
  await Promise.all(Array.from({ length: clients }, (_, i) => client(i)));
  running = false;
  await Promise.all(holding);
  return result;
}
