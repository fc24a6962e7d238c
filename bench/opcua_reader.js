// One OPC UA client of the read figure, in a worker thread of its own: two
// clients are two event loops, as two HMIs would be. Asked for N reads of
// a list of nodes, it answers with each read's time in milliseconds.
"use strict";

const { parentPort, workerData } = require("node:worker_threads");
const { OPCUAClient, AttributeIds } = require("node-opcua");

(async () => {
    const client = OPCUAClient.create({ endpointMustExist: false, connectionStrategy: { maxRetry: 0 } });
    await client.connect(workerData.url);
    const session = await client.createSession();
    parentPort.on("message", async ({ nodes, reads }) => {
        if (reads === 0) {
            await session.close();
            await client.disconnect();
            parentPort.postMessage([]);
            return;
        }
        const request = nodes.map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value }));
        const times = [];
        for (let i = 0; i < reads; ++i) {
            const s = process.hrtime.bigint();
            const values = await session.read(request);
            times.push(Number(process.hrtime.bigint() - s) / 1e6);
            if (!values.every((v) => v.statusCode.isGood())) throw new Error(`a read answered ${values.find((v) => !v.statusCode.isGood()).statusCode}`);
        }
        parentPort.postMessage(times);
    });
    parentPort.postMessage("connected");
})().catch((e) => {
    console.error(e);
    process.exit(1);
});
