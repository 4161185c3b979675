// The toolbox console page in Debian's chromium, against the built client
// carrying real traffic through the project's tunnel server to a local
// service. The page's timers run on a paused fake clock that the steps
// advance, so a "3-second poll" is one step of the clock, not a wait.
//
//   node toolbox_page.test.mjs --client BIN --server BIN --make-certs SCRIPT
//                              --artifacts DIR [--chromium BIN]

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {after, before, test} from "node:test";

import {
  DOMAIN, LocalService, Processes, buildRequest, header, launchBrowser, parseArgs, rawExchange,
  run, shellEnv, until, waitOnline,
} from "./support.mjs";

const args = parseArgs(process.argv.slice(2));
const REQUEST_POLL_MS = 3000;
const HIT_POLL_MS = 5000;
const MESSAGE_MS = 4000;

const env = {};  // what the steps share: ports, processes, the page
let page;

before(async () => {
  // Logs and the processes' files stay beside the screenshots for a look
  // after a failure.
  env.work = path.join(args.artifacts, "work");
  fs.rmSync(env.work, {recursive: true, force: true});
  fs.mkdirSync(env.work, {recursive: true});
  env.service = new LocalService();
  await env.service.start();
  env.procs = new Processes(env.work);
  env.ports = await env.procs.startTunnelServer(args, env.service.port);
  env.consolePort = await env.procs.startClient(args, env.ports.tls);
  env.console = `http://localhost:${env.consolePort}`;
  env.browser = await launchBrowser(args.chromium, env.work);
  page = env.browser.pages()[0] || (await env.browser.newPage());
  env.calls = [];
  page.on("request", (r) => env.calls.push(r.url()));
  page.on("pageerror", (e) => (env.pageErrors = (env.pageErrors || []).concat(e.message)));
  // Paused before the page loads: its polls run only when a step says so.
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 1000);
  await page.goto(env.console + "/");
});

after(async () => {
  await env.browser?.close();
  await env.procs?.stop();
  env.service?.stop();
});

// ---- helpers ----

const tick = (ms) => page.clock.runFor(ms);
const text = (selector) => page.locator(selector).first().textContent();
const screenshot = (name) => page.screenshot({path: path.join(args.artifacts, name), fullPage: true});

function callsSince(mark, pathPrefix) {
  return env.calls.slice(mark).filter((url) => new URL(url).pathname.startsWith(pathPrefix));
}

// A visit through the HTTP tunnel, and the same request as the local
// service received it.
async function visit(parts) {
  const from = env.service.requests.length;
  const raw = buildRequest({port: env.ports.http, ...parts});
  const answer = await rawExchange(env.ports.http, raw);
  assert.match(answer.toString("latin1"), /^HTTP\/1\.1 \d{3} /, "the local service answered");
  return env.service.next(() => true, from);
}

// Waits until the console holds a capture of `target`, then lets the page's
// poll run once: the row must be there after that one poll.
async function visitAndPoll(parts) {
  const received = await visit(parts);
  const id = await until(`the capture of ${parts.target}`, async () => {
    const list = await (await fetch(env.console + "/api/requests")).json();
    return list.find((r) => r.url === parts.target)?.id;
  });
  await tick(REQUEST_POLL_MS);
  await until(`the row of ${parts.target} after one poll`,
              async () => (await listRows()).some((r) => r.id === id));
  return {id, received};
}

function listRows() {
  return page.$$eval("#req-list .req-row", (rows) => rows.map((row) => ({
    id: row.dataset.id,
    method: row.querySelector(".badge").textContent,
    url: row.querySelector(".req-url").textContent,
    title: row.querySelector(".req-url").title,
    time: row.querySelector(".req-time").textContent,
    selected: row.classList.contains("selected"),
    cut: row.querySelector(".req-url").scrollWidth > row.querySelector(".req-url").clientWidth,
  })));
}

const selectRow = (id) => page.click(`#req-list .req-row[data-id="${id}"]`);

function detailText() {
  return page.locator("#detail").innerText();
}

// The part of the view below a label ("请求头:", "请求体:").
function blockAfter(label) {
  return page.evaluate((label) => {
    const labels = [...document.querySelectorAll("#detail .label")];
    const found = labels.find((l) => l.textContent === label);
    return found ? found.nextElementSibling.textContent : null;
  }, label);
}

const JSON_BODY = '{"id":12345678901234567890,"price":1.50,"s":"a\\"b,c:d","list":[],"o":{},' +
                  '"nested":[1,{"k":null}]}';
const JSON_PRETTY = [
  "{",
  '  "id": 12345678901234567890,',
  '  "price": 1.50,',
  '  "s": "a\\"b,c:d",',
  '  "list": [],',
  '  "o": {},',
  '  "nested": [',
  "    1,",
  "    {",
  '      "k": null',
  "    }",
  "  ]",
  "}",
].join("\n");
const BINARY_BODY = Buffer.from([0xff, 0xfe, 0x00, 0x01, 0x80, 0x0a, 0x27, 0x22]);

// ---- the replay tab ----

test("a fresh page: no requests, the hint, the target field empty, only same-origin loads",
     async () => {
  assert.equal(await page.title(), "Quobel · 工具箱");
  assert.equal(await page.getAttribute("html", "lang"), "zh-CN");
  await until("the first list load", async () => callsSince(0, "/api/requests").length === 1);
  assert.equal(await text("#req-count"), "(0)");
  assert.equal((await listRows()).length, 0);
  assert.equal(await text("#detail"), "👈 点击左侧请求查看详情并重放");
  assert.equal(await page.inputValue("#target"), "");
  assert.equal(await page.getAttribute("#target", "placeholder"), "选中请求后自动填入");
  assert.ok(await page.evaluate(() => document.querySelector("header img").naturalWidth > 0),
            "the logo loaded");
  for (const url of env.calls) {
    assert.equal(new URL(url).origin, env.console, `${url} is same-origin`);
  }
  assert.deepEqual([...new Set(env.calls.map((u) => new URL(u).pathname))].sort(),
                   ["/", "/api/requests", "/logo.png"]);
});

test("a visit appears within one poll, newest first, and the highlight follows its id",
     async () => {
  await waitOnline(env.ports.admin);

  const longPath = "/first?" + "q=a-rather-long-query-value&".repeat(8);
  const first = await visitAndPoll({target: longPath});
  const second = await visitAndPoll({method: "POST", target: "/api/json",
                                     headers: [["Content-Type", "application/json"],
                                               ["X-Reply-Status", "201"],
                                               ["X-Multi", "a"], ["X-Multi", "b"]],
                                     body: Buffer.from(JSON_BODY)});
  env.jsonRequest = second;
  let rows = await listRows();
  assert.deepEqual(rows.map((r) => r.id), [second.id, first.id], "newest first");
  assert.equal(await text("#req-count"), "(2)");
  assert.equal(rows[0].method, "POST");
  assert.match(rows[0].time, /^\d\d:\d\d:\d\d$/);
  assert.equal(rows[1].title, longPath, "the full URL as tool tip");
  assert.ok(rows[1].cut, "a long URL is cut");

  await selectRow(first.id);
  assert.equal(await page.inputValue("#target"), `http://${DOMAIN}:${env.ports.http}`);
  const view = await detailText();

  const third = await visitAndPoll({target: "/third"});
  await tick(REQUEST_POLL_MS);
  rows = await listRows();
  assert.deepEqual(rows.map((r) => r.id), [third.id, second.id, first.id]);
  assert.deepEqual(rows.filter((r) => r.selected).map((r) => r.id), [first.id],
                   "the highlight stays on the selected request");
  assert.equal(await detailText(), view, "polls leave the detail pane alone");
});

test("view mode: the tunnel box, headers joined by \", \", JSON re-indented exactly", async () => {
  await selectRow(env.jsonRequest.id);
  const view = await detailText();
  for (const part of ["公网地址:", `${DOMAIN}:${env.ports.http}`, "本地地址:",
                      `127.0.0.1:${env.service.port}`, "协议:", "HTTP"]) {
    assert.ok(view.includes(part), `the tunnel box shows ${part}`);
  }
  assert.equal(await blockAfter("请求方法:"), "POST /api/json");
  const headers = (await blockAfter("请求头:")).split("\n");
  assert.ok(headers.includes("X-Multi: a, b"), headers.join("\n"));
  assert.ok(headers.includes("Content-Type: application/json"));
  assert.equal(await blockAfter("请求体:"), JSON_PRETTY);
  const buttons = await page.locator("#detail .actions button").allTextContents();
  assert.deepEqual(buttons, ["🔄 重放此请求", "⚡ 快速重放(原请求)", "复制为 curl"]);
});

test("view mode: a body that is not text shows its size as binary", async () => {
  const binary = await visitAndPoll({method: "POST", target: "/upload",
                                     headers: [["Content-Type", "application/octet-stream"]],
                                     body: BINARY_BODY});
  env.binaryRequest = binary;
  await selectRow(binary.id);
  assert.equal(await blockAfter("请求体:"), `[Binary ${BINARY_BODY.length} bytes]`);
  const empty = (await listRows()).find((r) => r.url === "/third");
  await selectRow(empty.id);
  assert.equal(await blockAfter("请求体:"), null, "no body, no body block");
});

test("quick replay: the exact original bytes reach the local service; one box per press",
     async () => {
  await selectRow(env.jsonRequest.id);
  for (let press = 1; press <= 2; press++) {
    const from = env.service.requests.length;
    await page.click("text=⚡ 快速重放(原请求)");
    const replayed = await env.service.next(() => true, from);
    assert.ok(replayed.raw.equals(env.jsonRequest.received.raw), "byte for byte");
    await until("the replay box", async () =>
      (await page.locator("#detail .result .status").count()) === press);
  }
  const box = page.locator("#detail .result").last();
  assert.equal(await box.locator(".status").textContent(), "201");
  assert.match(await box.locator(".status").getAttribute("class"), /\bs-2xx\b/);
  const body = await box.locator("pre").textContent();
  assert.ok(body.startsWith('{\n  "method": "POST",\n  "path": "/api/json"'), body);
  assert.ok(body.includes('"big": 12345678901234567890'), "numbers keep their spelling");
});

async function openEditMode(id) {
  await selectRow(id);
  await page.click("text=🔄 重放此请求");
}

function headerRowInputs() {
  return page.$$eval("#edit-headers .header-row", (rows) =>
    rows.map((row) => [...row.querySelectorAll("input")].map((i) => i.value)));
}

async function setHeaderRow(index, name, value) {
  const row = page.locator("#edit-headers .header-row").nth(index);
  await row.locator("input").nth(0).fill(name);
  await row.locator("input").nth(1).fill(value);
}

async function sendCustom() {
  await page.click("text=📨 发送请求");
  await until("the answer", async () =>
    (await page.locator("#edit-answer .status-line, #edit-answer .error").count()) > 0);
}

// Sends the form; resolves with the request as the local service got it.
async function sendAndWait() {
  const from = env.service.requests.length;
  await sendCustom();
  return env.service.next(() => true, from);
}

test("edit mode: presets, then a changed method, path, headers and body are sent", async () => {
  await openEditMode(env.jsonRequest.id);
  assert.equal(await page.inputValue("#edit-method"), "POST");
  assert.equal(await page.inputValue("#edit-path"), "/api/json");
  assert.equal(await page.inputValue("#edit-body"), JSON_PRETTY);
  const presets = await headerRowInputs();
  assert.ok(presets.some(([n, v]) => n === "X-Multi" && v === "a, b"), JSON.stringify(presets));
  assert.deepEqual(await page.$$eval("#edit-method option", (os) => os.map((o) => o.value)),
                   ["GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"]);

  await page.selectOption("#edit-method", "PUT");
  await page.fill("#edit-path", "edited/path?x=1");
  const multi = presets.findIndex(([n]) => n === "X-Multi");
  await page.locator("#edit-headers .header-row").nth(multi).locator("text=✕").click();
  const status = (await headerRowInputs()).findIndex(([n]) => n === "X-Reply-Status");
  await setHeaderRow(status, "X-Reply-Status", "202");
  for (const [name, value] of [["  X-Added  ", " spaced value "], ["X-Dup", "first"],
                               ["x-dup", "second"], ["   ", "ignored"]]) {
    await page.click("text=+ 添加头部");
    await setHeaderRow((await headerRowInputs()).length - 1, name, value);
  }
  await page.fill("#edit-body", "changed body\n");
  const received = await sendAndWait();

  assert.equal(received.method, "PUT");
  assert.equal(received.target, "/edited/path?x=1");
  assert.equal(header(received, "X-Multi"), undefined, "the removed row is not sent");
  assert.equal(header(received, "X-Added"), "spaced value",
               "name trimmed; the value as typed (HTTP drops its outer blanks)");
  assert.deepEqual(received.headers.filter(([n]) => n.toLowerCase() === "x-dup"),
                   [["X-Dup", "second"]], "the later row wins whatever its letter case");
  assert.equal(received.body.toString(), "changed body\n");

  const answer = page.locator("#edit-answer");
  assert.equal(await answer.locator(".status").textContent(), "202");
  assert.match(await answer.locator(".status").getAttribute("class"), /\bs-2xx\b/);
  const line = await answer.locator(".status-line").innerText();
  assert.match(line, /202 Accepted/);
  assert.match(line, /⏱️ \d+ ms/);
  const sent = env.service.answer(received);
  const sentBody = sent.subarray(sent.indexOf("\r\n\r\n") + 4);
  assert.match(line, new RegExp(`📦 ${sentBody.length} B`));
  const body = await answer.locator("#answer-body").textContent();
  assert.ok(body.startsWith('{\n  "method": "PUT",\n  "path": "/edited/path?x=1"'), body);
  assert.ok(await answer.locator("#answer-headers").isHidden(), "响应体 is shown first");
  await answer.locator("text=响应头").click();
  const headers = JSON.parse(await answer.locator("#answer-headers").textContent());
  assert.equal(headers["X-Service"], "local");
  await screenshot("replay-edit.png");
});

test("edit mode: GET and HEAD drop the body; 取消 goes back to the view", async () => {
  for (const method of ["GET", "HEAD"]) {
    await page.selectOption("#edit-method", method);
    await page.fill("#edit-body", "this must not be sent");
    const received = await sendAndWait();
    assert.equal(received.method, method);
    assert.equal(received.body.length, 0);
    assert.equal(header(received, "Content-Length") || "0", "0");
  }
  await page.click("text=取消");
  assert.equal(await blockAfter("请求方法:"), "POST /api/json", "edits dropped");
});

// ---- escaping ----

const XSS = {
  path: '/xss/"><svg/onload=window.__pwned=3><script>window.__pwned=2</script>',
  header: '<img src=x onerror=window.__pwned=1> "><script>window.__pwned=2</script>',
  body: '"><img src=x onerror=window.__pwned=4><script>window.__pwned=5</script>',
};

test("markup in a captured request is shown as text and never runs", async () => {
  const evil = await visitAndPoll({method: "POST", target: XSS.path,
                                   headers: [["X-Evil", XSS.header]], body: Buffer.from(XSS.body)});
  await selectRow(evil.id);
  await page.click("text=⚡ 快速重放(原请求)");
  await until("the replay box", async () => (await page.locator("#detail .result .status").count()) === 1);
  await page.click("text=🔄 重放此请求");
  await sendCustom();
  await page.click("text=取消");
  await page.click("text=⚡ 快速重放(原请求)");
  await until("the replay box", async () => (await page.locator("#detail .result .status").count()) === 1);

  const view = await detailText();
  assert.ok(view.includes(XSS.path), "the path as text");
  assert.ok(view.includes("X-Evil: " + XSS.header), "the header as text");
  assert.ok(view.includes(XSS.body), "the body as text");
  assert.ok((await listRows()).some((r) => r.url === XSS.path && r.title === XSS.path));
  const injected = await page.evaluate(() => ({
    flag: window.__pwned,
    images: document.querySelectorAll("img").length,
    svgs: document.querySelectorAll("svg").length,
    scripts: document.querySelectorAll("script").length,
  }));
  assert.deepEqual(injected, {flag: undefined, images: 1, svgs: 0, scripts: 1},
                   "no payload ran; the logo and the page's own script are all there is");
});

// ---- copy as curl ----

const CURL_CASES = [
  {
    name: "quotes, newlines, shell syntax and non-ASCII",
    method: "PATCH",
    target: "/curl/it's%20\"q\"?name=%E4%B8%AD&x='y'&g[]={a}",
    headers: [["X-Quote", "it's \"quoted\" $HOME `id` \\ end"], ["X-Name", "中文 ü"],
              ["User-Agent", "visitor/1.0"], ["X-Multi", "a"], ["X-Multi", "b"]],
    body: Buffer.from("line1\nit's \"two\" $(id) `id` \\\n中文 ü\n'"),
  },
  {name: "a body that is not text", method: "POST", target: "/curl/bin",
   headers: [["Content-Type", "application/octet-stream"]], body: BINARY_BODY},
  {name: "no body", method: "GET", target: "/curl/plain?a=1", headers: [["Accept", "text/plain"]],
   body: Buffer.alloc(0)},
];

// Header lines as a comparable list: names ignore case, order is free.
function headerSet(request) {
  return request.headers.map(([n, v]) => n.toLowerCase() + ": " + v).sort();
}

for (const c of CURL_CASES) {
  test(`复制为 curl repeats the request: ${c.name}`, async () => {
    const original = await visitAndPoll(c);
    await selectRow(original.id);
    await page.click("text=复制为 curl");
    await until("the copy box", async () => (await page.locator("#detail .curl-command").count()) === 1);
    assert.equal(await page.locator("#detail .result").first().locator("div").first().textContent(),
                 "✅ 已复制到剪贴板");
    const command = await page.evaluate(() => navigator.clipboard.readText());
    assert.equal(command, await text("#detail .curl-command"));

    const from = env.service.requests.length;
    await run("/bin/sh", ["-c", command + " >/dev/null"], {env: shellEnv()});
    const repeated = await env.service.next(() => true, from);
    assert.equal(repeated.method, c.method);
    assert.equal(repeated.target, c.target);
    assert.deepEqual(headerSet(repeated), headerSet(original.received));
    assert.ok(repeated.body.equals(original.received.body), "the same body bytes");
  });
}

// ---- the blacklist tab ----

async function addRule(pattern, remark, enterIn) {
  await page.fill("#bl-pattern", pattern);
  await page.fill("#bl-remark", remark);
  await page.press(enterIn, "Enter");
}

function tableRows(selector) {
  return page.$$eval(`${selector} tr`, (rows) =>
    rows.map((row) => [...row.cells].map((c) => c.textContent)));
}

async function hitInfo(expected) {
  await until(`the hit info "${expected}"`, async () => (await text("#hit-info")) === expected);
}

function pagerState() {
  return page.$$eval("#hit-pager button, #hit-pager .pager-pos", (items) =>
    items.map((i) => (i.tagName === "BUTTON" ? i.textContent + (i.disabled ? "-" : "+") : i.textContent)));
}

async function shownTab() {
  const replay = await page.locator("#tab-replay").isVisible();
  const blacklist = await page.locator("#tab-blacklist").isVisible();
  return replay === blacklist ? "both or none" : replay ? "replay" : "blacklist";
}

test("the blacklist tab loads rules, hits and counts; rules are added with Enter", async () => {
  const mark = env.calls.length;
  assert.equal(await shownTab(), "replay", "the replay tab is shown first");
  await page.click("text=🚫 IP黑名单");
  assert.equal(await shownTab(), "blacklist");
  await hitInfo("共 0 条，第 1/0 页");
  assert.deepEqual(callsSince(mark, "/api/blacklist").map((u) => new URL(u).pathname + new URL(u).search).sort(),
                   ["/api/blacklist", "/api/blacklist/hits/counts", "/api/blacklist/hits?page=1&size=15"]);
  assert.deepEqual(await tableRows("#rule-rows"), [["暂无黑名单规则"]]);
  assert.deepEqual(await tableRows("#hit-rows"), [["暂无命中记录"]]);
  assert.deepEqual(await tableRows("#count-rows"), [["暂无统计数据"]]);

  await addRule("  10.9.8.0/24 ", "", "#bl-pattern");
  await until("the first rule", async () => (await tableRows("#rule-rows"))[0][0] === "10.9.8.0/24");
  assert.equal(await text("#bl-message"), "已添加规则 10.9.8.0/24");
  assert.match(await page.getAttribute("#bl-message", "class"), /\bok\b/);
  assert.equal(await page.inputValue("#bl-pattern"), "");

  await addRule("127.0.0.1", XSS.header, "#bl-remark");
  await until("the second rule", async () => (await tableRows("#rule-rows")).length === 2);
  const [, rule] = await tableRows("#rule-rows");
  assert.deepEqual(rule.slice(0, 2), ["127.0.0.1", XSS.header]);
  assert.match(rule[2], /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  assert.equal(rule[3], "移除");

  await tick(MESSAGE_MS / 2);
  await addRule("127.0.0.1", "", "#bl-pattern");
  await until("the refusal", async () => (await text("#bl-message")) === "rule already exists: 127.0.0.1");
  assert.match(await page.getAttribute("#bl-message", "class"), /\berr\b/);
  await tick(MESSAGE_MS - 1);
  assert.equal(await text("#bl-message"), "rule already exists: 127.0.0.1",
               "4 seconds from the last message");
  await tick(1);
  assert.equal(await text("#bl-message"), "");

  await page.fill("#bl-pattern", "   ");
  const before = env.calls.length;
  await page.press("#bl-pattern", "Enter");
  assert.equal(callsSince(before, "/api/blacklist").length, 0, "a blank pattern adds nothing");
});

// `count` visits that the rule refuses; then waits until the console has
// `total` hits.
async function blockedVisits(count, total) {
  const from = env.service.requests.length;
  for (let i = 0; i < count; i++) {
    const answer = await rawExchange(env.ports.http, buildRequest({port: env.ports.http, target: "/blocked"}));
    assert.equal(answer.length, 0, "a refused visitor gets no answer");
  }
  assert.equal(env.service.requests.length, from, "refused visitors never reach the service");
  await until(`${count} more hits`, async () => {
    const hits = await (await fetch(env.console + "/api/blacklist/hits")).json();
    return hits.total === total;
  });
}

test("refused visitors show as hits; 31 hits page as 15, 15 and 1", async () => {
  await blockedVisits(1, 1);
  await tick(HIT_POLL_MS);
  await hitInfo("共 1 条，第 1/1 页");
  const [hit] = await tableRows("#hit-rows");
  assert.match(hit[0], /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  assert.deepEqual(hit.slice(1), ["127.0.0.1", "127.0.0.1", XSS.header]);
  assert.deepEqual(await tableRows("#count-rows"), [["127.0.0.1", "1"]]);
  assert.ok(await page.locator("#hit-pager").isHidden(), "one page, no pager");

  await blockedVisits(30, 31);
  await tick(HIT_POLL_MS);
  await hitInfo("共 31 条，第 1/3 页");
  assert.equal((await tableRows("#hit-rows")).length, 15);
  assert.deepEqual(await tableRows("#count-rows"), [["127.0.0.1", "31"]]);
  assert.deepEqual(await pagerState(), ["«-", "‹-", "1 / 3", "›+", "»+"]);

  await page.click("#hit-pager >> text=›");
  await hitInfo("共 31 条，第 2/3 页");
  assert.equal((await tableRows("#hit-rows")).length, 15);
  await page.click("#hit-pager >> text=»");
  await hitInfo("共 31 条，第 3/3 页");
  assert.equal((await tableRows("#hit-rows")).length, 1);
  assert.deepEqual(await pagerState(), ["«+", "‹+", "3 / 3", "›-", "»-"]);

  const mark = env.calls.length;
  await tick(HIT_POLL_MS);
  await until("the timer's reload", async () => callsSince(mark, "/api/blacklist/hits").length === 2);
  assert.ok(callsSince(mark, "/api/blacklist/hits").some((u) => u.endsWith("/hits?page=3&size=15")),
            "the timer reloads the page last shown");
  await screenshot("blacklist.png");

  await page.click("#hit-pager >> text=‹");
  await hitInfo("共 31 条，第 2/3 页");
  await page.click("#hit-pager >> text=«");
  await hitInfo("共 31 条，第 1/3 页");
  await page.click("#hit-pager >> text=»");
  await hitInfo("共 31 条，第 3/3 页");
});

test("a late answer of the timer does not undo a pager click", async () => {
  await page.click("#hit-pager >> text=«");
  await hitInfo("共 31 条，第 1/3 页");
  let release;
  const held = new Promise((resolve) => (release = resolve));
  const pattern = /\/api\/blacklist\/hits\?page=1&/;
  await page.route(pattern, async (route) => {
    await held;
    await route.continue();
  });
  const late = page.waitForResponse(pattern);
  await tick(HIT_POLL_MS);  // the timer's load of page 1 waits on the route
  await page.click("#hit-pager >> text=›");
  await hitInfo("共 31 条，第 2/3 页");
  release();
  await late;
  await page.unroute(pattern);
  const mark = env.calls.length;
  await tick(HIT_POLL_MS);
  assert.ok((await callsUntilNow(mark)).some((u) => u.endsWith("/hits?page=2&size=15")),
            "the timer goes on with page 2");
  assert.equal(await text("#hit-info"), "共 31 条，第 2/3 页");
});

test("removing a rule resets the hits to page 1 and lets the visitor in again", async () => {
  const row = page.locator("#rule-rows tr", {hasText: "127.0.0.1"});
  await row.locator("text=移除").click();
  await until("the removal", async () => (await tableRows("#rule-rows")).length === 1);
  assert.equal(await text("#bl-message"), "已移除规则");
  await hitInfo("共 31 条，第 1/3 页");
  await visit({target: "/after-removal"});
});

// The calls the page started since `mark`, up to a request of its own made
// now: the browser reports requests in order, so none is still on its way.
async function callsUntilNow(mark) {
  const barrier = `${env.console}/logo.png?barrier=${env.calls.length}`;
  await page.evaluate((url) => fetch(url).then((r) => r.blob()), barrier);
  await until("the barrier request", async () => env.calls.includes(barrier));
  return env.calls.slice(mark, env.calls.indexOf(barrier));
}

const hitLoads = (calls) => calls.filter((u) => new URL(u).pathname.startsWith("/api/blacklist/hits"));

test("the hit timer runs only while the tab is shown, and only once", async () => {
  let mark = env.calls.length;
  await tick(HIT_POLL_MS);
  assert.equal(hitLoads(await callsUntilNow(mark)).length, 2, "hits and counts every 5 s");

  await page.click("text=📡 请求重放");
  assert.equal(await shownTab(), "replay");
  mark = env.calls.length;
  await tick(HIT_POLL_MS * 4);
  const calls = await callsUntilNow(mark);
  assert.ok(calls.filter((u) => new URL(u).pathname === "/api/requests").length >= 6,
            "the request list goes on every 3 s");
  assert.deepEqual(hitLoads(calls), [], "no hit loads after leaving the tab");

  await page.click("text=🚫 IP黑名单");
  await page.click("text=📡 请求重放");
  await page.click("text=🚫 IP黑名单");
  await callsUntilNow(mark);
  mark = env.calls.length;
  await tick(HIT_POLL_MS);
  assert.equal(hitLoads(await callsUntilNow(mark)).length, 2, "opening again makes one timer");
  await page.click("text=📡 请求重放");
});

test("screenshots of both tabs; no script errors", async () => {
  await selectRow(env.jsonRequest.id);
  await page.click("text=⚡ 快速重放(原请求)");
  await until("the replay box", async () => (await page.locator("#detail .result .status").count()) === 1);
  await screenshot("replay.png");
  assert.deepEqual(env.pageErrors || [], []);
});

test("failures show in the answer area: a refused replay, a refused send, no console", async () => {
  await selectRow(env.jsonRequest.id);
  env.service.stop();
  await page.click("text=⚡ 快速重放(原请求)");
  await until("the refused replay", async () =>
    (await page.locator("#detail .result .error").count()) === 1);
  assert.match(await text("#detail .result .error"), /^重放失败: 连接本地服务失败: /);

  await page.click("text=🔄 重放此请求");
  await page.fill("#edit-path", "/a path with spaces");
  await sendCustom();
  assert.match(await text("#edit-answer .error"), /^请求失败: \S/);

  await env.procs.stop();
  await sendCustom();
  await until("the network error", async () =>
    /^网络错误: /.test(await text("#edit-answer .error")));
  await page.click("text=取消");
  await page.click("text=⚡ 快速重放(原请求)");
  await until("the network error", async () =>
    /^网络错误: /.test(await page.locator("#detail .result .error").last().textContent()));
});
