// The OPC UA server beside halsim: halsim starts it and speaks to it over
// descriptor 3, one JSON object a line (standard output is halsim's log). halsim owns the
// names, values and rules; this process only holds them for node-opcua.
"use strict";

const net = require("net");
const readline = require("readline");
const opcua = require("node-opcua");
const { DataType, DataValue, Variant, VariantArrayType, StatusCodes, StatusCode, MessageSecurityMode, SecurityPolicy, ModelChangeStructureDataType } = opcua;

const channel = new net.Socket({ fd: 3, readable: true, writable: true });
const toHalsim = (msg) => channel.write(JSON.stringify(msg) + "\n");
const log = (text) => process.stderr.write("halsim: opcua: " + text + "\n");

const dataTypes = { bit: DataType.Boolean, s32: DataType.Int32, float: DataType.Double };

// JSON has no NaN or infinity: halsim sends them as text.
function decode(type, v) {
    if (type === "float" && typeof v === "string") return Number(v);
    return v;
}
function encode(type, v) {
    if (type === "float" && !Number.isFinite(v)) return String(v).toLowerCase().replace("infinity", "inf");
    return v;
}

// Time independent of where they differ.
function sameText(a, b) {
    const x = Buffer.from(String(a)), y = Buffer.from(String(b));
    return x.length === y.length && require("crypto").timingSafeEqual(x, y);
}

let config;
let server;
let ns;
let epochMs;
const byId = new Map(); // halsim's number of a name -> { node, type, name }
const objects = new Map(); // "component/x", "thread/y", "signals" -> UAObject
const pending = new Map(); // request id -> callback
let nextRequest = 1;

function request(msg, reply) {
    const id = nextRequest++;
    pending.set(id, reply);
    toHalsim({ ...msg, id });
}

function stamp(atNs) {
    // node-opcua keeps milliseconds in the Date and the rest in picoseconds.
    const ms = Math.floor(atNs / 1e6);
    return { sourceTimestamp: new Date(epochMs + ms), sourcePicoseconds: (atNs - ms * 1e6) * 1000 };
}

function setValue(entry, value, atNs, status) {
    const when = atNs === undefined ? { sourceTimestamp: new Date(), sourcePicoseconds: 0 } : stamp(atNs);
    const dv = new DataValue({
        value: status ? new Variant({ dataType: DataType.Null }) : new Variant({ dataType: dataTypes[entry.type], value: decode(entry.type, value) }),
        statusCode: status || StatusCodes.Good,
        ...when,
        serverTimestamp: new Date(),
    });
    entry.node._internal_set_dataValue(dv);
}

// GeneralModelChangeEvent verbs.
const NodeAdded = 1, NodeDeleted = 2, ReferenceAdded = 4, ReferenceDeleted = 8;
let told = false; // the first names go in before any client knows the tree
let batch = null; // what the message being handled changes

// One event for all that one message from halsim adds or removes: a client
// browses the parents again.
function modelChanged(fn) {
    if (!told) {
        fn();
        told = true;
        return;
    }
    batch = new Map();
    try {
        fn();
    } finally {
        const done = [...batch.values()];
        batch = null;
        if (done.length) {
            const addressSpace = server.engine.addressSpace;
            addressSpace.rootFolder.objects.server.raiseEvent(addressSpace.findEventType("GeneralModelChangeEventType"), {
                changes: {
                    dataType: DataType.ExtensionObject,
                    arrayType: VariantArrayType.Array,
                    value: done.map((c) => new ModelChangeStructureDataType(c)),
                },
            });
        }
    }
}
function changed(node, verb) {
    if (!batch || !node) return;
    const key = node.nodeId.toString();
    const c = batch.get(key);
    if (c) c.verb |= verb;
    else batch.set(key, { affected: node.nodeId, affectedType: node.typeDefinition || null, verb });
}

function objectFor(group) {
    let o = objects.get(group);
    if (o) return o;
    const slash = group.indexOf("/");
    const name = slash < 0 ? group : group.slice(slash + 1);
    o = ns.addObject({
        organizedBy: server.engine.addressSpace.rootFolder.objects,
        nodeId: "s=" + group,
        browseName: name,
        displayName: name,
    });
    objects.set(group, o);
    changed(o, NodeAdded);
    changed(server.engine.addressSpace.rootFolder.objects, ReferenceAdded);
    return o;
}

function writer(entry) {
    // A client's write is halsim's setp or sets; the reply is the host's.
    return (dataValue, callback) => {
        const v = dataValue.value.value;
        request({ t: "w", i: entry.i, v: encode(entry.type, entry.type === "bit" ? !!v : v) }, (r) => {
            if (!r.ok) {
                log("write to " + entry.name + " refused: " + r.e);
                callback(null, StatusCodes.BadNotWritable);
            } else callback(null, StatusCodes.Good, dataValue);
        });
    };
}

function add(nodes) {
    // Frugal: no JavaScript property per child on its parent, which costs a
    // walk of the parent's references for each of thousands of variables.
    const addressSpace = server.engine.addressSpace;
    const frugal = addressSpace.isFrugal;
    addressSpace.isFrugal = true;
    try {
        addNodes(nodes);
    } finally {
        addressSpace.isFrugal = frugal;
    }
}

function addNodes(nodes) {
    for (const n of nodes) {
        const writable = n.w && !config.readOnly;
        const node = ns.addVariable({
            componentOf: objectFor(n.g),
            nodeId: "s=" + n.n,
            browseName: n.n.slice(n.n.lastIndexOf(".") + 1),
            displayName: n.n,
            description: n.d || undefined,
            dataType: dataTypes[n.ty],
            accessLevel: writable ? "CurrentRead | CurrentWrite" : "CurrentRead",
            userAccessLevel: writable ? "CurrentRead | CurrentWrite" : "CurrentRead",
            minimumSamplingInterval: 0,
        });
        changed(node, NodeAdded);
        changed(node.parent, ReferenceAdded);
        const entry = { i: n.i, node, type: n.ty, name: n.n, every: false };
        watchListeners(entry);
        if (writable) node._timestamped_set_func = writer(entry);
        byId.set(n.i, entry);
        if (n.v === null || n.v === undefined) setValue(entry, null, n.at, StatusCodes.BadNodeIdUnknown);
        else setValue(entry, n.v, n.at);
    }
}

function remove(ids) {
    for (const i of ids) {
        const entry = byId.get(i);
        if (!entry) continue;
        // Subscribers see the name go, never a zero.
        setValue(entry, null, undefined, StatusCodes.BadNodeIdUnknown);
        changed(entry.node, NodeDeleted);
        changed(entry.node.parent, ReferenceDeleted);
        ns.deleteNode(entry.node);
        byId.delete(i);
    }
    for (const [group, o] of objects)
        if (group !== "signals" && !group.startsWith("thread/") && o.getComponents().length === 0) {
            changed(o, NodeDeleted);
            changed(server.engine.addressSpace.rootFolder.objects, ReferenceDeleted);
            ns.deleteNode(o);
            objects.delete(group);
        }
}

// A change may carry the time of its own period.
function values(atNs, changes) {
    for (const [i, v, at] of changes) {
        const entry = byId.get(i);
        if (!entry) continue;
        if (v === null) setValue(entry, null, at ?? atNs, StatusCodes.BadNodeIdUnknown);
        else setValue(entry, v, at ?? atNs);
    }
}

// halsim feeds every change of a name only while an item samples it by
// exception (sampling interval 0, a listener of value_changed); the rest
// it sends as their newest values while threads run in real time.
const everyChanged = new Map(); // id -> wanted, to tell halsim at the next turn
function watchListeners(entry) {
    const check = (event) => {
        if (event !== "value_changed") return;
        queueMicrotask(() => {
            const wanted = entry.node.listenerCount("value_changed") > 0;
            if (wanted === entry.every || !byId.has(entry.i)) return;
            entry.every = wanted;
            if (everyChanged.size === 0) setImmediate(tellEvery);
            everyChanged.set(entry.i, wanted);
        });
    };
    entry.node.on("newListener", check);
    entry.node.on("removeListener", check);
}
function tellEvery() {
    const on = [], off = [];
    for (const [i, wanted] of everyChanged) (wanted ? on : off).push(i);
    everyChanged.clear();
    toHalsim({ t: "every", on, off });
}

function addMethods() {
    const halsim = objectFor("halsim");
    const method = (name, description, inputs, outputs, call) => {
        const m = ns.addMethod(halsim, {
            nodeId: "s=halsim." + name,
            browseName: name,
            description,
            inputArguments: inputs,
            outputArguments: outputs,
        });
        m.bindMethod((args, context, callback) => call(args, callback));
    };
    const reply = (callback, withOutput) => (r) => {
        if (!r.ok) log(r.e);
        callback(null, {
            statusCode: r.ok ? StatusCodes.Good : StatusCodes.BadInvalidState,
            outputArguments: withOutput ? [{ dataType: DataType.String, value: r.ok ? r.out || "" : r.e }] : [],
        });
    };
    const out = [{ name: "Message", dataType: DataType.String, description: "what halsim printed, or why it refused" }];
    method("Step", "Run periods of the fastest thread in simulated time",
        [{ name: "Periods", dataType: DataType.UInt32 }], out,
        (args, cb) => request({ t: "m", m: "step", a: args[0].value }, reply(cb, true)));
    method("Start", "Run the threads in real time", [], out,
        (args, cb) => request({ t: "m", m: "start" }, reply(cb, true)));
    method("Stop", "Stop the threads running in real time", [], out,
        (args, cb) => request({ t: "m", m: "stop" }, reply(cb, true)));
    if (!config.readOnly)
        method("Command", "Run one line of halsim's command language", [{ name: "Line", dataType: DataType.String }], out,
            (args, cb) => request({ t: "m", m: "command", a: args[0].value }, reply(cb, true)));
}

// A sampled item may ask for 10 ms (node-opcua's own floor is 50); faster
// is sampling interval 0, which sees every change.
opcua.MonitoredItem.minimumSamplingInterval = 10;

async function start() {
    epochMs = config.epochMs;
    const secure = config.user !== undefined;
    const options = {
        host: config.host,
        // Clients connect to the address served, not to a name that may resolve elsewhere.
        hostname: config.host === "0.0.0.0" || config.host === "::" ? undefined : config.host.includes(":") ? "[" + config.host + "]" : config.host,
        port: config.port,
        resourcePath: "/",
        buildInfo: { productName: "halsim", buildNumber: config.version || "", softwareVersion: config.version || "" },
        serverInfo: { applicationName: { text: "halsim" }, applicationUri: "urn:halsim:" + require("os").hostname() },
        serverCertificateManager: new opcua.OPCUACertificateManager({ rootFolder: config.pki, automaticallyAcceptUnknownCertificate: true }),
        maxConnectionsPerEndpoint: 64,
        serverCapabilities: { maxMonitoredItems: 200000, maxMonitoredItemsPerSubscription: 200000 },
    };
    if (secure) {
        options.securityPolicies = [SecurityPolicy.Basic256Sha256];
        options.securityModes = [MessageSecurityMode.SignAndEncrypt];
        options.allowAnonymous = false;
        options.userManager = {
            isValidUser: (user, password) => sameText(user, config.user) && sameText(password, config.password),
        };
    } else {
        options.securityPolicies = [SecurityPolicy.None];
        options.securityModes = [MessageSecurityMode.None];
        options.allowAnonymous = true;
    }
    server = new opcua.OPCUAServer(options);
    await server.initialize();
    ns = server.engine.addressSpace.getOwnNamespace();
    objectFor("signals");
    addMethods();
    for (const msg of early.splice(0)) handle(msg);
    await server.start();
    toHalsim({ t: "ready", url: server.getEndpointUrl() });
}

const early = []; // what halsim sent before the address space was there

function handle(msg) {
    try {
        switch (msg.t) {
            case "add": modelChanged(() => add(msg.nodes)); break;
            case "remove": modelChanged(() => remove(msg.ids)); break;
            case "v": values(msg.at, msg.c); break;
            case "r": {
                const f = pending.get(msg.id);
                pending.delete(msg.id);
                if (f) f(msg);
                break;
            }
            case "threads": for (const t of msg.names) objectFor("thread/" + t); break;
            default: log("unknown message " + JSON.stringify(msg.t));
        }
    } catch (e) {
        log(String(e && e.stack || e));
    }
}

const lines = readline.createInterface({ input: channel });
lines.on("line", (line) => {
    let msg;
    try {
        msg = JSON.parse(line);
    } catch (e) {
        log("a line from halsim that is no JSON: " + e.message);
        return;
    }
    if (msg.t === "config") {
        config = msg;
        start().catch((e) => {
            toHalsim({ t: "fail", e: e.message });
            process.exit(1);
        });
    } else if (!ns) early.push(msg);
    else handle(msg);
});
// halsim gone (or serve opcua stop): close the port and end.
lines.on("close", async () => {
    try {
        if (server) await server.shutdown(0);
    } finally {
        process.exit(0);
    }
});
