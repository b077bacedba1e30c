// DmClient over TCP against the real server binary (DM_SERVER_BIN, else build/dm_server).

import assert from 'node:assert/strict';
import net from 'node:net';
import {after, before, describe, it} from 'node:test';

import {decodeBase64, DmConnectionError, encodeBase64, encodeFrame, FrameSplitter} from '../src/index.js';
import {connectTcp} from '../src/tcp.js';
import {clientCases} from '../test-support/client_cases.js';
import {startServer} from '../test-support/dm_test_server.js';

describe('TCP client', () => {
    let server;
    before(async () => {
        server = await startServer();
    });
    after(() => server?.stop());

    clientCases((options = {}) => connectTcp({port: server.port, ...options}));

    it('writes frames the server reads and reads the frames it writes', async () => {
        // A raw socket speaking through the same frame helpers sees the exact response bytes.
        const socket = net.connect({host: '127.0.0.1', port: server.port});
        await new Promise((resolve) => socket.once('connect', resolve));
        const request = {
            session_id: 's',
            request_type: 'sync_echo',
            request_id: 'abc',
            request_param: {message: '日本'}
        };
        socket.write(encodeFrame(encodeBase64(JSON.stringify(request))));
        const splitter = new FrameSplitter();
        const body = await new Promise(
            (resolve) => socket.on(
                'data',
                (chunk) => {
                    const bodies = splitter.push(chunk);
                    if (bodies.length > 0) resolve(bodies[0]);
                }),
        );
        socket.destroy();
        assert.equal(body.slice(0, 4), 'Rabc');
        assert.equal(decodeBase64(body.slice(4)), '{"response_param":{"message":"日本"}}\n');
    });

    it('fails to connect to a port nobody listens on', async () => {
        const probe = net.createServer();
        await new Promise((resolve) => probe.listen(0, '127.0.0.1', resolve));
        const {port} = probe.address();
        await new Promise((resolve) => probe.close(resolve));
        await assert.rejects(connectTcp({port}), DmConnectionError);
    });
});

describe('TCP client when the server ends', () => {
    it('rejects outstanding requests and reports the close', async (t) => {
        const server = await startServer();
        t.after(() => server.stop());
        const client = await connectTcp({port: server.port});
        const other = await connectTcp({port: server.port});
        const closed = new Promise((resolve) => client.onClose(resolve));
        const outstanding = client.request('sync_echo', {message: 'wait'});
        other.request('shutdown_server').catch(() => {});
        await assert.rejects(outstanding, DmConnectionError);
        assert.ok((await closed) instanceof DmConnectionError);
        await server.exited;
        await other.close();
    });
});
