// Local files at asset addresses: only from the storage folder's "downloads", with byte ranges,
// and playable by the page's media elements.
import assert from "node:assert/strict";
import { mkdir, symlink, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { App, run, settings } from "./harness.mjs";

let app;
let downloads;
before(async () => {
  app = await App.launch();
  const cfg = settings(app.root);
  assert.deepEqual(await app.call("engine_start_with_config", { cfg }), { ok: true, value: null });
  downloads = join(cfg.data_dir, "downloads");
  await mkdir(downloads, { recursive: true });
});
after(async () => { await app?.stop(); });

// What the page gets when it fetches the asset address of `path`.
function fetchAsset(path, range) {
  return app.executeAsync(`
    const response = await fetch(window.__QUIBEX__.assetUrl(args[0]), args[1] ? { headers: { Range: args[1] } } : {});
    const bytes = new Uint8Array(await response.arrayBuffer());
    return { status: response.status, range: response.headers.get("content-range"),
             type: response.headers.get("content-type"), bytes: Array.from(bytes) };`, [path, range]);
}

test("a file in downloads loads whole, and a range of it with 206", async () => {
  const bytes = Buffer.from(Array.from({ length: 1000 }, (_, i) => (i * 7) % 256));
  const file = join(downloads, "notes of mine é.bin");
  await writeFile(file, bytes);
  const whole = await fetchAsset(file);
  assert.equal(whole.status, 200);
  assert.deepEqual(whole.bytes, Array.from(bytes));
  const part = await fetchAsset(file, "bytes=100-199");
  assert.equal(part.status, 206);
  assert.equal(part.range, "bytes 100-199/1000");
  assert.deepEqual(part.bytes, Array.from(bytes.subarray(100, 200)));
  const tail = await fetchAsset(file, "bytes=990-");
  assert.equal(tail.status, 206);
  assert.deepEqual(tail.bytes, Array.from(bytes.subarray(990)));
  assert.equal((await fetchAsset(file, "bytes=5000-")).status, 416);
});

test("paths with '..', links out of downloads and files elsewhere are refused", async () => {
  const secret = join(app.root, "secret.txt");
  await writeFile(secret, "not for the page");
  await symlink(secret, join(downloads, "link-out.txt"));
  await writeFile(join(downloads, "inside.txt"), "fine");
  await symlink(join(downloads, "inside.txt"), join(downloads, "link-in.txt"));
  const cases = [
    [join(downloads, "..", "..", "secret.txt"), 403],
    [`${downloads}/../downloads/inside.txt`, 403],
    [join(downloads, "link-out.txt"), 403],
    [secret, 403],
    ["/etc/passwd", 403],
    [join(downloads, "missing.txt"), 404],
    ["relative/inside.txt", 400],
  ];
  for (const [path, status] of cases) {
    const answer = await fetchAsset(path);
    assert.equal(answer.status, status, path);
    assert.ok(!Buffer.from(answer.bytes).toString().includes("not for the page"), path);
  }
  // A link that stays inside downloads is followed.
  assert.equal(Buffer.from((await fetchAsset(join(downloads, "link-in.txt"))).bytes).toString(), "fine");
});

test("an audio file plays from its asset address", async () => {
  const file = join(downloads, "tone.wav");
  await run("sox", ["-n", "-r", "22050", "-c", "1", file, "synth", "5", "sine", "440"]);
  const played = await app.executeAsync(`
    const audio = document.createElement("audio");
    const states = () => "ready " + audio.readyState + ", network " + audio.networkState + ", at " + audio.currentTime;
    const failed = new Promise((_, reject) =>
      audio.addEventListener("error", () => reject(new Error("media error " + audio.error?.code))));
    const bounded = (promise, what) => Promise.race([promise, failed, new Promise((_, reject) =>
      setTimeout(() => reject(new Error(what + " took too long: " + states())), 30000))]);
    audio.src = window.__QUIBEX__.assetUrl(args[0]);
    document.body.append(audio);
    await bounded(audio.play(), "play()");
    await bounded(new Promise((resolve) => {
      const check = () => (audio.currentTime >= 0.5 ? resolve() : setTimeout(check, 50));
      check();
    }), "playback to pass 0.5 s");
    audio.pause();
    return { time: audio.currentTime, duration: audio.duration };`, [file]);
  assert.ok(played.time >= 0.5);
  assert.ok(Math.abs(played.duration - 5) < 0.1, `duration ${played.duration}`);
});
