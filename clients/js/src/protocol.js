// The wire format of dm_server, free of any transport: UTF-8 correct base64, the ten-character
// frame header of the TCP connection, a splitter that cuts a byte stream into frame bodies, and
// the split of a reply body ("R" or "E", the request id, base64 of the JSON) into its parts.
// Browser-safe: nothing here imports from Node.

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const DECODE = new Int16Array(128).fill(-1);
for (let i = 0; i < ALPHABET.length; ++i) DECODE[ALPHABET.charCodeAt(i)] = i;
const PAD = 61;  // '='

const utf8Encoder = new TextEncoder();
const utf8Decoder = new TextDecoder('utf-8');

/** Length in characters of the frame header on a TCP connection. */
export const HEADER_LENGTH = 10;

/** Base64 (standard alphabet, "=" padding, no line breaks) of a byte array. */
export function bytesToBase64(bytes) {
    const out = [];
    const chunk = [];
    const n = bytes.length;
    let i = 0;
    for (; i + 2 < n; i += 3) {
        const v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        chunk.push(
            ALPHABET.charCodeAt(v >>> 18),
            ALPHABET.charCodeAt((v >>> 12) & 63),
            ALPHABET.charCodeAt((v >>> 6) & 63),
            ALPHABET.charCodeAt(v & 63),
        );
        if (chunk.length >= 8192) {
            out.push(String.fromCharCode.apply(null, chunk));
            chunk.length = 0;
        }
    }
    if (i < n) {
        const v = (bytes[i] << 16) | (i + 1 < n ? bytes[i + 1] << 8 : 0);
        chunk.push(ALPHABET.charCodeAt(v >>> 18), ALPHABET.charCodeAt((v >>> 12) & 63));
        chunk.push(i + 1 < n ? ALPHABET.charCodeAt((v >>> 6) & 63) : PAD, PAD);
    }
    out.push(String.fromCharCode.apply(null, chunk));
    return out.join('');
}

/**
 * The bytes of base64 text, or null when the text is not base64: a length that is not a multiple
 * of four, a character outside the alphabet, or "=" anywhere but in the last two places.
 */
export function base64ToBytes(text, start = 0) {
    const length = text.length - start;
    if (length % 4 !== 0) return null;
    let padding = 0;
    if (length > 0 && text.charCodeAt(text.length - 1) === PAD) {
        padding = text.charCodeAt(text.length - 2) === PAD ? 2 : 1;
    }
    const out = new Uint8Array((length / 4) * 3 - padding);
    let o = 0;
    const end = text.length - padding;
    let i = start;
    for (; i + 4 <= end; i += 4) {
        const a = sextet(text, i);
        const b = sextet(text, i + 1);
        const c = sextet(text, i + 2);
        const d = sextet(text, i + 3);
        if ((a | b | c | d) < 0) return null;
        const v = (a << 18) | (b << 12) | (c << 6) | d;
        out[o++] = v >>> 16;
        out[o++] = (v >>> 8) & 255;
        out[o++] = v & 255;
    }
    if (padding > 0) {
        const a = sextet(text, i);
        const b = sextet(text, i + 1);
        const c = padding === 1 ? sextet(text, i + 2) : 0;
        if ((a | b | c) < 0) return null;
        const v = (a << 18) | (b << 12) | (c << 6);
        out[o++] = v >>> 16;
        if (padding === 1) out[o++] = (v >>> 8) & 255;
    }
    return out;
}

function sextet(text, i) {
    const code = text.charCodeAt(i);
    return code < 128 ? DECODE[code] : -1;
}

/** Base64 of the UTF-8 bytes of a text. */
export function encodeBase64(text) { return bytesToBase64(utf8Encoder.encode(text)); }

/** The text whose UTF-8 bytes the base64 text holds; throws on text that is not base64. */
export function decodeBase64(base64, start = 0) {
    const bytes = base64ToBytes(base64, start);
    if (bytes === null) throw new SyntaxError('not base64 text');
    return utf8Decoder.decode(bytes);
}

/**
 * One TCP frame for a body of ASCII text (the base64 of a request): the body's length right-aligned
 * in ten characters, then the body, as one byte array so that it is written in one piece.
 */
export function encodeFrame(body) {
    const header = String(body.length).padStart(HEADER_LENGTH, ' ');
    if (header.length !== HEADER_LENGTH) throw new RangeError('frame body too long');
    const frame = new Uint8Array(HEADER_LENGTH + body.length);
    for (let i = 0; i < HEADER_LENGTH; ++i) frame[i] = header.charCodeAt(i);
    for (let i = 0; i < body.length; ++i) {
        const code = body.charCodeAt(i);
        if (code > 127) throw new RangeError('frame body must be ASCII');
        frame[HEADER_LENGTH + i] = code;
    }
    return frame;
}

/**
 * The body length a header announces, read as the server reads it: leading blanks, one sign,
 * then digits up to the first non-digit. Returns a number below 1 for a header without digits.
 */
export function parseHeader(bytes) {
    let i = 0;
    while (i < HEADER_LENGTH && bytes[i] === 32) ++i;
    let sign = 1;
    if (i < HEADER_LENGTH && (bytes[i] === 43 || bytes[i] === 45)) {
        if (bytes[i] === 45) sign = -1;
        ++i;
    }
    let value = 0;
    for (; i < HEADER_LENGTH && bytes[i] >= 48 && bytes[i] <= 57; ++i)
        value = value * 10 + (bytes[i] - 48);
    return sign * value;
}

/**
 * Cuts a byte stream into frame bodies, whatever the packets: a frame split anywhere, several
 * frames in one chunk. `push` returns the bodies completed by the chunk, as text (the request id
 * a body carries may hold any UTF-8 text; the rest is base64). A header that announces no body or
 * more than `maxBodyBytes` bytes throws: the stream cannot be followed after it.
 */
export class FrameSplitter {
    #chunks = [];
    #buffered = 0;
    #bodyLength = -1;
    #maxBodyBytes;

    constructor({maxBodyBytes = Number.MAX_SAFE_INTEGER} = {}) {
        this.#maxBodyBytes = maxBodyBytes;
    }

    /** Bytes received but not yet part of a completed body. */
    get buffered() { return this.#buffered; }

    push(chunk) {
        const bodies = [];
        if (chunk.length > 0) {
            this.#chunks.push(chunk);
            this.#buffered += chunk.length;
        }
        for (;;) {
            if (this.#bodyLength < 0) {
                if (this.#buffered < HEADER_LENGTH) break;
                const header = this.#take(HEADER_LENGTH);
                const length = parseHeader(header);
                if (length < 1 || length > this.#maxBodyBytes) {
                    const text = String.fromCharCode(...header);
                    throw new RangeError(`bad frame header "${text}"`);
                }
                this.#bodyLength = length;
            }
            if (this.#buffered < this.#bodyLength) break;
            bodies.push(utf8Decoder.decode(this.#take(this.#bodyLength)));
            this.#bodyLength = -1;
        }
        return bodies;
    }

    // The next `n` buffered bytes (n <= buffered), joined from as many chunks as they span.
    #take(n) {
        const first = this.#chunks[0];
        let out;
        if (first.length >= n) {
            out = first.subarray(0, n);
            if (first.length === n)
                this.#chunks.shift();
            else
                this.#chunks[0] = first.subarray(n);
        } else {
            out = new Uint8Array(n);
            let filled = 0;
            while (filled < n) {
                const chunk = this.#chunks[0];
                const part = Math.min(chunk.length, n - filled);
                out.set(chunk.subarray(0, part), filled);
                filled += part;
                if (part === chunk.length)
                    this.#chunks.shift();
                else
                    this.#chunks[0] = chunk.subarray(part);
            }
        }
        this.#buffered -= n;
        return out;
    }
}

// A JSON object in compact form begins with "{" and then '"' or "}"; its base64 therefore begins
// with "e" and its first group decodes to those two bytes. Checked before decoding a whole rest.
function mayBeJsonObject(text, start) {
    if (text.length - start < 4 || text.charCodeAt(start) !== 101 /* e */) return false;
    const head = base64ToBytes(text.slice(start, start + 4));
    return head !== null && head[0] === 123 && (head[1] === 34 || head[1] === 125);
}

function parseObjectAt(text, start) {
    let value;
    try {
        value = JSON.parse(decodeBase64(text, start));
    } catch {
        return undefined;
    }
    return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : undefined;
}

/**
 * Splits a reply body into { kind: 'R' | 'E', requestId, message } (message: the parsed JSON
 * object), or returns null when it cannot be split.
 *
 * The server puts the request id between the kind and the base64 text without a delimiter.
 * A response is matched against `outstandingIds` (the ids of requests awaiting an answer, a Set or
 * the keys of a Map; `idLengths` may list their distinct lengths): the longest one that begins the
 * text after "R" and leaves a JSON object behind. An event is split by first trying `recentIds`
 * (ids this client used lately, the usual case), then every split point where the rest is base64 of
 * a JSON object whose "request_id" equals the id before it.
 */
export function splitReply(
    body, outstandingIds = new Set(), recentIds = [], idLengths = undefined) {
    const kind = body.charAt(0);
    if (kind === 'R') {
        const lengths = idLengths ?? new Set([...outstandingIds.keys()].map((id) => id.length));
        for (const length of [...lengths].sort((a, b) => b - a)) {
            const requestId = body.slice(1, 1 + length);
            if (requestId.length !== length || !outstandingIds.has(requestId)) continue;
            if (!mayBeJsonObject(body, 1 + length)) continue;
            const message = parseObjectAt(body, 1 + length);
            if (message !== undefined) return {kind, requestId, message};
        }
        return null;
    }
    if (kind !== 'E') return null;
    for (const requestId of recentIds) {
        if (!body.startsWith(requestId, 1) || !mayBeJsonObject(body, 1 + requestId.length))
            continue;
        const message = parseObjectAt(body, 1 + requestId.length);
        if (message !== undefined && message.request_id === requestId)
            return {kind, requestId, message};
    }
    // The base64 text runs to the end: find where the trailing run of base64 characters begins.
    let first = body.length;
    let padding = 0;
    while (first > 1 && padding < 2 && body.charCodeAt(first - 1) === PAD) {
        --first;
        ++padding;
    }
    while (first > 1 && sextet(body, first - 1) >= 0) --first;
    for (let start = first; start + 4 <= body.length; ++start) {
        if ((body.length - start) % 4 !== 0 || !mayBeJsonObject(body, start)) continue;
        const message = parseObjectAt(body, start);
        const requestId = body.slice(1, start);
        if (message !== undefined && message.request_id === requestId)
            return {kind, requestId, message};
    }
    return null;
}
