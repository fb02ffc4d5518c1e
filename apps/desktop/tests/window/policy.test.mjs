// What the page's origin admits and refuses, and that no frame but the page's own top frame
// can use the bridge.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { App, settings, waitFor } from "./harness.mjs";

let app;
let streamingOrigin;
before(async () => {
  app = await App.launch();
  assert.deepEqual(await app.call("engine_start_with_config", { cfg: settings(app.root) }), { ok: true, value: null });
  const url = await app.call("engine_get_stream_url", { fileId: "a".repeat(64) });
  streamingOrigin = new URL(url.value).origin;
});
after(async () => { await app?.stop(); });

test("a fetch to the streaming server is admitted, one to another origin is refused", async () => {
  // The streaming server's answer is read opaquely: whether the page may read its body is the
  // server's cross-origin layer's business; here only the policy is in question, and a refusal
  // by it fails the fetch and reports a violation.
  const outcome = await app.executeAsync(`
    const violations = [];
    document.addEventListener("securitypolicyviolation", (event) => violations.push(event.effectiveDirective));
    const attempt = (url) => fetch(url, { mode: "no-cors" }).then((response) => response.type, () => "refused");
    const streaming = await attempt(args[0] + "/health");
    const other = await attempt(args[0].replace("127.0.0.1", "127.0.0.2") + "/health");
    const deadline = Date.now() + 5000;
    while (violations.length < 1 && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 20));
    return { streaming, other, violations };`, [streamingOrigin]);
  assert.deepEqual(outcome, { streaming: "opaque", other: "refused", violations: ["connect-src"] });
});

test("an inline script and an image from loopback are refused by the policy", async () => {
  const outcome = await app.executeAsync(`
    const violations = [];
    document.addEventListener("securitypolicyviolation", (event) =>
      violations.push([event.effectiveDirective, event.blockedURI]));
    const script = document.createElement("script");
    script.textContent = "window.inlineRan = true;";
    document.body.append(script);
    const image = new Image();
    const loaded = new Promise((resolve) => {
      image.onload = () => resolve("loaded");
      image.onerror = () => resolve("refused");
    });
    image.src = args[0] + "/health";
    document.body.append(image);
    const imageOutcome = await loaded;
    const deadline = Date.now() + 5000;
    while (violations.length < 2 && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 20));
    return { inlineRan: window.inlineRan === true, imageOutcome, violations };`, [streamingOrigin]);
  assert.equal(outcome.inlineRan, false);
  assert.equal(outcome.imageOutcome, "refused");
  const directives = outcome.violations.map(([directive]) => directive).sort();
  assert.deepEqual(directives, ["img-src", "script-src-elem"].sort());
});

// Runs `script` inside the frame with id `frameId` and returns to the page.
async function inFrame(frameId, script) {
  const element = await app.s("POST", "/element", { using: "css selector", value: `#${frameId}` });
  await app.s("POST", "/frame", { id: element });
  try {
    return await app.executeAsync(script);
  } finally {
    await app.s("POST", "/frame/parent", {});
  }
}

async function addFrame(id, src) {
  await app.executeAsync(`
    const frame = document.createElement("iframe");
    frame.id = args[0];
    const loaded = new Promise((resolve) => frame.addEventListener("load", resolve, { once: true }));
    frame.src = args[1];
    document.body.append(frame);
    await loaded;`, [id, src]);
}

// What a frame gets when it posts a command to the bridge's channel itself, with no token and
// with a guessed one.
const postFromFrame = `
  const attempt = (message) => window.webkit.messageHandlers.quibex.postMessage(message)
    .then((value) => "answered " + value, (error) => "refused: " + (error.message ?? error));
  return {
    bridge: typeof window.__QUIBEX__,
    noToken: await attempt({ command: "engine_status", args: {} }),
    guessed: await attempt({ token: "0".repeat(64), command: "engine_status", args: {} }),
  };`;

test("a subframe of the page's own origin cannot call the bridge", async () => {
  await addFrame("own", "/index.html");
  const answer = await inFrame("own", postFromFrame);
  assert.deepEqual(answer, {
    bridge: "undefined",
    noToken: "refused: bridge call refused: not from the application's page",
    guessed: "refused: bridge call refused: not from the application's page",
  });
});

test("a loopback subframe cannot call the bridge", async () => {
  await addFrame("loopback", `${streamingOrigin}/health`);
  const answer = await inFrame("loopback", postFromFrame);
  assert.deepEqual(answer, {
    bridge: "undefined",
    noToken: "refused: bridge call refused: not from the application's page",
    guessed: "refused: bridge call refused: not from the application's page",
  });
  // The page's own calls still work after the refusals.
  assert.equal((await app.call("engine_status", {})).value.started, true);
});

test("the top frame does not leave the page's origin", async () => {
  await app.execute(`location.href = arguments[0] + "/health";`, [streamingOrigin]).catch(() => {});
  await waitFor(async () => (await app.execute("return location.href")) === "quibex://localhost/index.html" &&
                              (await app.execute("return document.readyState === 'complete' && !!window.__QUIBEX__")),
                10_000, "the page to stay or come back");
  await app.execute(`location.href = "file:///etc/passwd";`).catch(() => {});
  await app.waitForPage();
  assert.equal(await app.execute("return location.href"), "quibex://localhost/index.html");
});
