// Figures of the OPC UA server (make bench-opcua): browse of a machine of
// about 10,000 variables, read of 100 variables from 2 clients (each in a
// worker of its own, beside reads of node-opcua's own variables), 10,000
// one-period pulses counted by a subscriber, reconnect after a restart.
"use strict";

const { spawn } = require("node:child_process");
const { Worker } = require("node:worker_threads");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { OPCUAClient, AttributeIds, ClientSubscription, ClientMonitoredItem, TimestampsToReturn, BrowseDirection } = require("node-opcua");

process.env.XDG_CONFIG_HOME = fs.mkdtempSync(path.join(os.tmpdir(), "halsim-opcua-bench-"));
const halsim = spawn(process.argv[2] || "halsim", ["-k", "-"], { stdio: ["pipe", "pipe", "inherit"] });
let out = "";
let waiting = null;
halsim.stdout.on("data", (d) => { out += d; if (waiting) waiting(); });
let mark = 0;
function run(...lines) {
    const m = `@@done ${++mark}`;
    halsim.stdin.write(lines.join("\n") + `\necho ${m}\n`);
    return new Promise((resolve) => {
        waiting = () => {
            const at = out.indexOf(m + "\n");
            if (at < 0) return;
            const text = out.slice(0, at);
            out = out.slice(at + m.length + 1);
            waiting = null;
            resolve(text);
        };
        waiting();
    });
}
const quantile = (xs, q) => xs.slice().sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(q * xs.length))];
async function connect(url) {
    const client = OPCUAClient.create({ endpointMustExist: false, connectionStrategy: { maxRetry: 0 } });
    await client.connect(url);
    return { client, session: await client.createSession() };
}
async function serve() {
    return /opcua at (\S+):/.exec(await run("serve opcua 0"))[1];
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
    halsim.stdin.end();
    await new Promise((r) => halsim.on("exit", r));
    fs.rmSync(process.env.XDG_CONFIG_HOME, { recursive: true, force: true });
    process.exit(0);
})().catch((e) => { console.error(e); process.exit(1); });
