// Drives a running server with the official OpenAI, Anthropic and Ollama
// client libraries and the `ws` WebSocket client, and prints what they
// parsed, as one JSON object.
//   node clients.mjs PORT MODEL
import OpenAI from "openai";
import Anthropic from "@anthropic-ai/sdk";
import { Ollama } from "ollama";
import WebSocket from "ws";

const [port, model] = process.argv.slice(2);
const base = `http://127.0.0.1:${port}`;
const openai = new OpenAI({ baseURL: `${base}/v1`, apiKey: "unused-key-000000", maxRetries: 0 });
const anthropic = new Anthropic({ baseURL: base, apiKey: "unused-key-000000", maxRetries: 0 });
const out = {};

const models = await openai.models.list();
out.models = models.data.map((m) => m.id);

const chat = await openai.chat.completions.create({
  model,
  messages: [{ role: "system", content: "s" }, { role: "user", content: "hi" }],
  max_tokens: 8,
});
out.chat = {
  id: chat.id,
  content: chat.choices[0].message.content,
  role: chat.choices[0].message.role,
  finish_reason: chat.choices[0].finish_reason,
  usage: chat.usage,
};

const stream = await openai.chat.completions.create({
  model,
  messages: [{ role: "user", content: "hi" }],
  max_tokens: 8,
  stream: true,
  stream_options: { include_usage: true },
});
out.stream = { content: "", roles: [], finish_reasons: [], usage: null, chunks: 0 };
for await (const chunk of stream) {
  out.stream.chunks += 1;
  if (chunk.usage) out.stream.usage = chunk.usage;
  for (const c of chunk.choices) {
    if (c.delta.role) out.stream.roles.push(c.delta.role);
    if (c.delta.content) out.stream.content += c.delta.content;
    if (c.finish_reason) out.stream.finish_reasons.push(c.finish_reason);
  }
}

const completion = await openai.completions.create({ model, prompt: "Once", max_tokens: 4 });
out.completion = { text: completion.choices[0].text, finish_reason: completion.choices[0].finish_reason };

try {
  await openai.chat.completions.create({ model: "no-such-model", messages: [{ role: "user", content: "x" }] });
  out.missing = "no error";
} catch (e) {
  out.missing = { status: e.status, code: e.code, param: e.param, type: e.type };
}

const message = await anthropic.messages.create({
  model,
  max_tokens: 8,
  system: "s",
  messages: [{ role: "user", content: [{ type: "text", text: "hi" }] }],
});
out.message = {
  id: message.id,
  text: message.content[0].text,
  stop_reason: message.stop_reason,
  usage: message.usage,
};

const tags = await new Ollama({ host: base }).list();
out.tags = tags.models.map((m) => m.name);

// One generation over a WebSocket: the frames in order and how it ended.
out.ws = await new Promise((resolve) => {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/ws/generate`);
  const frames = [];
  ws.on("open", () => ws.send(JSON.stringify({ model, prompt: "hi", max_tokens: 8 })));
  ws.on("message", (data, binary) => frames.push(binary ? { binary: String(data) } : String(data)));
  ws.on("close", () => resolve({ frames }));
  ws.on("error", (e) => resolve({ frames, error: String(e) }));
});

process.stdout.write(JSON.stringify(out));
