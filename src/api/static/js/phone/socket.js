// The phone's Socket.IO link to the computer: Socket.IO 5 over an Engine.IO 4 WebSocket,
// default namespace, text packets only. Connects with the pairing token and reconnects after a
// dropped link, unless the computer refused or replaced this phone.
const RETRY_MS = [500, 1000, 2000, 4000, 8000];

export class PhoneSocket {
  constructor(token) {
    this.token = token;
    this.handlers = new Map();
    this.ws = null;
    this.connected = false;
    this.stopped = false;
    this.attempt = 0;
  }

  on(event, fn) {
    if (!this.handlers.has(event)) this.handlers.set(event, []);
    this.handlers.get(event).push(fn);
    return this;
  }

  fire(event, ...args) {
    for (const fn of this.handlers.get(event) || []) {
      try { fn(...args); } catch (e) { console.warn(e); }
    }
  }

  connect() {
    if (this.stopped) return;
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const ws = new WebSocket(`${scheme}//${location.host}/socket.io/?EIO=4&transport=websocket`);
    this.ws = ws;
    ws.onmessage = (m) => { if (typeof m.data === 'string') this.packet(m.data); };
    ws.onclose = () => {
      if (this.ws !== ws) return;
      const was = this.connected;
      this.connected = false;
      this.ws = null;
      if (was) this.fire('disconnect', 'transport close');
      if (this.stopped) return;
      const wait = RETRY_MS[Math.min(this.attempt, RETRY_MS.length - 1)];
      this.attempt += 1;
      setTimeout(() => this.connect(), wait);
    };
  }

  // Ends the link for good.
  stop() {
    this.stopped = true;
    if (this.ws) this.ws.close();
  }

  packet(text) {
    const kind = text[0];
    if (kind === '0') {
      this.ws.send(`40${JSON.stringify({ token: this.token })}`);
    } else if (kind === '2') {
      this.ws.send('3');
    } else if (kind === '4') {
      this.message(text.slice(1));
    }
  }

  message(text) {
    const kind = text[0];
    const body = text.slice(1);
    if (kind === '0') {
      this.connected = true;
      this.attempt = 0;
      this.fire('connect');
    } else if (kind === '4') {
      let error = {};
      try { error = JSON.parse(body); } catch (e) { /* no details */ }
      this.stopped = true;
      this.fire('connect_error', error);
      this.ws.close();
    } else if (kind === '1') {
      // Disconnected by the computer: no reconnection.
      this.stopped = true;
      this.connected = false;
      this.fire('disconnect', 'io server disconnect');
      this.ws.close();
    } else if (kind === '2') {
      const start = body.indexOf('[');
      if (start < 0) return;
      let list;
      try { list = JSON.parse(body.slice(start)); } catch (e) { return; }
      if (Array.isArray(list) && typeof list[0] === 'string') this.fire(list[0], ...list.slice(1));
    }
  }

  emit(event, data) {
    if (!this.connected || !this.ws) return false;
    const args = data === undefined ? [event] : [event, data];
    this.ws.send(`42${JSON.stringify(args)}`);
    return true;
  }
}
