// The parts a browser test of the toolbox console runs against, all on
// loopback with ephemeral ports: a local HTTP service that records the exact
// bytes it receives, the project's tunnel server with one HTTP tunnel to it,
// the built client in terminal mode, and Debian's chromium.

import {spawn, execFile} from "node:child_process";
import {EventEmitter, once} from "node:events";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import readline from "node:readline";

import {chromium} from "playwright-core";

// Bounds a broken run; a healthy one never waits this long.
export const STUCK_MS = 20000;

export const TOKEN = "browser-token";
export const DOMAIN = "web.browser.localhost";

export function parseArgs(argv) {
  const args = {};
  for (let i = 0; i < argv.length; i++) {
    const m = /^--([a-z-]+)(?:=(.*))?$/.exec(argv[i]);
    if (!m) continue;
    args[m[1]] = m[2] !== undefined ? m[2] : argv[++i];
  }
  for (const key of ["client", "server", "make-certs", "artifacts"]) {
    if (!args[key]) throw new Error(`missing --${key}`);
  }
  args.chromium = args.chromium || "chromium";
  return args;
}

// Polls `probe` until it returns a truthy value, which it then resolves
// with. For state that sends no event (the page's DOM, a process's files).
export async function until(what, probe, timeoutMs = STUCK_MS) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}` + (last ? `: ${last.message}` : ""));
    }
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

function withTimeout(promise, what, timeoutMs = STUCK_MS) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), timeoutMs);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// ---- the local service ----

const REASONS = {200: "OK", 201: "Created", 202: "Accepted", 404: "Not Found", 500: "Internal Server Error"};

// Splits one HTTP/1.x request; null until `buf` holds all of it.
function parseRequest(buf) {
  const headEnd = buf.indexOf("\r\n\r\n");
  if (headEnd < 0) return null;
  const lines = buf.subarray(0, headEnd).toString("utf8").split("\r\n");
  const [method, target] = lines[0].split(" ");
  const headers = lines.slice(1).map((line) => {
    const colon = line.indexOf(":");
    return [line.slice(0, colon), line.slice(colon + 1).trim()];
  });
  const length = Number(headers.find(([n]) => n.toLowerCase() === "content-length")?.[1] || 0);
  const bodyStart = headEnd + 4;
  if (buf.length < bodyStart + length) return null;
  return {
    raw: buf.subarray(0, bodyStart + length),
    method,
    target,
    headers,
    body: buf.subarray(bodyStart, bodyStart + length),
  };
}

export function header(request, name) {
  const found = request.headers.find(([n]) => n.toLowerCase() === name.toLowerCase());
  return found ? found[1] : undefined;
}

// Answers every request with a small JSON echo, with the status the request
// asks for in X-Reply-Status, and records what it received.
export class LocalService extends EventEmitter {
  constructor() {
    super();
    this.requests = [];
    this.server = net.createServer((socket) => this.serve(socket));
  }

  async start() {
    this.server.listen(0, "127.0.0.1");
    await once(this.server, "listening");
    this.port = this.server.address().port;
  }

  serve(socket) {
    let buf = Buffer.alloc(0);
    socket.on("error", () => {});
    socket.on("data", (chunk) => {
      buf = Buffer.concat([buf, chunk]);
      const request = parseRequest(buf);
      if (!request) return;
      this.requests.push(request);
      this.emit("request", request);
      socket.end(this.answer(request));
    });
  }

  answer(request) {
    const status = Number(header(request, "X-Reply-Status") || 200);
    const body = Buffer.from(JSON.stringify({
      method: request.method,
      path: request.target,
      length: request.body.length,
      big: 12345678901234567890n.toString(),
    }).replace('"big":"12345678901234567890"', '"big":12345678901234567890'));
    const head = [
      `HTTP/1.1 ${status} ${REASONS[status] || "Whatever"}`,
      "Content-Type: application/json",
      `Content-Length: ${body.length}`,
      "X-Service: local",
      "Connection: close",
      "", "",
    ].join("\r\n");
    return Buffer.concat([Buffer.from(head), body]);
  }

  // The next request that satisfies `predicate`, counting those already
  // received after index `from`.
  async next(predicate, from = 0, what = "a request at the local service") {
    const seen = this.requests.slice(from).find(predicate);
    if (seen) return seen;
    return withTimeout(new Promise((resolve) => {
      const listener = (request) => {
        if (!predicate(request)) return;
        this.off("request", listener);
        resolve(request);
      };
      this.on("request", listener);
    }), what);
  }

  stop() {
    if (this.server.listening) this.server.close();
  }
}

// ---- visitors ----

// Sends `raw` to 127.0.0.1:`port` and resolves with every byte of the answer
// when the other side closes.
export function rawExchange(port, raw) {
  return withTimeout(new Promise((resolve, reject) => {
    const socket = net.connect(port, "127.0.0.1");
    const chunks = [];
    socket.on("connect", () => socket.write(raw));
    socket.on("data", (chunk) => chunks.push(chunk));
    socket.on("error", (e) => (e.code === "ECONNRESET" ? resolve(Buffer.concat(chunks)) : reject(e)));
    socket.on("close", () => resolve(Buffer.concat(chunks)));
  }), `an answer from port ${port}`);
}

// One visit through the HTTP tunnel: a request with the given parts, written
// in one piece so that the tunnel's first DATA holds all of it.
export function buildRequest({method = "GET", target = "/", headers = [], body = Buffer.alloc(0),
                              port}) {
  const lines = [`${method} ${target} HTTP/1.1`, `Host: ${DOMAIN}:${port}`];
  for (const [name, value] of headers) lines.push(`${name}: ${value}`);
  if (body.length > 0) lines.push(`Content-Length: ${body.length}`);
  lines.push("Connection: close", "", "");
  return Buffer.concat([Buffer.from(lines.join("\r\n"), "utf8"), Buffer.from(body)]);
}

// ---- processes ----

function run(file, args, options = {}) {
  return new Promise((resolve, reject) => {
    execFile(file, args, {timeout: 60000, ...options}, (error, stdout, stderr) => {
      if (error) reject(new Error(`${file} failed: ${error.message}\n${stderr}`));
      else resolve({stdout, stderr});
    });
  });
}

// The environment of the processes under test: nothing leaves the machine.
function loopbackEnv() {
  const env = {...process.env, QUOBEL_UPDATE_TEST_ENDPOINT: "https://127.0.0.1:9/update"};
  for (const key of Object.keys(env)) {
    if (/^(http|https|all|no)_proxy$/i.test(key)) delete env[key];
  }
  return env;
}

export function shellEnv() {
  return loopbackEnv();
}

// Resolves with the first line of `stream` that matches `pattern`, as a
// match; every line also goes to `logFile`.
function lineMatching(stream, pattern, logFile, what) {
  const lines = readline.createInterface({input: stream});
  const log = fs.createWriteStream(logFile);
  let resolveMatch;
  const match = new Promise((resolve) => (resolveMatch = resolve));
  lines.on("line", (line) => {
    log.write(line + "\n");
    const m = pattern.exec(line);
    if (m) resolveMatch(m);
  });
  return withTimeout(match, what);
}

export class Processes {
  constructor(work) {
    this.work = work;
    this.children = [];
  }

  spawn(file, args, options) {
    const child = spawn(file, args, {stdio: ["ignore", "pipe", "pipe"], env: loopbackEnv(), ...options});
    this.children.push(child);
    return child;
  }

  async startTunnelServer(args, localPort) {
    await run(args["make-certs"], [path.join(this.work, "certs")]);
    const config = path.join(this.work, "server.yaml");
    fs.writeFileSync(config, `\
listen: 127.0.0.1:0
http_listen: 127.0.0.1:0
admin_listen: 127.0.0.1:0
cert_file: certs/server-chain.pem
key_file: certs/server.key
client_ca_file: certs/ca.pem
accounts:
  - token: ${TOKEN}
    tunnels:
      - proxy_type: HTTP
        local_port: ${localPort}
        domain: ${DOMAIN}
`);
    const server = this.spawn(args.server, [config]);
    server.stderr.pipe(fs.createWriteStream(path.join(this.work, "server.log")));
    const m = await lineMatching(server.stdout, /^\{.*\}$/, path.join(this.work, "server.out"),
                                 "the tunnel server's ports");
    return JSON.parse(m[0]);
  }

  // Starts the client in terminal mode with its log on standard output;
  // resolves with the console's port.
  async startClient(args, tlsPort) {
    const dir = path.join(this.work, "client");
    fs.mkdirSync(dir, {recursive: true});
    fs.writeFileSync(path.join(dir, "quobel.conf"), `\
server_addr: 127.0.0.1:${tlsPort}
auth_token: ${TOKEN}
update_endpoint: ""
log_to: stdout
log_level: info
tls_cert_file: ../certs/client.pem
tls_key_file: ../certs/client.key
tls_ca_file: ../certs/ca.pem
`, {mode: 0o600});
    const client = this.spawn(args.client, ["-gui=false", "-log=stdout", "-log-level=info", "-config", "quobel.conf"],
                              {cwd: dir});
    client.stderr.pipe(fs.createWriteStream(path.join(this.work, "client.err")));
    const m = await lineMatching(client.stdout, /web interface started: http:\/\/localhost:(\d+)/,
                                 path.join(this.work, "client.log"), "the console's start line");
    return Number(m[1]);
  }

  async stop() {
    for (const child of this.children) {
      if (child.exitCode !== null || child.signalCode !== null) continue;
      child.kill("SIGTERM");
      const ended = once(child, "exit");
      const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
      await ended;
      clearTimeout(timer);
    }
  }
}

// One line command on the tunnel server's admin port; resolves with the
// answer line.
export function adminCommand(port, command) {
  return withTimeout(new Promise((resolve, reject) => {
    const socket = net.connect(port, "127.0.0.1");
    let text = "";
    socket.on("connect", () => socket.write(command + "\n"));
    socket.on("data", (chunk) => {
      text += chunk;
      if (!text.includes("\n")) return;
      socket.end();
      resolve(text.split("\n")[0]);
    });
    socket.on("error", reject);
  }), `the admin answer to ${command}`);
}

// Waits until the tunnel server has the client's control connection; the
// server announces nothing, so its counters are read.
export async function waitOnline(adminPort) {
  await until("the client's control connection", async () => {
    const stats = JSON.parse(await adminCommand(adminPort, "stats"));
    return stats.control_connections >= 1;
  });
}

// ---- the browser ----

export const CHROMIUM_FLAGS = [
  "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];

export async function launchBrowser(executable, work) {
  const profile = fs.mkdtempSync(path.join(work, "profile-"));
  return chromium.launchPersistentContext(profile, {
    executablePath: executable,
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: {width: 1360, height: 860},
    permissions: ["clipboard-read", "clipboard-write"],
  });
}

export {run};
