// The fake Microsoft Graph answered through Microsoft's own Graph client: the requests this
// program makes (OData options, ConsistencyLevel, drafts, calendar) parse as Graph's answers.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Client, HTTPMessageHandler } from "@microsoft/microsoft-graph-client";
import { startFake } from "./fake_services.mjs";

const TOKEN = "fake-graph-access-token";
let fake;
let graph;

// The client's own authentication handler sends the token over https to Graph hosts only; the
// fake listens on plain http, so this first handler of the chain puts the bearer token on.
class BearerHandler {
  constructor(token) {
    this.token = token;
  }
  setNext(next) {
    this.next = next;
  }
  async execute(context) {
    const headers = context.options.headers ?? {};
    if (headers instanceof Headers) headers.set("Authorization", `Bearer ${this.token}`);
    else headers.Authorization = `Bearer ${this.token}`;
    context.options.headers = headers;
    return this.next.execute(context);
  }
}

function client(token) {
  const bearer = new BearerHandler(token);
  bearer.setNext(new HTTPMessageHandler());
  return Client.initWithMiddleware({ baseUrl: fake.url + "/", defaultVersion: "v1.0", middleware: bearer });
}

before(async () => {
  fake = await startFake("graph");
  graph = client(TOKEN);
});

after(async () => {
  await fake?.stop();
});

test("inbox listing with filter, selection and count", async () => {
  const reply = await graph.api("/me/mailFolders/inbox/messages")
    .header("ConsistencyLevel", "eventual")
    .top(120)
    .select("id,subject,from,toRecipients,receivedDateTime,internetMessageHeaders")
    .filter("isRead eq false and receivedDateTime ge 2026-12-01T00:00:00Z")
    .count(true)
    .get();
  assert.equal(reply["@odata.count"], 1);
  assert.equal(reply.value.length, 1);
  const m = reply.value[0];
  assert.equal(m.id, "AAMkAD=m1");
  assert.equal(m.from.emailAddress.address, "marie@exemple.fr");
  assert.deepEqual(m.internetMessageHeaders, [{ name: "X-Mailer", value: "Outlook" }]);
  assert.equal(m.body, undefined);
});

test("a search phrase with escaped quotes, and a full read by id", async () => {
  const found = await graph.api("/me/messages")
    .header("ConsistencyLevel", "eventual")
    .search('"from:marie"')
    .select("id")
    .top(3)
    .get();
  assert.ok(found.value.length >= 2);
  const none = await graph.api("/me/messages").search('"\\"hebdo\\""').get();
  assert.equal(none.value.length, 0);
  const full = await graph.api(`/me/messages/${encodeURIComponent("AAMkAD=m1")}`)
    .select("id,subject,body,hasAttachments").get();
  assert.equal(full.body.content, "Le dossier est bloqué.");
  await assert.rejects(graph.api("/me/messages/absent").get(),
    (e) => e.statusCode === 404 && e.code === "ErrorItemNotFound");
});

test("a reply draft, its body replaced, and a new draft", async () => {
  const reply = await graph.api("/me/messages/m2/createReply").post({});
  assert.ok(reply.id);
  assert.equal(reply.subject, "RE: Point hebdo");
  const patched = await graph.api(`/me/messages/${reply.id}`)
    .patch({ body: { contentType: "text", content: "Oui." } });
  assert.equal(patched.body.content, "Oui.");
  const draft = await graph.api("/me/messages").post({
    subject: "Réunion", toRecipients: [{ emailAddress: { address: "a@x.fr" } }],
    body: { contentType: "text", content: "" },
  });
  assert.equal(draft.isDraft, true);
});

test("calendar view needs its window; events are created in UTC", async () => {
  const view = await graph.api("/me/calendarView")
    .query({ startDateTime: "2026-06-06T00:00:00+00:00", endDateTime: "2026-06-07T00:00:00+00:00" })
    .select("id,subject,start,location,attendees,isAllDay")
    .orderby("start/dateTime")
    .top(20)
    .get();
  assert.equal(view.value[0].location.displayName, "Lyon");
  await assert.rejects(graph.api("/me/calendarView").get(), (e) => e.statusCode === 400);
  const ev = await graph.api("/me/events").post({
    subject: "Point", start: { dateTime: "2026-06-06T12:00:00", timeZone: "UTC" },
    end: { dateTime: "2026-06-06T12:30:00", timeZone: "UTC" },
  });
  assert.ok(ev.id);
});

test("a wrong token is refused with 401", async () => {
  await assert.rejects(client("wrong").api("/me/messages").get(),
    (e) => e.statusCode === 401 && e.code === "InvalidAuthenticationToken");
});
