// halsim's OPC UA server against node-opcua's client, the independent side:
// halsim runs commands from a pipe, its server is reached over loopback.
"use strict";

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const {
    OPCUAClient, AttributeIds, DataType, StatusCodes, TimestampsToReturn, ClientSubscription,
    ClientMonitoredItem, ClientMonitoredItemGroup, MessageSecurityMode, SecurityPolicy, UserTokenType, NodeClass,
    constructEventFilter, ofType,
} = require("node-opcua");
const NodeAdded = 1, NodeDeleted = 2; // ModelChangeStructureDataType verbs

const HALSIM = process.env.HALSIM || "halsim";
const HERE = __dirname;
// Certificates of the server and the clients: never the user's own.
const CONFIG = fs.mkdtempSync(path.join(os.tmpdir(), "halsim-opcua-"));
process.env.XDG_CONFIG_HOME = CONFIG;

class Halsim {
    constructor(env = {}, args = []) {
        this.proc = spawn(HALSIM, ["-k", ...args, "-"], { cwd: HERE, env: { ...process.env, ...env } });
        this.out = "";
        this.log = "";
        this.waiters = [];
        this.mark = 0;
        this.proc.stdout.on("data", (d) => {
            this.out += d;
            this.waiters = this.waiters.filter((w) => !w());
        });
        this.proc.stderr.on("data", (d) => (this.log += d));
    }
    // Runs the lines; resolves with what they printed.
    run(...lines) {
        const mark = `@@done ${++this.mark}`;
        this.proc.stdin.write(lines.map((l) => l + "\n").join("") + `echo ${mark}\n`);
        return new Promise((resolve, reject) => {
            const timer = setTimeout(() => reject(new Error(`no answer to ${lines}: ${this.out} ${this.log}`)), 60000);
            const check = () => {
                const at = this.out.indexOf(mark + "\n");
                if (at < 0) return false;
                const text = this.out.slice(0, at);
                this.out = this.out.slice(at + mark.length + 1);
                clearTimeout(timer);
                resolve(text);
                return true;
            };
            if (!check()) this.waiters.push(check);
        });
    }
    async serve(words = "") {
        const out = await this.run(`serve opcua 0 ${words}`);
        const m = /^opcua at (opc\.tcp:\/\/\S+): .*simulated time 0 is (\S+)$/m.exec(out);
        assert.ok(m, out + this.log);
        return { url: m[1], epoch: new Date(m[2]) };
    }
    async close() {
        this.proc.stdin.end();
        await new Promise((resolve) => (this.proc.exitCode !== null ? resolve() : this.proc.on("exit", resolve)));
        for (const report of ["ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:"])
            assert.ok(!this.log.includes(report), this.log);
    }
}

async function connect(url, options = {}, identity) {
    const client = OPCUAClient.create({ endpointMustExist: false, connectionStrategy: { maxRetry: 0 }, ...options });
    await client.connect(url);
    const session = await client.createSession(identity);
    return { client, session, async close() { await session.close(); await client.disconnect(); } };
}

const id = (name) => `ns=1;s=${name}`;
// The servo thread's periods, from show thread's table.
async function periodsOf(halsim) {
    const m = /^\d+\s+\S+\s+(\d+)\s.*\sservo\s/m.exec(await halsim.run("show thread"));
    assert.ok(m, "no servo thread in show thread");
    return Number(m[1]);
}
const read = async (session, name) => session.read({ nodeId: id(name), attributeId: AttributeIds.Value });
const write = async (session, name, dataType, value) =>
    session.write({ nodeId: id(name), attributeId: AttributeIds.Value, value: { value: { dataType, value } } });

let h, server, c;
before(async () => {
    h = new Halsim();
    await h.run("source bench.hal");
    server = await h.serve();
    c = await connect(server.url);
});
after(async () => {
    await c?.close();
    await h?.close();
    fs.rmSync(CONFIG, { recursive: true, force: true });
});

test("the tree holds every name of list, under its component, thread or the signals", async () => {
    const listed = (await h.run("list pin", "list param", "list sig")).split(/\s+/).filter(Boolean).sort();
    const served = [];
    const objects = await c.session.browse("ns=0;i=85");
    for (const o of objects.references.filter((r) => r.nodeId.namespace === 1)) {
        const children = await c.session.browse(o.nodeId);
        for (const r of children.references)
            if (r.nodeClass === NodeClass.Variable) served.push(r.nodeId.value);
    }
    assert.deepEqual(served.sort(), listed);
    const names = objects.references.map((r) => r.browseName.name);
    for (const o of ["halt_keeper", "quadrange", "swingatc", "servo", "signals", "halsim"]) assert.ok(names.includes(o), names);
    const attrs = await c.session.read([
        { nodeId: id("halt-keeper.0.reset"), attributeId: AttributeIds.BrowseName },
        { nodeId: id("halt-keeper.0.reset"), attributeId: AttributeIds.DisplayName },
    ]);
    assert.equal(attrs[0].value.value.name, "reset");
    assert.equal(attrs[1].value.value.text, "halt-keeper.0.reset");
});

test("a pin's description is the one its module's metadata gives", async () => {
    // module, its instance in bench.hal
    for (const [module, instance] of [["halt_keeper", "halt-keeper.0"], ["swingatc", "swingatc.0"], ["quadrange", "quadrange.0"]]) {
        const records = (await h.run(`modinfo ${module}`)).split("\n").filter((l) => l.startsWith("orvane=pin:"));
        assert.ok(records.length > 0, module);
        const pins = records.map((r) => {
            const f = r.slice("orvane=pin:".length).split(":");
            return [`${instance}.${f[0].replaceAll("_", "-")}`, f.slice(4, -2).join(":")];
        });
        const read = await c.session.read(pins.map(([name]) => ({ nodeId: id(name), attributeId: AttributeIds.Description })));
        pins.forEach(([name, description], i) => {
            assert.equal(read[i].statusCode.name, "Good", name);
            assert.equal(read[i].value.value?.text ?? "", description, name);
        });
    }
});

test("reads and writes each type as setp and sets, refusing what they refuse", async () => {
    const cases = [
        // name, type, value written, status, how halsim shows it (nothing: unchanged)
        ["halt-keeper.0.reset", DataType.Boolean, true, StatusCodes.Good, "getp", "TRUE"],
        ["swingatc.0.NextPocketNumber", DataType.Int32, -7, StatusCodes.Good, "getp", "-7"],
        ["quadrange.0.spincmd", DataType.Double, 1234.5, StatusCodes.Good, "getp", "1234.5"],
        ["count", DataType.Int32, 42, StatusCodes.Good, "gets", "42"],
        ["halt-keeper.0.ok-out", DataType.Boolean, true, StatusCodes.BadNotWritable],
        ["quadrange.0.ls31", DataType.Boolean, true, StatusCodes.BadNotWritable], // linked to a signal
        ["fault", DataType.Boolean, true, StatusCodes.BadNotWritable], // a signal with a writer
        ["quadrange.0.spincmd", DataType.Boolean, true, StatusCodes.BadTypeMismatch],
    ];
    for (const [name, type, value, status, how, shown] of cases) {
        const before = await read(c.session, name);
        assert.equal((await write(c.session, name, type, value)).name, status.name, name);
        const after = await read(c.session, name);
        assert.equal(after.statusCode.name, "Good", name);
        if (status === StatusCodes.Good) {
            assert.equal((await h.run(`${how} ${name}`)).trim(), shown, name);
            assert.equal(after.value.value, value, name);
            assert.equal(after.value.dataType, type, name);
        } else assert.deepEqual(after.value.value, before.value.value, name);
    }
});

async function subscribe(session, names, queueSize = 1000) {
    const sub = ClientSubscription.create(session, {
        requestedPublishingInterval: 10, requestedLifetimeCount: 6000, requestedMaxKeepAliveCount: 100,
        maxNotificationsPerPublish: 0, publishingEnabled: true,
    });
    await new Promise((r) => sub.on("started", r));
    const seen = Object.fromEntries(names.map((n) => [n, []]));
    for (const n of names) {
        const item = ClientMonitoredItem.create(sub, { nodeId: id(n), attributeId: AttributeIds.Value },
            { samplingInterval: 0, queueSize, discardOldest: false }, TimestampsToReturn.Both);
        item.on("changed", (dv) => seen[n].push(dv));
        await new Promise((r) => item.on("initialized", r));
    }
    return { sub, seen };
}

async function until(cond, ms = 10000) {
    const end = Date.now() + ms;
    while (!cond()) {
        if (Date.now() > end) return false;
        await new Promise((r) => setTimeout(r, 10));
    }
    return true;
}

test("a subscriber sees every period of a pulse train, stamped with simulated time", async () => {
    // A queue of 2 holds a one-period pulse between two publishes.
    const single = await subscribe(c.session, ["pulse"], 2);
    await until(() => single.seen.pulse.length === 1);
    await h.run("sets pulse 1", "step", "sets pulse 0");
    await new Promise((r) => setTimeout(r, 100)); // the feed sweeps the value set between the steps
    await h.run("step");
    assert.ok(await until(() => single.seen.pulse.length === 3), `${single.seen.pulse.length} changes`);
    const [on, off] = single.seen.pulse.slice(1).map((dv) => dv.sourceTimestamp.getTime());
    assert.equal(off - on, 1, "a value set between steps is stamped with the period it takes effect in");
    await single.sub.terminate();
    // A train faster than the publishes, in a queue that holds it.
    const { sub, seen } = await subscribe(c.session, ["pulse"], 1000);
    await until(() => seen.pulse.length === 1);
    const pulses = 200;
    await h.run(...Array.from({ length: pulses }, () => "sets pulse 1\nstep\nsets pulse 0\nstep"));
    assert.ok(await until(() => seen.pulse.length === 1 + 2 * pulses), `${seen.pulse.length} changes`);
    const values = seen.pulse.slice(1).map((dv) => dv.value.value);
    assert.deepEqual(values, Array.from({ length: 2 * pulses }, (_, i) => i % 2 === 0));
    // One period (1 ms) apart, on the epoch that serve printed.
    const times = seen.pulse.slice(1).map((dv) => dv.sourceTimestamp.getTime());
    for (let i = 1; i < times.length; ++i) assert.equal(times[i] - times[i - 1], 1);
    assert.ok(times[0] >= server.epoch.getTime(), "after the epoch");
    const wall = seen.pulse[seen.pulse.length - 1].serverTimestamp.getTime();
    assert.ok(Math.abs(wall - Date.now()) < 60000, "server time is the wall clock");
    await sub.terminate();
});

test("methods step, start, stop and run commands", async () => {
    const call = (method, args = []) => c.session.call({ objectId: id("halsim"), methodId: id(`halsim.${method}`), inputArguments: args });
    const periods = () => periodsOf(h);
    const before = await periods();
    const cases = [
        // method, arguments, status, periods run (or null), message contains
        ["Step", [{ dataType: DataType.UInt32, value: 25 }], "Good", 25, ""],
        ["Command", [{ dataType: DataType.String, value: "echo hello" }], "Good", 0, "hello"],
        ["Command", [{ dataType: DataType.String, value: "gets nosuch" }], "BadInvalidState", 0, "nosuch"],
        ["Command", [{ dataType: DataType.String, value: "quit" }], "BadInvalidState", 0, "own input"],
        ["Start", [], "Good", null, ""],
        ["Step", [{ dataType: DataType.UInt32, value: 1 }], "BadInvalidState", null, "real time"],
        ["Stop", [], "Good", null, ""],
    ];
    let at = before;
    for (const [method, args, status, ran, message] of cases) {
        const r = await call(method, args);
        assert.equal(r.statusCode.name, status, `${method} ${JSON.stringify(args)}`);
        if (message) assert.ok(h.log.includes(message) || r.outputArguments?.[0]?.value?.includes(message), message);
        if (ran !== null) {
            at += ran;
            assert.equal(await periods(), at, method);
        } else at = await periods();
    }
});

test("a module unloaded while subscribed goes Bad, and comes back when loaded, each with a model change event", async () => {
    const name = "quadrange.0.ratio";
    const { sub, seen } = await subscribe(c.session, [name]);
    await until(() => seen[name].length === 1);
    // The server's GeneralModelChangeEvents: what each told, by node id.
    const events = [];
    const watcher = ClientMonitoredItem.create(sub, { nodeId: "ns=0;i=2253", attributeId: AttributeIds.EventNotifier },
        { samplingInterval: 0, queueSize: 100, filter: constructEventFilter(["EventType", "Changes"], ofType("GeneralModelChangeEventType")) },
        TimestampsToReturn.Both);
    watcher.on("changed", (fields) => events.push(new Map((fields[1].value || []).map((ch) => [ch.affected.toString(), ch.verb]))));
    await new Promise((r) => watcher.on("initialized", r));
    const told = (node, verb) => events.some((e) => (e.get(node) & verb) !== 0);
    await h.run("unload quadrange");
    assert.ok(await until(() => seen[name].some((dv) => dv.statusCode.isNotGood())), "a Bad status");
    assert.equal((await read(c.session, name)).statusCode.name, "BadNodeIdUnknown");
    assert.ok(await until(() => told(id(name), NodeDeleted) && told(id("component/quadrange"), NodeDeleted)), "deletion told");
    await h.run("load quadrange", "net fault quadrange.0.ls31");
    assert.ok(await until(() => told(id(name), NodeAdded) && told(id("component/quadrange"), NodeAdded)), "addition told");
    const children = await c.session.browse(id("component/quadrange"));
    assert.ok(children.references.some((r) => r.nodeId.toString() === id(name)), "the new node is browsed");
    await sub.terminate();
    // The server looks for new names every 250 ms.
    let status;
    for (const end = Date.now() + 10000; Date.now() < end && status !== "Good"; await new Promise((r) => setTimeout(r, 50)))
        status = (await read(c.session, name)).statusCode.name;
    assert.equal(status, "Good");
    assert.equal((await write(c.session, "quadrange.0.ls31", DataType.Boolean, true)).name, "BadNotWritable");
});

test("serving is refused or guarded as the address and settings say", async () => {
    const refused = [
        // words, environment, message
        ["0.0.0.0:0", {}, "HALSIM_OPCUA_USER"],
        ["0 nosuch.*", {}, "nosuch.*"],
        ["127.0.0.1:70000", {}, "70000"],
    ];
    for (const [words, env, message] of refused) {
        const other = new Halsim(env);
        await other.run("source bench.hal");
        await other.run(`serve opcua ${words}`);
        assert.ok(await until(() => other.log.includes(message) && other.log.includes("serve: ")), other.log);
        await other.close();
    }
});

test("off loopback: encrypted, with the password, never anonymous", async () => {
    const s = new Halsim({ HALSIM_OPCUA_USER: "operator", HALSIM_OPCUA_PASSWORD: "s3cret-pass" });
    await s.run("source bench.hal");
    const out = await s.run("serve opcua 0.0.0.0:0");
    const port = /:(\d+)\/?: /.exec(out)?.[1];
    assert.ok(port, out + s.log);
    const url = `opc.tcp://127.0.0.1:${port}`;
    const secure = { securityMode: MessageSecurityMode.SignAndEncrypt, securityPolicy: SecurityPolicy.Basic256Sha256 };
    const attempts = [
        // client options, identity, accepted
        [{}, undefined, false],
        [secure, undefined, false],
        [secure, { type: UserTokenType.UserName, userName: "operator", password: "wrong" }, false],
        [secure, { type: UserTokenType.UserName, userName: "operator", password: "s3cret-pass" }, true],
    ];
    for (const [options, identity, accepted] of attempts) {
        let ok = false;
        try {
            const session = await connect(url, options, identity);
            ok = (await read(session.session, "halt-keeper.0.reset")).statusCode.isGood();
            await session.close();
        } catch {
            ok = false;
        }
        assert.equal(ok, accepted, JSON.stringify([options, identity?.password]));
    }
    assert.ok(!s.log.includes("s3cret-pass") && !out.includes("s3cret-pass"), "the password is never shown");
    await s.close();
});

test("read-only refuses every write and has no Command", async () => {
    const r = new Halsim();
    await r.run("source bench.hal");
    const { url } = await r.serve("halt-keeper.* read-only");
    const ro = await connect(url);
    assert.equal((await write(ro.session, "halt-keeper.0.reset", DataType.Boolean, true)).name, "BadNotWritable");
    const browsed = await ro.session.browse(id("halsim"));
    assert.ok(!browsed.references.some((x) => x.browseName.name === "Command"));
    assert.equal((await read(ro.session, "quadrange.0.spincmd")).statusCode.name, "BadNodeIdUnknown"); // not selected
    await ro.close();
    // A client reconnects to a new server after stop.
    await r.run("serve opcua stop");
    const again = await r.serve("halt-keeper.* read-only");
    const back = await connect(again.url);
    assert.equal((await read(back.session, "halt-keeper.0.reset")).statusCode.name, "Good");
    await back.close();
    await r.close();
});

// The same tool change as a script of sets and wait, and driven only
// through OPC UA: writes, reads and Step(1) until the answer comes.
const MACHINE = path.join(HERE, "..", "..", "examples", "machine.hal");
const TOOLCHANGE = [
    ["estop-reset", DataType.Boolean, true], ["wait", "machine-ok", 100], ["estop-reset", DataType.Boolean, false],
    ["pocket-number", DataType.Int32, 5], ["pocket-prepare", DataType.Boolean, true], ["wait", "tool-prepared", 2000],
    ["pocket-prepare", DataType.Boolean, false], ["tool-change-position", DataType.Boolean, true],
    ["tool-change", DataType.Boolean, true], ["wait", "tool-changed", 2000], ["step", 20],
];
const recording = (file) => fs.readFileSync(file, "utf8").split("\n").filter((l) => !l.startsWith("$date"));

test("a tool change driven only through Step records as the script does", async () => {
    const dir = fs.mkdtempSync(path.join(CONFIG, "tc-"));
    const script = TOOLCHANGE.map(([a, b, c]) =>
        a === "wait" ? `wait ${b} TRUE ${c}` : a === "step" ? `step ${b}` : `sets ${a} ${c === true ? "TRUE" : c === false ? "FALSE" : c}`);
    const s = new Halsim();
    await s.run(`source ${MACHINE}`, `record ${dir}/script.vcd swingatc.0.* sim-atc.0.*`, ...script, "record stop");
    await s.close();
    const o = new Halsim();
    await o.run(`source ${MACHINE}`);
    const { url } = await o.serve();
    await o.run(`record ${dir}/opcua.vcd swingatc.0.* sim-atc.0.*`);
    const client = await connect(url);
    const step = async (n) => {
        const r = await client.session.call({ objectId: id("halsim"), methodId: id("halsim.Step"),
            inputArguments: [{ dataType: DataType.UInt32, value: n }] });
        assert.equal(r.statusCode.name, "Good");
    };
    for (const [a, b, c] of TOOLCHANGE) {
        if (a === "wait") {
            let periods = 0;
            while (!(await read(client.session, b)).value.value) {
                assert.ok(periods++ < c, `${b} still FALSE`);
                await step(1);
            }
        } else if (a === "step") await step(b);
        else assert.equal((await write(client.session, a, b, c)).name, "Good", a);
    }
    await client.close();
    await o.run("record stop");
    assert.equal((await o.run("gets tool-changed")).trim(), "TRUE");
    await o.close();
    assert.deepEqual(recording(`${dir}/opcua.vcd`), recording(`${dir}/script.vcd`));
});

// A machine of about 10,000 names, whose latch's watchdog toggles every
// period: a ring that covers only a few hundred of its periods.
async function wide() {
    const w = new Halsim();
    await w.run("load halt_keeper", "load swingatc count=200", "newthread servo 1000000 nofp", "addf halt-keeper.0 servo",
        "setp halt-keeper.0.ok-in TRUE", "setp halt-keeper.0.reset TRUE", "step");
    const served = await w.serve();
    return { w, served, client: await connect(served.url) };
}

test("a fast step of a machine of 10,000 names loses no period of a subscriber", async () => {
    const { w, client } = await wide();
    const call = (n) => client.session.call({ objectId: id("halsim"), methodId: id("halsim.Step"),
        inputArguments: [{ dataType: DataType.UInt32, value: n }] });
    const { sub, seen } = await subscribe(client.session, ["halt-keeper.0.watchdog", "halt-keeper.0.ok-out"], 100000);
    const dog = seen["halt-keeper.0.watchdog"];
    await until(() => dog.length === 1);
    const periods = 3000;
    for (const how of ["step", "Step"]) {
        const from = dog.length;
        if (how === "step") await w.run(`step ${periods}`);
        else assert.equal((await call(periods)).statusCode.name, "Good");
        assert.ok(await until(() => dog.length >= from + periods, 30000), `${how}: ${dog.length - from} of ${periods} changes`);
        const got = dog.slice(from - 1);
        for (let i = 1; i < got.length; ++i) {
            assert.notEqual(got[i].value.value, got[i - 1].value.value, `${how}: change ${i}`);
            assert.equal(got[i].sourceTimestamp.getTime() - got[i - 1].sourceTimestamp.getTime(), 1, `${how}: change ${i}`);
        }
    }
    assert.deepEqual(seen["halt-keeper.0.ok-out"].map((dv) => dv.value.value), [true]);
    await sub.terminate();
    await client.close();
    await w.close();
    assert.ok(!w.log.includes("were lost"), w.log);
});

test("a long Step serves writes between its slices", async () => {
    const periods = () => periodsOf(h);
    const other = await connect(server.url);
    const call = (n) => c.session.call({ objectId: id("halsim"), methodId: id("halsim.Step"),
        inputArguments: [{ dataType: DataType.UInt32, value: n }] });
    // A Step of about three seconds, whatever this build's speed: timed
    // where the periods, not the call, take most of it.
    let n = 1000000, took = 0;
    while (took < 300 && n < 1e9) {
        n *= 2;
        const t0 = Date.now();
        await call(n);
        took = Date.now() - t0;
    }
    n = Math.min(Math.ceil(n * 3000 / took), 4e9);
    const before = await periods();
    const order = [];
    const step = call(n).then((r) => (order.push("Step"), r));
    // Once the Step runs (the prompt's show thread gets in between its
    // slices), another client's write and Step come in.
    while ((await periods()) === before) await new Promise((r) => setTimeout(r, 5));
    const wrote = write(other.session, "swingatc.0.NextPocketNumber", DataType.Int32, 11).then((s) => (order.push("write"), s));
    const refused = other.session.call({ objectId: id("halsim"), methodId: id("halsim.Step"),
        inputArguments: [{ dataType: DataType.UInt32, value: 1 }] });
    assert.equal((await wrote).name, "Good");
    assert.equal((await refused).statusCode.name, "BadInvalidState");
    assert.equal((await step).statusCode.name, "Good");
    assert.deepEqual(order, ["write", "Step"]);
    assert.equal(await periods(), before + n);
    assert.equal((await h.run("getp swingatc.0.NextPocketNumber")).trim(), "11");
    await other.close();
});

test("in real time an item of sampling interval 0 sees every period, a sampled one the newest values", async () => {
    const r = new Halsim();
    await r.run("source bench.hal", "setp halt-keeper.0.ok-in TRUE", "setp halt-keeper.0.reset TRUE", "step");
    const rc = await connect((await r.serve()).url);
    const { sub, seen } = await subscribe(rc.session, ["halt-keeper.0.watchdog"], 100000);
    const sampled = ClientMonitoredItem.create(sub, { nodeId: id("swingatc.0.NextPocketNumber"), attributeId: AttributeIds.Value },
        { samplingInterval: 10, queueSize: 10, discardOldest: true }, TimestampsToReturn.Both);
    const values = [];
    sampled.on("changed", (dv) => values.push(dv.value.value));
    const dog = seen["halt-keeper.0.watchdog"];
    await until(() => dog.length === 1 && values.length === 1);
    const periods = () => periodsOf(r);
    const before = await periods();
    await r.run("start", "setp swingatc.0.NextPocketNumber 9", "sleep 0.3", "stop");
    const ran = (await periods()) - before;
    assert.ok(await until(() => dog.length >= 1 + ran), `${dog.length - 1} of ${ran} changes`);
    assert.equal(dog.length, 1 + ran);
    for (let i = 1; i < dog.length; ++i) assert.notEqual(dog[i].value.value, dog[i - 1].value.value, `change ${i}`);
    assert.ok(await until(() => values.at(-1) === 9), JSON.stringify(values));
    await sub.terminate();
    await rc.close();
    await r.close();
    assert.ok(!r.log.includes("were lost"), r.log);
});

test("in real time a feed that falls behind says in the log how many periods it lost", async () => {
    // 2,000 speeds that change every period, each wanted every change: more than the server takes.
    const spindles = 2000;
    const each = (f) => Array.from({ length: spindles }, (_, i) => f(i));
    const r = new Halsim({}, ["--shmem", String(16 << 20)]);
    await r.run(`load sim_spindle count=${spindles}`, "newthread servo 1000000 fp", ...each((i) => `addf sim-spindle.${i} servo`),
        "net command " + each((i) => `sim-spindle.${i}.command`).join(" "),
        "net enable " + each((i) => `sim-spindle.${i}.enable`).join(" "), "sets command 1e15", "sets enable TRUE");
    const rc = await connect((await r.serve("sim-spindle.*.speed")).url);
    const sub = ClientSubscription.create(rc.session, { requestedPublishingInterval: 100, requestedLifetimeCount: 600,
        requestedMaxKeepAliveCount: 10, maxNotificationsPerPublish: 0, publishingEnabled: true });
    const group = ClientMonitoredItemGroup.create(sub, each((i) => ({ nodeId: id(`sim-spindle.${i}.speed`), attributeId: AttributeIds.Value })),
        { samplingInterval: 0, queueSize: 2, discardOldest: true }, TimestampsToReturn.Both);
    await new Promise((ok) => group.on("initialized", ok));
    await r.run("start", "sleep 3", "stop");
    await rc.close();
    await r.close();
    const lost = [...r.log.matchAll(/the changes of (\d+) periods were lost/g)].reduce((n, m) => n + Number(m[1]), 0);
    assert.ok(lost > 0, r.log.slice(-2000));
});
