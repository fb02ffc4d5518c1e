// The page's open and save dialogs: shown on screen without holding up the page, answered with
// the user's choice.
import assert from "node:assert/strict";
import { mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { App, run, screenshots, waitFor } from "./harness.mjs";

let app;
before(async () => { app = await App.launch(); });
after(async () => { await app?.stop(); });

// Starts a dialog from the page without waiting for it; its answer lands in window.dialogAnswer.
async function startDialog(operation, options) {
  await app.execute(`
    window.dialogAnswer = undefined;
    window.__QUIBEX__.invoke(arguments[0], arguments[1]).then(
      (value) => { window.dialogAnswer = { ok: true, value }; },
      (error) => { window.dialogAnswer = { ok: false, error }; });`, [operation, options]);
  return waitFor(async () => {
    const { stdout } = await run("xdotool", ["search", "--onlyvisible", "--name", `^${options.title}$`]);
    return stdout.trim().split("\n")[0];
  }, 10_000, `the dialog "${options.title}" on screen`);
}

const dialogAnswer = () =>
  waitFor(() => app.execute("return window.dialogAnswer ?? null"), 10_000, "the dialog's answer");

test("an open dialog answers the file the user typed and chose", async () => {
  const file = join(app.root, "chosen clip.mp4");
  await writeFile(file, "x");
  const id = await startDialog("dialog.open", { title: "Pick a clip", multiple: false, directory: false });
  // The page stays responsive while the dialog is up.
  assert.equal((await app.call("engine_status", {})).value.started, false);
  try {
    await run("xdotool", ["windowfocus", "--sync", id]);
    await waitFor(async () => (await run("xdotool", ["getwindowfocus"])).stdout.trim() === id, 10_000,
                  "the dialog to have the keyboard");
    // Control-L opens the chooser's location field; Return accepts the path typed there.
    await run("xdotool", ["key", "--delay", "100", "ctrl+l"]);
    await run("xdotool", ["type", "--delay", "40", file]);
    // The chooser ignores Return while it is still reading the folder, as it would a user's;
    // the user presses it again.
    const answer = await waitFor(async () => {
      await run("xdotool", ["key", "Return"]);
      const deadline = Date.now() + 2_000;
      while (Date.now() < deadline) {
        const now = await app.execute("return window.dialogAnswer ?? null");
        if (now) return now;
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      return null;
    }, 20_000, "the dialog to accept the typed path");
    assert.deepEqual(answer, { ok: true, value: file });
  } catch (error) {
    await mkdir(screenshots, { recursive: true });
    await run("import", ["-window", "root", join(screenshots, "dialog-failure.png")]);
    throw error;
  } finally {
    // Whatever happened, the next test finds no dialog on screen.
    await app.call("test.answer_dialog", { cancel: true });
  }
});

test("the answers of open and save dialogs have the page's shapes", async () => {
  const cases = [
    ["dialog.open", { title: "Pick several", multiple: true }, { paths: ["/a/one.mp4", "/b/two.mp4"] },
     ["/a/one.mp4", "/b/two.mp4"]],
    ["dialog.open", { title: "Pick a folder", directory: true }, { paths: ["/a"] }, "/a"],
    ["dialog.open", { title: "Pick nothing", multiple: true }, { cancel: true }, null],
    ["dialog.save", { title: "Save the clip", defaultPath: "clip.mp4", filters: [{ name: "Video", extensions: ["mp4"] }] },
     { paths: ["/home/me/clip.mp4"] }, "/home/me/clip.mp4"],
    ["dialog.save", { title: "Save nothing", defaultPath: "x.bin" }, { cancel: true }, null],
  ];
  for (const [operation, options, answer, expected] of cases) {
    await startDialog(operation, options);
    assert.deepEqual(await app.call("dialog.open", { title: "A second one" }),
                     { ok: false, error: "a dialog is already open" }, options.title);
    assert.deepEqual(await app.call("test.answer_dialog", answer), { ok: true, value: null }, options.title);
    assert.deepEqual(await dialogAnswer(), { ok: true, value: expected }, options.title);
  }
  assert.deepEqual(await app.call("test.answer_dialog", { cancel: true }), { ok: false, error: "no dialog is open" });
});
