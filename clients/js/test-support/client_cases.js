// The behaviour of DmClient against a real server, the same over every transport: call
// clientCases inside a describe with `connect(options)` resolving with a connected DmClient.

import assert from 'node:assert/strict';
import {it} from 'node:test';

import {DmConnectionError, DmError, DmTimeoutError, newUuid} from '../src/index.js';

export const messages =
    ['hello', '日本語のテキスト', 'emoji 😀🎉 and a clef 𝄞', 'Ünïcödé ß — “quotes”', ''];

/** The first event that satisfies `predicate`; subscribe before sending the request. */
export function nextEvent(client, predicate = () => true) {
    return new Promise((resolve) => {
        const unsubscribe = client.onEvent((event) => {
            if (predicate(event)) {
                unsubscribe();
                resolve(event);
            }
        });
    });
}

export function clientCases(connect) {
    const open = [];
    const connected = async (options) => {
        const client = await connect(options);
        open.push(client);
        return client;
    };
    const closeAll = () => Promise.all(open.splice(0).map((client) => client.close()));

    it('echoes non-ASCII text both ways', async (t) => {
        t.after(closeAll);
        const client = await connected();
        for (const message of messages) {
            const response = await client.request('sync_echo', {message});
            assert.deepEqual(response, {response_param: {message}});
        }
    });

    it('echoes a message far larger than one packet', async (t) => {
        t.after(closeAll);
        const client = await connected();
        const message = '日本語 😀 ascii '.repeat(40000);  // about 1 MB of UTF-8
        const responses = await Promise.all(
            [message, message.slice(1)].map((m) => client.request('sync_echo', {message: m})));
        assert.equal(responses[0].response_param.message, message);
        assert.equal(responses[1].response_param.message, message.slice(1));
    });

    it('matches responses to several outstanding requests answered out of order', async (t) => {
        t.after(closeAll);
        const client = await connected();
        const order = [];
        const slow = client.request('sync_echo', {message: 'wait'}).then((r) => {
            order.push('wait');
            return r;
        });
        const quick = messages.concat(Array.from({length: 40}, (_, i) => `message ${i} ✓`))
                          .map(
                              (message) => client.request('sync_echo', {message}).then((r) => {
                                  order.push(message);
                                  assert.deepEqual(r, {response_param: {message}});
                              }),
                          );
        assert.equal(client.pendingCount, quick.length + 1);
        await Promise.all(quick);
        assert.deepEqual(await slow, {response_param: {message: 'wait'}});
        assert.equal(order.at(-1), 'wait');
        assert.equal(client.pendingCount, 0);
    });

    it('rejects failed requests with DmError carrying "error_messages"', async (t) => {
        t.after(closeAll);
        const client = await connected();
        const cases = [
            ['echo', {message: 'x'}, [['DM_SYS_REQUEST_IS_INVALID', 'echo']]],
            [
                'sync_echo', {message: 'make error'},
                [['DM_ERROR_1', '10!=20'], ['DM_ERROR_2', '20abc']]
            ],
            ['sync_echo', {}, [['DM_JSON_NO_REQUIRED_STRING', 'key=message']]],
        ];
        for (const [requestType, param, expected] of cases) {
            const error = await client.request(requestType, param)
                              .then(
                                  () => assert.fail(`${requestType} should fail`),
                                  (e) => e,
                              );
            assert.ok(error instanceof DmError, String(error));
            assert.deepEqual(error.errorMessages, expected);
            assert.deepEqual(error.codes, expected.map(([code]) => code));
            assert.deepEqual(error.response.error_messages, expected);
            for (const [code] of expected) assert.match(error.message, new RegExp(code));
        }
        // The client goes on after failures.
        assert.deepEqual(
            await client.request('sync_echo', {message: 'after'}),
            {response_param: {message: 'after'}});
    });

    it('delivers an event to every client registered at the session', async (t) => {
        t.after(closeAll);
        const session = newUuid();
        const a = await connected({sessionId: session});
        const b = await connected({sessionId: session});
        assert.deepEqual(await a.registerAtSession(), {});
        assert.deepEqual(await b.registerAtSession(session), {});
        const message = 'イベント 😀';
        const atA = nextEvent(a);
        const atB = nextEvent(b);
        const requestId = newUuid();
        assert.deepEqual(await a.request('async_echo', {message}, {requestId}), {});
        for (const event of await Promise.all([atA, atB])) {
            assert.equal(event.event_type_id, 'echoed');
            assert.equal(event.request_type, 'async_echo');
            assert.equal(event.request_id, requestId);
            assert.equal(event.session_id, session);
            assert.deepEqual(event.response_param, {message});
        }
    });

    it('splits events caused by other clients whatever their request id', async (t) => {
        t.after(closeAll);
        const session = newUuid();
        const listener = await connected({sessionId: session});
        const sender = await connected({sessionId: session});
        await listener.registerAtSession();
        // The listener has requests outstanding whose ids begin the ids of the events.
        const outstanding = ['e', 'x', 'eyJ'].map(
            (requestId) => listener.request('sync_echo', {message: 'wait'}, {requestId}));
        const ids = ['x', 'eyJkYXRh', 'xyz-日本語-😀', 'z'.repeat(100), '', newUuid()];
        for (const requestId of ids) {
            const event =
                nextEvent(listener, (e) => e.response_param?.message === `from ${requestId}`);
            await sender.request('async_echo', {message: `from ${requestId}`}, {requestId});
            assert.equal((await event).request_id, requestId);
        }
        for (const response of await Promise.all(outstanding))
            assert.deepEqual(response, {response_param: {message: 'wait'}});
    });

    it('answers an unregistration at a session it is not registered at without asking the server',
       async (t) => {
           t.after(closeAll);
           const client = await connected();
           const session = newUuid();
           // Registration still in flight: the unregistration waits for it.
           const registered = client.registerAtSession(session);
           assert.deepEqual(await client.unregisterAtSession(session), {});
           assert.deepEqual(await registered, {});
           const error = await client.unregisterAtSession(session).catch((e) => e);
           assert.ok(error instanceof DmError);
           assert.deepEqual(error.codes, ['DM_SYS_SESSION_ID_IS_INVALID']);
       });

    it('rejects a request that outlives its time-out and goes on', async (t) => {
        t.after(closeAll);
        const client = await connected();
        await assert.rejects(
            client.request('sync_echo', {message: 'wait'}, {timeoutMs: 50}), DmTimeoutError);
        assert.equal(client.pendingCount, 0);
        assert.deepEqual(
            await client.request('sync_echo', {message: 'next'}),
            {response_param: {message: 'next'}});
    });

    it('rejects outstanding and later requests once closed', async (t) => {
        t.after(closeAll);
        const client = await connected();
        const closes = [];
        client.onClose((error) => closes.push(error));
        const outstanding =
            assert.rejects(client.request('sync_echo', {message: 'wait'}), DmConnectionError);
        await client.close();
        await outstanding;
        await assert.rejects(client.request('sync_echo', {message: 'late'}), DmConnectionError);
        assert.deepEqual(closes, [null]);
        assert.equal(client.closed, true);
    });
}
