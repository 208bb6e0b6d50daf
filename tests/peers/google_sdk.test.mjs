// The fake Gmail and Google Calendar APIs answered through Google's own client libraries: the
// requests this program makes parse as the services' typed answers.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { gmail as makeGmail, auth as gmailAuth } from "@googleapis/gmail";
import { calendar as makeCalendar } from "@googleapis/calendar";
import { startFake } from "./fake_services.mjs";

const TOKEN = "fake-google-access-token";
let fake;
let gmail;
let calendar;

function client(token) {
  const oauth = new gmailAuth.OAuth2();
  oauth.setCredentials({ access_token: token });
  return oauth;
}

before(async () => {
  fake = await startFake("gmail");
  const rootUrl = fake.url + "/";
  gmail = makeGmail({ version: "v1", auth: client(TOKEN), rootUrl });
  calendar = makeCalendar({ version: "v3", auth: client(TOKEN), rootUrl });
});

after(async () => {
  await fake?.stop();
});

test("inbox listing with the unread filter, then metadata reads", async () => {
  const list = await gmail.users.messages.list({
    userId: "me",
    q: "is:unread in:inbox -category:promotions -category:social newer_than:1d",
    maxResults: 120,
  });
  assert.equal(list.status, 200);
  assert.deepEqual(list.data.messages.map((m) => m.id), ["m1", "m2"]);
  assert.equal(list.data.resultSizeEstimate, 2);
  const meta = await gmail.users.messages.get({
    userId: "me", id: "m1", format: "metadata", metadataHeaders: ["From", "Subject", "List-Id"],
  });
  const names = meta.data.payload.headers.map((h) => h.name);
  assert.deepEqual(names, ["From", "Subject"]);
  assert.equal(meta.data.threadId, "t1");
  assert.match(meta.data.internalDate, /^\d+$/);
});

test("a full read carries the body as base64url", async () => {
  const full = await gmail.users.messages.get({ userId: "me", id: "m1", format: "full" });
  const text = Buffer.from(full.data.payload.body.data, "base64url").toString("utf8");
  assert.equal(text, "Le dossier est bloqué.");
  await assert.rejects(gmail.users.messages.get({ userId: "me", id: "absent" }), (e) => e.status === 404);
});

test("a draft is created from a raw message and threaded", async () => {
  const raw = Buffer.from("To: marie@exemple.fr\r\nSubject: Re: Dossier\r\n\r\nOui.\r\n").toString("base64url");
  const draft = await gmail.users.drafts.create({
    userId: "me", requestBody: { message: { raw, threadId: "t1" } },
  });
  assert.match(draft.data.id, /^r-/);
  assert.equal(draft.data.message.threadId, "t1");
  await assert.rejects(gmail.users.drafts.create({ userId: "me", requestBody: {} }), (e) => e.status === 400);
});

test("calendar listing and an event inserted without invitations", async () => {
  const now = new Date();
  const events = await calendar.events.list({
    calendarId: "primary", timeMin: now.toISOString(),
    timeMax: new Date(now.getTime() + 86400000).toISOString(),
    singleEvents: true, orderBy: "startTime", maxResults: 20,
  });
  assert.equal(events.data.items[0].summary, "Dentiste");
  const created = await calendar.events.insert({
    calendarId: "primary", sendUpdates: "none",
    requestBody: {
      summary: "Point", start: { dateTime: "2026-06-06T14:00:00+02:00" },
      end: { dateTime: "2026-06-06T14:30:00+02:00" },
    },
  });
  assert.ok(created.data.id);
  assert.equal(created.data.status, "confirmed");
});

test("a wrong token is refused with 401", async () => {
  const wrong = makeGmail({ version: "v1", auth: client("wrong"), rootUrl: fake.url + "/" });
  await assert.rejects(wrong.users.messages.list({ userId: "me" }), (e) => e.status === 401);
});
