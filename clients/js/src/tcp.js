// The TCP transport of dm-client for Node: frames of a ten-character length header and a body.

import net from 'node:net';

import {DmClient, DmConnectionError} from './client.js';
import {encodeFrame, FrameSplitter} from './protocol.js';

// How long close() waits for the server to close its side before dropping the socket.
const CLOSE_GRACE_MS = 2000;

function tcpTransport(socket) {
    let closing = false;
    let failure = null;
    return {
        start({onBody, onClose}) {
            const splitter = new FrameSplitter();
            socket.on('data', (chunk) => {
                let bodies;
                try {
                    bodies = splitter.push(chunk);
                } catch (error) {
                    failure = new DmConnectionError('broken frame from the server', {cause: error});
                    socket.destroy();
                    return;
                }
                for (const body of bodies) onBody(body);
            });
            socket.on('error', (error) => {
                failure ??=
                    new DmConnectionError(`connection failed: ${error.message}`, {cause: error});
            });
            socket.on('close', () => {
                onClose(
                    closing && failure === null ?
                        null :
                        (failure ?? new DmConnectionError('connection closed by the server')));
            });
        },
        send(body) {
            // Header and body in one write, so that the header never arrives split.
            socket.write(encodeFrame(body));
        },
        close() {
            closing = true;
            socket.end();
            setTimeout(() => socket.destroy(), CLOSE_GRACE_MS).unref();
        },
    };
}

/**
 * Connects to a dm_server over TCP and resolves with a DmClient once connected.
 * @param {{host?: string, port: number, sessionId?: string}} options
 */
export async function connectTcp({host = '127.0.0.1', port, sessionId} = {}) {
    if (!Number.isInteger(port)) throw new TypeError('port must be an integer');
    const socket = net.connect({host, port});
    await new Promise((resolve, reject) => {
        const failed = (error) => {
            socket.off('connect', connected);
            reject(new DmConnectionError(
                `cannot connect to ${host}:${port}: ${error.message}`, {cause: error}));
        };
        const connected = () => {
            socket.off('error', failed);
            resolve();
        };
        socket.once('connect', connected);
        socket.once('error', failed);
    });
    socket.setNoDelay(true);
    return new DmClient(tcpTransport(socket), {sessionId});
}
