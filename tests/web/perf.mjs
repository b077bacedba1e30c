// Figures of the front end on a table in headless chromium (reported, never asserted): a brush
// dragged in filter mode (the brush index's build, each step to every linked chart drawn, steps
// drawn per second, the refresh after the pointer is up) beside the exact path's brush of the same
// run, the time from a brush to every linked view drawn again, and the time to scroll the table
// by one page, with where the time goes.
//   DM_SERVER_BIN=build/dm_server node tests/web/perf.mjs [ROWS]
//   DM_SERVER_BIN=build/dm_server DM_PERF_TABLE=/path/to/table.kcf node tests/web/perf.mjs
// The table is the generated demo table of ROWS rows (default 1,000,000; scripts/
// make-demo-tables.sh, kept in var/demo), or the column file DM_PERF_TABLE names (the server of
// the harness names no table_folders, so it opens a file anywhere). The brushed chart is the
// histogram of DM_PERF_COLUMN when set, else of the first numeric chart of real numbers, else of
// the first numeric chart; the highlight-mode brush takes the next numeric chart (the same one
// when there is no other).
// Round trips are measured in the page around each request (server work, queueing and transfer
// on loopback); drawing is the time spent in the chart and table drawing functions.
import {existsSync} from 'node:fs';
import path from 'node:path';

import {launchBrowser, prepareDemo, repoRoot, settled, startServer} from './lib/harness.mjs';

const ROWS = Number(process.argv[2] || 1000000);
const given = process.env.DM_PERF_TABLE ? path.resolve(process.env.DM_PERF_TABLE) : null;
if (given && !existsSync(given)) throw new Error(`DM_PERF_TABLE: no file ${given}`);
const server = await startServer();
const browser = await launchBrowser();
const tablePath = given ||
    prepareDemo(path.join(repoRoot, 'var/demo'), ROWS, path.join(server.dir, 'tables.json')).big;
const page = await browser.context.newPage();
page.on('pageerror', (e) => console.error(`pageerror: ${e.message}`));

const mark = () => page.evaluate(() => ({t: performance.now(), draw: window.dmApp.drawMs}));
async function breakdown(from) {
    return page.evaluate((since) => {
        const app = window.dmApp;
        const now = performance.now();
        const recs = window.dmConnection.records.filter((r) => r.start >= since.t);
        const byType = {};
        for (const r of recs) {
            const e = (byType[r.type] ||= {n: 0, totalMs: 0, maxMs: 0, kChars: 0});
            e.n += 1;
            e.totalMs += r.ms;
            e.maxMs = Math.max(e.maxMs, r.ms);
            e.kChars += r.chars / 1000;
        }
        // Time in which at least one request was outstanding (union of the round trips).
        const spans = recs.map((r) => [r.start, r.start + r.ms]).sort((a, b) => a[0] - b[0]);
        let busy = 0;
        let end = -Infinity;
        for (const [s, e] of spans) {
            if (e <= end) continue;
            busy += e - Math.max(s, end);
            end = e;
        }
        // Brush indexes made during the interval (their server work competes with its requests).
        const builds =
            app.brushIndex.builds.filter((b) => b.start + b.ms >= since.t && b.start <= now);
        return {
            wallMs: now - since.t,
            drawMs: app.drawMs - since.draw,
            builds: builds.length,
            requestsOutstandingMs: busy,
            requests: recs.length,
            byType
        };
    }, from);
}

let ratio = () => '';
function print(title, b) {
    console.log(
        `\n${title}: ${b.wallMs.toFixed(0)} ms wall (${ratio(b.wallMs)}), ${b.requests} requests${
            b.builds ? `, ${b.builds} brush index build(s) overlapping it` : ''}`);
    console.log(`  requests outstanding (server + transfer + queueing): ${
        b.requestsOutstandingMs.toFixed(0)} ms`);
    console.log(`  drawing (Plot charts, table rows):                   ${b.drawMs.toFixed(0)} ms`);
    console.log(`  rest (page script, event hand-over, layout):         ${
        Math.max(0, b.wallMs - b.requestsOutstandingMs - b.drawMs).toFixed(0)} ms (approx.)`);
    const rows = Object.entries(b.byType).sort((a, b) => b[1].totalMs - a[1].totalMs);
    for (const [type, e] of rows) {
        console.log(
            `    ${type.padEnd(26)} n=${String(e.n).padStart(3)}  mean ${
                (e.totalMs / e.n).toFixed(1).padStart(7)} ms` +
            `  max ${e.maxMs.toFixed(1).padStart(7)} ms  ${
                e.kChars.toFixed(1).padStart(8)} k chars`);
    }
}

try {
    const start = Date.now();
    await page.goto(`${server.origin}/#table=${encodeURIComponent(tablePath)}`);
    await settled(page);
    await page.waitForFunction(
        () => document.querySelector('.table-view')?.dataset.firstRow === '0');
    const opened = Date.now() - start;
    const table = await page.evaluate(async (wanted) => {
        const s = window.dmApp.state;
        const {number: rows} = await window.dmConnection.call(
            'get_filter_count', {proxy_id: s.proxies.root});
        const type = (c) => s.columns.find((x) => x.name === c).type;
        const chosen = wanted || s.numeric.find((c) => type(c) === 'double_t') || s.numeric[0];
        const next = s.numeric[(s.numeric.indexOf(chosen) + 1) % s.numeric.length];
        return {rows, numeric: s.numeric, categories: s.categories, column: chosen, other: next};
    }, process.env.DM_PERF_COLUMN || null);
    if (!table.column || !table.numeric.includes(table.column)) {
        throw new Error(`no numeric chart ${table.column || ''} to brush (charts: ${
            table.numeric.join(', ') || 'none'})`);
    }
    const column = table.column;
    console.log(`table ${path.basename(tablePath)} of ${
        table.rows.toLocaleString('en-US')} rows opened and drawn in ${opened} ms`);
    console.log(`  numeric charts: ${table.numeric.join(', ')}; category charts: ${
        table.categories.join(', ') || 'none'}; brushed: ${column} (highlight mode: ${
        table.other})`);

    // Baselines of the same run: the round trip of an echo over the page's WebSocket, and one
    // histogram of one column over every row (one server pass, its table read and dropped).
    const baseline = await page.evaluate(async (column) => {
        const conn = window.dmConnection;
        const app = window.dmApp;
        const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
        const echo = [];
        for (let i = 0; i < 21; ++i) {
            const t0 = performance.now();
            await conn.call('sync_echo', {message: 'x'});
            echo.push(performance.now() - t0);
        }
        const pass = [];
        for (let i = 0; i < 5; ++i) {
            const t0 = performance.now();
            const r = await conn.call('calc_histogram_data_by', {
                proxy_ids: [app.state.proxies.base],
                column_names: [column],
                division: {div_type_id: 'by_number', div_value: 24},
            });
            await conn.call('get_data', {proxy_id: r.proxy_ids[0], column_names: ['count']});
            pass.push(performance.now() - t0);
            conn.fire('delete_proxy', {proxy_id: r.proxy_ids[0]});
            conn.fire('unregister_table', {table_id: r.data_ids[0]});
        }
        return {echoMs: median(echo), histogramMs: median(pass)};
    }, column);
    console.log(
        `baseline: echo round trip ${baseline.echoMs.toFixed(1)} ms (median of 21); ` +
        `one histogram of ${column} over every row ${
            baseline.histogramMs.toFixed(0)} ms (median of 5)`);
    ratio = (ms) => `${(ms / baseline.histogramMs).toFixed(1)}x one histogram pass, ${
        (ms / baseline.echoMs).toFixed(0)}x an echo`;

    // A drag of 60 steps on a histogram, in filter mode: the brush index is made when the pointer
    // enters the chart; each step is timed from its pointer event to every linked chart drawn.
    {
        const overlay = await page.locator(`.chart-card[data-column="${column}"] .brush .overlay`)
                            .boundingBox();
        const y = overlay.y + overlay.height / 2;
        const at = (f) => overlay.x + overlay.width * f;
        await page.mouse.move(at(0.2) - 30, y);
        await page.mouse.move(at(0.2), y, {steps: 2});
        await page.waitForFunction(() => window.dmApp.brushIndex.idle);
        const built = await page.evaluate(() => window.dmApp.brushIndex.builds.at(-1));
        if (built) {
            console.log(`\nbrush index of ${built.column}: ${built.bins} bins, made in ${
                built.ms.toFixed(0)} ms, ${(built.bytes / 1024).toFixed(0)} KiB`);
        } else {
            console.log('\nbrush index: not made (the drag below takes the exact path)');
        }
        const before = await page.evaluate(
            () => ({t: performance.now(), steps: window.dmApp.brushIndex.steps.length}));
        await page.mouse.down();
        const STEPS = 60;
        for (let i = 1; i <= STEPS; ++i) {
            // Out to 0.7 and back to 0.4.
            const f = i <= 40 ? 0.2 + (0.5 * i) / 40 : 0.7 - (0.3 * (i - 40)) / 20;
            await page.mouse.move(at(f), y);
        }
        await page.waitForFunction(() => window.dmApp.brushIndex.idle);
        const drag = await page.evaluate((since) => {
            const steps = window.dmApp.brushIndex.steps.slice(since.steps);
            const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)] ?? NaN;
            return {
                wallMs: performance.now() - since.t,
                drawn: steps.length,
                medianMs: median(steps.map((x) => x.ms)),
                medianDrawMs: median(steps.map((x) => x.drawMs)),
                maxDrawMs: Math.max(0, ...steps.map((x) => x.drawMs)),
                requests: window.dmConnection.records.filter((r) => r.start >= since.t).length,
            };
        }, before);
        console.log(`drag of ${STEPS} pointer steps on ${column}: ${drag.drawn} steps drawn (${
            (drag.drawn / (drag.wallMs / 1000)).toFixed(1)} per second over ${
            drag.wallMs.toFixed(0)} ms), ${drag.requests} requests`);
        console.log(`  pointer event to every linked chart drawn: median ${
            drag.medianMs.toFixed(1)} ms; drawing per step: median ${
            drag.medianDrawMs.toFixed(2)} ms, max ${drag.maxDrawMs.toFixed(2)} ms`);
        const up = await mark();
        await page.mouse.up();
        await page.waitForFunction((c) => window.dmApp.state.brushes[c], column);
        await settled(page);
        print('pointer up: the snapped brush committed, every view refreshed (exact path)',
              await breakdown(up));
        // The exact path's brush of the same run, as every brush was drawn before the index: the
        // same brush moved a little, committed, every view drawn again.
        const brush = await page.evaluate((c) => window.dmApp.state.brushes[c], column);
        const exact = await mark();
        await page.evaluate(
            ([c, b]) => window.dmApp.setBrush(c, {lo: b.lo, hi: b.hi * 0.999 + b.lo * 0.001}),
            [column, brush]);
        await settled(page);
        const b = await breakdown(exact);
        print('baseline: one brush step through the exact path (setBrush)', b);
        console.log(`  => a step through the brush index: median ${drag.medianMs.toFixed(1)} ms ` +
                    `against ${b.wallMs.toFixed(0)} ms through the exact path`);
        await page.locator('#clear-brushes').click();
        await settled(page);
    }

    // Brushes: each from the press of the button to every view drawn again.
    for (const [i, [a, z]] of [[0.25, 0.55], [0.1, 0.3], [0.6, 0.9]].entries()) {
        const overlay =
            await page.locator(`.chart-card[data-column="${column}"] .brush .overlay`)
                .boundingBox();
        const y = overlay.y + overlay.height / 2;
        await page.mouse.move(overlay.x + overlay.width * a, y);
        await page.mouse.down();
        await page.mouse.move(overlay.x + overlay.width * z, y, {steps: 3});
        const before = await mark();
        await page.mouse.up();
        await page.waitForFunction(
            () => document.documentElement.dataset.busy === '1' ||
                window.dmConnection.records.length > 0);
        await settled(page);
        print(`brush ${i + 1} on ${column} (filter mode)`, await breakdown(before));
    }
    await page.locator('#mode').selectOption('highlight');
    await settled(page);
    {
        const overlay =
            await page.locator(`.chart-card[data-column="${table.other}"] .brush .overlay`)
                .boundingBox();
        const y = overlay.y + overlay.height / 2;
        await page.mouse.move(overlay.x + overlay.width * 0.3, y);
        await page.mouse.down();
        await page.mouse.move(overlay.x + overlay.width * 0.5, y, {steps: 3});
        const before = await mark();
        await page.mouse.up();
        await page.waitForFunction((c) => window.dmApp.state.brushes[c], table.other);
        await settled(page);
        print(`brush on ${table.other} (highlight mode)`, await breakdown(before));
    }
    await page.locator('#mode').selectOption('filter');
    await page.locator('#clear-brushes').click();
    await settled(page);

    // Scrolling the table by one page (and one far jump), each timed inside the page from the
    // scroll to the new rows drawn and painted (the next animation frame).
    const scroll = async (title, code) => {
        const before = await mark();
        const ms = await page.evaluate(async (code) => {
            const view = window.dmApp.table;
            const t0 = performance.now();
            view.viewport.scrollTop = new Function('v', code)(view.viewport);
            await view.update();
            await new Promise((resolve) => requestAnimationFrame(() => resolve()));
            if (view.element.dataset.firstRow !== String(view.window().first)) {
                throw new Error('rows not drawn');
            }
            return performance.now() - t0;
        }, code);
        const b = await breakdown(before);
        b.wallMs = ms;
        print(title, b);
    };
    for (let i = 1; i <= 6; ++i) {
        await scroll(`scroll one page down (${i})`, 'return v.scrollTop + v.clientHeight - 26;');
    }
    await scroll('jump to the middle of the table', 'return v.scrollHeight / 2;');
    await page.screenshot(
        {path: path.join(repoRoot, 'tests/web/artifacts/perf.png'), fullPage: true});
} finally {
    await browser.close();
    await server.stop();
}
