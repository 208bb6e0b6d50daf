// The fake Mistral AI API answered through the vendor's own client library: every call
// succeeds and its typed answer parses.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Mistral } from "@mistralai/mistralai";
import { startFake } from "./fake_services.mjs";

const KEY = "test-mistral-key-0123456789";
let fake;
let client;

before(async () => {
  fake = await startFake("mistral");
  client = new Mistral({ apiKey: KEY, serverURL: fake.url });
});

after(async () => {
  await fake?.stop();
});

test("models list parses and a wrong key is refused with 401", async () => {
  const models = await client.models.list();
  assert.ok(models.data.some((m) => m.id === "mistral-small-2603"));
  const wrong = new Mistral({ apiKey: "wrong-key", serverURL: fake.url });
  await assert.rejects(wrong.models.list(), (e) => e.statusCode === 401);
});

test("chat completion with text and usage", async () => {
  const reply = await client.chat.complete({
    model: "mistral-small-2603",
    messages: [{ role: "user", content: "Bonjour" }],
  });
  assert.equal(reply.choices[0].message.content, "Réponse de test.");
  assert.equal(reply.choices[0].finishReason, "stop");
  assert.equal(reply.usage.totalTokens, 19);
});

test("chat completion with a scripted tool call", async () => {
  await fake.control("/__fake/push", {
    endpoint: "chat",
    body: {
      id: "cmpl-1", object: "chat.completion", model: "mistral-small-2603", created: 1,
      usage: { prompt_tokens: 20, completion_tokens: 9, total_tokens: 29 },
      choices: [{
        index: 0, finish_reason: "tool_calls",
        message: {
          role: "assistant", content: "",
          tool_calls: [{ id: "call_1", type: "function", index: 0,
                         function: { name: "send_mail", arguments: "{\"to\":\"a@b.fr\"}" } }],
        },
      }],
    },
  });
  const reply = await client.chat.complete({
    model: "mistral-small-2603",
    messages: [{ role: "user", content: "Écris à a@b.fr" }],
    tools: [{ type: "function", function: { name: "send_mail", parameters: { type: "object" } } }],
    toolChoice: "auto",
  });
  const call = reply.choices[0].message.toolCalls[0];
  assert.equal(call.id, "call_1");
  assert.equal(call.function.name, "send_mail");
  assert.deepEqual(JSON.parse(call.function.arguments), { to: "a@b.fr" });
});

test("streamed chat gives the text in pieces, then usage", async () => {
  const stream = await client.chat.stream({
    model: "mistral-small-2603",
    messages: [{ role: "user", content: "Bonjour" }],
  });
  let text = "";
  let usage;
  let finish;
  for await (const event of stream) {
    const choice = event.data.choices[0];
    if (typeof choice.delta.content === "string") text += choice.delta.content;
    if (choice.finishReason) finish = choice.finishReason;
    if (event.data.usage) usage = event.data.usage;
  }
  assert.equal(text, "Réponse de test.");
  assert.equal(finish, "stop");
  assert.equal(usage.totalTokens, 19);
});

test("a scripted 429 reaches the client with its Retry-After header", async () => {
  await fake.control("/__fake/push", {
    endpoint: "chat", status: 429, headers: { "Retry-After": "3" },
    body: { object: "error", message: "Rate limit exceeded", type: "rate_limited", param: null, code: null },
  });
  await assert.rejects(
    client.chat.complete({ model: "mistral-small-2603", messages: [{ role: "user", content: "x" }] }),
    (e) => e.statusCode === 429 && e.headers.get("retry-after") === "3",
  );
});

test("embeddings give one vector per input", async () => {
  const reply = await client.embeddings.create({ model: "mistral-embed", inputs: ["un", "deux"] });
  assert.equal(reply.data.length, 2);
  assert.equal(reply.data[0].embedding.length, 1024);
  assert.notDeepEqual(reply.data[0].embedding, reply.data[1].embedding);
});

test("audio transcription of an uploaded take", async () => {
  const reply = await client.audio.transcriptions.complete({
    model: "voxtral-mini-latest",
    file: { fileName: "audio.wav", content: new Uint8Array([82, 73, 70, 70, 0, 0, 0, 0]) },
    language: "fr",
  });
  assert.equal(reply.text, "Bonjour, ceci est une transcription de test.");
  assert.equal(reply.language, "fr");
});

test("web-search agent and a conversation with it", async () => {
  const agent = await client.beta.agents.create({
    model: "mistral-small-2603",
    name: "Orbelo Web Search (mistral-small-2603)",
    instructions: "Cherche.",
    tools: [{ type: "web_search" }],
  });
  assert.ok(agent.id);
  const reply = await client.beta.conversations.start({ agentId: agent.id, inputs: "météo Paris" });
  const message = reply.outputs.find((o) => o.type === "message.output");
  assert.equal(message.content[0].text, "Résultat de recherche pour : météo Paris");
  await assert.rejects(
    client.beta.conversations.start({ agentId: "ag_unknown", inputs: "x" }),
    (e) => e.statusCode === 404,
  );
});

test("streamed chat carries a scripted tool call", async () => {
  await fake.control("/__fake/push", {
    endpoint: "chat",
    body: {
      id: "cmpl-2", object: "chat.completion", model: "mistral-small-2603", created: 1,
      usage: { prompt_tokens: 20, completion_tokens: 9, total_tokens: 29 },
      choices: [{
        index: 0, finish_reason: "tool_calls",
        message: { role: "assistant", content: "",
                   tool_calls: [{ id: "call_9", type: "function", index: 0,
                                  function: { name: "search", arguments: "{\"q\":\"x\"}" } }] },
      }],
    },
  });
  const stream = await client.chat.stream({
    model: "mistral-small-2603",
    messages: [{ role: "user", content: "cherche x" }],
    tools: [{ type: "function", function: { name: "search", parameters: { type: "object" } } }],
  });
  const calls = [];
  let finish;
  for await (const event of stream) {
    const choice = event.data.choices[0];
    if (choice.delta.toolCalls) calls.push(...choice.delta.toolCalls);
    if (choice.finishReason) finish = choice.finishReason;
  }
  assert.equal(finish, "tool_calls");
  assert.equal(calls[0].id, "call_9");
  assert.equal(calls[0].function.name, "search");
});
