// Figures of the OPC UA server (make bench-opcua): browse of a machine of
// about 10,000 variables, read of 100 variables from 2 clients (each in a
// worker of its own, beside reads of node-opcua's own variables), 10,000
// one-period pulses counted by a subscriber, reconnect after a restart, and
// 10,000 monitored items on values that change every period of a 1 ms
// thread in real time, next to the same run without the server.
"use strict";

const { spawn } = require("node:child_process");
const { Worker } = require("node:worker_threads");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { OPCUAClient, AttributeIds, ClientSubscription, ClientMonitoredItem, ClientMonitoredItemGroup, TimestampsToReturn,
    BrowseDirection } = require("node-opcua");

process.env.XDG_CONFIG_HOME = fs.mkdtempSync(path.join(os.tmpdir(), "halsim-opcua-bench-"));
class Halsim {
    constructor(bin, args = []) {
        this.proc = spawn(bin, [...args, "-k", "-"], { stdio: ["pipe", "pipe", "pipe"] });
        this.out = "";
        this.log = "";
        this.waiting = null;
        this.mark = 0;
        this.proc.stdout.on("data", (d) => { this.out += d; if (this.waiting) this.waiting(); });
        this.proc.stderr.on("data", (d) => { this.log += d; });
    }
    run(...lines) {
        const m = `@@done ${++this.mark}`;
        this.proc.stdin.write(lines.join("\n") + `\necho ${m}\n`);
        return new Promise((resolve) => {
            this.waiting = () => {
                const at = this.out.indexOf(m + "\n");
                if (at < 0) return;
                const text = this.out.slice(0, at);
                this.out = this.out.slice(at + m.length + 1);
                this.waiting = null;
                resolve(text);
            };
            this.waiting();
        });
    }
    async close() {
        this.proc.stdin.end();
        await new Promise((r) => (this.proc.exitCode !== null ? r() : this.proc.on("exit", r)));
    }
}
const bin = process.argv[2] || "halsim";
const halsim = new Halsim(bin);
const run = (...lines) => halsim.run(...lines);
const quantile = (xs, q) => xs.slice().sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(q * xs.length))];
async function connect(url) {
    const client = OPCUAClient.create({ endpointMustExist: false, connectionStrategy: { maxRetry: 0 } });
    await client.connect(url);
    return { client, session: await client.createSession() };
}
async function serve(on = halsim, words = "") {
    const out = await on.run(`serve opcua 0 ${words}`);
    const m = /opcua at (\S+):/.exec(out);
    if (!m) throw new Error(out + on.log);
    return m[1];
}
const median = (xs) => quantile(xs, 0.5);
const least = (xs) => Math.min(...xs);

// 10,000 spindles whose speed ramps every period of a 1 ms thread, in real
// time: with the server and a client monitoring every speed at a sampling
// interval of 10 ms, and without the server, alternated, each first in turn.
async function servo() {
    const spindles = Number(process.env.OPCUA_SERVO_ITEMS || 10000), seconds = Number(process.env.OPCUA_SERVO_SECONDS || 10);
    const rounds = Number(process.env.OPCUA_SERVO_ROUNDS || 3), sampling = 10;
    const s = new Halsim(bin, ["--shmem", String(64 << 20)]);
    const each = (f) => Array.from({ length: spindles }, (_, i) => f(i));
    await s.run(`load sim_spindle count=${spindles}`, "newthread servo 1000000 fp", ...each((i) => `addf sim-spindle.${i} servo`),
        "net command " + each((i) => `sim-spindle.${i}.command`).join(" "),
        "net enable " + each((i) => `sim-spindle.${i}.enable`).join(" "), "sets command 1e15", "sets enable TRUE");
    const p99 = async () => {
        const m = /^\d+\s+\S+\s+\d+\s+\S+\s+\d+\/(\d+)\/\d+\s+(\d+)\s+servo/m.exec(await s.run("show thread"));
        if (!m) throw new Error("no wake-up figures in show thread");
        return { p99: Number(m[1]) / 1000, overruns: Number(m[2]) };
    };
    const real = async () => {
        await s.run("start");
        const t0 = process.hrtime.bigint();
        await s.run(`sleep ${seconds}`);
        await s.run("stop");
        return Number(process.hrtime.bigint() - t0) / 1e6;
    };
    const p99Of = async (f) => { const ms = await f(); return { ms, ...(await p99()) }; };
    const without = () => p99Of(real);
    const withServer = async () => {
        const url = await serve(s, "sim-spindle.*.speed");
        const c = await connect(url);
        const sub = ClientSubscription.create(c.session, { requestedPublishingInterval: 100, requestedLifetimeCount: 600,
            requestedMaxKeepAliveCount: 10, maxNotificationsPerPublish: 0, publishingEnabled: true });
        const items = each((i) => ({ nodeId: `ns=1;s=sim-spindle.${i}.speed`, attributeId: AttributeIds.Value }));
        const group = ClientMonitoredItemGroup.create(sub, items, { samplingInterval: sampling, queueSize: 100, discardOldest: true },
            TimestampsToReturn.Both);
        await new Promise((r) => group.on("initialized", r));
        const revised = group.monitoredItems[0].result?.revisedSamplingInterval;
        let counting = false, changes = 0, widest = 0;
        const last = new Float64Array(spindles);
        group.on("changed", (item, dv, i) => {
            if (!counting) return;
            ++changes;
            const t = dv.sourceTimestamp.getTime();
            if (last[i]) widest = Math.max(widest, t - last[i]);
            last[i] = t;
        });
        counting = true;
        const r = await p99Of(real);
        // What was sampled before stop arrives within a few publishes.
        let before = -1;
        while (before !== changes) { before = changes; await new Promise((ok) => setTimeout(ok, 500)); }
        counting = false;
        await sub.terminate();
        await c.session.close();
        await c.client.disconnect();
        await s.run("serve opcua stop");
        const lost = [...s.log.matchAll(/the changes of (\d+) periods were lost/g)].reduce((n, m) => n + Number(m[1]), 0);
        s.log = "";
        return { ...r, changes, expected: Math.floor(spindles * r.ms / revised), widest, revised, lost };
    };
    const ratios = [];
    for (let round = 0; round < rounds; ++round) {
        const got = {};
        for (const side of round % 2 ? ["with", "without"] : ["without", "with"])
            got[side] = side === "with" ? await withServer() : await without();
        const w = got.with, o = got.without;
        ratios.push(w.p99 / o.p99);
        console.log(`servo round ${round + 1}: wake-up p99 ${w.p99.toFixed(1)} us with the server, ${o.p99.toFixed(1)} us without ` +
            `(overruns ${w.overruns} / ${o.overruns}); ${w.changes} of ${w.expected} samples delivered ` +
            `(${spindles} items every ${w.revised} ms for ${(w.ms / 1000).toFixed(1)} s), widest gap ${w.widest} ms, ` +
            `periods lost by the feed ${w.lost}`);
    }
    console.log(`servo wake-up p99 with the server / without: min ${least(ratios).toFixed(3)}, median ${median(ratios).toFixed(3)} (goal at most 1.05)`);
    await s.close();
}

(async () => {
    await run("load halt_keeper", "load swingatc count=200", "newthread servo 1000000 nofp", "addf halt-keeper.0 servo",
        "net pulse halt-keeper.0.fault-in0");
    const url = await serve();
    const a = await connect(url), b = await connect(url);

    const t0 = process.hrtime.bigint();
    let variables = 0;
    const objects = await a.session.browse({ nodeId: "ns=0;i=85", browseDirection: BrowseDirection.Forward });
    for (const o of objects.references.filter((r) => r.nodeId.namespace === 1)) {
        let r = await a.session.browse({ nodeId: o.nodeId, browseDirection: BrowseDirection.Forward });
        variables += r.references.length;
        while (r.continuationPoint) {
            r = await a.session.browseNext(r.continuationPoint, false);
            variables += r.references.length;
        }
    }
    console.log(`browse: ${variables} references in ${(Number(process.hrtime.bigint() - t0) / 1e6).toFixed(1)} ms (goal 1000 ms)`);

    // Reads of halsim's variables, alternated with reads of as many of
    // node-opcua's own (the Server object's scalars, which halsim never
    // touches): what the second costs is node-opcua's and the machine's.
    const halsimNodes = (await run("list pin swingatc.*")).split(/\s+/).filter(Boolean).slice(0, 100).map((n) => `ns=1;s=${n}`);
    const ownNodes = Array.from({ length: 100 }, (_, i) => ["ns=0;i=2267", "ns=0;i=2994", "ns=0;i=2259", "ns=0;i=2257"][i % 4]);
    const readers = [0, 1].map(() => new Worker(path.join(__dirname, "opcua_reader.js"), { workerData: { url } }));
    for (const w of readers) w.on("error", (e) => { console.error(e); process.exit(1); });
    const ask = (w, msg) => new Promise((resolve) => { w.once("message", resolve); if (msg) w.postMessage(msg); });
    await Promise.all(readers.map((w) => ask(w)));
    const round = async (nodes, reads) => (await Promise.all(readers.map((w) => ask(w, { nodes, reads })))).flat();
    await round(halsimNodes, 500); // both sides compile their read paths first
    await round(ownNodes, 500);
    const rounds = { halsim: [], own: [] };
    for (let r = 0; r < 5; ++r) {
        rounds.halsim.push(await round(halsimNodes, 500));
        rounds.own.push(await round(ownNodes, 500));
    }
    const figure = (times) => {
        const p99 = times.map((t) => quantile(t, 0.99)), median = times.map((t) => quantile(t, 0.5));
        return `median ${quantile(median, 0).toFixed(2)}/${quantile(median, 0.5).toFixed(2)} ms, p99 ${quantile(p99, 0).toFixed(2)}/${quantile(p99, 0.5).toFixed(2)} ms`;
    };
    console.log(`read of 100 variables, 2 clients, 5 rounds of 500 reads each (min/median of the rounds), load ${os.loadavg()[0].toFixed(1)}:`);
    console.log(`  halsim's variables:    ${figure(rounds.halsim)} (goal p99 2 ms)`);
    console.log(`  node-opcua's own ones: ${figure(rounds.own)}`);
    await Promise.all(readers.map((w) => ask(w, { reads: 0 })));

    const sub = ClientSubscription.create(a.session, { requestedPublishingInterval: 10, requestedLifetimeCount: 6000,
        requestedMaxKeepAliveCount: 100, maxNotificationsPerPublish: 0, publishingEnabled: true });
    let changes = -1;
    const item = ClientMonitoredItem.create(sub, { nodeId: "ns=1;s=pulse", attributeId: AttributeIds.Value },
        { samplingInterval: 0, queueSize: 100000, discardOldest: false }, TimestampsToReturn.Both);
    item.on("changed", () => ++changes);
    await new Promise((r) => item.on("initialized", r));
    const pulses = 10000;
    for (let i = 0; i < pulses; i += 500)
        await run(...Array.from({ length: 500 }, () => "sets pulse 1\nstep\nsets pulse 0\nstep"));
    const end = Date.now() + 20000;
    while (changes < 2 * pulses && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
    console.log(`pulses: ${changes} of ${2 * pulses} changes seen (goal: every one)`);
    await sub.terminate();
    for (const c of [a, b]) { await c.session.close(); await c.client.disconnect(); }

    // From serve opcua stop to a new session on the new server, which
    // holds every name before it listens.
    const reconnects = [];
    for (let r = 0; r < 3; ++r) {
        await run("serve opcua stop");
        const r0 = process.hrtime.bigint();
        const c = await connect(await serve());
        reconnects.push(Number(process.hrtime.bigint() - r0) / 1e6);
        await c.session.close();
        await c.client.disconnect();
    }
    console.log(`reconnect after serve opcua stop and a new serve opcua: min ${quantile(reconnects, 0).toFixed(0)} ms, median ${quantile(reconnects, 0.5).toFixed(0)} ms of 3, load ${os.loadavg()[0].toFixed(1)} (goal 2000 ms)`);
    await halsim.close();
    await servo();
    fs.rmSync(process.env.XDG_CONFIG_HOME, { recursive: true, force: true });
    process.exit(0);
})().catch((e) => { console.error(e); process.exit(1); });
