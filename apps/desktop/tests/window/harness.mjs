// Drives the real quibex binary through WebKitWebDriver: a plain client of the W3C WebDriver
// HTTP API, a private home folder per launch, bounded waits only.
import { spawn, execFile } from "node:child_process";
import { readFileSync } from "node:fs";
import { mkdtemp, mkdir, readFile } from "node:fs/promises";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";

export const run = promisify(execFile);
export const binary = process.env.QUIBEX_BINARY;
export const screenshots = process.env.QUIBEX_SCREENSHOTS;

// Waits until `probe` gives a truthy value, polling; fails after `limitMs` naming `what`.
export async function waitFor(probe, limitMs, what) {
  const deadline = Date.now() + limitMs;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// A port the kernel just handed out on 127.0.0.1. WebKitWebDriver only takes a port number, so
// there is a small window in which another process could take it; the launch retries then.
async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

export async function makeHome() {
  const root = await mkdtemp(join(tmpdir(), "quibex-window-"));
  await mkdir(join(root, "config"), { recursive: true });
  return root;
}

export function homeEnvironment(root) {
  return {
    ...process.env,
    HOME: root,
    XDG_CONFIG_HOME: join(root, "config"),
    XDG_DATA_HOME: join(root, "data"),
    XDG_CACHE_HOME: join(root, "cache"),
    // The network process must not go looking for a proxy or a portal on this bare display.
    GTK_USE_PORTAL: "0",
    NO_AT_BRIDGE: "1",
    // The program logs at info whatever this asks for: the tests check that debug lines stay out.
    QUIBEX_LOG: "debug",
  };
}

export const configFolder = (root) => join(root, "config", "app.quibex.desktop");
export const logFile = (root) => join(root, "data", "app.quibex.desktop", "logs", "quibex.log");

class Driver {
  constructor(base, process) {
    this.base = base;
    this.process = process;
  }

  async request(method, path, body, limitMs = 150_000) {
    const response = await fetch(this.base + path, {
      method,
      signal: AbortSignal.timeout(limitMs),
      headers: body === undefined ? {} : { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const answer = await response.json();
    if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(answer.value)}`);
    return answer.value;
  }
}

export class App {
  constructor(root, driver, session) {
    this.root = root;
    this.driver = driver;
    this.session = session;
  }

  static async launch(root) {
    root ??= await makeHome();
    for (let attempt = 1; ; ++attempt) {
      const port = await freePort();
      const child = spawn("WebKitWebDriver", [`--port=${port}`], {
        env: homeEnvironment(root),
        stdio: ["ignore", "pipe", "inherit"],
      });
      // The program's standard output, which the driver passes on.
      const output = [];
      child.stdout.on("data", (chunk) => output.push(chunk));
      const exited = new Promise((resolve) => child.once("exit", () => resolve(true)));
      const driver = new Driver(`http://127.0.0.1:${port}`, child);
      try {
        await waitFor(
          () => Promise.race([exited.then(() => { throw new Error("WebKitWebDriver exited"); }),
                              driver.request("GET", "/status").then((status) => status.ready)]),
          10_000, "WebKitWebDriver");
      } catch (error) {
        child.kill("SIGKILL");
        if (attempt < 3) continue;
        throw error;
      }
      const created = await driver.request("POST", "/session", {
        capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args: ["--automation"] } } },
      });
      const app = new App(root, driver, created.sessionId);
      app.output = () => Buffer.concat(output).toString();
      await app.s("POST", "/timeouts", { script: 120_000 });
      await app.waitForPage();
      return app;
    }
  }

  s(method, path, body) {
    return this.driver.request(method, `/session/${this.session}${path}`, body);
  }

  async waitForPage() {
    await waitFor(() => this.execute("return document.readyState === 'complete' && !!window.__QUIBEX__"), 20_000,
                  "the page and its bridge");
  }

  execute(script, args = []) {
    return this.s("POST", "/execute/sync", { script, args });
  }

  // `script` is the body of an async function; its result is the answer.
  executeAsync(script, args = []) {
    return this.s("POST", "/execute/async", {
      script: `const done = arguments[arguments.length - 1];
               (async (...args) => { ${script} })(...Array.from(arguments).slice(0, -1))
                 .then((value) => done({ ok: true, value }), (error) => done({ ok: false, error: String(error) }));`,
      args,
    }).then((answer) => {
      if (!answer.ok) throw new Error(`page script failed: ${answer.error}`);
      return answer.value;
    });
  }

  // A bridge call made by the page: { ok, value } or { ok: false, error }.
  call(command, args) {
    return this.executeAsync(
      `return window.__QUIBEX__.invoke(args[0], args[1]).then((value) => ({ ok: true, value }),
                                                              (error) => ({ ok: false, error }));`,
      [command, args]);
  }

  async log() {
    return readFile(logFile(this.root), "utf8").catch(() => "");
  }

  // The process ids of every run of the program in this home, from its log.
  async pids() {
    return [...(await this.log()).matchAll(/\[window\] Quibex \S+ starting, pid (\d+)/g)].map((m) => Number(m[1]));
  }

  // Ends the session, the driver and the program, each bounded in time.
  async stop() {
    const pids = await this.pids();
    await this.driver.request("DELETE", `/session/${this.session}`, undefined, 10_000).catch(() => {});
    await endProcess(this.driver.process.pid, () => this.driver.process.exitCode !== null ||
                                                    this.driver.process.signalCode !== null);
    for (const pid of pids) await endProcess(pid);
    this.driver.process.stdout?.destroy();
  }
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// Asks a process to end, then makes it. A process whose parent is gone may linger as a zombie
// until it is reaped; it counts as ended when its state says so.
async function endProcess(pid, ended = () => !alive(pid) || zombie(pid)) {
  if (ended()) return;
  try { process.kill(pid, "SIGTERM"); } catch { return; }
  try {
    await waitFor(ended, 5_000, `process ${pid} to end`);
  } catch {
    try { process.kill(pid, "SIGKILL"); } catch {}
  }
}

function zombie(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2).startsWith("Z");
  } catch {
    return true;
  }
}

// The settings record for an engine storing under `root`, on any free port, with no peers.
export function settings(root) {
  return { data_dir: join(root, "storage"), quota_bytes: 1_000_000_000, bootstrap_addrs: [], listen_port: 0,
           privacy_mode: "normal", tor_socks_port: null };
}

// The visible top-level window named exactly "Quibex", as an X window id.
export async function quibexWindow() {
  return waitFor(async () => {
    const { stdout } = await run("xdotool", ["search", "--onlyvisible", "--name", "^Quibex$"]);
    return stdout.trim().split("\n")[0];
  }, 10_000, "the Quibex window");
}
