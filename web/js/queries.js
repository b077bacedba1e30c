// The reads behind the views: histograms, key counts, box plots, the rows count, the table's
// rows, the scatter sample and the nearest row, each through the proxy the state names for it.
// The statistics (histograms, key counts, box plots, counts) the views of one refresh ask of
// one proxy go to the server together, in a few calc_statistics_by answered inline (Statistics);
// when that request fails, each view reads its statistic the older way, as a derived table read
// once and then dropped (Derived).
import {chartProxy, MAX_TABLE_COLUMNS, rowsOf} from './state.js';

const SCATTER_SAMPLE = 1500;
const OUTLIER_SAMPLE = 200;
const MAX_BATCH = 256;  // statistics in one calc_statistics_by

// Collects the statistics asked for in one turn of the page and sends those of each proxy as
// calc_statistics_by requests (each one pass over the proxy's rows) once the turn is over (a
// microtask): the views a refresh runs ask for theirs before their first await. The server works
// a request on one thread, box plots one after the other after its pass, and requests side by
// side: the statistics of a proxy are spread over up to LANES requests of about equal work, box
// plots first. ask() gives the statistic's answer, or fails with the request's error (the caller
// then takes the older path).
const LANES = 6;
const WORK = {boxplot: 4, histogram: 2, key_counts: 2, min_max: 1, count: 1};

export class Statistics {
    constructor(conn) {
        this.conn = conn;
        this.waiting = new Map();  // proxy id -> [{statistic, resolve, reject}]
    }

    ask(proxyId, statistic) {
        return new Promise((resolve, reject) => {
            if (!this.waiting.size) queueMicrotask(() => this.send());
            const list = this.waiting.get(proxyId) || [];
            list.push({statistic, resolve, reject});
            this.waiting.set(proxyId, list);
        });
    }

    send() {
        const waiting = [...this.waiting];
        this.waiting.clear();
        for (const [proxyId, list] of waiting) {
            const work = (w) => WORK[w.statistic.kind] || 1;
            const lanes = Array.from(
                {length: Math.max(LANES, Math.ceil(list.length / MAX_BATCH))},
                () => ({work: 0, part: []}));
            // The heaviest first, each to the lane with the least work (and room).
            for (const w of [...list].sort((a, b) => work(b) - work(a))) {
                const lane = lanes.filter((l) => l.part.length < MAX_BATCH)
                                 .reduce((a, b) => (b.work < a.work ? b : a));
                lane.work += work(w);
                lane.part.push(w);
            }
            for (const {part} of lanes) {
                if (!part.length) continue;
                this.conn
                    .call('calc_statistics_by', {
                        proxy_id: proxyId,
                        statistics: part.map((w) => w.statistic),
                    })
                    .then(
                        ({results}) => part.forEach((w, i) => w.resolve(results[i])),
                        (error) => part.forEach((w) => w.reject(error)));
            }
        }
    }
}

// The bins of a histogram by points from its counts, as calc_histogram_data_by gives them: the
// first bin's lower bound is the smaller of its upper bound and the rows' smallest value.
function binsOf(edges, counts, min) {
    return edges.map((upper, j) => ({
        lower_bound: j === 0 ? (min === null ? upper : Math.min(upper, min)) : edges[j - 1],
        upper_bound: upper,
        count: counts[j],
    }));
}

export async function histogram(app, column) {
    const s = app.state;
    const highlight = s.mode === 'highlight';
    const own = chartProxy(s, column);
    const ids = highlight ? [own, s.proxies.overlay] : [own];
    const edges = s.bins[column].edges;
    const asked = ids.map((id) => Promise.all([
        app.stats.ask(id, {kind: 'histogram', column_name: column, edges}),
        app.stats.ask(id, {kind: 'min_max', column_name: column}),
    ]));
    let bins;
    try {
        bins = (await Promise.all(asked)).map(([h, m]) => binsOf(edges, h.counts, m.min));
    } catch {
        return histogramByTables(app, column);
    }
    return {bins: bins[0], overlay: highlight ? bins[1] : null};
}

export async function histogramByTables(app, column) {
    const s = app.state;
    const highlight = s.mode === 'highlight';
    const own = chartProxy(s, column);
    const ids = highlight ? [own, s.proxies.overlay] : [own];
    const r = await app.conn.call('calc_histogram_data_by', {
        proxy_ids: ids,
        column_names: ids.map(() => column),
        division: {div_type_id: 'by_points', div_value: s.bins[column].edges},
    });
    const names = ['lower_bound', 'upper_bound', 'count'];
    const tables = await app.derived.readAll(r.proxy_ids, names, r.data_ids);
    return {
        bins: rowsOf(tables[0].data, names),
        overlay: highlight ? rowsOf(tables[1].data, names) : null
    };
}

export async function summary(app, column) {
    const s = app.state;
    const keys = s.keys[column];
    // Keys are texts of the category column; any other key takes the older path.
    if (!keys.every((k) => typeof k === 'string')) return summaryByTables(app, column);
    const highlight = s.mode === 'highlight';
    const own = chartProxy(s, column);
    const ids = highlight ? [own, s.proxies.overlay] : [own];
    const asked =
        ids.map((id) => app.stats.ask(id, {kind: 'key_counts', column_name: column, keys}));
    let counts;
    try {
        counts = (await Promise.all(asked)).map((r) => r.counts);
    } catch {
        return summaryByTables(app, column);
    }
    return {keys, counts: counts[0], overlay: highlight ? counts[1] : null};
}

export async function summaryByTables(app, column) {
    const s = app.state;
    const highlight = s.mode === 'highlight';
    const own = chartProxy(s, column);
    const ids = highlight ? [own, s.proxies.overlay] : [own];
    const counts = await Promise.all(ids.map(async (id) => {
        const r = await app.conn.call(
            'calc_summary_data_by_key',
            {proxy_id: id, key_column_names: [column], target_column_name: column});
        const {data} =
            await app.derived.read(r.proxy_id, [column, 'count'], [r.proxy_id], [r.data_id]);
        const byKey = new Map(data[column].map((k, i) => [k, data.count[i]]));
        return s.keys[column].map((k) => byKey.get(k) ?? 0);
    }));
    return {keys: s.keys[column], counts: counts[0], overlay: highlight ? counts[1] : null};
}

// The box of the focus proxy's values of `column` (null when it holds none), with up to
// OUTLIER_SAMPLE outliers on each side: the lower ones ascending, then the upper ones descending.
export async function boxplot(app, column) {
    const asked = app.stats.ask(
        app.state.proxies.focus,
        {kind: 'boxplot', column_name: column, max_outliers: OUTLIER_SAMPLE});
    let r;
    try {
        r = await asked;
    } catch {
        return boxplotByTables(app, column);
    }
    if (!r) return null;
    const {q1, q2, q3, whisker_min: low, whisker_max: high} = r;
    return {
        stats: {q1, q2, q3, whisker_min: low, whisker_max: high},
        outliers: [...r.outliers_below, ...r.outliers_above],
    };
}

export async function boxplotByTables(app, column) {
    const focus = app.state.proxies.focus;
    let r;
    try {
        r = await app.conn.call(
            'calc_boxplot_data_by', {proxy_id: focus, column_name: column});
    } catch (error) {
        if (String(error.message).includes('DM_RPC_DATA_FOR_CALCULATION_IS_EMPTY')) return null;
        throw error;
    }
    const proxies = [r.proxy_id, r.outlier_min_proxy_id, r.outlier_max_proxy_id];
    const tables = [r.data_id, r.outlier_min_data_id, r.outlier_max_data_id];
    try {
        const [box, low, high] = await Promise.all([
            app.conn.call('get_data', {
                proxy_id: r.proxy_id,
                column_names: ['q1', 'q2', 'q3', 'whisker_min', 'whisker_max']
            }),
            app.conn.call('get_data', {
                proxy_id: r.outlier_min_proxy_id,
                column_names: ['outlier'],
                max_row_num: OUTLIER_SAMPLE
            }),
            app.conn.call('get_data', {
                proxy_id: r.outlier_max_proxy_id,
                column_names: ['outlier'],
                max_row_num: OUTLIER_SAMPLE
            }),
        ]);
        const stats = rowsOf(box.data, ['q1', 'q2', 'q3', 'whisker_min', 'whisker_max'])[0];
        return {stats, outliers: [...low.data.outlier, ...high.data.outlier]};
    } finally {
        app.derived.drop(proxies, tables);
    }
}

// The rows shown (the focus proxy's, which the table's rows proxy only sorts), all rows, and the
// highlighted ones in highlight mode.
export async function counts(app) {
    const p = app.state.proxies;
    const count = (id) => app.stats.ask(id, {kind: 'count'}).then((r) => r.count);
    const [both, selected] = await Promise.all([
        Promise.all([count(p.focus), count(p.root)]).catch(() => null),
        app.state.mode === 'highlight' ?
            app.conn.call('get_select_data_count', {proxy_id: p.rows}).then((r) => r.number) :
            null,
    ]);
    if (!both) return countsByRequests(app);
    return {shown: both[0], all: both[1], selected};
}

export async function countsByRequests(app) {
    const p = app.state.proxies;
    const call = (type, id) => app.conn.call(type, {proxy_id: id}).then((r) => r.number);
    const [shown, all, selected] = await Promise.all([
        call('get_filter_count', p.rows),
        call('get_filter_count', p.root),
        app.state.mode === 'highlight' ? call('get_select_data_count', p.rows) : null,
    ]);
    return {shown, all, selected};
}

export async function tableRows(app, start, count) {
    const s = app.state;
    const names = s.columns.slice(0, MAX_TABLE_COLUMNS).map((c) => c.name);
    const [rows, states] = await Promise.all([
        app.conn.call('get_data', {
            proxy_id: s.proxies.rows,
            column_names: names,
            start_row_pos: start,
            max_row_num: count
        }),
        s.mode === 'highlight' ?
            app.conn.call(
                'get_select_data_state',
                {proxy_id: s.proxies.rows, start_row_pos: start, max_row_num: count}) :
            null,
    ]);
    return {data: rows.data, states: states ? states.states : null};
}

export async function scatterSample(app) {
    const s = app.state;
    const {x, y} = s.scatter;
    const names = x === y ? [x] : [x, y];
    const [rows, states] = await Promise.all([
        app.conn.call(
            'get_data',
            {proxy_id: s.proxies.focus, column_names: names, max_row_num: SCATTER_SAMPLE}),
        s.mode === 'highlight' ? app.conn.call(
                                     'get_select_data_state',
                                     {proxy_id: s.proxies.focus, max_row_num: SCATTER_SAMPLE}) :
                                 null,
    ]);
    return {points: rowsOf(rows.data, names), states: states ? states.states : null};
}

// The row of the focus proxy nearest to (vx, vy), read whole through the base proxy.
export async function nearest(app, vx, vy) {
    const s = app.state;
    const rows = await app.conn.call('hit_test_sync', {
        proxy_id: s.proxies.focus,
        conditions:
            [{column_name: s.scatter.x, value: vx}, {column_name: s.scatter.y, value: vy}],
    });
    if (!rows || !rows.length) return null;
    const names = s.columns.slice(0, MAX_TABLE_COLUMNS).map((c) => c.name);
    const {data} = await app.conn.call('get_data', {
        proxy_id: s.proxies.base,
        column_names: names,
        start_row_pos: rows[0],
        max_row_num: 1
    });
    return {tableRow: rows[0], row: rowsOf(data, names)[0]};
}

// Reads derived result tables and then drops them (their proxies and their registrations):
// statistics answers are tables of their own, needed only until read.
export class Derived {
    constructor(conn) {
        this.conn = conn;
        this.proxies = [];
        this.tables = [];
    }

    async read(proxyId, names, proxies, tables) {
        try {
            return await this.conn.call('get_data', {proxy_id: proxyId, column_names: names});
        } finally {
            this.drop(proxies, tables);
        }
    }

    async readAll(proxyIds, names, tables) {
        try {
            return await Promise.all(proxyIds.map(
                (id) => this.conn.call('get_data', {proxy_id: id, column_names: names})));
        } finally {
            this.drop(proxyIds, tables);
        }
    }

    // Dropping waits until no view is being refreshed (flush), so that it never delays one.
    drop(proxies, tables) {
        this.proxies.push(...proxies);
        this.tables.push(...tables);
    }

    flush() {
        for (const id of this.proxies.splice(0)) this.conn.fire('delete_proxy', {proxy_id: id});
        for (const id of this.tables.splice(0)) this.conn.fire('unregister_table', {table_id: id});
    }
}
