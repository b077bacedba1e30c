// DmClient.connectWebSocket: through a stand-in WebSocket class over the server's TCP port
// (always), and with the runtime's own WebSocket against the server's /ws end point when the
// binary (DM_SERVER_WS_BIN, else the one of the TCP tests) serves HTTP. Node 20 has
// globalThis.WebSocket only with --experimental-websocket, which `npm test` passes.

import assert from 'node:assert/strict';
import {after, before, describe, it} from 'node:test';

import {DmClient, DmConnectionError, newUuid} from '../src/index.js';
import {connectTcp} from '../src/tcp.js';
import {BridgeWebSocket} from '../test-support/bridge_websocket.js';
import {clientCases, nextEvent} from '../test-support/client_cases.js';
import {httpListening, serverBinary, startServer} from '../test-support/dm_test_server.js';

describe('WebSocket client through a stand-in WebSocket class', () => {
    let server;
    before(async () => {
        server = await startServer();
    });
    after(() => server?.stop());

    clientCases(
        (options = {}) => DmClient.connectWebSocket(
            `ws://127.0.0.1:${server.port}/ws`, {WebSocket: BridgeWebSocket, ...options}),
    );

    it('fails to connect when the socket cannot open', async () => {
        await server.stop();
        await assert.rejects(
            DmClient.connectWebSocket(
                `ws://127.0.0.1:${server.port}/ws`, {WebSocket: BridgeWebSocket}),
            DmConnectionError,
        );
    });
});

// Starts the server with HTTP, or says why the tests over a real WebSocket are skipped.
async function webSocketServer() {
    if (typeof globalThis.WebSocket !== 'function') {
        return {
            skip:
                'no globalThis.WebSocket (Node 20 needs --experimental-websocket; npm test passes it)'
        };
    }
    const binary = process.env.DM_SERVER_WS_BIN ?? serverBinary();
    let server;
    try {
        server = await startServer({binary, http: true});
    } catch (error) {
        return {skip: `server with "http_port" did not start: ${error.message}`};
    }
    if (!(await httpListening(server))) {
        await server.stop();
        return {skip: `${binary} has no HTTP/WebSocket support (nothing listens on "http_port")`};
    }
    return {server};
}

const ws = await webSocketServer();
after(() => ws.server?.stop());

describe('WebSocket client against the server /ws', {skip: ws.skip}, () => {
    const url = () => `ws://127.0.0.1:${ws.server.httpPort}/ws`;

    clientCases((options = {}) => DmClient.connectWebSocket(url(), options));

    it('shares events between WebSocket and TCP clients of a session', async (t) => {
        const session = newUuid();
        const browser = await DmClient.connectWebSocket(url(), {sessionId: session});
        const tcp = await connectTcp({port: ws.server.port, sessionId: session});
        t.after(() => Promise.all([browser.close(), tcp.close()]));
        await Promise.all([browser.registerAtSession(), tcp.registerAtSession()]);
        for (const [sender, receiver] of [[browser, tcp], [tcp, browser], ]) {
            const message = `über ${newUuid()} 😀`;
            const events = [nextEvent(sender), nextEvent(receiver)];
            await sender.request('async_echo', {message});
            for (const event of await Promise.all(events))
                assert.deepEqual(event.response_param, {message});
        }
    });

    it('refuses a connection to a path other than /ws', async () => {
        await assert.rejects(
            DmClient.connectWebSocket(`ws://127.0.0.1:${ws.server.httpPort}/other`),
            DmConnectionError);
    });
});
