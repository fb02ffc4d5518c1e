// The page's calls through the bridge: commands of the command layer, the shell's own
// operations and the access policy, the order of replies, and a share's events before its reply.
import assert from "node:assert/strict";
import { writeFile } from "node:fs/promises";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { App, settings } from "./harness.mjs";

let app;
before(async () => { app = await App.launch(); });
after(async () => { await app?.stop(); });

test("a command makes the round trip through the command layer", async () => {
  const cfg = settings(app.root);
  assert.deepEqual(await app.call("config_load", {}), { ok: true, value: null });
  assert.deepEqual(await app.call("config_save", { cfg }), { ok: true, value: null });
  assert.deepEqual(await app.call("config_load", {}), { ok: true, value: cfg });
  // The command's own failure text reaches the page unchanged.
  assert.deepEqual(await app.call("engine_get_stream_url", { fileId: "a".repeat(64) }),
                   { ok: false, error: "engine not started" });
});

test("unknown names are not found; plugin operations outside the grant are refused", async () => {
  const cases = [
    ["no_such_command", "Command no_such_command not found"],
    ["Config_load", "Command Config_load not found"],
    ["fs.write_file", "Command fs.write_file not allowed by ACL"],
    ["fs.read_file", "Command fs.read_file not allowed by ACL"],
    ["os.hostname", "Command os.hostname not allowed by ACL"],
    ["log.log", "Command log.log not allowed by ACL"],
    ["window.set_size", "Command window.set_size not allowed by ACL"],
  ];
  for (const [name, error] of cases) {
    assert.deepEqual(await app.call(name, {}), { ok: false, error }, name);
  }
});

test("the granted path operations answer", async () => {
  const data = await app.call("path.resolve_directory", { directory: "AppData" });
  assert.deepEqual(data, { ok: true, value: join(app.root, "data", "app.quibex.desktop") });
  assert.deepEqual(await app.call("path.join", { paths: [data.value, "storage"] }),
                   { ok: true, value: join(app.root, "data", "app.quibex.desktop", "storage") });
  assert.equal((await app.call("path.resolve_directory", { directory: "Nowhere" })).ok, false);
});

test("the replies of 1,000 quick commands come in the order of their calls", async () => {
  const order = await app.executeAsync(`
    const order = [];
    const calls = [];
    for (let i = 0; i < 1000; ++i) {
      calls.push(window.__QUIBEX__.invoke("engine_status").then((status) => {
        if (status.started !== false) throw new Error("unexpected status " + JSON.stringify(status));
        order.push(i);
      }));
    }
    await Promise.all(calls);
    return order;`);
  assert.equal(order.length, 1000);
  assert.deepEqual(order, [...Array(1000).keys()]);
});

test("a share's progress events and its log line reach the page before its reply", async () => {
  const cfg = settings(app.root);
  const started = await app.call("engine_start_with_config", { cfg });
  assert.deepEqual(started, { ok: true, value: null });
  const file = join(app.root, "clip.bin");
  await writeFile(file, Buffer.alloc(600_000, 7));
  const seen = await app.executeAsync(`
    const seen = [];
    const unlisten = [
      await window.__QUIBEX__.listen("upload:progress", (event) => seen.push(["progress", event.payload])),
      await window.__QUIBEX__.listen("engine:log", (event) => seen.push(["log", event.payload])),
    ];
    const id = await window.__QUIBEX__.invoke("engine_share_file", { filePath: args[0], title: "clip", uploadId: "u1" });
    seen.push(["reply", id]);
    unlisten.forEach((stop) => stop());
    return seen;`, [file]);
  const progress = seen.filter(([kind]) => kind === "progress").map(([, payload]) => payload);
  assert.deepEqual(progress.map((p) => [p.id, p.phase, p.progress]),
                   [["u1", "chunking", 0], ["u1", "chunking", 10], ["u1", "chunking", 30], ["u1", "publishing", 80],
                    ["u1", "indexing", 100]]);
  assert.deepEqual(seen.map(([kind]) => kind), ["progress", "progress", "progress", "progress", "progress", "log", "reply"]);
  const fileId = seen[6][1];
  assert.match(fileId, /^[0-9a-f]{64}$/);
  assert.equal(seen[5][1], `shared: title='clip' file_id=${fileId}`);
});

test("log lines at level info go to standard output and to the log file, debug lines nowhere", async () => {
  const file = await app.log();
  const output = app.output();
  for (const text of [file, output]) {
    assert.match(text, /\[quibex_desktop::host\] \[info\] \[window\] window shown/);
    assert.match(text, /\[quibex_engine::streaming\] \[info\] \[streaming\] server started/);
    assert.doesNotMatch(text, /\] \[debug\] /);
  }
});
