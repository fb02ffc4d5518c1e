// The window itself: its title, size, place and minimum size, and a picture of it.
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { App, quibexWindow, run, screenshots, waitFor } from "./harness.mjs";

let app;
before(async () => { app = await App.launch(); });
after(async () => { await app?.stop(); });

async function geometry(id) {
  const { stdout } = await run("xwininfo", ["-id", id]);
  const field = (name) => Number(new RegExp(`${name}:\\s+(-?\\d+)`).exec(stdout)[1]);
  return { x: field("Absolute upper-left X"), y: field("Absolute upper-left Y"), width: field("Width"),
           height: field("Height") };
}

test("the window is titled Quibex, 1200 by 800, centred, and serves the page", async () => {
  const id = await quibexWindow();
  const { stdout: name } = await run("xdotool", ["getwindowname", id]);
  assert.equal(name.trim(), "Quibex");
  assert.deepEqual(await geometry(id), { x: 40, y: 0, width: 1200, height: 800 });
  const rect = await app.s("GET", "/window/rect");
  assert.equal(rect.width, 1200);
  assert.equal(rect.height, 800);
  assert.equal(await app.execute("return location.href"), "quibex://localhost/index.html");
  assert.equal(await app.execute("return document.title"), "desktop");

  await mkdir(screenshots, { recursive: true });
  const file = join(screenshots, "window.png");
  // The screen as the user sees it, cut to the window; taken again until the page has painted
  // (a blank window is one colour).
  await waitFor(async () => {
    await run("import", ["-window", "root", "-crop", "1200x800+40+0", "+repage", file]);
    const { stdout } = await run("identify", ["-format", "%[standard-deviation]", file]);
    return Number(stdout) > 0;
  }, 10_000, "the page to be painted");
  const { stdout: size } = await run("identify", ["-format", "%w %h", file]);
  assert.equal(size, "1200 800");
});

test("the window cannot be made smaller than 900 by 600", async () => {
  await app.s("POST", "/window/rect", { width: 500, height: 400 });
  const id = await quibexWindow();
  const shrunk = await waitFor(async () => {
    const now = await geometry(id);
    return now.width !== 1200 || now.height !== 800 ? now : null;
  }, 5_000, "the window to change size");
  assert.equal(shrunk.width, 900);
  assert.equal(shrunk.height, 600);
  await app.s("POST", "/window/rect", { width: 1000, height: 700 });
  await waitFor(async () => (await geometry(id)).width === 1000, 5_000, "the window to grow again");
  assert.equal((await geometry(id)).height, 700);
});

test("page files carry their type and the content security policy", async () => {
  const headers = await app.executeAsync(`
    const response = await fetch("/index.html");
    return { type: response.headers.get("content-type"), policy: response.headers.get("content-security-policy") };`);
  assert.equal(headers.type, "text/html");
  assert.match(headers.policy, /^default-src 'self'; img-src 'self' http:\/\/127\.0\.0\.1:\d+ data: blob:; /);
  assert.match(headers.policy, /script-src 'self'; style-src 'self' 'unsafe-inline'$/);
  const script = await app.executeAsync(`return (await fetch("/assets/boot.js")).headers.get("content-type");`);
  assert.equal(script, "text/javascript");
  const missing = await app.executeAsync(`return (await fetch("/nothing-here.js")).status;`);
  assert.equal(missing, 404);
});
