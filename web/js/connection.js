// One WebSocket connection to dm_server through the dm-client library, with a record of every
// request's round trip (for the busy indicator, the browser tests and tests/web/perf.mjs).
import {DmClient, DmError} from '/node_modules/dm-client/src/index.js';

export {DmError};

export class Connection {
    static async open(sessionId) {
        const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
        const client =
            await DmClient.connectWebSocket(`${scheme}//${location.host}/ws`, {sessionId});
        return new Connection(client);
    }

    constructor(client) {
        this.client = client;
        this.inflight = 0;
        this.records = [];  // {type, start, ms, chars}, the last 2000 requests
        this.onBusyChange = () => {};
    }

    get sessionId() { return this.client.sessionId; }

    // Sends one request and resolves with its "response_param" (undefined when there is none).
    async call(requestType, requestParam = {}) {
        const start = performance.now();
        this.inflight += 1;
        this.onBusyChange();
        try {
            const response = await this.client.request(requestType, requestParam);
            const ms = performance.now() - start;
            this.records.push(
                {type: requestType, start, ms, chars: JSON.stringify(response).length});
            if (this.records.length > 2000) this.records.splice(0, this.records.length - 2000);
            return response.response_param;
        } finally {
            this.inflight -= 1;
            this.onBusyChange();
        }
    }

    // A request whose outcome nobody waits for (clean-up of derived result tables); it does not
    // count as work in flight.
    fire(requestType, requestParam) {
        this.client.request(requestType, requestParam).catch(() => {});
    }

    onEvent(callback) { return this.client.onEvent(callback); }

    onClose(callback) { this.client.onClose(callback); }

    registerAtSession() { return this.client.registerAtSession(); }
}
