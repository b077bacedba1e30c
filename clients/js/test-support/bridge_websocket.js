// A stand-in for the browser's WebSocket class that carries each message as one frame body over
// the server's TCP port: what the server's /ws end point does, without HTTP. It lets the
// WebSocket path of DmClient run against any server binary. Messages from the server arrive as
// text and as ArrayBuffer in turn, as a browser may hand them over either way.

import net from 'node:net';

import {encodeFrame, FrameSplitter} from '../src/index.js';

export class BridgeWebSocket extends EventTarget {
    static CONNECTING = 0;
    static OPEN = 1;
    static CLOSING = 2;
    static CLOSED = 3;

    binaryType = 'blob';
    readyState = BridgeWebSocket.CONNECTING;
    #socket;
    #count = 0;

    constructor(url) {
        super();
        const {hostname, port} = new URL(url);
        this.#socket = net.connect({host: hostname, port: Number(port)});
        const splitter = new FrameSplitter();
        this.#socket.on('connect', () => {
            this.readyState = BridgeWebSocket.OPEN;
            this.dispatchEvent(new Event('open'));
        });
        this.#socket.on('data', (chunk) => {
            for (const body of splitter.push(chunk)) {
                const data = this.#count++ % 2 === 0 ? body : new TextEncoder().encode(body).buffer;
                this.dispatchEvent(Object.assign(new Event('message'), {data}));
            }
        });
        this.#socket.on('error', () => this.dispatchEvent(new Event('error')));
        this.#socket.on('close', () => {
            this.readyState = BridgeWebSocket.CLOSED;
            this.dispatchEvent(
                Object.assign(new Event('close'), {code: 1006, reason: '', wasClean: false}));
        });
    }

    send(text) {
        if (this.readyState !== BridgeWebSocket.OPEN) throw new Error('not open');
        this.#socket.write(encodeFrame(text));
    }

    close() {
        this.readyState = BridgeWebSocket.CLOSING;
        this.#socket.end();
    }
}
