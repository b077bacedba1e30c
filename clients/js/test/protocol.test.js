// The wire format without a server: base64 against Node's own, frame headers, the frame splitter
// over every way a stream can be cut, and the split of reply bodies into kind, id and JSON.

import assert from 'node:assert/strict';
import {describe, it} from 'node:test';

import {base64ToBytes, bytesToBase64, decodeBase64, encodeBase64, encodeFrame, FrameSplitter, parseHeader, splitReply,} from '../src/index.js';

const texts = [
    '',
    'a',
    'ab',
    'abc',
    '{"request_id":"abc"}\n',
    '日本語のテキスト',
    'emoji 😀🎉 and a clef 𝄞',
    'Ünïcödé ß ½ — “quotes”',
    '\u0000 zero and \u007f delete',
];

// The reply body the server sends: kind, request id as is, base64 of compact JSON and a line feed.
function replyBody(kind, requestId, object) {
    return kind + requestId + Buffer.from(`${JSON.stringify(object)}\n`, 'utf8').toString('base64');
}

function frameOf(body) {
    const bytes = Buffer.from(body, 'utf8');
    return Buffer.concat([Buffer.from(String(bytes.length).padStart(10, ' '), 'latin1'), bytes]);
}

describe('base64', () => {
    it('encodes the UTF-8 bytes of a text and decodes them back', () => {
        for (const text of texts) {
            const expected = Buffer.from(text, 'utf8').toString('base64');
            assert.equal(encodeBase64(text), expected, text);
            assert.equal(decodeBase64(expected), text, text);
        }
    });

    it('agrees with Node on byte arrays of every length up to 64', () => {
        for (let length = 0; length <= 64; ++length) {
            const bytes = Uint8Array.from({length}, (_, i) => (i * 97 + length * 31) & 255);
            const expected = Buffer.from(bytes).toString('base64');
            assert.equal(bytesToBase64(bytes), expected);
            assert.deepEqual(base64ToBytes(expected), bytes);
        }
    });

    it('encodes large inputs in one piece', () => {
        const bytes = Uint8Array.from({length: 100003}, (_, i) => (i * 7) & 255);
        assert.equal(bytesToBase64(bytes), Buffer.from(bytes).toString('base64'));
    });

    it('rejects text that is not base64', () => {
        for (const bad
                 of ['e30', 'e3=0', '=e30', 'e3 0', 'e30=\n', 'ey\u00e9=', 'e30=e30=', '====']) {
            assert.equal(base64ToBytes(bad), null, JSON.stringify(bad));
            assert.throws(() => decodeBase64(bad), SyntaxError);
        }
    });
});

describe('frame header', () => {
    it('is the body length right-aligned in ten characters, written with the body', () => {
        assert.equal(Buffer.from(encodeFrame('e30=')).toString('latin1'), '         4e30=');
        const body = 'A'.repeat(1234567);
        const frame = encodeFrame(body);
        assert.equal(frame.length, 10 + body.length);
        assert.equal(Buffer.from(frame.subarray(0, 10)).toString('latin1'), '   1234567');
    });

    it('is read as the server reads it', () => {
        const cases = [
            ['        42', 42],
            ['0000000042', 42],
            ['+17      x', 17],
            ['12ab      ', 12],
            ['        -5', -5],
            ['0000000000', 0],
            ['          ', 0],
            ['abc       ', 0],
        ];
        for (const [header, length] of cases) {
            assert.equal(parseHeader(Buffer.from(header, 'latin1')), length, header);
        }
    });
});

describe('frame splitter', () => {
    const bodies = [
        replyBody('R', 'abc', {}),
        replyBody('E', '日本-id', {request_id: '日本-id', response_param: {message: '😀'}}),
        replyBody('R', '0123456789abcdef', {response_param: {message: 'x'.repeat(300)}}),
    ];
    const stream = Buffer.concat(bodies.map(frameOf));

    it('yields every body of a stream cut in two at every byte position', () => {
        for (let cut = 0; cut <= stream.length; ++cut) {
            const splitter = new FrameSplitter();
            const got =
                [...splitter.push(stream.subarray(0, cut)), ...splitter.push(stream.subarray(cut))];
            assert.deepEqual(got, bodies, `cut at ${cut}`);
            assert.equal(splitter.buffered, 0);
        }
    });

    it('yields every body of a stream fed one byte at a time', () => {
        const splitter = new FrameSplitter();
        const got = [];
        for (let i = 0; i < stream.length; ++i)
            got.push(...splitter.push(stream.subarray(i, i + 1)));
        assert.deepEqual(got, bodies);
    });

    it('yields many frames from one chunk, and keeps a partial frame for the next', () => {
        const many =
            Array.from({length: 500}, (_, i) => replyBody('E', `id${i}`, {request_id: `id${i}`}));
        const all = Buffer.concat(many.map(frameOf));
        const splitter = new FrameSplitter();
        const first = splitter.push(all.subarray(0, all.length - 3));
        assert.deepEqual(first, many.slice(0, -1));
        assert.deepEqual(splitter.push(all.subarray(all.length - 3)), many.slice(-1));
    });

    it('stops at a header that announces no body or too many bytes', () => {
        for (const header of ['0000000000', '          ', '        -1']) {
            assert.throws(
                () => new FrameSplitter().push(Buffer.from(`${header}e30=`, 'latin1')), RangeError,
                header);
        }
        assert.throws(() => new FrameSplitter({maxBodyBytes: 3}).push(frameOf('e30=')), RangeError);
    });
});

describe('reply split', () => {
    it('matches a response with the longest outstanding id that begins it', () => {
        const cases = [
            // [outstanding ids, body request id, expected id]
            [['abc'], 'abc', 'abc'],
            [['ab', 'abc'], 'abc', 'abc'],
            [['ab', 'abc'], 'ab', 'ab'],
            // "abe" begins the text of "ab"'s response too (base64 of "{" starts with "e")
            [['ab', 'abe'], 'ab', 'ab'],
            [['', 'x'], '', ''],
            [['日本', '日本語'], '日本語', '日本語'],
        ];
        for (const [outstanding, requestId, expected] of cases) {
            const body = replyBody('R', requestId, {response_param: {message: requestId}});
            const reply = splitReply(body, new Set(outstanding));
            assert.equal(reply?.requestId, expected, `${outstanding} / ${requestId}`);
            assert.deepEqual(reply.message, {response_param: {message: requestId}});
        }
    });

    it('drops a response whose id is not outstanding', () => {
        assert.equal(splitReply(replyBody('R', 'abc', {}), new Set(['abd'])), null);
        assert.equal(splitReply(replyBody('R', 'abc', {}), new Set()), null);
    });

    it('splits an event of any client by the request id inside it', () => {
        const ids = [
            '',
            'x',
            'eyJ',
            'eyJkYXRh',  // looks like the start of base64 JSON
            '3f2b1c9e-0d5a-4e7b-9c1d-2a3b4c5d6e7f',
            'ÿ日本語-😀',
            'a+b/c=d',
            'z'.repeat(80),
        ];
        for (const requestId of ids) {
            const event = {
                event_type_id: 'echoed',
                request_id: requestId,
                response_param: {message: 'm'}
            };
            const reply = splitReply(replyBody('E', requestId, event));
            assert.equal(reply?.kind, 'E', requestId);
            assert.equal(reply.requestId, requestId);
            assert.deepEqual(reply.message, event);
            // The same with outstanding and recent ids that are prefixes of it or unrelated.
            const other = splitReply(
                replyBody('E', requestId, event), new Set(['e', 'x']),
                ['ey', 'zz', requestId.slice(0, 2)]);
            assert.equal(other?.requestId, requestId);
        }
    });

    it('gives up on bodies that cannot be split', () => {
        for (const body
                 of ['', 'X', 'Eabc', 'Eabce30K', `E${Buffer.from('[1]').toString('base64')}`,
                     replyBody('E', 'a', {request_id: 'b'})]) {
            assert.equal(splitReply(body, new Set(['a', 'abc'])), null, body);
        }
    });
});
