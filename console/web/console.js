// The live console's page. Everything goes through the public API of
// docs/console-api.md: JSON over HTTP for the registry and commands, one
// WebSocket for values, scope windows and operator messages.
"use strict";

const token = new URLSearchParams(location.search).get("token") || "";
const $ = (sel) => document.querySelector(sel);
const el = (tag, props = {}, ...kids) => {
  const e = Object.assign(document.createElement(tag), props);
  for (const k of kids) e.append(k);
  return e;
};

// ---- Values as halsim writes them ----------------------------------------

// Floats in the shortest form that reads back, fixed or exponent whichever
// is shorter (fixed on a tie), exponent with a sign and two digits.
function formatFloat(x) {
  if (typeof x === "string") return x; // nan, inf, -inf
  if (x === 0) return Object.is(x, -0) ? "-0" : "0";
  const neg = x < 0;
  const [mant, expText] = Math.abs(x).toExponential().split("e");
  const digits = mant.replace(".", "");
  const exp = Number(expText);
  let fixed;
  if (exp >= 0) {
    // A whole number is written with all its exact digits, not the shortest padded with zeros.
    fixed = digits.length <= exp + 1 ? BigInt(Math.abs(x)).toString()
                                     : digits.slice(0, exp + 1) + "." + digits.slice(exp + 1);
  } else {
    fixed = "0." + "0".repeat(-exp - 1) + digits;
  }
  const e = Math.abs(exp);
  const sci = (digits.length > 1 ? digits[0] + "." + digits.slice(1) : digits) +
              "e" + (exp < 0 ? "-" : "+") + (e < 10 ? "0" : "") + e;
  return (neg ? "-" : "") + (fixed.length <= sci.length ? fixed : sci);
}

function formatValue(type, v) {
  if (v === null || v === undefined) return "—";
  if (type === "bit") return v ? "TRUE" : "FALSE";
  if (type === "s32") return String(v);
  return formatFloat(v);
}

// ---- The API ---------------------------------------------------------------

async function api(path, body) {
  const init = { headers: { Authorization: "Bearer " + token } };
  if (body !== undefined) {
    init.method = "POST";
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const r = await fetch(path, init);
  let j = null;
  try { j = await r.json(); } catch (_) { /* a refusal without JSON */ }
  if (!r.ok && !(j && "ok" in j)) throw new Error((j && j.error) || r.status + " " + r.statusText);
  return j;
}

let ws = null;
const handlers = {};
function send(msg) {
  if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(msg));
}

function connect() {
  const proto = location.protocol === "https:" ? "wss:" : "ws:";
  ws = new WebSocket(proto + "//" + location.host + "/api/ws?token=" + encodeURIComponent(token));
  ws.onopen = () => { setBadge("#link", "live", "ok"); subscribe(); };
  ws.onclose = () => { setBadge("#link", "offline", "bad"); setTimeout(connect, 1000); };
  ws.onmessage = (ev) => {
    const m = JSON.parse(ev.data);
    (handlers[m.type] || (() => {}))(m);
  };
}

function setBadge(sel, text, kind) {
  const b = $(sel);
  b.textContent = text;
  b.className = "badge " + (kind || "");
}

// ---- Registry and overview -------------------------------------------------

const rows = new Map(); // name -> {kind, type, dir, value, link, settable, cell}
let registry = null;

function ns(v) {
  if (!v) return "0";
  if (v >= 1e6) return (v / 1e6).toFixed(3) + " ms";
  if (v >= 1e3) return (v / 1e3).toFixed(1) + " µs";
  return Math.round(v) + " ns";
}

function showOverview(o) {
  setBadge("#state", o.running ? "running in real time" : "stopped (stepped)", o.running ? "ok" : "");
  $("#readonly").hidden = !o.read_only;
  const tb = $("#threads tbody");
  tb.replaceChildren(...o.threads.map((t) => el("tr", {},
    el("td", { textContent: t.name }), el("td", { textContent: ns(t.period_ns) }),
    el("td", { textContent: t.functs.join(", ") }), el("td", { textContent: t.periods }),
    el("td", { textContent: ns(t.exec_ns.mean) + " / " + ns(t.exec_ns.max) }),
    el("td", { textContent: t.wakeups ? ns(t.latency_ns.mean) + " / " + ns(t.latency_ns.p99) + " / " + ns(t.latency_ns.max) : "—" }),
    el("td", { textContent: t.wakeups ? t.overruns : "—" }))));
  const byOwner = {};
  for (const f of o.functs) (byOwner[f.owner] = byOwner[f.owner] || []).push(f.name + (f.thread ? " (" + f.thread + ")" : ""));
  $("#comps tbody").replaceChildren(...o.comps.map((c) => el("tr", {},
    el("td", { textContent: c.name }), el("td", { textContent: c.module }),
    el("td", { textContent: c.ready ? "ready" : "loading" }),
    el("td", { textContent: (byOwner[c.name] || []).join(", ") }))));
  const sel = $("#scope-thread");
  const names = o.threads.map((t) => t.name).join();
  if (sel.dataset.names !== names) {
    sel.dataset.names = names;
    const keep = sel.value;
    sel.replaceChildren(...o.threads.map((t) => el("option", { value: t.name, textContent: t.name + " (" + ns(t.period_ns) + ")" })));
    if (keep) sel.value = keep;
  }
}

async function refreshOverview() {
  try { showOverview(await api("/api/overview")); } catch (_) { /* shown by the link badge */ }
}

function lamp(on) { return el("span", { className: "lamp" + (on ? " on" : "") }); }

function renderValue(r) {
  const c = r.cell;
  if (c.querySelector("input")) return; // being edited
  c.replaceChildren();
  if (r.type === "bit" && r.value !== null) c.append(lamp(r.value));
  c.append(formatValue(r.type, r.value));
}

async function loadRegistry() {
  registry = await api("/api/registry");
  showOverview(registry);
  const next = new Map();
  const add = (kind, x, dir, link, settable) => next.set(x.name, { kind, type: x.type, dir, value: x.value, link, settable });
  for (const p of registry.pins) add("pin", p, p.dir, p.signal, p.dir === "in" && !p.signal);
  for (const p of registry.params) add("param", p, p.dir, "", p.dir === "rw");
  for (const s of registry.signals) add("signal", s, "", s.writer ? "writer " + s.writer : s.pins.join(" "), !s.writer);
  const shape = (m) => [...m].map(([n, r]) => n + r.kind + r.type + r.dir + r.link).join();
  if (shape(next) === shape(rows)) return; // values come over the WebSocket
  rows.clear();
  for (const [n, r] of next) rows.set(n, r);
  $("#all-names").replaceChildren(...[...rows.keys()].map((n) => el("option", { value: n })));
  renderTable();
}

function globToRegExp(g) {
  return new RegExp("^" + g.replace(/[.+^${}()|[\]\\]/g, "\\$&").replace(/\*/g, ".*").replace(/\?/g, ".") + "$");
}

function renderTable() {
  const f = $("#filter").value.trim();
  const match = /[*?]/.test(f) ? ((re) => (n) => re.test(n))(globToRegExp(f)) : (n) => n.includes(f);
  const kinds = { pin: $("#show-pins").checked, param: $("#show-params").checked, signal: $("#show-signals").checked };
  const tb = $("#names tbody");
  const out = [];
  for (const [name, r] of rows) {
    r.cell = null;
    if (!kinds[r.kind] || !match(name)) continue;
    const cell = el("td", { className: "value" + (r.settable ? " settable" : "") });
    cell.dataset.name = name;
    if (r.settable) cell.title = "click to set";
    r.cell = cell;
    renderValue(r);
    const plus = el("button", { textContent: "+ scope", title: "add to the scope" });
    plus.onclick = () => addChannel(name);
    const tr = el("tr", {}, el("td", { textContent: name }), el("td", { textContent: r.kind }),
      el("td", { textContent: r.type }), el("td", { textContent: r.dir }), cell,
      el("td", { textContent: r.link }), el("td", {}, r.kind === "param" ? "" : plus));
    tr.dataset.name = name;
    out.push(tr);
  }
  tb.replaceChildren(...out);
  subscribe();
}

function subscribe() {
  const names = [...rows].filter(([, r]) => r.cell).map(([n]) => n).slice(0, 2000);
  send({ type: "subscribe", names });
}

handlers.values = (m) => {
  for (const [name, v] of Object.entries(m.values)) {
    const r = rows.get(name);
    if (!r) continue;
    r.value = v;
    if (r.cell) renderValue(r);
  }
};

function status(sel, text, error) {
  const s = $(sel);
  s.textContent = text;
  s.className = "status" + (error ? " error" : "");
}

// Setting: the same rules and texts as setp and sets, since they run them.
async function setValue(name, value) {
  try {
    const r = await api("/api/set", { name, value });
    if (r.ok) status("#set-status", name + " = " + value);
    else status("#set-status", r.error, true);
  } catch (e) {
    status("#set-status", e.message, true);
  }
}

$("#names").addEventListener("click", (ev) => {
  const cell = ev.target.closest("td.value.settable");
  if (!cell || cell.querySelector("input") || $("#readonly").hidden === false) return;
  const name = cell.dataset.name;
  const r = rows.get(name);
  const input = el("input", { value: formatValue(r.type, r.value) });
  let open = true;
  const close = () => { if (open) { open = false; input.remove(); renderValue(r); } };
  input.onkeydown = (e) => {
    if (e.key === "Enter") { const v = input.value; close(); setValue(name, v); }
    if (e.key === "Escape") close();
  };
  input.onblur = close;
  cell.replaceChildren(input);
  input.focus();
  input.select();
});

for (const id of ["#filter", "#show-pins", "#show-params", "#show-signals"])
  $(id).addEventListener("input", renderTable);

// ---- Console -----------------------------------------------------------------

const history = [];
let historyAt = 0;

// This page's own interpreter in halsim, from the hello: "console 3".
let me = { client: 0, name: "console" };

function consoleWrite(text, cls) {
  const out = $("#console-out");
  out.append(el("span", { className: cls || "", textContent: text }));
  out.scrollTop = out.scrollHeight;
}

// A line with what it printed, labelled with the client it ran for.
function consoleLine(who, line) {
  consoleWrite(who + (who === me.name ? " (this page)" : "") + " ", "who");
  consoleWrite("halsim> " + line + "\n", "cmd");
}

function consoleResult(r) {
  if (r.output) consoleWrite(r.output);
  if (r.errors) consoleWrite(r.errors, "err");
}

// The lines the other clients ran; this page's own come with their answers.
handlers.command = (m) => {
  if (m.client === me.name) return;
  consoleLine(m.client || "console", m.line);
  consoleResult(m);
};

$("#console-form").addEventListener("submit", async (ev) => {
  ev.preventDefault();
  const input = $("#console-line");
  const line = input.value;
  if (!line.trim()) return;
  history.push(line);
  historyAt = history.length;
  input.value = "";
  consoleLine(me.name, line);
  try {
    consoleResult(await api("/api/command", me.client ? { line, client: me.client } : { line }));
  } catch (e) {
    consoleWrite(e.message + "\n", "err");
  }
  loadRegistry().catch(() => {});
});

$("#console-line").addEventListener("keydown", (ev) => {
  const input = ev.target;
  if (ev.key === "ArrowUp" && historyAt > 0) input.value = history[--historyAt];
  else if (ev.key === "ArrowDown" && historyAt < history.length) input.value = history[++historyAt] || "";
  else return;
  ev.preventDefault();
});

// ---- Operator messages -----------------------------------------------------------

let messageCount = 0;
handlers.message = (m) => {
  const where = m.period === null ? "" : String(m.period);
  $("#message-list tbody").prepend(el("tr", {}, el("td", { textContent: where }), el("td", { textContent: m.text })));
  $("#message-count").textContent = "(" + ++messageCount + ")";
  const t = el("div", { className: "toast", textContent: m.text });
  $("#toasts").append(t);
  setTimeout(() => t.remove(), 8000);
};

handlers.error = (m) => {
  const where = m.request === "scope" ? "#scope-status" : "#set-status";
  status(where, m.message, true);
};

handlers.hello = (m) => { $("#readonly").hidden = !m.read_only; if (m.client) me = { client: m.client, name: m.name }; };

// ---- Scope -------------------------------------------------------------------------

const channels = [];
let capture = null;
let plots = [];

function addChannel(name) {
  if (!rows.has(name)) { status("#scope-status", "no pin or signal named '" + name + "'", true); return; }
  if (channels.includes(name)) return;
  if (channels.length >= 16) { status("#scope-status", "the scope takes at most 16 channels", true); return; }
  channels.push(name);
  renderChannels();
}

function renderChannels() {
  $("#scope-channels").replaceChildren(...channels.map((n) => {
    const x = el("button", { textContent: "×", title: "remove" });
    x.onclick = () => { channels.splice(channels.indexOf(n), 1); renderChannels(); };
    return el("span", { className: "chip" }, n, x);
  }));
  const trig = $("#scope-trigger");
  const keep = trig.value;
  trig.replaceChildren(el("option", { value: "", textContent: "none" }),
    ...channels.map((n) => el("option", { value: n, textContent: n })));
  trig.value = channels.includes(keep) ? keep : "";
}

$("#scope-add").addEventListener("change", (ev) => { addChannel(ev.target.value.trim()); ev.target.value = ""; });
$("#scope-trigger").addEventListener("change", () => {
  const r = rows.get($("#scope-trigger").value);
  if (r) $("#scope-level").value = r.type === "bit" ? 0.5 : 0;
});

$("#scope-run").onclick = () => {
  if (!channels.length) { status("#scope-status", "add a pin or signal first", true); return; }
  const trig = $("#scope-trigger").value;
  send({
    type: "scope", thread: $("#scope-thread").value, channels: [...channels],
    trigger: trig ? { name: trig, edge: $("#scope-edge").value, level: Number($("#scope-level").value) } : null,
    mode: $("#scope-mode").value, length: Number($("#scope-length").value), pre: Number($("#scope-pre").value),
  });
};
$("#scope-stop").onclick = () => send({ type: "scope-stop" });

handlers["scope-armed"] = (m) => status("#scope-status", "armed on " + m.thread + ", waiting for the trigger");
handlers["scope-stopped"] = () => status("#scope-status", "stopped");

handlers.capture = (m) => {
  capture = m;
  const trig = m.trigger === null ? "untriggered" : "triggered at period " + m.periods[m.trigger];
  status("#scope-status", "captured " + m.periods.length + " periods, " + trig + (m.lost ? ", " + m.lost + " samples lost" : ""));
  drawCapture(m);
  if ($("#scope-mode").value === "single") status("#scope-status", $("#scope-status").textContent + " (single: stopped)");
};

function drawCapture(m) {
  for (const p of plots) p.destroy();
  plots = [];
  const box = $("#scope-plots");
  box.replaceChildren();
  const t0 = m.trigger === null ? m.times_ns[0] : m.times_ns[m.trigger];
  const xs = m.times_ns.map((t) => (t - t0) / 1e6); // ms from the trigger
  const width = Math.max(400, box.clientWidth || 900);
  const sync = uPlot.sync("scope");
  const readout = (u) => {
    const i = u.cursor.idx;
    if (i === null || i === undefined) return;
    $("#scope-readout").textContent = "period " + m.periods[i] + ", " + formatFloat(xs[i]) + " ms: " +
      m.channels.map((c) => c.name + " " + formatValue(c.type, c.type === "bit" ? Boolean(c.values[i]) : c.values[i])).join(", ");
  };
  m.channels.forEach((c, k) => {
    const bit = c.type === "bit";
    const opts = {
      width, height: bit ? 70 : 140,
      // The rows share one time axis: the same side padding and y-axis size
      // in every row, whether it shows the time axis or not (uPlot pads only
      // a row with a time axis for its end labels otherwise).
      padding: [null, 24, null, 0],
      cursor: { sync: { key: sync.key }, drag: { x: true, y: false } },
      scales: { x: { time: false }, y: bit ? { range: [-0.2, 1.2] } : {} },
      axes: [{ show: k === m.channels.length - 1, label: "ms from " + (m.trigger === null ? "start" : "trigger") },
             { size: 60, ...(bit ? { values: (u, vals) => vals.map((v) => (v === 0 ? "0" : v === 1 ? "1" : "")),
                                     splits: () => [0, 1] } : {}) }],
      series: [{ label: "ms" }, {
        label: c.name, stroke: ["#2458a6", "#b3261e", "#2fb344", "#9c27b0", "#e65100", "#00838f"][k % 6],
        width: 1.5, paths: uPlot.paths.stepped({ align: 1 }),
        value: (u, v) => formatValue(c.type, bit ? (v === null ? null : Boolean(v)) : v),
      }],
      hooks: { setCursor: [readout], setSelect: [] },
      legend: { live: true },
    };
    const div = el("div", { className: "scope-row" });
    div.dataset.channel = c.name;
    box.append(div);
    const p = new uPlot(opts, [xs, c.values], div);
    sync.sub(p);
    plots.push(p);
  });
  // Zooming one row zooms them all.
  for (const p of plots) p.hooks.setScale = [(u, key) => {
    if (key !== "x") return;
    for (const q of plots) if (q !== u && (q.scales.x.min !== u.scales.x.min || q.scales.x.max !== u.scales.x.max))
      q.setScale("x", { min: u.scales.x.min, max: u.scales.x.max });
  }];
}

function download(name, text, type) {
  const a = el("a", { href: URL.createObjectURL(new Blob([text], { type })), download: name });
  document.body.append(a);
  a.click();
  a.remove();
}

function captureVcd(m) {
  const ids = m.channels.map((_, i) => String.fromCharCode(33 + i));
  let out = "$date " + new Date().toISOString() + " $end\n$version halsim console $end\n$timescale 1ns $end\n$scope module " +
    m.thread + " $end\n";
  m.channels.forEach((c, i) => {
    out += c.type === "bit" ? "$var wire 1 " + ids[i] + " " + c.name + " $end\n"
      : c.type === "s32" ? "$var integer 32 " + ids[i] + " " + c.name + " $end\n"
      : "$var real 64 " + ids[i] + " " + c.name + " $end\n";
  });
  out += "$upscope $end\n$enddefinitions $end\n";
  const enc = (c, v) => c.type === "bit" ? (v ? "1" : "0")
    : c.type === "s32" ? "b" + ((v >>> 0).toString(2)) + " "
    : "r" + (v === null ? "nan" : String(v)) + " ";
  const last = [];
  const t0 = m.times_ns[0];
  m.times_ns.forEach((t, s) => {
    let changes = "";
    m.channels.forEach((c, i) => {
      const v = c.values[s];
      if (s > 0 && last[i] === v) return;
      last[i] = v;
      changes += enc(c, v) + ids[i] + "\n";
    });
    if (changes) out += "#" + (t - t0) + "\n" + changes;
  });
  return out;
}

function captureCsv(m) {
  let out = "period,time_ns," + m.channels.map((c) => c.name).join(",") + "\n";
  m.periods.forEach((p, s) => {
    out += p + "," + m.times_ns[s] + "," +
      m.channels.map((c) => formatValue(c.type, c.type === "bit" ? Boolean(c.values[s]) : c.values[s])).join(",") + "\n";
  });
  return out;
}

$("#scope-vcd").onclick = () => capture ? download("scope.vcd", captureVcd(capture), "text/plain")
                                        : status("#scope-status", "nothing captured yet", true);
$("#scope-csv").onclick = () => capture ? download("scope.csv", captureCsv(capture), "text/csv")
                                        : status("#scope-status", "nothing captured yet", true);

// ---- Tabs and start ----------------------------------------------------------------

for (const b of document.querySelectorAll("nav button")) {
  b.onclick = () => {
    for (const x of document.querySelectorAll("nav button, .tab")) x.classList.remove("active");
    b.classList.add("active");
    $("#" + b.dataset.tab).classList.add("active");
  };
}
$("#license-link").href = "/uplot-license.txt?token=" + encodeURIComponent(token);

window.halsimConsole = { formatFloat, rows, channels, addChannel, get plots() { return plots; } }; // for the browser tests
loadRegistry().then(connect, (e) => status("#set-status", e.message, true));
setInterval(refreshOverview, 1000);
setInterval(() => loadRegistry().catch(() => {}), 5000);
