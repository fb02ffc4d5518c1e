// A restart from the page: the program runs again in the same process, its window comes back,
// and the page starts the engine from the stored settings.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { App, quibexWindow, run, settings, waitFor } from "./harness.mjs";

let app;
let pid;
before(async () => { app = await App.launch(); });
after(async () => { await app?.stop(); });

const starts = (log) => [...log.matchAll(/\[window\] Quibex \S+ starting, pid (\d+)/g)].map((m) => Number(m[1]));
const streamingStarts = (log) => log.match(/\[streaming\] server started/g)?.length ?? 0;

test("a restart brings the window back in a new run with the engine started from config.json", async () => {
  const cfg = settings(app.root);
  assert.deepEqual(await app.call("config_save", { cfg }), { ok: true, value: null });
  assert.deepEqual(await app.call("engine_start_with_config", { cfg }), { ok: true, value: null });
  const before = await app.log();
  [pid] = starts(before);
  assert.equal(streamingStarts(before), 1);
  const helpers = async () => (await run("pgrep", ["-P", String(pid)]).catch(() => ({ stdout: "" }))).stdout.trim();
  assert.notEqual(await helpers(), "", "the web view's helper processes run as children");

  // The driver loses the program with its first run, so neither the call nor the script that
  // makes it can be answered.
  await app.execute(`window.__QUIBEX__.invoke("process.restart"); return true;`).catch(() => {});
  const after = await waitFor(async () => {
    const log = await app.log();
    return starts(log).length === 2 && streamingStarts(log) === 2 ? log : null;
  }, 30_000, "the second run to start its engine");
  assert.deepEqual(starts(after), [pid, pid], "the same process, run again");
  assert.match(after, /\[window\] restarting/);
  await quibexWindow();

  // No helper of the first run is left behind as a zombie.
  const { stdout } = await run("ps", ["-o", "pid=,stat=", "--ppid", String(pid)]);
  assert.ok(!/\sZ/.test(stdout), `zombie helpers: ${stdout}`);
});
