// DmClient: requests and events of dm_server over any transport that carries frame bodies (a
// WebSocket here, a TCP socket in tcp.js). Browser-safe: nothing here imports from Node.

import {encodeBase64, splitReply} from './protocol.js';

const RECENT_ID_COUNT = 32;

/** A request that the server answered with "error_messages". */
export class DmError extends Error {
    /**
     * @param {object} response the whole response object
     * @param {{requestType?: string, requestId?: string}} [context]
     */
    constructor(response, {requestType, requestId} = {}) {
        const errorMessages =
            Array.isArray(response?.error_messages) ? response.error_messages : [];
        const text =
            errorMessages
                .map(
                    (entry) =>
                        (Array.isArray(entry) ? entry.filter((part) => part !== '').join(': ') :
                                                String(entry)))
                .join('; ');
        super(requestType ? `${requestType} failed: ${text}` : text);
        this.name = 'DmError';
        /** The "error_messages" entries, innermost cause first: [code] or [code, message]. */
        this.errorMessages = errorMessages;
        /** The whole response object (it may hold a partial "response_param" too). */
        this.response = response;
        this.requestType = requestType;
        this.requestId = requestId;
    }

    /** The error codes of the entries, innermost first. */
    get codes() {
        return this.errorMessages.map((entry) => (Array.isArray(entry) ? entry[0] : entry));
    }
}

/** The connection closed (or could not be opened) before a request was answered. */
export class DmConnectionError extends Error {
    constructor(message, options) {
        super(message, options);
        this.name = 'DmConnectionError';
    }
}

/** A request with a time-out got no answer in time. */
export class DmTimeoutError extends Error {
    constructor(message) {
        super(message);
        this.name = 'DmTimeoutError';
    }
}

/** A new random UUID text (36 lower-case characters), also outside secure browser contexts. */
export function newUuid() {
    const c = globalThis.crypto;
    if (typeof c?.randomUUID === 'function') return c.randomUUID();
    const bytes = new Uint8Array(16);
    if (typeof c?.getRandomValues === 'function')
        c.getRandomValues(bytes);
    else
        for (let i = 0; i < 16; ++i) bytes[i] = Math.floor(Math.random() * 256);
    bytes[6] = (bytes[6] & 0x0f) | 0x40;
    bytes[8] = (bytes[8] & 0x3f) | 0x80;
    const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
    return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${
        hex.slice(20)}`;
}

function report(error) {
    if (typeof globalThis.reportError === 'function')
        globalThis.reportError(error);
    else
        console.error(error);
}

function isPlainObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
}

/**
 * A transport over a WebSocket-like object (the WHATWG WebSocket interface): each message is one
 * frame body.
 */
function webSocketTransport(ws) {
    const decoder = new TextDecoder('utf-8');
    let closing = false;
    return {
        start({onBody, onClose}) {
            ws.addEventListener('message', (event) => {
                const data = event.data;
                if (typeof data === 'string')
                    onBody(data);
                else if (data instanceof ArrayBuffer || ArrayBuffer.isView(data))
                    onBody(decoder.decode(data));
                else
                    report(new DmConnectionError('unexpected WebSocket message type'));
            });
            ws.addEventListener('close', (event) => {
                onClose(
                    closing ? null :
                              new DmConnectionError(`connection closed by the server (code ${
                                  event.code}${event.reason ? `: ${event.reason}` : ''})`),
                );
            });
        },
        send(body) { ws.send(body); },
        close() {
            closing = true;
            ws.close();
        },
    };
}

/**
 * A client of dm_server. Requests are matched to their responses by request id (any number may be
 * outstanding, answered in any order); events reach the callbacks given to onEvent.
 */
export class DmClient {
    /** The session id used by requests that do not name one. */
    sessionId;

    #transport;
    #pending = new Map();    // request id -> { resolve, reject, timer, requestType }
    #idLengths = new Map();  // length -> number of pending ids of that length
    #recentIds = [];         // the ids of the last answered requests, newest first
    #eventListeners = new Set();
    #closeListeners = new Set();
    #closed = false;
    #closeError = null;
    #transportClosed;
    #registered = new Set();   // sessions this connection is registered at (or registering)
    #registering = new Map();  // session -> promise of a register request in flight

    /**
     * Wraps a transport: { start({ onBody(text), onClose(error | null) }), send(body), close() }.
     * connectWebSocket and connectTcp (tcp.js) build one; use those.
     * @param {object} transport
     * @param {{sessionId?: string}} [options]
     */
    constructor(transport, options = {}) {
        this.sessionId = options.sessionId ?? newUuid();
        this.#transport = transport;
        let resolveClosed;
        this.#transportClosed = new Promise((resolve) => {
            resolveClosed = resolve;
        });
        transport.start({
            onBody: (body) => this.#receive(body),
            onClose: (error) => {
                this.#shutdown(error);
                resolveClosed();
            },
        });
    }

    /**
     * Opens a WebSocket to the server (for example "ws://127.0.0.1:27180/ws") and resolves with a
     * client once it is open. options.WebSocket replaces globalThis.WebSocket; options.sessionId
     * sets the default session.
     */
    static async connectWebSocket(url, options = {}) {
        const WebSocketClass = options.WebSocket ?? globalThis.WebSocket;
        if (typeof WebSocketClass !== 'function') {
            throw new DmConnectionError('no WebSocket class: pass options.WebSocket');
        }
        const ws = new WebSocketClass(url);
        ws.binaryType = 'arraybuffer';
        await new Promise((resolve, reject) => {
            const done = () => {
                ws.removeEventListener('open', opened);
                ws.removeEventListener('error', failed);
                ws.removeEventListener('close', failed);
            };
            const opened = () => {
                done();
                resolve();
            };
            const failed = () => {
                done();
                reject(new DmConnectionError(`cannot connect to ${url}`));
            };
            ws.addEventListener('open', opened);
            ws.addEventListener('error', failed);
            ws.addEventListener('close', failed);
        });
        return new DmClient(webSocketTransport(ws), options);
    }

    /** True once the connection is closed. */
    get closed() { return this.#closed; }

    /** The number of requests awaiting their response. */
    get pendingCount() { return this.#pending.size; }

    /**
     * Sends a request and resolves with the whole response object ({} or {"response_param": ...}).
     * Rejects with DmError when the response holds "error_messages", with DmConnectionError when
     * the connection closes first, with DmTimeoutError when options.timeoutMs passes first.
     * options: sessionId (instead of this.sessionId), requestId (instead of a new UUID), timeoutMs.
     * Note that the server answers "shutdown_server" with nothing.
     */
    request(requestType, requestParam = {}, options = {}) {
        if (typeof requestType !== 'string')
            return Promise.reject(new TypeError('requestType must be a string'));
        if (!isPlainObject(requestParam))
            return Promise.reject(new TypeError('requestParam must be an object'));
        if (requestType === 'register_at_session' || requestType === 'unregister_at_session') {
            const session =
                typeof requestParam.session_id === 'string' ? requestParam.session_id : '';
            return requestType === 'register_at_session' ?
                this.#register(session, requestParam, options) :
                this.#unregister(session, requestParam, options);
        }
        return this.#send(requestType, requestParam, options);
    }

    /** Registers this connection at a session: events of that session's requests reach onEvent. */
    registerAtSession(sessionId = this.sessionId) {
        return this.request('register_at_session', {session_id: sessionId});
    }

    /** Ends the registration at a session. */
    unregisterAtSession(sessionId = this.sessionId) {
        return this.request('unregister_at_session', {session_id: sessionId});
    }

    /** callback(event) for every event frame; returns the function that unsubscribes it. */
    onEvent(callback) {
        this.#eventListeners.add(callback);
        return () => this.#eventListeners.delete(callback);
    }

    /**
     * callback(error) once the connection is closed: error is null after close(), else a
     * DmConnectionError. Called at once (asynchronously) when already closed. Returns the function
     * that unsubscribes it.
     */
    onClose(callback) {
        if (this.#closed) {
            queueMicrotask(() => callback(this.#closeError));
            return () => {};
        }
        this.#closeListeners.add(callback);
        return () => this.#closeListeners.delete(callback);
    }

    /** Closes the connection; outstanding requests are rejected. Resolves once it is closed. */
    close() {
        if (!this.#closed) {
            try {
                this.#transport.close();
            } catch (error) {
                report(error);
            }
            this.#shutdown(null);
        }
        return this.#transportClosed;
    }

#register(session, requestParam, options) {
    this.#registered.add(session);
    const sent = this.#send('register_at_session', requestParam, options);
    const settled = sent.then(
        () => {},
        () => {
            this.#registered.delete(session);
        },
    );
    this.#registering.set(session, settled);
    settled.then(() => {
        if (this.#registering.get(session) === settled) this.#registering.delete(session);
    });
    return sent;
}

// The server answers nothing when a connection leaves a session it is not registered at, so
// that case is answered here; a registration still in flight is awaited first, since the server
// may run the two requests in either order.
async #unregister(session, requestParam, options) {
    const registering = this.#registering.get(session);
    if (registering) await registering;
    if (!this.#registered.has(session)) {
        throw new DmError(
            {error_messages: [['DM_SYS_SESSION_ID_IS_INVALID', `session_id=${session}`]]},
            {requestType: 'unregister_at_session'},
        );
    }
    this.#registered.delete(session);
    return this.#send('unregister_at_session', requestParam, options);
}

#send(requestType, requestParam, options) {
    if (this.#closed) {
        return Promise.reject(
            new DmConnectionError('connection closed', {cause: this.#closeError ?? undefined}));
    }
    const requestId = options.requestId ?? newUuid();
    if (typeof requestId !== 'string')
        return Promise.reject(new TypeError('requestId must be a string'));
    if (this.#pending.has(requestId)) {
        return Promise.reject(new Error(`request id ${requestId} is already outstanding`));
    }
    const envelope = {
        session_id: options.sessionId ?? this.sessionId,
        request_type: requestType,
        request_id: requestId,
        request_param: requestParam,
    };
    const body = encodeBase64(JSON.stringify(envelope));
    return new Promise((resolve, reject) => {
        const entry = {resolve, reject, timer: undefined, requestType};
        this.#pending.set(requestId, entry);
        this.#idLengths.set(requestId.length, (this.#idLengths.get(requestId.length) ?? 0) + 1);
        if (options.timeoutMs !== undefined) {
            entry.timer = setTimeout(() => {
                this.#settle(requestId);
                reject(new DmTimeoutError(
                    `${requestType} got no response within ${options.timeoutMs} ms`));
            }, options.timeoutMs);
        }
        try {
            this.#transport.send(body);
        } catch (error) {
            this.#settle(requestId);
            reject(new DmConnectionError(`cannot send ${requestType}`, {cause: error}));
        }
    });
}

// Removes a pending request and remembers its id for the split of its event.
#settle(requestId) {
    const entry = this.#pending.get(requestId);
    if (!entry) return undefined;
    this.#pending.delete(requestId);
    clearTimeout(entry.timer);
    const count = this.#idLengths.get(requestId.length) - 1;
    if (count > 0)
        this.#idLengths.set(requestId.length, count);
    else
        this.#idLengths.delete(requestId.length);
    this.#recentIds.unshift(requestId);
    if (this.#recentIds.length > RECENT_ID_COUNT) this.#recentIds.pop();
    return entry;
}

#receive(body) {
    const reply = splitReply(body, this.#pending, this.#recentIds, this.#idLengths.keys());
    if (reply === null) return;  // a response to a request given up on, or a body nobody can split
    if (reply.kind === 'R') {
        const entry = this.#settle(reply.requestId);
        if (reply.message.error_messages !== undefined) {
            entry.reject(new DmError(
                reply.message, {requestType: entry.requestType, requestId: reply.requestId}));
        } else {
            entry.resolve(reply.message);
        }
        return;
    }
    for (const listener of [...this.#eventListeners]) {
        try {
            listener(reply.message);
        } catch (error) {
            report(error);
        }
    }
}

#shutdown(error) {
    if (this.#closed) return;
    this.#closed = true;
    this.#closeError = error;
    const pending = [...this.#pending.values()];
    this.#pending.clear();
    this.#idLengths.clear();
    for (const entry of pending) {
        clearTimeout(entry.timer);
        entry.reject(
            new DmConnectionError(
                `connection closed before ${entry.requestType} was answered`,
                {cause: error ?? undefined}),
        );
    }
    for (const listener of [...this.#closeListeners]) {
        try {
            listener(error);
        } catch (e) {
            report(e);
        }
    }
    this.#closeListeners.clear();
}
}
