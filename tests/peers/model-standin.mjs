#!/usr/bin/env node
// A stand-in for the model services the real agent CLIs talk to, on the
// loopback only, so tests run them with no network and no account.
//
//   node model-standin.mjs --scenario FILE --log FILE [--port N]
//
// prints "listening <port>" once it accepts connections. It answers:
//
// - the Messages API: POST /v1/messages (streamed as server-sent events,
//   message_start, content_block_start/delta/stop, message_delta,
//   message_stop; or one JSON message when "stream" is not true) and
//   POST /v1/messages/count_tokens;
// - an OpenAI-compatible chat completions API: POST /v1/chat/completions
//   (streamed as "data:" chunks ending with "data: [DONE]", or one JSON
//   answer), GET /v1/models;
// - the OpenAI Responses API: POST /v1/responses (streamed as named events,
//   response.created ... response.completed, or one JSON response);
// - Gemini's API: POST .../models/M:streamGenerateContent (alt=sse "data:"
//   chunks), .../models/M:generateContent and .../models/M:countTokens.
//
// The scenario file is read afresh on every request:
//
//   { "anthropic": [STEP, ...], "openai": [STEP, ...],
//     "responses": [STEP, ...], "gemini": [STEP, ...] }
//
// Each request of the agent's own loop (one that offers tools and lets the
// model choose) takes the next step of its API's list; side requests
// (titles, topic checks, quota probes: no tools; classifiers: one forced
// tool) get the short text "ok", or when they ask for JSON by a schema the
// smallest value it allows, and take no step. A STEP is
//
//   { "text": "..." }                             an answer
//   { "tool": { "name": "Bash", "input": {...} },
//     "text": "..." }                              a tool call (text first, if any);
//                                                  "namespace" names the group
//                                                  of a tool offered in one
//                                                  (Responses: "mcp__cloud")
//   { "error": { "status": 400, "type": "invalid_request_error",
//                "message": "..." } }              an error answer
//   { "usage": { "input_tokens": N, "output_tokens": N } }  may go with any
//                                                  answer (default 12 / 7)
//   { "sticky": true, ... }                        may go with any step: it
//                                                  answers every later request
//                                                  too (an agent's retries)
//
// A scenario with another "round" value than the last one read starts every
// list from its first step again (a test's second act).
//
// Past the end of its list a request gets the text "No scripted answer." and
// is logged with "unscripted": true, so a test can tell.
//
// Every request is appended to the log as one JSON line: {"n", "api",
// "method", "path", "main", "step", "unscripted", "headers" (a few that tell
// who sent it), "body" (parsed JSON, or the raw text)}.

import { appendFileSync, readFileSync } from "node:fs";
import { createServer } from "node:http";

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

const scenarioFile = option("scenario");
const logFile = option("log");
if (!scenarioFile || !logFile) {
  process.stderr.write("usage: model-standin.mjs --scenario FILE --log FILE [--port N]\n");
  process.exit(2);
}

function scenario() {
  try {
    return JSON.parse(readFileSync(scenarioFile, "utf8"));
  } catch {
    return {};
  }
}

const APIS = ["anthropic", "openai", "responses", "gemini"];
const served = Object.fromEntries(APIS.map((api) => [api, 0]));
let round;
let requests = 0;
let ids = 0;
const nextId = (prefix) => `${prefix}_standin_${++ids}`;

function log(entry) {
  appendFileSync(logFile, `${JSON.stringify(entry)}\n`);
}

const KEPT_HEADERS = ["user-agent", "x-api-key", "x-goog-api-key", "authorization", "anthropic-version", "anthropic-beta", "x-corvex-session-id"];

// The agent's own loop offers its tools and lets the model choose; a
// classifier or a structured side question forces one tool, or asks for
// JSON by a schema (Codex's titles and its reviewer of approvals).
function ownLoop(body) {
  if (body?.text?.format?.type === "json_schema") return false;
  const forced =
    body?.tool_choice === "required" ||
    (typeof body?.tool_choice === "object" && body.tool_choice !== null && body.tool_choice.type !== "auto") ||
    ["ANY", "NONE"].includes(body?.toolConfig?.functionCallingConfig?.mode);
  return Array.isArray(body?.tools) && body.tools.length > 0 && !forced;
}

// The step for this request, or null for a side request.
function take(api, body) {
  const doc = scenario();
  if (doc.round !== round) {
    round = doc.round;
    for (const api of APIS) served[api] = 0;
  }
  const steps = doc[api] ?? [];
  const next = steps[served[api]];
  const main = ownLoop(body);
  if (!main) return { main: false, step: null, index: null, unscripted: false };
  const index = served[api];
  if (!next?.sticky) served[api]++;
  if (!next) return { main: true, step: { text: "No scripted answer." }, index, unscripted: true };
  return { main: true, step: next, index, unscripted: false };
}

function usageOf(step) {
  return { input_tokens: step.usage?.input_tokens ?? 12, output_tokens: step.usage?.output_tokens ?? 7 };
}

// Rough and stable: what a count needs to be is a number that grows with the text.
function countTokens(body) {
  return Math.max(1, Math.ceil(JSON.stringify(body ?? {}).length / 4));
}

function sendError(res, step) {
  const e = step.error;
  const status = e.status ?? 400;
  res.writeHead(status, { "content-type": "application/json", "request-id": nextId("req") });
  res.end(JSON.stringify({ type: "error", error: { type: e.type ?? "invalid_request_error", message: e.message ?? "The stand-in refused." } }));
}

function sse(res, event, data) {
  res.write(`event: ${event}\ndata: ${JSON.stringify(data)}\n\n`);
}

function anthropicBlocks(step) {
  const blocks = [];
  if (step.text !== undefined) blocks.push({ type: "text", text: step.text });
  if (step.tool) blocks.push({ type: "tool_use", id: step.tool.id ?? nextId("toolu"), name: step.tool.name, input: step.tool.input ?? {} });
  if (!blocks.length) blocks.push({ type: "text", text: "" });
  return blocks;
}

function anthropic(res, body, step) {
  if (step.error) return sendError(res, step);
  const usage = usageOf(step);
  const blocks = anthropicBlocks(step);
  const stopReason = step.tool ? "tool_use" : "end_turn";
  const id = nextId("msg");
  const model = body?.model ?? "standin";
  if (body?.stream !== true) {
    res.writeHead(200, { "content-type": "application/json", "request-id": nextId("req") });
    res.end(JSON.stringify({ id, type: "message", role: "assistant", model, content: blocks, stop_reason: stopReason, stop_sequence: null, usage }));
    return;
  }
  res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache", "request-id": nextId("req") });
  sse(res, "message_start", {
    type: "message_start",
    message: {
      id,
      type: "message",
      role: "assistant",
      model,
      content: [],
      stop_reason: null,
      stop_sequence: null,
      usage: { input_tokens: usage.input_tokens, output_tokens: 1, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 },
    },
  });
  blocks.forEach((block, index) => {
    if (block.type === "text") {
      sse(res, "content_block_start", { type: "content_block_start", index, content_block: { type: "text", text: "" } });
      sse(res, "ping", { type: "ping" });
      // In two pieces, as a model streams it.
      const half = Math.ceil(block.text.length / 2);
      for (const piece of [block.text.slice(0, half), block.text.slice(half)])
        if (piece) sse(res, "content_block_delta", { type: "content_block_delta", index, delta: { type: "text_delta", text: piece } });
    } else {
      sse(res, "content_block_start", { type: "content_block_start", index, content_block: { type: "tool_use", id: block.id, name: block.name, input: {} } });
      sse(res, "content_block_delta", { type: "content_block_delta", index, delta: { type: "input_json_delta", partial_json: JSON.stringify(block.input) } });
    }
    sse(res, "content_block_stop", { type: "content_block_stop", index });
  });
  sse(res, "message_delta", { type: "message_delta", delta: { stop_reason: stopReason, stop_sequence: null }, usage: { output_tokens: usage.output_tokens } });
  sse(res, "message_stop", { type: "message_stop" });
  res.end();
}

// The OpenAI Responses API (Codex): server-sent events, each named by its
// "type", ending with response.completed, which carries the whole output.
function responses(res, body, step) {
  if (step.error) return sendError(res, step);
  const usage = usageOf(step);
  const id = nextId("resp");
  const model = body?.model ?? "standin";
  const output = [];
  // A side request that asks for JSON by a schema gets the smallest value it allows.
  const schema = body?.text?.format?.type === "json_schema" ? body.text.format.schema : null;
  if (step.text === undefined && schema && !step.tool) step = { ...step, text: JSON.stringify(smallest(schema)) };
  if (step.text !== undefined) output.push({ id: nextId("msg"), type: "message", role: "assistant", status: "completed", content: [{ type: "output_text", text: step.text, annotations: [] }] });
  if (step.tool)
    output.push({
      id: nextId("fc"),
      type: "function_call",
      status: "completed",
      call_id: step.tool.id ?? nextId("call"),
      name: step.tool.name,
      ...(step.tool.namespace ? { namespace: step.tool.namespace } : {}),
      arguments: JSON.stringify(step.tool.input ?? {}),
    });
  const responseUsage = {
    input_tokens: usage.input_tokens,
    input_tokens_details: { cached_tokens: 0 },
    output_tokens: usage.output_tokens,
    output_tokens_details: { reasoning_tokens: 0 },
    total_tokens: usage.input_tokens + usage.output_tokens,
  };
  const response = (status, out, u) => ({ id, object: "response", created_at: Math.floor(Date.now() / 1000), status, model, output: out, usage: u });
  if (body?.stream !== true) {
    res.writeHead(200, { "content-type": "application/json" });
    res.end(JSON.stringify(response("completed", output, responseUsage)));
    return;
  }
  res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
  let sequence = 0;
  const event = (type, data) => res.write(`event: ${type}\ndata: ${JSON.stringify({ type, sequence_number: sequence++, ...data })}\n\n`);
  event("response.created", { response: response("in_progress", [], null) });
  output.forEach((item, output_index) => {
    if (item.type === "message") {
      const text = item.content[0].text;
      event("response.output_item.added", { output_index, item: { ...item, status: "in_progress", content: [] } });
      event("response.content_part.added", { item_id: item.id, output_index, content_index: 0, part: { type: "output_text", text: "", annotations: [] } });
      // In two pieces, as a model streams it.
      const half = Math.ceil(text.length / 2);
      for (const delta of [text.slice(0, half), text.slice(half)])
        if (delta) event("response.output_text.delta", { item_id: item.id, output_index, content_index: 0, delta });
      event("response.output_text.done", { item_id: item.id, output_index, content_index: 0, text });
      event("response.content_part.done", { item_id: item.id, output_index, content_index: 0, part: item.content[0] });
    } else {
      event("response.output_item.added", { output_index, item: { ...item, status: "in_progress", arguments: "" } });
      event("response.function_call_arguments.delta", { item_id: item.id, output_index, delta: item.arguments });
      event("response.function_call_arguments.done", { item_id: item.id, output_index, arguments: item.arguments });
    }
    event("response.output_item.done", { output_index, item });
  });
  event("response.completed", { response: response("completed", output, responseUsage) });
  res.end();
}

function openai(res, body, step) {
  if (step.error) return sendError(res, step);
  const usage = usageOf(step);
  const id = nextId("chatcmpl");
  const created = Math.floor(Date.now() / 1000);
  const model = body?.model ?? "standin";
  const call = step.tool
    ? { id: step.tool.id ?? nextId("call"), type: "function", function: { name: step.tool.name, arguments: JSON.stringify(step.tool.input ?? {}) } }
    : null;
  const finish = call ? "tool_calls" : "stop";
  const openaiUsage = { prompt_tokens: usage.input_tokens, completion_tokens: usage.output_tokens, total_tokens: usage.input_tokens + usage.output_tokens };
  if (body?.stream !== true) {
    res.writeHead(200, { "content-type": "application/json" });
    const message = { role: "assistant", content: step.text ?? (call ? null : "") };
    if (call) message.tool_calls = [call];
    res.end(JSON.stringify({ id, object: "chat.completion", created, model, choices: [{ index: 0, message, finish_reason: finish }], usage: openaiUsage }));
    return;
  }
  res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
  const chunk = (delta, finishReason = null, extra = {}) =>
    res.write(`data: ${JSON.stringify({ id, object: "chat.completion.chunk", created, model, choices: [{ index: 0, delta, finish_reason: finishReason }], ...extra })}\n\n`);
  chunk({ role: "assistant", content: "" });
  if (step.text) {
    const half = Math.ceil(step.text.length / 2);
    for (const piece of [step.text.slice(0, half), step.text.slice(half)]) if (piece) chunk({ content: piece });
  }
  if (call) chunk({ tool_calls: [{ index: 0, id: call.id, type: "function", function: { name: call.function.name, arguments: call.function.arguments } }] });
  chunk({}, finish);
  res.write(`data: ${JSON.stringify({ id, object: "chat.completion.chunk", created, model, choices: [], usage: openaiUsage })}\n\n`);
  res.write("data: [DONE]\n\n");
  res.end();
}

// Gemini's generateContent: streamed (":streamGenerateContent", "alt=sse")
// as "data:" chunks of candidates, the last with its finishReason, or one
// JSON answer. A side request that asks for JSON by a schema gets the
// smallest value the schema allows.
function gemini(res, body, step, stream) {
  if (step.error) {
    const status = step.error.status ?? 400;
    res.writeHead(status, { "content-type": "application/json" });
    res.end(JSON.stringify({ error: { code: status, message: step.error.message ?? "The stand-in refused.", status: step.error.type ?? "INVALID_ARGUMENT" } }));
    return;
  }
  const usage = usageOf(step);
  const usageMetadata = { promptTokenCount: usage.input_tokens, candidatesTokenCount: usage.output_tokens, totalTokenCount: usage.input_tokens + usage.output_tokens };
  const schema = body?.generationConfig?.responseJsonSchema ?? body?.generationConfig?.responseSchema;
  const text = step.text ?? (schema && !step.tool ? JSON.stringify(smallest(schema)) : undefined);
  const parts = [];
  if (text !== undefined) parts.push({ text });
  if (step.tool) parts.push({ functionCall: { id: step.tool.id, name: step.tool.name, args: step.tool.input ?? {} } });
  if (!parts.length) parts.push({ text: "" });
  const candidate = (p, finishReason) => ({ content: { role: "model", parts: p }, index: 0, ...(finishReason ? { finishReason } : {}) });
  const modelVersion = "standin";
  if (!stream) {
    res.writeHead(200, { "content-type": "application/json" });
    res.end(JSON.stringify({ candidates: [candidate(parts, "STOP")], usageMetadata, modelVersion }));
    return;
  }
  res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
  const chunk = (data) => res.write(`data: ${JSON.stringify({ ...data, modelVersion })}\r\n\r\n`);
  const pieces = [];
  if (text) {
    // In two pieces, as a model streams it.
    const half = Math.ceil(text.length / 2);
    for (const piece of [text.slice(0, half), text.slice(half)]) if (piece) pieces.push({ text: piece });
  }
  if (step.tool) pieces.push(parts.at(-1));
  if (!pieces.length) pieces.push({ text: "" });
  pieces.forEach((part, at) => {
    const last = at === pieces.length - 1;
    chunk({ candidates: [candidate([part], last ? "STOP" : undefined)], ...(last ? { usageMetadata } : {}) });
  });
  res.end();
}

// The smallest value of a JSON schema: each required property, the first
// of an enum, empty text, zero, false.
function smallest(schema) {
  if (!schema || typeof schema !== "object") return null;
  if (Array.isArray(schema.enum) && schema.enum.length) return schema.enum[0];
  const type = String(Array.isArray(schema.type) ? schema.type[0] : schema.type ?? "object").toLowerCase();
  if (type === "object") {
    const out = {};
    for (const name of schema.required ?? Object.keys(schema.properties ?? {})) out[name] = smallest(schema.properties?.[name]);
    return out;
  }
  if (type === "array") return [];
  if (type === "string") return "";
  if (type === "number" || type === "integer") return 0;
  if (type === "boolean") return false;
  return null;
}

const server = createServer((req, res) => {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    const raw = Buffer.concat(chunks).toString("utf8");
    let body = raw;
    try {
      body = raw ? JSON.parse(raw) : null;
    } catch {
      // kept as text in the log
    }
    const path = (req.url ?? "/").split("?")[0];
    const headers = Object.fromEntries(KEPT_HEADERS.filter((h) => req.headers[h] !== undefined).map((h) => [h, req.headers[h]]));
    const entry = { n: ++requests, api: null, method: req.method, path, main: false, step: null, unscripted: false, headers, body };
    const record = (api, taken) => log({ ...entry, api, main: taken.main, step: taken.index, unscripted: taken.unscripted });
    if (req.method === "POST" && path.endsWith("/messages/count_tokens")) {
      log({ ...entry, api: "anthropic" });
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify({ input_tokens: countTokens(body) }));
    } else if (req.method === "POST" && path.endsWith("/messages")) {
      const taken = take("anthropic", body);
      record("anthropic", taken);
      anthropic(res, body, taken.step ?? { text: "ok" });
    } else if (req.method === "POST" && path.endsWith("/chat/completions")) {
      const taken = take("openai", body);
      record("openai", taken);
      openai(res, body, taken.step ?? { text: "ok" });
    } else if (req.method === "POST" && path.endsWith("/responses")) {
      const taken = take("responses", body);
      record("responses", taken);
      responses(res, body, taken.step ?? (body?.text?.format?.type === "json_schema" ? {} : { text: "ok" }));
    } else if (req.method === "POST" && /:(stream)?generateContent$/i.test(path)) {
      const taken = take("gemini", body);
      record("gemini", taken);
      gemini(res, body, taken.step ?? { text: "ok" }, /:streamGenerateContent$/i.test(path));
    } else if (req.method === "POST" && path.endsWith(":countTokens")) {
      log({ ...entry, api: "gemini" });
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify({ totalTokens: countTokens(body) }));
    } else if (req.method === "GET" && path.endsWith("/models")) {
      log({ ...entry, api: "openai" });
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify({ object: "list", data: [{ id: "standin", object: "model", owned_by: "standin" }] }));
    } else {
      log(entry);
      res.writeHead(404, { "content-type": "application/json" });
      res.end(JSON.stringify({ type: "error", error: { type: "not_found_error", message: `No ${req.method} ${path} here.` } }));
    }
  });
});

server.listen(Number(option("port", "0")), "127.0.0.1", () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"]) process.on(signal, () => process.exit(0));
