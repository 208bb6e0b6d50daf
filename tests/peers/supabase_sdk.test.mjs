// The fake hosted backend answered through the vendor's own client library: sign-in and
// account calls, table reads with the filters used, writes, remote procedures and storage.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { createClient } from "@supabase/supabase-js";
import ws from "ws";
import { startFake } from "./fake_services.mjs";

const ANON = "fake-anon-key";
const SERVICE = "fake-service-key";
const EMAIL = "test@orbelo.dev";
const PASSWORD = "motdepasse-test";
let fake;

// In-memory storage for the auth client (it keeps the session and the PKCE verifier there).
function memoryStorage() {
  const items = new Map();
  return {
    items,
    getItem: (k) => (items.has(k) ? items.get(k) : null),
    setItem: (k, v) => void items.set(k, v),
    removeItem: (k) => void items.delete(k),
  };
}

function client(key = ANON, storage = memoryStorage(), flowType = "implicit") {
  return createClient(fake.url, key, {
    auth: { storage, persistSession: true, autoRefreshToken: false, detectSessionInUrl: false, flowType,
            storageKey: "orbelo-test" },
    // Node 20 has no WebSocket of its own; realtime is not used here.
    realtime: { transport: ws },
  });
}

before(async () => {
  fake = await startFake("supabase");
});

after(async () => {
  await fake?.stop();
});

test("password sign-in, current user, refresh and sign-out", async () => {
  const sb = client();
  const { data, error } = await sb.auth.signInWithPassword({ email: EMAIL, password: PASSWORD });
  assert.equal(error, null);
  assert.equal(data.user.email, EMAIL);
  assert.ok(data.session.access_token.split(".").length === 3);

  const user = await sb.auth.getUser(data.session.access_token);
  assert.equal(user.error, null);
  assert.equal(user.data.user.id, data.user.id);

  const refreshed = await sb.auth.refreshSession({ refresh_token: data.session.refresh_token });
  assert.equal(refreshed.error, null);
  assert.notEqual(refreshed.data.session.refresh_token, data.session.refresh_token);

  const out = await sb.auth.signOut();
  assert.equal(out.error, null);
  const after = await sb.auth.getUser(refreshed.data.session.access_token);
  assert.equal(after.error.status, 403);
});

test("wrong password is refused with the service's error", async () => {
  const { data, error } = await client().auth.signInWithPassword({ email: EMAIL, password: "non" });
  assert.equal(data.session, null);
  assert.equal(error.status, 400);
  assert.equal(error.code, "invalid_credentials");
});

test("sign-up and password reset", async () => {
  const sb = client();
  const up = await sb.auth.signUp({ email: "nouveau@orbelo.dev", password: "secret-123" });
  assert.equal(up.error, null);
  assert.equal(up.data.user.email, "nouveau@orbelo.dev");
  const again = await sb.auth.signUp({ email: "nouveau@orbelo.dev", password: "secret-123" });
  assert.equal(again.error.code, "user_already_exists");
  const reset = await sb.auth.resetPasswordForEmail(EMAIL, { redirectTo: "http://127.0.0.1:5123/" });
  assert.equal(reset.error, null);
});

test("PKCE code exchange with the stored verifier", async () => {
  const storage = memoryStorage();
  const sb = client(ANON, storage, "pkce");
  const verifier = "verifier-0123456789-0123456789-0123456789-abcdef";
  const challenge = createHash("sha256").update(verifier).digest("base64url");
  await fake.control("/__fake/codes", { code: "code-pkce-1", email: EMAIL, code_challenge: challenge });
  // The client keeps the verifier of the authorize step under its storage key.
  storage.setItem("orbelo-test-code-verifier", JSON.stringify(verifier));
  const { data, error } = await sb.auth.exchangeCodeForSession("code-pkce-1");
  assert.equal(error, null);
  assert.equal(data.user.email, EMAIL);
});

test("library templates of this platform, by ids, and the catalog", async () => {
  const sb = client();
  const { data, error } = await sb.from("library_templates").select("*").in("platform", ["all", "windows"]).order("id");
  assert.equal(error, null);
  assert.deepEqual(data.map((r) => r.id), ["agent-mail", "agent-win"]);
  assert.equal(data[0].data.name, "Assistant mail");

  const byIds = await sb.from("library_templates").select("*").in("id", ["agent-mac"]);
  assert.equal(byIds.data[0].version, 2);

  const catalog = await sb.from("mcp_catalog").select("*");
  assert.equal(catalog.data[0].id, "notion");
});

test("assignments follow the signed-in user, with the joined template", async () => {
  const sb = client();
  const anon = await sb.from("client_assignments").select("template_id,pack_name,library_templates(*)");
  assert.deepEqual(anon.data, []);

  const { data: signIn } = await sb.auth.signInWithPassword({ email: EMAIL, password: PASSWORD });
  const { data, error } = await sb
    .from("client_assignments")
    .select("template_id,pack_name,library_templates(*)")
    .eq("user_id", signIn.user.id)
    .not("template_id", "is", null);
  assert.equal(error, null);
  assert.equal(data.length, 1);
  assert.equal(data[0].pack_name, "Démarrage");
  assert.equal(data[0].library_templates.version, 3);

  const rpc = await sb.rpc("get_my_assignments");
  assert.equal(rpc.error, null);
  assert.deepEqual(rpc.data, [{ template_id: "agent-mail" }]);
});

test("insert, update, upsert and delete with the service key", async () => {
  const admin = client(SERVICE);
  const ins = await admin.from("usage_metrics").insert({ id: "m1", kind: "stt", minutes: 2 }).select();
  assert.equal(ins.error, null);
  assert.equal(ins.data[0].minutes, 2);

  const dup = await admin.from("usage_metrics").insert({ id: "m1", kind: "stt", minutes: 2 });
  assert.equal(dup.error.code, "23505");

  const upd = await admin.from("usage_metrics").update({ minutes: 5 }).eq("id", "m1").select();
  assert.equal(upd.data[0].minutes, 5);

  const ups = await admin.from("usage_metrics").upsert({ id: "m1", minutes: 7 }).select().single();
  assert.equal(ups.error, null);
  assert.equal(ups.data.minutes, 7);
  assert.equal(ups.data.kind, "stt");

  const range = await admin.from("usage_metrics").select("id,minutes").gte("minutes", 6).limit(1);
  assert.deepEqual(range.data, [{ id: "m1", minutes: 7 }]);

  const del = await admin.from("usage_metrics").delete().eq("id", "m1");
  assert.equal(del.error, null);
  const left = await admin.from("usage_metrics").select("*");
  assert.deepEqual(left.data, []);
});

test("a read answers at most 1,000 rows; exact counts and ranges page past it", async () => {
  const admin = client(SERVICE);
  const rows = Array.from({ length: 1234 }, (_, i) => ({ id: i, kind: i % 2 ? "odd" : "even" }));
  for (let i = 0; i < rows.length; i += 500) {
    const { error } = await admin.from("usage_metrics").insert(rows.slice(i, i + 500));
    assert.equal(error, null);
  }
  const capped = await admin.from("usage_metrics").select("id").order("id");
  assert.equal(capped.data.length, 1000);
  const head = await admin.from("usage_metrics").select("*", { count: "exact", head: true });
  assert.equal(head.error, null);
  assert.equal(head.count, 1234);
  const odd = await admin.from("usage_metrics").select("id", { count: "exact" }).eq("kind", "odd").order("id").range(600, 700);
  assert.equal(odd.count, 617);
  assert.equal(odd.data.length, 17);
  assert.equal(odd.data[0].id, 1201);
  await admin.from("usage_metrics").delete().gte("id", 0);
});

test("storage upload, list, download and remove", async () => {
  const sb = client();
  await sb.auth.signInWithPassword({ email: EMAIL, password: PASSWORD });
  const bucket = sb.storage.from("scripts");
  const up = await bucket.upload("projets/demo.py", new TextEncoder().encode("print('ok')"), {
    contentType: "text/x-python",
  });
  assert.equal(up.error, null);
  assert.equal(up.data.path, "projets/demo.py");

  const again = await bucket.upload("projets/demo.py", new TextEncoder().encode("x"));
  assert.notEqual(again.error, null);

  const list = await bucket.list("projets");
  assert.equal(list.error, null);
  assert.deepEqual(list.data.map((e) => e.name), ["demo.py"]);

  const down = await bucket.download("projets/demo.py");
  assert.equal(down.error, null);
  assert.equal(await down.data.text(), "print('ok')");

  const rm = await bucket.remove(["projets/demo.py"]);
  assert.equal(rm.error, null);
  assert.equal(rm.data.length, 1);
  const missing = await bucket.download("projets/demo.py");
  assert.notEqual(missing.error, null);
});
