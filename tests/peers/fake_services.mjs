// Starts one fake of orbelo_fake_services (path in ORBELO_FAKE_SERVICES) and resolves with
// its base address once it printed its port.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

const START_TIMEOUT_MS = 20000;

export async function startFake(kind) {
  const binary = process.env.ORBELO_FAKE_SERVICES;
  if (!binary) throw new Error("ORBELO_FAKE_SERVICES is not set");
  const child = spawn(binary, [kind, "--exit-on-stdin-eof"], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const lines = createInterface({ input: child.stdout });
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${kind} fake did not start`)), START_TIMEOUT_MS);
    child.once("exit", (code) => reject(new Error(`${kind} fake exited with ${code}`)));
    lines.once("line", (line) => {
      clearTimeout(timer);
      resolve(Number.parseInt(line, 10));
    });
  });
  // A check that failed before its stop() must still end: the fake keeps the check's process
  // alive only while stop() waits for it, and ends on its own when that process has gone.
  child.unref();
  child.stdin.unref();
  child.stdout.unref();
  const url = `http://127.0.0.1:${port}`;
  return {
    url,
    async control(path, body) {
      const res = await fetch(url + path, {
        method: body === undefined ? "GET" : "POST",
        headers: { "content-type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      if (!res.ok) throw new Error(`control ${path}: ${res.status}`);
      return res.json();
    },
    async stop() {
      if (child.exitCode !== null) return;
      const exited = new Promise((resolve) => child.once("exit", resolve));
      child.ref();
      child.kill("SIGTERM");
      await exited;
    },
  };
}
