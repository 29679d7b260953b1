// Starts the program under test (the development harness, which is the program's own start-up
// plus serial ports named on its command line) and the rig that holds its peers: simulated
// community sites and simulated gadgets on pseudo-terminals.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
export const buildDir = process.env.OVELIO_BUILD_DIR || path.join(root, "build");

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// The first line a child prints, or its standard error when it ends first.
function firstLine(child, what) {
  return new Promise((resolve, reject) => {
    let err = "";
    child.stderr.on("data", (d) => {
      err += d;
    });
    const lines = readline.createInterface({ input: child.stdout });
    lines.once("line", (line) => resolve(line));
    child.once("exit", (code) => reject(new Error(`${what} ended (${code}) before it started: ${err}`)));
  });
}

function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(child.exitCode);
  return new Promise((resolve) => {
    child.once("exit", (code) => resolve(code));
    child.kill("SIGTERM");
  });
}

export async function startRig() {
  const dir = tempDir("ovelio-rig-");
  const child = spawn(path.join(buildDir, "tools/rig/rig"), [`--dir=${dir}`], { stdio: ["pipe", "pipe", "pipe"] });
  const url = await firstLine(child, "the rig");
  async function call(method, p, body) {
    const init = { method };
    if (body !== undefined) init.body = body instanceof Uint8Array || Buffer.isBuffer(body) ? body : JSON.stringify(body);
    const res = await fetch(url + p, init);
    if (!res.ok) throw new Error(`rig ${method} ${p}: ${res.status} ${await res.text()}`);
    return res;
  }
  const json = async (method, p, body) => (await call(method, p, body)).json();
  return {
    dir,
    port: (name) => path.join(dir, name),
    async site(options) {
      return json("POST", "/sites", options);
    },
    async siteScript(id, fault) {
      return json("POST", `/sites/${id}/script`, fault);
    },
    async siteClear(id) {
      return json("POST", `/sites/${id}/clear`, {});
    },
    async siteRelease(id) {
      return json("POST", `/sites/${id}/release`, {});
    },
    async gadget(options = {}) {
      const g = await json("POST", "/gadgets", options);
      const id = g.id;
      return {
        id,
        plug: (name) => json("POST", `/gadgets/${id}/plug`, { path: name }),
        unplug: () => json("POST", `/gadgets/${id}/unplug`, {}),
        unplugOnWrite: (offset) => json("POST", `/gadgets/${id}/unplug-on-write`, { offset }),
        boot: () => json("POST", `/gadgets/${id}/boot`, {}),
        slowReplies: (op, ms, times) => json("POST", `/gadgets/${id}/slow-replies`, { op, ms, times }),
        slowWrites: (ms, times) => json("POST", `/gadgets/${id}/slow-replies`, { op: 0x11, ms, times }),
        clearLog: () => json("POST", `/gadgets/${id}/clear-log`, {}),
        write: (offset, bytes) => call("PUT", `/gadgets/${id}/flash?offset=${offset}`, bytes),
        read: async (offset, length) => Buffer.from(await (await call("GET", `/gadgets/${id}/flash?offset=${offset}&length=${length}`)).arrayBuffer()),
        touched: async (begin, end) => (await json("GET", `/gadgets/${id}/touched?begin=${begin}&end=${end}`)).touched,
      };
    },
    async stop() {
      await stopChild(child);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The program, headless, with a home and a state folder of its own; `env` adds to its environment.
export async function startProgram({ origin, ports = [], work, env = {} }) {
  const home = path.join(work, "home");
  fs.mkdirSync(path.join(home, "Documents"), { recursive: true });
  const args = ["-headless", "-origin", origin, "-state-dir", path.join(work, "state")];
  for (const p of ports) args.push("--port", p);
  const child = spawn(path.join(buildDir, "tools/harness/ovelio-harness"), args, {
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, ".config"), LANG: "C.UTF-8", LANGUAGE: "", ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let log = "";
  const line = await firstLine(child, "the program");
  child.stderr.on("data", (d) => {
    log += d;
  });
  const m = line.match(/(http:\/\/127\.0\.0\.1:\d+)\/$/);
  if (!m) throw new Error(`unexpected announce line: ${line}`);
  const url = m[1];
  const page = await (await fetch(url + "/")).text();
  const token = page.match(/name="vovud-token" content="([0-9a-f]{48})"/)[1];
  // An API call; asked again, as the page does, while the answer is that the library's index
  // is still being read.
  async function api(p, body) {
    const init = { headers: { "X-Vezed-Token": token } };
    if (body !== undefined) {
      init.method = "POST";
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    for (;;) {
      const res = await fetch(`${url}/api/${p}`, init);
      const text = await res.text();
      const data = text ? JSON.parse(text) : undefined;
      if (res.status === 503 && data && data.code === "loading") {
        await new Promise((r) => setTimeout(r, 50));
        continue;
      }
      if (!res.ok) throw Object.assign(new Error(`${p}: ${res.status} ${text}`), { data });
      return data;
    }
  }
  // Reads the state until it satisfies `done`; the waiting ends with the event, or fails after
  // a generous outer limit.
  async function waitState(done, what, limitMs = 240000) {
    const end = Date.now() + limitMs;
    for (;;) {
      const st = await api("state");
      if (done(st)) return st;
      if (Date.now() > end) throw new Error(`${what} did not happen: ${JSON.stringify(st)}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  return {
    url,
    token,
    home,
    api,
    waitState,
    log: () => log,
    async stop() {
      return stopChild(child);
    },
  };
}

// The environment that loads the hold shim (tools/hold_index) with the given settings into the
// program. The sanitizer's runtime then no longer loads first, which it would otherwise refuse.
function holdEnv(settings) {
  const asan = process.env.ASAN_OPTIONS;
  return {
    LD_PRELOAD: path.join(buildDir, "tools/hold_index/libhold_index_preload.so"),
    ASAN_OPTIONS: (asan ? asan + ":" : "") + "verify_asan_link_order=0",
    ...settings,
  };
}

// The environment that makes the program hold every read of a library's index while the file
// `hold` exists; `${hold}.held` exists while a read waits.
export function holdIndexEnv(hold) {
  return holdEnv({ OVELIO_TEST_HOLD_INDEX: hold });
}

// The environment that makes the program hold every opening of a file named `name` while the
// file `hold` exists; `${hold}.held` exists while an opening waits.
export function holdOpenEnv(hold, name) {
  return holdEnv({ OVELIO_TEST_HOLD_OPEN: hold, OVELIO_TEST_HOLD_OPEN_NAME: name });
}

// A library synced from the site into folder `dir`, by a program of its own that then stops.
export async function syncLibrary({ origin, dir, work }) {
  const program = await startProgram({ origin, work });
  try {
    await program.api("library/set", { dir, mode: "switch" });
    await program.api("sync/start", {});
    const st = await program.waitState((s) => !s.sync.running && s.sync.phase !== "idle", "the sync's end");
    if (st.sync.phase !== "done") throw new Error(`sync ended ${st.sync.phase}: ${st.sync.error}`);
    return st;
  } finally {
    await program.stop();
  }
}
