// Browser tests of the front end: a dm_server of its own serving web/, a generated demo table of
// 3,000 rows, headless chromium. Every expectation is computed from the same generated rows. A
// table with time columns is made in the test (a CSV of ISO texts imported with dm_kcf, which
// writes the metadata file beside the column file).
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import {mkdirSync, writeFileSync} from 'node:fs';
import {createServer} from 'node:http';
import {connect} from 'node:net';
import path from 'node:path';
import {after, afterEach, before, describe, test} from 'node:test';

import {formatTime} from '../../web/js/time-text.js';

import {artifactsDir, freePort, kcfBinary, launchBrowser, prepareDemo, repoRoot, settled, startServer, watchConsole} from './lib/harness.mjs';

const ROWS = 3000;

// The demo rows as the generator writes them (the column file is imported from the same text).
function demoRows() {
    const text = execFileSync(
        'node', [path.join(repoRoot, 'web/tools/make-demo-table.mjs'), String(ROWS)],
        {encoding: 'utf8', maxBuffer: 64 << 20});
    const [header, ...lines] = text.trim().split('\n');
    const names = header.split(',');
    return lines.map((line) => {
        const cells = line.split(',');
        const row = {};
        names.forEach((name, i) => {
            const v = cells[i];
            row[name] = v === '' ? null : /^-?[0-9.]+$/.test(v) ? Number(v) : v;
        });
        return row;
    });
}

let server;
let browser;
let demo;
let rows;
const consoles = [];
const pageErrors = [];  // failed scripts of every page, taken by the test they happened in

async function openDemo(page) {
    await page.goto(`${server.origin}/#table=${encodeURIComponent(demo.big)}`);
    await settled(page);
    await page.waitForFunction(
        () => document.querySelector('.table-view')?.dataset.firstRow === '0');
}

// A page on the demo table and a second page opened from its "follow" link (the same session and
// view).
async function openFollowing() {
    const first = await browser.context.newPage();
    await openDemo(first);
    const address = await first.$eval('#follow', (a) => a.href);
    const second = await browser.context.newPage();
    await second.goto(address);
    await settled(second);
    return {first, second};
}

function cell(page, row, column) {
    return page.evaluate(([r, c]) => {
        const names = [...document.querySelectorAll('.tv-th[data-col]')].map((e) => e.dataset.col);
        const el = document.querySelector(`.tv-row[data-row="${r}"]`);
        return el ? el.children[names.indexOf(c) + 1].textContent : null;
    }, [row, column]);
}

// A numeric brush of the state: lo <= v <= hi, or lo <= v < hi when snapped to the fine bins of
// a brush index (hiOpen).
const inRange = ({lo, hi, hiOpen}, v) => v !== null && v >= lo && (hiOpen ? v < hi : v <= hi);

const tableCount = (page) => page.$eval('.table-view', (e) => Number(e.dataset.count));
const cardTotal = (page, column) =>
    page.$eval(`.chart-card[data-column="${column}"]`, (e) => Number(e.dataset.total));

// No view shows a failure, and no script failed.
async function noErrors(page) {
    const shown =
        await page.$$eval('.error, .status.error', (els) => els.map((e) => e.textContent));
    assert.deepEqual(shown, []);
    const failed = consoles.flat().filter((l) => l.startsWith('pageerror'));
    assert.deepEqual(failed, []);
}

// The rows that pass every brush of `brushes` (a state's brushes).
const passing = (brushes) => rows.filter((r) => Object.entries(brushes).every(
    ([c, b]) => (b.values ? b.values.includes(r[c]) : inRange(b, r[c]))));

// What the page shows: every chart's bar counts and the rows count.
const shownCounts = (page) => page.evaluate(() => {
    const out = {};
    for (const card of document.querySelectorAll('.chart-card')) {
        out[card.dataset.column] = card.dataset.counts;
    }
    out.rows = document.querySelector('.table-card').dataset.shown;
    return out;
});

// Presses on the histogram of `column` at `from` (a fraction of its plot area) and drags in
// several steps to each fraction of `to`, leaving the button down once the brush index has drawn
// the last step (or has failed). Returns the types of the requests sent during the drag.
async function dragOn(page, column, from, to) {
    const overlay =
        page.locator(`.chart-card[data-column="${column}"] .brush .overlay`);
    await overlay.scrollIntoViewIfNeeded();
    const box = await overlay.boundingBox();
    const y = box.y + box.height / 2;
    const at = (f) => box.x + box.width * f;
    await page.mouse.move(at(from) - 30, y);
    await page.mouse.move(at(from), y, {steps: 3});
    await page.waitForFunction(() => window.dmApp.brushIndex.idle);
    const since = await page.evaluate(() => performance.now());
    await page.mouse.down();
    for (const f of to) await page.mouse.move(at(f), y, {steps: 5});
    await page.waitForFunction(
        (c) => {
            const index = window.dmApp.brushIndex;
            return index.idle && (index.drawn?.column === c || index.session?.failed);
        },
        column);
    return page.evaluate(
        (t) => window.dmConnection.records.filter((r) => r.start >= t).map((r) => r.type), since);
}

// What the views of the page's state should show, read through the older requests, one statistic
// a request, each a derived table read back: every histogram (bounds and counts) and every bar
// chart over the proxy its chart counts, every box plot (up to 200 outliers a side) over the
// focus proxy, and the rows count.
function expectedViews(page) {
    return page.evaluate(async () => {
        const app = window.dmApp;
        const call = (type, param) => window.dmConnection.call(type, param);
        const s = app.state;
        const p = s.proxies;
        const own = (c) => s.mode === 'highlight' ? p.root : s.brushes[c] ? p.charts[c] : p.focus;
        const read = async (proxy, names, max) => {
            const param = {proxy_id: proxy, column_names: names};
            if (max) param.max_row_num = max;
            return (await call('get_data', param)).data;
        };
        const out = {charts: {}, boxes: {}};
        const focusRows = (await call('get_filter_count', {proxy_id: p.focus})).number;
        for (const c of s.numeric) {
            const r = await call('calc_histogram_data_by', {
                proxy_ids: [own(c)],
                column_names: [c],
                division: {div_type_id: 'by_points', div_value: s.bins[c].edges},
            });
            const d = await read(r.proxy_ids[0], ['lower_bound', 'upper_bound', 'count']);
            out.charts[c] = {
                counts: d.count.join(','),
                bounds: d.count.map((_, j) => `${d.lower_bound[j]}:${d.upper_bound[j]}`).join(','),
            };
            // No box without rows (the request would fail, and its event show the failure).
            if (focusRows === 0) {
                out.boxes[c] = null;
                continue;
            }
            const box = await call('calc_boxplot_data_by', {proxy_id: p.focus, column_name: c});
            const names = ['q1', 'q2', 'q3', 'whisker_min', 'whisker_max'];
            const stats = await read(box.proxy_id, names);
            const low = await read(box.outlier_min_proxy_id, ['outlier'], 200);
            const high = await read(box.outlier_max_proxy_id, ['outlier'], 200);
            out.boxes[c] = {
                stats: Object.fromEntries(names.map((n) => [n, stats[n][0]])),
                outliers: [...low.outlier, ...high.outlier],
            };
        }
        for (const c of s.categories) {
            const r = await call(
                'calc_summary_data_by_key',
                {proxy_id: own(c), key_column_names: [c], target_column_name: c});
            const d = await read(r.proxy_id, [c, 'count']);
            const byKey = new Map(d[c].map((k, i) => [k, d.count[i]]));
            out.charts[c] = {counts: s.keys[c].map((k) => byKey.get(k) ?? 0).join(',')};
        }
        out.rows = String((await call('get_filter_count', {proxy_id: p.rows})).number);
        return out;
    });
}

// What the views of the page drew: the same fields as expectedViews.
function drawnViews(page) {
    return page.evaluate(() => {
        const out = {charts: {}, boxes: {}};
        for (const card of document.querySelectorAll('.chart-card')) {
            const c = card.dataset.column;
            out.charts[c] = {counts: card.dataset.counts};
            if (card.dataset.bounds !== undefined) out.charts[c].bounds = card.dataset.bounds;
            const box = card.querySelector('.box');
            if (box) out.boxes[c] = JSON.parse(box.dataset.box);
        }
        out.rows = document.querySelector('.table-card').dataset.shown;
        return out;
    });
}

// Opens the demo, makes each change of a table of cases and compares the views drawn with
// expectedViews; with `refused`, every calc_statistics_by fails as a server's error would.
async function compareViews(refused) {
    const page = await browser.context.newPage();
    await openDemo(page);
    if (refused) {
        await page.evaluate(() => {
            const conn = window.dmConnection;
            const call = conn.call.bind(conn);
            const refusal = () => Promise.reject(new Error('DM_RPC_PARAMETER_IS_INVALID'));
            conn.call = (type, param) =>
                (type === 'calc_statistics_by' ? refusal() : call(type, param));
        });
    }
    const cases = [
        // A column filter alone: every chart counts the focus proxy.
        {
            brushes: {},
            filters: [{column_name: 'quantity', condition_type_id: '>', condition: 2}],
            mode: 'filter'
        },
        // One numeric brush: its chart counts its own proxy, the others the focus proxy.
        {brushes: {unit_price: {lo: 3, hi: 12}}, filters: [], mode: 'filter'},
        // A snapped brush, a category brush and a column filter; temperature has missing
        // values.
        {
            brushes: {
                temperature: {lo: 5, hi: 20, hiOpen: true},
                channel: {values: ['online', 'phone']}
            },
            filters: [{column_name: 'region', condition_type_id: '==', condition: 'North'}],
            mode: 'filter'
        },
        // No row left: empty histograms and no box.
        {brushes: {quantity: {lo: 1000, hi: 2000}}, filters: [], mode: 'filter'},
        // Highlighting: every chart counts every row of the filters.
        {
            brushes: {day: {lo: 10, hi: 40}},
            filters: [{column_name: 'unit_price', condition_type_id: '>', condition: 5}],
            mode: 'highlight'
        },
    ];
    let outliers = 0;
    for (const c of cases) {
        const label = JSON.stringify({refused, ...c});
        const since = await page.evaluate(() => performance.now());
        await page.evaluate((x) => window.dmApp.commit((s) => {
            Object.assign(s, x);
        }), c);
        await settled(page);
        const types = await page.evaluate(
            (t) => window.dmConnection.records.filter((r) => r.start >= t).map((r) => r.type),
            since);
        // The page's statistics came in batches, none through the older requests (all of them
        // when refused).
        const older = types.filter((t) => /^calc_(histogram|boxplot|summary)/.test(t));
        assert.equal(types.includes('calc_statistics_by'), !refused, label);
        assert.equal(older.length > 0, refused, label);
        const drawn = await drawnViews(page);
        assert.deepEqual(drawn, await expectedViews(page), label);
        for (const box of Object.values(drawn.boxes)) outliers += box?.outliers.length || 0;
        if (c.mode === 'highlight') {
            const counts = await page.$eval(
                '.table-card', (e) => e.querySelector('.counts').textContent);
            assert.match(counts, /highlighted/, label);
        }
    }
    // Some box showed outliers, so that their order and number were compared.
    assert.ok(outliers > 0);
    // The older box plot request of no rows fails with an event naming the focus proxy, which the
    // page shows; the batch answers null.
    if (!refused) await noErrors(page);
    await page.close();
}

// ---- the table with time columns ----------------------------------------------------------------

const TIME_ROWS = 800;
const T0 = Date.UTC(2001, 0, 1) / 1000;  // 2001-01-01 00:00:00 UTC
const DAY = 86400;
const DAY_SECONDS = DAY;

// ISO texts through Date (not the page's code): "2001-01-02 03:04:05" and its parts.
const iso = (seconds) => new Date(seconds * 1000).toISOString();  // 2001-01-02T03:04:05.000Z
const isoDate = (seconds) => iso(seconds).slice(0, 10);

// The rows of the time table: ordered_at (seconds, "YYYY-MM-DD hh:mm:ss", UTC) over about 40
// days, with rows right on midnights (the first one on the first bin's boundary, the last one
// the range's end), shipped_on (a date), logged_at (milliseconds at +09:00) and a plain weight.
function timeRows() {
    let seed = 7;
    const next = () => {
        seed = (seed * 1103515245 + 12345) % 2147483648;
        return seed / 2147483648;
    };
    const out = [];
    for (let i = 0; i < TIME_ROWS; ++i) {
        const day = Math.floor(next() * 40);
        const onMidnight = i % 25 === 0;
        const at = i === 0 ? T0 : i === 1 ? T0 + 40 * DAY :
            T0 + day * DAY + (onMidnight ? 0 : Math.floor(next() * DAY));
        const logged = at * 1000 + Math.floor(next() * 3600000);
        const local = new Date(logged + 9 * 3600000).toISOString();  // the time at +09:00
        out.push({
            order_id: i,
            ordered_at: at,
            ordered_text: `${isoDate(at)} ${iso(at).slice(11, 19)}`,
            shipped_text: isoDate(at + 2 * DAY),
            logged_text: `${local.slice(0, 23)}+09:00`,
            weight: Math.round(next() * 10000) / 100,
        });
    }
    return out;
}

let timeTable = null;

// Writes the CSV and imports it (once): {path, rows}.
function makeTimeTable() {
    if (timeTable) return timeTable;
    const dir = path.join(server.dir, 'time');
    mkdirSync(dir, {recursive: true});
    const list = timeRows();
    const csv = ['order_id,ordered_at,shipped_on,logged_at,weight',
                 ...list.map((r) => [r.order_id, r.ordered_text, r.shipped_text, r.logged_text,
                                     r.weight].join(','))];
    writeFileSync(path.join(dir, 'orders.csv'), `${csv.join('\n')}\n`);
    const kcf = path.join(dir, 'orders.kcf');
    execFileSync(kcfBinary(), ['import', path.join(dir, 'orders.csv'), kcf], {stdio: 'ignore'});
    timeTable = {path: kcf, rows: list};
    return timeTable;
}

async function openTimeTable(page) {
    await page.goto(`${server.origin}/#table=${encodeURIComponent(makeTimeTable().path)}`);
    await settled(page);
    await page.waitForFunction(
        () => document.querySelector('.table-view')?.dataset.firstRow === '0');
}

// The count of the table's rows with lo <= column < hi (<= hi when closed), through filter_data_by
// on a proxy of its own.
function filteredCount(page, column, {lo, hi, hiOpen}) {
    return page.evaluate(async ([c, a, b, open]) => {
        const call = (type, param) => window.dmConnection.call(type, param);
        const {proxy_id: id} = await call('create_proxy', {ref_id: window.dmApp.state.tableId});
        await call('filter_data_by', {
            proxy_id: id,
            conditions: [
                {column_name: c, condition_type_id: '>=', condition: a},
                {column_name: c, condition_type_id: open ? '<' : '<=', condition: b},
            ],
        });
        return (await call('get_filter_count', {proxy_id: id})).number;
    }, [column, lo, hi, Boolean(hiOpen)]);
}

// Seconds in UTC as the labels write them, through Date (not the page's code): the date alone at
// midnight, else to the minute, the second or the millisecond ("2001-01-02 10:30:15.250").
function utcText(seconds) {
    const text = new Date(Math.round(seconds * 1000)).toISOString();
    const [date, time] = [text.slice(0, 10), text.slice(11, 23)];
    if (time === '00:00:00.000') return date;
    const kept = time.replace(/\.000$/, '');
    return `${date} ${kept.length === 8 && kept.endsWith(':00') ? kept.slice(0, 5) : kept}`;
}

// The tick labels of the `axis` ('x' or 'y') of the plot `selector` names: each label's text and
// the value (through the plot's own scale) at the middle of the label along the axis.
function ticksOf(page, selector, axis) {
    return page.$eval(selector, (svg, a) => {
        const scale = svg.scale(a);
        const box = svg.getBoundingClientRect();
        const ratio = box.width / svg.viewBox.baseVal.width;
        return [...svg.querySelectorAll(`[aria-label="${a}-axis tick label"] text`)].map((t) => {
            const r = t.getBoundingClientRect();
            const at = a === 'x' ? (r.left + r.width / 2 - box.left) / ratio :
                                   (r.top + r.height / 2 - box.top) / ratio;
            return {text: t.textContent, value: scale.invert(at)};
        });
    }, axis);
}

// Asserts that an axis is a time axis of dates, each label at the midnight (UTC) it names, within
// `slack` seconds; at least two of them.
function assertDateTicks(ticks, slack, label) {
    assert.ok(ticks.length >= 2, `${label}: ${JSON.stringify(ticks)}`);
    for (const {text, value} of ticks) {
        assert.match(text, /^[0-9]{4}-[0-9]{2}-[0-9]{2}$/, label);
        const midnight = Date.parse(`${text}T00:00:00Z`) / 1000;
        assert.ok(Math.abs(value - midnight) <= slack, `${label}: ${text} at ${utcText(value)}`);
    }
}

async function shot(page, name) {
    await page.screenshot({path: path.join(artifactsDir, `${name}.png`), fullPage: true});
}

// Waits until the page has taken in a change and drawn everything again.
async function waitFor(page, predicate, arg) {
    await page.waitForFunction(predicate, arg);
    await settled(page);
}

describe('front end', () => {
    before(async () => {
        mkdirSync(artifactsDir, {recursive: true});
        server = await startServer();
        demo = prepareDemo(path.join(server.dir, 'demo'), ROWS);
        rows = demoRows();
        browser = await launchBrowser();
        browser.context.on('page', (page) => {
            consoles.push(watchConsole(page));
            page.on('pageerror', (e) => pageErrors.push(e.message));
        });
    });

    // A script that failed on any page fails the test it happened in.
    afterEach(() => {
        assert.deepEqual(pageErrors.splice(0), [], 'a script on the page failed');
    });

    after(async (context) => {
        const lines = consoles.flat().filter((l) => !/favicon/.test(l));
        if (lines.length) console.log(`browser console:\n${lines.join('\n')}`);
        await browser?.close();
        await server?.stop();
    });

    test(
        'the page loads and shows the first rows, every chart and the nearest row on hover',
        async () => {
            const page = await browser.context.newPage();
            await openDemo(page);
            assert.equal(await tableCount(page), ROWS);
            assert.equal(await cell(page, 0, 'id'), '0');
            assert.equal(await cell(page, 0, 'region'), rows[0].region);
            assert.equal(await cell(page, 2, 'product'), rows[2].product);
            for (const column
                     of ['day', 'quantity', 'unit_price', 'revenue', 'region', 'product',
                         'channel']) {
                assert.equal(await cardTotal(page, column), ROWS, column);
            }
            // temperature has missing cells: the histogram counts only values.
            assert.equal(
                await cardTotal(page, 'temperature'),
                rows.filter((r) => r.temperature !== null).length);
            assert.equal(await page.locator('.chart-card[data-column="day"] .box svg').count(), 1);
            // Hovering the scatter plot asks the server for the nearest row.
            await page.locator('.scatter-card .plot svg').scrollIntoViewIfNeeded();
            const plot = await page.locator('.scatter-card .plot svg').boundingBox();
            await page.mouse.move(plot.x + plot.width * 0.4, plot.y + plot.height * 0.6);
            await page.waitForFunction(
                () => document.querySelector('.scatter-card').dataset.nearestRow > '');
            const nearest = Number(await page.$eval('.scatter-card', (e) => e.dataset.nearestRow));
            assert.ok(nearest >= 0 && nearest < ROWS);
            assert.match(
                await page.locator('.nearest').textContent(), new RegExp(`table row ${nearest}:`));
            await shot(page, 'loaded');
            await noErrors(page);
            await page.close();
        });

    test('sorting by a header and filtering from a column menu change the rows', async () => {
        const page = await browser.context.newPage();
        await openDemo(page);
        const quantities = rows.map((r) => r.quantity);
        const sortButton = page.locator('.tv-th[data-col="quantity"] .tv-sort');
        await sortButton.click();
        await waitFor(
            page,
            () => document.querySelector('.tv-th[data-col="quantity"]').textContent.includes('▲'));
        await page.waitForFunction(
            () => document.querySelector('.table-view').dataset.firstRow === '0');
        assert.equal(await cell(page, 0, 'quantity'), String(Math.min(...quantities)));
        await sortButton.click();
        await waitFor(
            page,
            () => document.querySelector('.tv-th[data-col="quantity"]').textContent.includes('▼'));
        await page.waitForFunction(
            () => document.querySelector('.table-view').dataset.firstRow === '0');
        assert.equal(await cell(page, 0, 'quantity'), String(Math.max(...quantities)));

        // A category filter, then a numeric one on top of it.
        const north = rows.filter((r) => r.region === 'North');
        await page.locator('.tv-th[data-col="region"] .tv-menu').click();
        await page.locator('.column-menu select').selectOption('==');
        await page.locator('.column-menu input').fill('North');
        await page.locator('.column-menu button[type="submit"]').click();
        await waitFor(
            page, (n) => Number(document.querySelector('.table-view').dataset.count) === n,
            north.length);
        assert.equal(await cell(page, 0, 'region'), 'North');
        assert.equal(await cardTotal(page, 'product'), north.length);
        const cheapNorth = north.filter((r) => r.unit_price > 5);
        await page.locator('.tv-th[data-col="unit_price"] .tv-menu').click();
        await page.locator('.column-menu select').selectOption('>');
        await page.locator('.column-menu input').fill('5');
        await page.locator('.column-menu button[type="submit"]').click();
        await waitFor(
            page, (n) => Number(document.querySelector('.table-view').dataset.count) === n,
            cheapNorth.length);
        assert.equal(await page.locator('.filters .chip').count(), 2);
        await shot(page, 'sorted-and-filtered');
        // Removing both filters brings every row back.
        await page.locator('.filters .chip button').first().click();
        await page.waitForFunction(() => document.querySelectorAll('.filters .chip').length === 1);
        await page.locator('.filters .chip button').first().click();
        await waitFor(
            page, (n) => Number(document.querySelector('.table-view').dataset.count) === n, ROWS);
        await noErrors(page);
        await page.close();
    });

    test(
        'brushing a histogram changes the counts of the other views, or highlights them',
        async () => {
            const page = await browser.context.newPage();
            await openDemo(page);
            const overlay =
                await page.locator('.chart-card[data-column="day"] .brush .overlay').boundingBox();
            const y = overlay.y + overlay.height / 2;
            await page.mouse.move(overlay.x + overlay.width * 0.25, y);
            await page.mouse.down();
            await page.mouse.move(overlay.x + overlay.width * 0.4, y, {steps: 4});
            await page.mouse.move(overlay.x + overlay.width * 0.55, y, {steps: 4});
            await page.mouse.up();
            await page.waitForFunction(() => window.dmApp.state.brushes.day);
            const brush = await page.evaluate(() => window.dmApp.state.brushes.day);
            const inDay = (r) => inRange(brush, r.day);
            const inBrush = rows.filter(inDay);
            assert.ok(inBrush.length > 0 && inBrush.length < ROWS);
            await waitFor(
                page, (n) => Number(document.querySelector('.table-view').dataset.count) === n,
                inBrush.length);
            for (const column of ['quantity', 'unit_price', 'region', 'product', 'channel']) {
                assert.equal(await cardTotal(page, column), inBrush.length, column);
            }
            // The brushed chart itself keeps every row.
            assert.equal(await cardTotal(page, 'day'), ROWS);
            await shot(page, 'brushed-filter');

            // Highlight mode: every chart shows every row, the brushed rows in the overlay and the
            // table.
            await page.locator('#mode').selectOption('highlight');
            await waitFor(
                page,
                (n) => Number(document.querySelector('.chart-card[data-column="region"]')
                                  .dataset.total) === n,
                ROWS);
            await page.waitForFunction(
                (n) => document.querySelector('.chart-card[data-column="region"]')
                           .dataset.highlighted === String(n),
                inBrush.length);
            assert.equal(await tableCount(page), ROWS);
            await page.waitForFunction(
                () => document.querySelector('.table-view').dataset.firstRow === '0');
            const selected = await page.$$eval(
                '.tv-row[data-row]',
                (els) => els.map((e) => [Number(e.dataset.row), e.classList.contains('selected')]));
            for (const [row, isSelected] of selected) {
                assert.equal(isSelected, inDay(rows[row]), `row ${row}`);
            }
            await shot(page, 'brushed-highlight');
            await noErrors(page);
            await page.close();
        });

    test(
        'a brush dragged on a histogram shows, before the pointer is up, the counts the exact ' +
            'path gives for the snapped brush it leaves',
        async () => {
            const page = await browser.context.newPage();
            await openDemo(page);
            const cases = [
                {column: 'unit_price', from: 0.2, to: [0.4, 0.3, 0.55], brushes: {}},
                {
                    column: 'day',
                    from: 0.1,
                    to: [0.3, 0.5],
                    brushes: {channel: {values: ['online', 'phone']}}
                },
                // Quantities 1 and 2, not 3 (an upper bound not taken, hiOpen); temperature has
                // missing values, which no bin counts.
                {
                    column: 'temperature',
                    from: 0.7,
                    to: [0.2, 0.35],
                    brushes: {quantity: {lo: 1, hi: 3, hiOpen: true}, region: {values: ['North']}}
                },
                // To the right end: the last fine bin holds the column's maximum.
                {column: 'revenue', from: 0.6, to: [0.9, 1.2], brushes: {}},
            ];
            for (const {column, from, to, brushes} of cases) {
                await page.evaluate((b) => window.dmApp.commit((s) => {
                    s.brushes = b;
                }), brushes);
                await settled(page);
                const types = await dragOn(page, column, from, to);
                assert.ok(types.includes('get_brush_counts'), column);
                // Nothing but the brush index during the drag.
                assert.deepEqual(
                    types.filter((t) => t !== 'get_brush_counts' && t !== 'make_brush_index'), [],
                    column);
                const during = await shownCounts(page);
                const up = await page.evaluate(() => performance.now());
                await page.mouse.up();
                await page.waitForFunction((c) => window.dmApp.state.brushes[c], column);
                await settled(page);
                const brush = await page.evaluate((c) => window.dmApp.state.brushes[c], column);
                const expected = passing({...brushes, [column]: brush}).length;
                assert.equal(Number(during.rows), expected, column);
                assert.equal(await tableCount(page), expected, column);
                // The charts the drag drew are not read again when the pointer is up...
                const after = await page.evaluate(
                    (t) => window.dmConnection.records.filter((r) => r.start >= t).map((r) => r.type),
                    up);
                assert.deepEqual(
                    after.filter(
                        (t) => t === 'calc_histogram_data_by' || t === 'calc_summary_data_by_key'),
                    [], column);
                assert.deepEqual(await shownCounts(page), during, column);
                // ...and reading every view again through the exact path shows the same counts.
                await page.evaluate(() => window.dmApp.refreshAll());
                await settled(page);
                assert.deepEqual(await shownCounts(page), during, column);
            }
            await shot(page, 'brushed-drag');
            await noErrors(page);
            await page.close();
        });

    test(
        'the views drawn after a brush or a filter show what the older one-statistic requests ' +
            'give for the same proxies, batched or, when the server refuses the batch, not',
        async () => {
            for (const refused of [false, true]) {
                await compareViews(refused);
            }
        });

    test('a brush whose index the server refuses ends on the exact path', async () => {
        const page = await browser.context.newPage();
        await openDemo(page);
        await page.evaluate(() => {
            const conn = window.dmConnection;
            const call = conn.call.bind(conn);
            const refused = () => Promise.reject(new Error('DM_RPC_PARAMETER_IS_INVALID'));
            conn.call = (type, param) =>
                (type === 'make_brush_index' ? refused() : call(type, param));
        });
        const types = await dragOn(page, 'unit_price', 0.3, [0.5, 0.6]);
        assert.ok(!types.includes('get_brush_counts'));
        await page.mouse.up();
        await page.waitForFunction(() => window.dmApp.state.brushes.unit_price);
        const brush = await page.evaluate(() => window.dmApp.state.brushes.unit_price);
        assert.equal(brush.hiOpen, undefined);
        const expected = passing({unit_price: brush}).length;
        await waitFor(
            page, (n) => Number(document.querySelector('.table-view').dataset.count) === n,
            expected);
        assert.equal(await cardTotal(page, 'region'), expected);
        await noErrors(page);
        await page.close();
    });

    test('a second page of the session follows a dragged brush', async () => {
        const {first, second} = await openFollowing();
        await dragOn(first, 'unit_price', 0.3, [0.5, 0.65]);
        await first.mouse.up();
        await first.waitForFunction(() => window.dmApp.state.brushes.unit_price);
        await settled(first);
        const brush = await first.evaluate(() => window.dmApp.state.brushes.unit_price);
        const expected = passing({unit_price: brush}).length;
        await waitFor(
            second, (n) => Number(document.querySelector('.table-view').dataset.count) === n,
            expected);
        assert.deepEqual(
            await second.evaluate(() => window.dmApp.state.brushes.unit_price), brush);
        assert.deepEqual(await shownCounts(second), await shownCounts(first));
        await noErrors(first);
        await noErrors(second);
        await second.close();
        await first.close();
    });

    test(
        'a second page on the same session follows the changes of the first, and back',
        async () => {
            const {first, second} = await openFollowing();
            await second.waitForFunction(
                () => document.querySelector('.table-view')?.dataset.firstRow === '0');

            // A click on a bar of the first page filters the second page's views. The bar's place
            // comes from the plot's own y scale.
            const online = rows.filter((r) => r.channel === 'online');
            const svg = first.locator('.chart-card[data-column="channel"] .plot svg');
            await svg.scrollIntoViewIfNeeded();
            const {fx, fy} = await svg.evaluate((el) => {
                const y = el.scale('y');
                const box = el.getBoundingClientRect();
                const ratio = box.height / el.viewBox.baseVal.height;
                return {fx: 0.6, fy: ((y.apply('online') + y.bandwidth / 2) * ratio) / box.height};
            });
            const bars = await svg.boundingBox();
            await first.mouse.click(bars.x + bars.width * fx, bars.y + bars.height * fy);
            await first.waitForFunction(() => window.dmApp.state.brushes.channel);
            assert.deepEqual(
                await first.evaluate(() => window.dmApp.state.brushes.channel),
                {values: ['online']});
            await waitFor(
                second, (n) => Number(document.querySelector('.table-view').dataset.count) === n,
                online.length);
            await second.waitForFunction(
                (n) => document.querySelector('.chart-card[data-column="region"]').dataset.total ===
                    String(n),
                online.length);
            assert.deepEqual(
                await second.evaluate(() => window.dmApp.state.brushes.channel),
                {values: ['online']});
            await second.waitForFunction(
                () => document.querySelector('.chart-card[data-column="channel"]')
                          .classList.contains('brushed'));

            // A sort made on the second page reaches the first.
            await second.locator('.tv-th[data-col="id"] .tv-sort').click();
            await second.locator('.tv-th[data-col="id"] .tv-sort').click();
            const lastOnline = online[online.length - 1].id;
            await first.waitForFunction(
                () => document.querySelector('.tv-th[data-col="id"]').textContent.includes('▼'));
            await settled(first);
            await first.waitForFunction((id) => {
                const row = document.querySelector('.tv-row[data-row="0"]');
                return row && row.children[1].textContent === String(id);
            }, lastOnline);
            await shot(second, 'second-page');

            // Reloading the first page: its proxies went with its connection, so it makes the
            // view again with the same brushes and sort, and the second page moves to it.
            const oldView = await first.evaluate(() => window.dmApp.viewId);
            await first.reload();
            await settled(first);
            const newView = await first.evaluate(() => window.dmApp.viewId);
            assert.notEqual(newView, oldView);
            await first.waitForFunction(
                (n) => Number(document.querySelector('.table-view').dataset.count) === n,
                online.length);
            await first.waitForFunction((id) => {
                const row = document.querySelector('.tv-row[data-row="0"]');
                return row && row.children[1].textContent === String(id);
            }, lastOnline);
            await second.waitForFunction((view) => window.dmApp?.viewId === view, newView);
            await settled(second);
            await waitFor(
                second, (n) => Number(document.querySelector('.table-view').dataset.count) === n,
                online.length);
            await noErrors(first);
            await noErrors(second);
            await second.close();
            await first.close();
        });

    test(
        'a page following a closed page\'s view makes the view again on its next change',
        async () => {
            const {first, second} = await openFollowing();
            const oldView = await second.evaluate(() => window.dmApp.viewId);
            // The proxies go with the first page's connection.
            await first.close();
            const phone = rows.filter((r) => r.channel === 'phone');
            await second.evaluate(() => window.dmApp.setBrush('channel', {values: ['phone']}));
            await second.waitForFunction(
                (view) => window.dmApp && window.dmApp.viewId !== view, oldView);
            await waitFor(
                second, (n) => Number(document.querySelector('.table-view').dataset.count) === n,
                phone.length);
            assert.equal(await cardTotal(second, 'region'), phone.length);
            await noErrors(second);
            await second.close();
        });

    test(
        'a page of another origin cannot open the WebSocket; a page of the server can',
        async () => {
            const page = await browser.context.newPage();
            const probe = (url) => `<!doctype html><title>probe</title><script>
      const ws = new WebSocket(${JSON.stringify(url)});
      ws.onopen = () => { document.title = 'open'; ws.close(); };
      ws.onerror = () => { document.title = 'failed'; };
      ws.onclose = () => { if (document.title === 'probe') document.title = 'failed'; };
    </script>`;
            const wsUrl = `ws://127.0.0.1:${server.httpPort}/ws`;
            const other = createServer((req, res) => {
                res.writeHead(200, {'content-type': 'text/html'});
                res.end(probe(wsUrl));
            });
            const otherPort = await freePort();
            await new Promise((resolve) => other.listen(otherPort, '127.0.0.1', resolve));
            try {
                await page.goto(`http://127.0.0.1:${otherPort}/`);
                await page.waitForFunction(() => document.title !== 'probe');
                assert.equal(await page.title(), 'failed');
                // localhost is another origin than 127.0.0.1 only when the port differs: the
                // server's own origin under either name is accepted.
                await page.goto(`${server.origin}/index.html`);
                const opened = await page.evaluate(
                    (url) => new Promise((resolve) => {
                        const ws = new WebSocket(url);
                        ws.onopen = () => {
                            ws.close();
                            resolve('open');
                        };
                        ws.onerror = () => resolve('failed');
                    }),
                    wsUrl);
                assert.equal(opened, 'open');
            } finally {
                other.closeAllConnections();
                await new Promise((resolve) => other.close(resolve));
                await page.close();
            }
        });

    test('the served folder is confined to web/', async () => {
        // Raw requests: a browser or fetch() would resolve the dots before sending.
        const get = (target) => new Promise((resolve, reject) => {
            const socket = connect(server.httpPort, '127.0.0.1');
            let text = '';
            socket.setEncoding('latin1');
            socket.on(
                'connect',
                () => socket.write(
                    `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n`));
            socket.on('data', (d) => {
                text += d;
            });
            socket.on('end', () => resolve({status: Number(text.split(' ')[1]), text}));
            socket.on('error', reject);
        });
        const cases = [
            '/../etc/passwd',
            '/../../../../etc/passwd',
            '/%2e%2e/etc/passwd',
            '/%2e%2e%2fetc%2fpasswd',
            '/%2E%2E/%2E%2E/etc/passwd',
            '/..%2f..%2f..%2fetc%2fpasswd',
            '/js/../../scripts/run.sh',
            '/js/%2e%2e/%2e%2e/scripts/run.sh',
            '/..\\..\\etc\\passwd',
            '/%00/../etc/passwd',
        ];
        for (const target of cases) {
            const {status, text} = await get(target);
            assert.ok(status === 404 || status === 400, `${target}: ${status}`);
            assert.ok(!text.includes('root:') && !text.includes('set -euo pipefail'), target);
        }
        assert.equal((await get('/')).status, 200);
        assert.equal((await get('/node_modules/dm-client/src/index.js')).status, 200);
    });
    test(
        'a table with time columns draws time axes over calendar bins and shows the texts of ' +
            'its file, in this page and in a page following it',
        async () => {
            const {rows: list} = makeTimeTable();
            const page = await browser.context.newPage();
            await openTimeTable(page);
            const cards = await page.$$eval('.chart-card', (els) => els.map((e) => ({
                column: e.dataset.column,
                kind: e.dataset.kind || '',
                ticks: [...e.querySelectorAll('.plot [aria-label="x-axis tick label"] text')].map(
                    (t) => t.textContent),
            })));
            const byColumn = Object.fromEntries(cards.map((c) => [c.column, c]));
            // Each time column's chart is a time chart with date ticks; the plain one is not.
            const date = /^[0-9]{4}-[0-9]{2}-[0-9]{2}$/;
            for (const column of ['ordered_at', 'shipped_on', 'logged_at']) {
                assert.equal(byColumn[column]?.kind, 'time', column);
                assert.ok(byColumn[column].ticks.length >= 2, `${column}: ${byColumn[column].ticks}`);
                for (const tick of byColumn[column].ticks) assert.match(tick, date, column);
            }
            assert.equal(byColumn.weight.kind, '');
            assert.ok(byColumn.weight.ticks.every((t) => !date.test(t)));
            // The bins are calendar days or weeks in UTC; each counts [boundary, next boundary)
            // of the seconds, the rows on a midnight included in the day they begin.
            const chart = await page.evaluate(() => window.dmApp.state.bins.ordered_at);
            assert.ok(chart.times.every((t) => t % DAY_SECONDS === 0), chart.step);
            assert.equal(chart.times[0], T0);
            assert.ok(chart.times.at(-1) > T0 + 40 * DAY);
            assert.ok(chart.times.length - 1 >= 12 && chart.times.length - 1 <= 48, chart.step);
            const expected = chart.times.slice(1).map(
                (end, j) => list.filter((r) => r.ordered_at >= chart.times[j] &&
                                                r.ordered_at < end).length);
            const drawn = await page.$eval(
                '.chart-card[data-column="ordered_at"]', (e) => e.dataset.counts);
            assert.equal(drawn, expected.join(','));
            assert.equal(await cardTotal(page, 'ordered_at'), TIME_ROWS);
            // The table shows the texts the file had, as dm_kcf export writes them.
            const exported = execFileSync(kcfBinary(), ['export', makeTimeTable().path],
                                          {encoding: 'utf8'}).trim().split('\n').slice(1);
            for (const row of [0, 1, 2, 5]) {
                const r = list[row];
                assert.equal(await cell(page, row, 'ordered_at'), r.ordered_text);
                assert.equal(await cell(page, row, 'shipped_on'), r.shipped_text);
                assert.equal(await cell(page, row, 'logged_at'), r.logged_text);
                assert.equal(
                    exported[row],
                    [r.order_id, r.ordered_text, r.shipped_text, r.logged_text, r.weight].join(','));
            }
            // A page following the view reads the metadata from the stored state.
            const address = await page.$eval('#follow', (a) => a.href);
            const second = await browser.context.newPage();
            await second.goto(address);
            await settled(second);
            await second.waitForFunction(
                () => document.querySelector('.table-view')?.dataset.firstRow === '0');
            assert.equal(
                await second.$eval('.chart-card[data-column="ordered_at"]', (e) => e.dataset.kind),
                'time');
            assert.equal(await cell(second, 3, 'logged_at'), list[3].logged_text);
            await noErrors(page);
            await noErrors(second);
            await second.close();
            await page.close();
        });

    test('a brush dragged over a time range counts as a filter on the seconds does', async () => {
        const {rows: list} = makeTimeTable();
        const page = await browser.context.newPage();
        await openTimeTable(page);
        await dragOn(page, 'ordered_at', 0.2, [0.4, 0.55]);
        const live = await page.evaluate(() => window.dmApp.brushIndex.drawn?.total ?? null);
        // While the button is down the label already says the range in times.
        const during = await page.$eval(
            '.chart-card[data-column="ordered_at"] .brush-range', (e) => e.textContent);
        assert.match(during, /^\[[0-9]{4}-[0-9]{2}-[0-9]{2}.*\] UTC$/);
        await page.mouse.up();
        await waitFor(page, () => Boolean(window.dmApp.state.brushes.ordered_at));
        const brush = await page.evaluate(() => window.dmApp.state.brushes.ordered_at);
        // Snapped to calendar steps: whole hours of UTC at least.
        assert.ok(brush.lo % 3600 === 0 && brush.hi % 3600 === 0, JSON.stringify(brush));
        const count = await filteredCount(page, 'ordered_at', brush);
        assert.equal(count, list.filter((r) => inRange(brush, r.ordered_at)).length);
        assert.ok(count > 0 && count < TIME_ROWS);
        assert.equal(live, count);
        assert.equal(await tableCount(page), count);
        assert.equal(await cardTotal(page, 'weight'), count);
        assert.equal(await cardTotal(page, 'shipped_on'), count);
        // The label shows the brush as times of UTC.
        const utc = (t) => (t % DAY_SECONDS === 0 ? isoDate(t) :
                                                    `${isoDate(t)} ${iso(t).slice(11, 16)}`);
        const label = await page.$eval(
            '.chart-card[data-column="ordered_at"] .brush-range', (e) => e.textContent);
        assert.equal(label, `[${utc(brush.lo)}, ${utc(brush.hi)}${brush.hiOpen ? ')' : ']'} UTC`);
        // The rows shown are those of the brush, as their texts.
        const first = await cell(page, 0, 'ordered_at');
        const seconds = Date.parse(`${first.replace(' ', 'T')}Z`) / 1000;
        assert.ok(inRange(brush, seconds), first);
        await shot(page, 'time-brush');
        await noErrors(page);
        await page.close();
    });

    test('time texts of every form are written as dm_kcf export writes them', async () => {
        // One column a form; the texts (each of which import keeps as it is) are those export
        // writes back, and the page's formatting must give them from the seconds.
        const cases = [
            {name: 'date', texts: ['2001-01-01', '1969-12-31', '0001-03-01', '9999-12-31']},
            {name: 'minutes', texts: ['2001-01-01 00:00', '1970-01-01 23:59', '1900-03-01 12:30']},
            {name: 'seconds_z', texts: ['2001-01-01T00:00:00Z', '1969-12-31T23:59:59Z']},
            {name: 'tenths', texts: ['2001-01-01T00:00:00.1', '1969-12-31T23:59:59.9']},
            {name: 'millis', texts: ['2024-02-29 23:59:59.999', '1969-12-31 23:59:59.001']},
            {name: 'micros', texts: ['2001-09-09T01:46:40.123456Z', '1970-01-01T00:00:00.000001Z']},
            {name: 'nanos', texts: ['1970-01-01T00:00:01.123456789Z', '1969-12-31T23:59:59.500000000Z']},
            {name: 'tokyo', texts: ['2001-01-01T08:59+09:00', '2000-12-31T00:00+09:00']},
            {name: 'newfoundland', texts: ['2001-01-01T00:00:00-0330', '1999-12-31T22:30:00-0330']},
            {name: 'kiritimati', texts: ['2001-01-01T13:00:00.250+14:00']},
        ];
        const height = Math.max(...cases.map((c) => c.texts.length));
        const dir = path.join(server.dir, 'forms');
        mkdirSync(dir, {recursive: true});
        const lines = [cases.map((c) => c.name).join(',')];
        for (let i = 0; i < height; ++i) lines.push(cases.map((c) => c.texts[i] ?? '').join(','));
        writeFileSync(path.join(dir, 'forms.csv'), `${lines.join('\n')}\n`);
        const kcf = path.join(dir, 'forms.kcf');
        execFileSync(kcfBinary(), ['import', path.join(dir, 'forms.csv'), kcf], {stdio: 'ignore'});
        const exported = execFileSync(kcfBinary(), ['export', kcf], {encoding: 'utf8'})
                             .trim().split('\n').slice(1).map((l) => l.split(','));
        const page = await browser.context.newPage();
        await page.goto(`${server.origin}/#table=${encodeURIComponent(kcf)}`);
        await settled(page);
        const {metadata, data} = await page.evaluate(async () => {
            const app = window.dmApp;
            const names = app.state.columns.map((c) => c.name);
            const r = await window.dmConnection.call(
                'get_data', {proxy_id: app.state.proxies.base, column_names: names});
            return {metadata: app.state.metadata, data: r.data};
        });
        cases.forEach((c, k) => {
            const form = metadata.find((m) => m.column_name === c.name);
            assert.equal(form?.kind, 'time', c.name);
            c.texts.forEach((text, i) => {
                assert.equal(exported[i][k], text, `export of ${c.name}`);
                assert.equal(formatTime(data[c.name][i], form), text, c.name);
            });
        });
        // And the table shows them.
        await page.waitForFunction(
            () => document.querySelector('.table-view')?.dataset.firstRow === '0');
        for (const c of cases) assert.equal(await cell(page, 0, c.name), c.texts[0], c.name);
        await noErrors(page);
        await page.close();
    });

    test(
        'the scatter plot draws time axes for time columns, and its nearest row shows the cells ' +
            'as dm_kcf export writes them',
        async () => {
            const {path: kcf} = makeTimeTable();
            const exported =
                execFileSync(kcfBinary(), ['export', kcf], {encoding: 'utf8'}).trim().split('\n');
            const names = exported[0].split(',');
            const page = await browser.context.newPage();
            await openTimeTable(page);
            const cases = [
                {x: 'ordered_at', y: 'weight'},
                {x: 'weight', y: 'weight'},
                {x: 'weight', y: 'logged_at'},
                {x: 'shipped_on', y: 'ordered_at'},
            ];
            const times = new Set(['ordered_at', 'shipped_on', 'logged_at']);
            const svg = '.scatter-card .plot svg';
            for (const {x, y} of cases) {
                const label = `${x} by ${y}`;
                await page.locator('.scatter-card .sx').selectOption(x);
                await page.locator('.scatter-card .sy').selectOption(y);
                await waitFor(
                    page,
                    ([a, b]) =>
                        window.dmApp.state.scatter.x === a && window.dmApp.state.scatter.y === b,
                    [x, y]);
                // A label may sit a few pixels off its tick: a few hours on these 40 days.
                for (const [axis, column] of [['x', x], ['y', y]]) {
                    const ticks = await ticksOf(page, svg, axis);
                    if (times.has(column)) {
                        assertDateTicks(ticks, 6 * 3600, `${label}, ${axis}`);
                    } else {
                        assert.ok(ticks.length >= 2, `${label}, ${axis}`);
                        for (const t of ticks) {
                            assert.match(t.text, /^-?[0-9.,]+$/, `${label}, ${axis}`);
                        }
                    }
                }
                // The nearest row: every cell as export writes it (and the table shows it).
                await page.evaluate(() => {
                    document.querySelector('.scatter-card').dataset.nearestRow = '';
                });
                await page.mouse.move(0, 0);
                await page.locator(svg).scrollIntoViewIfNeeded();
                const plot = await page.locator(svg).boundingBox();
                await page.mouse.move(plot.x + plot.width * 0.45, plot.y + plot.height * 0.5);
                await page.waitForFunction(
                    () => document.querySelector('.scatter-card').dataset.nearestRow > '');
                const row = Number(await page.$eval('.scatter-card', (e) => e.dataset.nearestRow));
                const cells = exported[row + 1].split(',');
                const expected =
                    `table row ${row}: ${names.map((n, i) => `${n} ${cells[i]}`).join(' · ')}`;
                assert.equal(await page.locator('.nearest').textContent(), expected, label);
            }
            await shot(page, 'time-scatter');
            await noErrors(page);
            await page.close();
        });

    test(
        'the box plot of a time column has a time axis and says its numbers as times', async () => {
            const page = await browser.context.newPage();
            await openTimeTable(page);
            const cases = [
                {column: 'ordered_at', time: true},
                {column: 'shipped_on', time: true},
                {column: 'logged_at', time: true},
                {column: 'weight', time: false},
            ];
            for (const {column, time} of cases) {
                const box = `.chart-card[data-column="${column}"] .box`;
                const ticks = await ticksOf(page, `${box} svg`, 'x');
                const stats = JSON.parse(await page.$eval(box, (e) => e.dataset.box)).stats;
                const title = await page.$eval(
                    `${box} svg`, (svg) => svg.querySelector('title')?.textContent ?? null);
                if (!time) {
                    // A plain column's box plot is drawn as before: no axis, no texts.
                    assert.deepEqual(ticks, [], column);
                    assert.equal(title, null, column);
                    continue;
                }
                assertDateTicks(ticks, 6 * 3600, column);
                // The same ticks as the histogram above it.
                const above =
                    await ticksOf(page, `.chart-card[data-column="${column}"] .plot svg`, 'x');
                assert.deepEqual(ticks.map((t) => t.text), above.map((t) => t.text), column);
                assert.equal(
                    title,
                    `median ${utcText(stats.q2)} UTC\nquartiles ${utcText(stats.q1)} UTC to ${
                        utcText(stats.q3)} UTC\nwhiskers ${utcText(stats.whisker_min)} UTC to ${
                        utcText(stats.whisker_max)} UTC`,
                    column);
            }
            await noErrors(page);
            await page.close();
        });

    test(
        'a column filter of a time column takes a time text and counts as filter_data_by on its ' +
            'seconds; a text that is no time shows an error and sends nothing',
        async () => {
            const {rows: list} = makeTimeTable();
            const page = await browser.context.newPage();
            await openTimeTable(page);
            // The seconds of each text computed here, through Date.UTC.
            const cases = [
                {
                    column: 'ordered_at',
                    op: '>=',
                    text: '2001-01-20',
                    seconds: Date.UTC(2001, 0, 20)
                },
                {
                    column: 'ordered_at',
                    op: '<',
                    text: '2001-01-10T12:30:00+09:00',
                    seconds: Date.UTC(2001, 0, 10, 3, 30)
                },
                {
                    column: 'logged_at',
                    op: '>',
                    text: '2001-01-15 06:00:00.250',
                    seconds: Date.UTC(2001, 0, 15, 6, 0, 0, 250)
                },
                {
                    column: 'logged_at',
                    op: '<=',
                    text: '2001-01-08T20:30-0330',
                    seconds: Date.UTC(2001, 0, 9, 0, 0)
                },
                {
                    column: 'shipped_on',
                    op: '==',
                    text: list[5].shipped_text,
                    seconds: Date.parse(`${list[5].shipped_text}T00:00:00Z`)
                },
                {
                    column: 'ordered_at',
                    op: '!=',
                    text: `${list[0].ordered_text}Z`,
                    seconds: T0 * 1000
                },
            ].map((c) => ({...c, seconds: c.seconds / 1000}));
            // The rows' own seconds, from their texts.
            const valueOf = {
                ordered_at: (r) => r.ordered_at,
                shipped_on: (r) => Date.parse(`${r.shipped_text}T00:00:00Z`) / 1000,
                logged_at: (r) => Date.parse(r.logged_text) / 1000,
            };
            const holds = {
                '>=': (a, b) => a >= b,
                '>': (a, b) => a > b,
                '<=': (a, b) => a <= b,
                '<': (a, b) => a < b,
                '==': (a, b) => a === b,
                '!=': (a, b) => a !== b,
            };
            const openFilter = async (column, op, text) => {
                await page.locator(`.tv-th[data-col="${column}"] .tv-menu`).click();
                await page.locator('.column-menu select').selectOption(op);
                await page.locator('.column-menu input').fill(text);
                await page.locator('.column-menu button[type="submit"]').click();
            };
            for (const {column, op, text, seconds} of cases) {
                const label = `${column} ${op} ${text}`;
                const expected = list.filter((r) => holds[op](valueOf[column](r), seconds)).length;
                assert.ok(expected > 0 && expected < TIME_ROWS, label);
                const count = await page.evaluate(async ([c, o, v]) => {
                    const call = (type, param) => window.dmConnection.call(type, param);
                    const {proxy_id: id} =
                        await call('create_proxy', {ref_id: window.dmApp.state.tableId});
                    await call('filter_data_by', {
                        proxy_id: id,
                        conditions: [{column_name: c, condition_type_id: o, condition: v}],
                    });
                    return (await call('get_filter_count', {proxy_id: id})).number;
                }, [column, op, seconds]);
                assert.equal(count, expected, label);
                await openFilter(column, op, text);
                await waitFor(
                    page, (n) => Number(document.querySelector('.table-view').dataset.count) === n,
                    expected);
                assert.deepEqual(
                    await page.evaluate(() => window.dmApp.state.filters),
                    [{column_name: column, condition_type_id: op, condition: seconds}], label);
                // The chip says the time in UTC.
                const chip = await page.locator('.filters .chip').textContent();
                assert.equal(chip, `${column} ${op} ${utcText(seconds)} UTC ×`, label);
                await page.locator('.filters .chip button').click();
                await waitFor(
                    page, (n) => Number(document.querySelector('.table-view').dataset.count) === n,
                    TIME_ROWS);
            }
            // Texts that are no times (a day that does not exist, an hour past 23, seconds, words).
            for (const text of ['2001-02-30', '2001-01-01T24:00', '978307200', 'yesterday', '']) {
                const since = await page.evaluate(() => performance.now());
                await openFilter('ordered_at', '>=', text);
                const error = await page.locator('.column-menu .menu-error').textContent();
                assert.match(error, /^not a time: type a date or date-time/, text);
                await settled(page);
                const sent = await page.evaluate(
                    (t) =>
                        window.dmConnection.records.filter((r) => r.start >= t).map((r) => r.type),
                    since);
                assert.deepEqual(sent, [], text);
                assert.deepEqual(await page.evaluate(() => window.dmApp.state.filters), [], text);
                await page.locator('.column-menu .cancel').click();
            }
            assert.equal(await tableCount(page), TIME_ROWS);
            await noErrors(page);
            await page.close();
        });
});
