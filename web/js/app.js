// The explorer of one registered table: its proxy tree, the shared view state, the linked views
// and the events that keep every tab of the session in step.
//
// Proxy tree (all in the session of the page):
//   root     on the table: the column-menu filters; the selection groups in highlight mode
//   ├ focus  every brush as a filter (filter mode) - box plots, scatter plot, counts
//   │ └ rows the table view: the sort keys
//   ├ chart  one per chart column: every brush but its own (filter mode)
//   └ overlay  every brush as a filter (highlight mode): the highlighted part of each chart
//   base     on the table, never changed: looks up a row by its table position (hit tests)
// The state (proxy ids, brushes, mode, sort, filters) is assoc data on the server; a second tab
// opened on the same session and assoc id reads it, and every change reaches both tabs as events.
import {barsPlot, boxPlot, histogramPlot, scatterPlot} from './charts.js';
import {formatCell, TableView} from './table-view.js';

const NUMERIC_TYPES = new Set(['int_t', 'double_t']);
const MAX_NUMERIC_CHARTS = 6;
const MAX_CATEGORY_CHARTS = 4;
const MAX_BAR_KEYS = 15;
const MAX_TABLE_COLUMNS = 30;
const HISTOGRAM_BINS = 24;
const SCATTER_SAMPLE = 1500;
const OUTLIER_SAMPLE = 200;
const CONDITION_EVENTS = new Set(['filtered', 'filter_cleared', 'sorted', 'sorting_cleared']);
const SELECTION_EVENTS = new Set(['selected', 'selection_cleared']);

// A column named like a row id gets no chart: its histogram says nothing.
const isIdName = (name) => /(^|_)id$/i.test(name);

function brushFilters(state, except) {
    const out = [];
    for (const [column, brush] of Object.entries(state.brushes)) {
        if (column === except) continue;
        if (brush.values) {
            out.push({column_name: column, condition_type_id: '==', condition: brush.values});
        } else {
            out.push(
                {column_name: column, condition_type_id: '>=', condition: brush.lo},
                {column_name: column, condition_type_id: '<=', condition: brush.hi});
        }
    }
    return out;
}

function brushSelection(state) {
    return Object.entries(state.brushes)
        .map(
            ([column, brush]) => brush.values ?
                {column_name: column, values: brush.values} :
                {column_name: column, lower_bound: brush.lo, upper_bound: brush.hi});
}

// What the server should hold for a state: filters per proxy, the selection group, the sort.
function conditionsOf(state) {
    const p = state.proxies;
    const highlight = state.mode === 'highlight';
    const filters = new Map();
    filters.set(p.root, state.filters);
    filters.set(p.focus, highlight ? [] : brushFilters(state, null));
    filters.set(p.overlay, highlight ? brushFilters(state, null) : []);
    // A chart's own proxy is needed only while its column is brushed (see chartProxy).
    for (const [column, id] of Object.entries(p.charts)) {
        filters.set(id, highlight || !state.brushes[column] ? [] : brushFilters(state, column));
    }
    return {filters, selection: highlight ? brushSelection(state) : [], sort: state.sort};
}

// The proxy whose rows a chart counts. Filtering, a chart shows the rows of every brush but its
// own: for a chart without a brush those are the focus proxy's rows, so that all such charts
// share one row list and only brushed charts need their own proxy. Highlighting, every chart
// counts the rows of the root.
function chartProxy(state, column) {
    if (state.mode === 'highlight') return state.proxies.root;
    return state.brushes[column] ? state.proxies.charts[column] : state.proxies.focus;
}

const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

function binEdges(min, max, integer) {
    if (integer && max - min <= 40) {
        const edges = [];
        for (let v = min; v <= max; ++v) edges.push(v + 0.5);
        return {edges, domain: [min - 0.5, max + 0.5]};
    }
    if (!(max > min)) return {edges: [max], domain: [min - 0.5, max + 0.5]};
    const w = (max - min) / HISTOGRAM_BINS;
    const edges = [];
    for (let i = 1; i < HISTOGRAM_BINS; ++i) edges.push(min + w * i);
    edges.push(max);
    return {edges, domain: [min, max]};
}

function rowsOf(data, names) {
    const n = names.length ? (data[names[0]] || []).length : 0;
    const rows = [];
    for (let i = 0; i < n; ++i) {
        const row = {};
        for (const name of names) row[name] = data[name][i];
        rows.push(row);
    }
    return rows;
}

export class App {
    // Registers the table, builds the proxy tree and the state, and stores the state.
    static async create(conn, resourceUrl) {
        const call = conn.call.bind(conn);
        const {table_id: tableId} = await call('register_table', {resource_url: resourceUrl});
        const root = (await call('create_proxy', {ref_id: tableId})).proxy_id;
        const {column_names: names} = await call('get_column_names', {proxy_id: root});
        const {column_types: types} = await call('get_column_types', {proxy_id: root});
        const columns = names.map((name, i) => ({name, type: types[i]}));
        const numeric = columns.filter((c) => NUMERIC_TYPES.has(c.type) && !isIdName(c.name))
                            .slice(0, MAX_NUMERIC_CHARTS);
        const categories =
            columns.filter((c) => c.type === 'category_t').slice(0, MAX_CATEGORY_CHARTS);
        const state = {
            version: 1,
            resourceUrl,
            tableId,
            columns,
            numeric: numeric.map((c) => c.name),
            categories: categories.map((c) => c.name),
            bins: {},
            keys: {},
            scatter: null,
            proxies: {root, charts: {}},
            brushes: {},
            mode: 'filter',
            sort: [],
            filters: [],
        };
        const derived = new Derived(conn);
        try {
            await Promise.all([
                ...numeric.map(async ({name, type}) => {
                    const r = await call('calc_min_max_by', {proxy_id: root, column_name: name});
                    const {data} =
                        await derived.read(r.proxy_id, ['min', 'max'], [r.proxy_id], [r.data_id]);
                    state.bins[name] = data.min[0] === null ?
                        {edges: [0], domain: [-0.5, 0.5]} :
                        binEdges(data.min[0], data.max[0], type === 'int_t');
                }),
                ...categories.map(async ({name}) => {
                    const r = await call(
                        'calc_summary_data_by_key',
                        {proxy_id: root, key_column_names: [name], target_column_name: name});
                    const {data} =
                        await derived.read(r.proxy_id, [name, 'count'], [r.proxy_id], [r.data_id]);
                    const groups = data[name].map((key, i) => ({key, count: data.count[i]}));
                    groups.sort(
                        (a, b) => b.count - a.count || String(a.key).localeCompare(String(b.key)));
                    state.keys[name] = groups.slice(0, MAX_BAR_KEYS).map((g) => g.key);
                }),
            ]);
        } finally {
            derived.flush();
        }
        const doubles = numeric.filter((c) => c.type === 'double_t');
        const pair = (doubles.length >= 2 ? doubles : numeric).slice(0, 2);
        if (pair.length === 2) state.scatter = {x: pair[0].name, y: pair[1].name};
        await buildProxies(conn, state, root);
        const {assoc_data_id: viewId} = await call('register_assoc_data', {assoc_data: state});
        remember(viewId);
        return new App(conn, state, viewId);
    }

    // Follows a view another tab of the session made, or (after a reload of the tab that made
    // it, whose proxies went with its connection) makes the same view again.
    static async join(conn, viewId) {
        let state;
        for (let hops = 0;; ++hops) {
            ({assoc_data: state} = await conn.call('get_assoc_data', {assoc_data_id: viewId}));
            if (!state || !state.proxies) throw new Error(`no view ${viewId} in this session`);
            if (!state.movedTo || hops === 8) break;
            viewId = state.movedTo;
        }
        let alive = !made(viewId);
        if (alive) {
            alive = await conn.call('get_proxy_table_id', {proxy_id: state.proxies.root})
                        .then(() => true, () => false);
        }
        return alive ? new App(conn, state, viewId) : App.restore(conn, state, viewId);
    }

    // A new proxy tree with the conditions of `state`; the old view points to the new one.
    static async restore(conn, old, oldViewId) {
        const state = structuredClone(old);
        delete state.movedTo;
        const root = (await conn.call('create_proxy', {ref_id: state.tableId})).proxy_id;
        await buildProxies(conn, state, root);
        const empty = {...state, brushes: {}, filters: [], sort: [], mode: 'filter'};
        const {assoc_data_id: viewId} = await conn.call('register_assoc_data', {assoc_data: empty});
        remember(viewId);
        const app = new App(conn, empty, viewId);
        await app.commit((s) => Object.assign(s, {
            brushes: state.brushes,
            filters: state.filters,
            sort: state.sort,
            mode: state.mode,
        }));
        conn.fire(
            'update_assoc_data', {assoc_data_id: oldViewId, assoc_data: {...old, movedTo: viewId}});
        return app;
    }

    constructor(conn, state, viewId) {
        this.conn = conn;
        this.state = state;
        this.viewId = viewId;
        this.derived = new Derived(conn);
        this.views = new Map();  // key -> {refresh, redraw, running, again}
        this.dirty = new Set();
        this.flushTimer = 0;
        this.expected = [];  // events this tab's own changes will cause: {type, id, until}
        this.renders = 0;
        this.drawMs = 0;  // time spent drawing (charts and table rows), read by tests/web/perf.mjs
        this.onStatus = () => {};
        this.onError = () => {};
        this.onStateChange = () => {};
        this.onClosed = () => {};
        this.onMoved = () => {};
        this.onLost = () => {};
        conn.onBusyChange = () => this.updateBusy();
        conn.onEvent((event) => this.handleEvent(event));
    }

    get busy() {
        const running = [...this.views.values()].some((v) => v.running);
        const now = performance.now();
        this.expected = this.expected.filter((e) => e.until > now);
        return running || this.dirty.size > 0 || this.conn.inflight > 0 ||
            this.expected.length > 0 || this.committing > 0;
    }

    updateBusy() {
        document.documentElement.dataset.busy = this.busy ? '1' : '0';
        // An expected event that never comes must not leave the page busy.
        if (this.expected.length && !this.busyCheck) {
            this.busyCheck = setTimeout(() => {
                this.busyCheck = 0;
                this.updateBusy();
            }, 1000);
        }
    }

    // ---- changes -------------------------------------------------------------------------------

    // Applies a change of the state: stores it and sends the server what differs.
    async commit(change) {
        const before = conditionsOf(this.state);
        const previous = this.state;
        const next = structuredClone(this.state);
        change(next);
        const after = conditionsOf(next);
        this.state = next;
        this.onStateChange();
        this.redrawChanged(previous, next);
        this.committing = (this.committing || 0) + 1;
        const expect = (type, id) =>
            this.expected.push({type, id, until: performance.now() + 10000});
        const call = (type, param) => this.conn.call(type, param);
        const jobs = [];
        expect('updated', this.viewId);
        jobs.push(call('update_assoc_data', {assoc_data_id: this.viewId, assoc_data: next}));
        for (const [id, conditions] of after.filters) {
            if (same(conditions, before.filters.get(id))) continue;
            expect('filtered', id);
            jobs.push(call('filter_data_by', {proxy_id: id, conditions}));
        }
        if (!same(after.selection, before.selection)) {
            const root = next.proxies.root;
            expect('selection_cleared', root);
            if (after.selection.length) expect('selected', root);
            jobs.push((async () => {
                await call('clear_select', {proxy_id: root});
                if (after.selection.length) {
                    await call('select_data_by', {proxy_id: root, conditions: after.selection});
                }
            })());
        }
        if (!same(after.sort, before.sort)) {
            const rows = next.proxies.rows;
            expect(after.sort.length ? 'sorted' : 'sorting_cleared', rows);
            jobs.push(
                after.sort.length ? call('sort_data_by', {proxy_id: rows, conditions: after.sort}) :
                                    call('clear_sort', {proxy_id: rows}));
        }
        const results = await Promise.allSettled(jobs);
        this.committing -= 1;
        this.updateBusy();
        for (const r of results) {
            if (r.status === 'rejected' && !this.checkLost(r.reason)) this.onError(r.reason);
        }
    }

    // The tab that made the proxies is gone, and they went with it: true when so.
    checkLost(error) {
        if (!/DM_RPC_PROXY_ID_IS_INVALID/.test(error?.message)) return false;
        if (!this.lost) {
            this.lost = true;
            this.onLost();
        }
        return true;
    }

    setBrush(column, brush) {
        return this.commit((s) => {
            if (brush)
                s.brushes[column] = brush;
            else
                delete s.brushes[column];
        });
    }

    clearBrushes() {
        return this.commit((s) => {
            s.brushes = {};
        });
    }

    setMode(mode) {
        return this.commit((s) => {
            s.mode = mode;
        });
    }

    cycleSort(column) {
        return this.commit((s) => {
            const key = s.sort.find((k) => k.column_name === column);
            if (!key)
                s.sort = [{column_name: column, sort_type_id: 'asc'}];
            else if (key.sort_type_id === 'asc')
                s.sort = [{column_name: column, sort_type_id: 'dsc'}];
            else
                s.sort = [];
        });
    }

    addFilter(condition) {
        return this.commit((s) => {
            s.filters = [...s.filters, condition];
        });
    }

    removeFilter(index) {
        return this.commit((s) => {
            s.filters = s.filters.filter((_, i) => i !== index);
        });
    }

    removeColumnFilters(column) {
        return this.commit((s) => {
            s.filters = s.filters.filter((f) => f.column_name !== column);
        });
    }

    setScatter(axis, column) {
        return this.commit((s) => {
            s.scatter = {...s.scatter, [axis]: column};
        });
    }

    // ---- events --------------------------------------------------------------------------------

    handleEvent(event) {
        const type = event.event_type_id;
        const ids = [...(event.proxy_ids || []), ...(event.propagate_proxy_ids || [])];
        const named = [...(event.proxy_ids || []), ...(event.assoc_data_ids || [])];
        const i = this.expected.findIndex((e) => e.type === type && named.includes(e.id));
        const own = i >= 0;
        if (own) this.expected.splice(i, 1);
        if (event.error_messages && ids.some((id) => this.ownsProxy(id))) {
            this.onError(new Error(event.error_messages.map((m) => m.join(': ')).join('; ')));
        }
        if (type === 'updated' && (event.assoc_data_ids || []).includes(this.viewId)) {
            if (!own) this.reloadState();  // this tab's own update is what it holds already
        } else if (CONDITION_EVENTS.has(type)) {
            this.markProxies(ids);
        } else if (SELECTION_EVENTS.has(type)) {
            if (ids.includes(this.state.proxies.rows)) this.markDirty(['table', 'counts']);
            if (ids.includes(this.state.proxies.focus)) this.markDirty(['scatter']);
        } else if (type === 'deleted' && ids.some((id) => this.ownsProxy(id))) {
            this.onClosed();
        }
        this.updateBusy();
    }

    ownsProxy(id) {
        const p = this.state.proxies;
        return [p.root, p.focus, p.rows, p.overlay, p.base, ...Object.values(p.charts)].includes(
            id);
    }

    markProxies(ids) {
        const p = this.state.proxies;
        const keys = [];
        for (const id of ids) {
            if (id === p.rows) keys.push('table');
            if (id === p.focus || id === p.root) keys.push('counts', 'scatter', ...this.boxKeys());
            if (id === p.overlay && this.state.mode === 'highlight') keys.push(...this.chartKeys());
            for (const column of Object.keys(p.charts)) {
                if (id === chartProxy(this.state, column)) keys.push(`chart:${column}`);
            }
        }
        this.markDirty(keys);
    }

    chartKeys() {
        return [...this.state.numeric, ...this.state.categories].map((c) => `chart:${c}`);
    }

    boxKeys() { return this.state.numeric.map((c) => `box:${c}`); }

    async reloadState() {
        try {
            const {assoc_data: state} =
                await this.conn.call('get_assoc_data', {assoc_data_id: this.viewId});
            if (state.movedTo) {
                this.onMoved(state.movedTo);
                return;
            }
            if (same(state, this.state)) return;
            this.state = state;
            this.onStateChange();
            this.redrawAll();
            // Which proxy a chart counts depends on the brushes (chartProxy): events of the
            // change may have come before the state, so every chart reads its rows again.
            this.markDirty(this.chartKeys());
        } catch (error) {
            this.onError(error);
        }
    }

    // ---- views ---------------------------------------------------------------------------------

    addView(key, view) { this.views.set(key, {running: false, again: false, ...view}); }

    // Wraps a drawing function so that its time is counted in drawMs.
    timed(draw) {
        return (...args) => {
            const start = performance.now();
            try {
                return draw(...args);
            } finally {
                this.drawMs += performance.now() - start;
            }
        };
    }

    markDirty(keys) {
        for (const key of keys)
            if (this.views.has(key)) this.dirty.add(key);
        if (this.dirty.size && !this.flushTimer) {
            this.flushTimer = setTimeout(() => this.flush(), 0);
        }
        this.updateBusy();
    }

    refreshAll() { this.markDirty([...this.views.keys()]); }

    redrawAll() {
        for (const view of this.views.values()) view.redraw?.();
    }

    // Draws again, before any new rows arrive, what shows the state itself: the brushes of the
    // charts whose brush changed and the table's sort and filters (every view when the mode
    // changed). The rest is drawn when its rows come.
    redrawChanged(before, after) {
        if (before.mode !== after.mode) {
            this.redrawAll();
            return;
        }
        const keys = [];
        for (const column of new Set(
                 [...Object.keys(before.brushes), ...Object.keys(after.brushes)])) {
            if (!same(before.brushes[column], after.brushes[column])) keys.push(`chart:${column}`);
        }
        if (!same(before.sort, after.sort) || !same(before.filters, after.filters))
            keys.push('table');
        for (const key of keys) this.views.get(key)?.redraw?.();
    }

    flush() {
        this.flushTimer = 0;
        const keys = [...this.dirty];
        this.dirty.clear();
        for (const key of keys) this.run(this.views.get(key));
    }

    async run(view) {
        if (view.running) {
            view.again = true;
            return;
        }
        view.running = true;
        this.updateBusy();
        try {
            do {
                view.again = false;
                try {
                    await view.refresh();
                    view.failed = null;
                } catch (error) {
                    view.failed = error;
                    view.fail?.(error);
                    this.checkLost(error);
                }
            } while (view.again);
        } finally {
            view.running = false;
            if (![...this.views.values()].some((v) => v.running)) this.derived.flush();
            this.renders += 1;
            document.documentElement.dataset.renders = String(this.renders);
            this.updateBusy();
        }
    }

    // ---- data for the views --------------------------------------------------------------------

    async histogram(column) {
        const s = this.state;
        const highlight = s.mode === 'highlight';
        const own = chartProxy(s, column);
        const ids = highlight ? [own, s.proxies.overlay] : [own];
        const r = await this.conn.call('calc_histogram_data_by', {
            proxy_ids: ids,
            column_names: ids.map(() => column),
            division: {div_type_id: 'by_points', div_value: s.bins[column].edges},
        });
        const names = ['lower_bound', 'upper_bound', 'count'];
        const tables = await this.derived.readAll(r.proxy_ids, names, r.data_ids);
        return {
            bins: rowsOf(tables[0].data, names),
            overlay: highlight ? rowsOf(tables[1].data, names) : null
        };
    }

    async summary(column) {
        const s = this.state;
        const highlight = s.mode === 'highlight';
        const own = chartProxy(s, column);
        const ids = highlight ? [own, s.proxies.overlay] : [own];
        const counts = await Promise.all(ids.map(async (id) => {
            const r = await this.conn.call(
                'calc_summary_data_by_key',
                {proxy_id: id, key_column_names: [column], target_column_name: column});
            const {data} =
                await this.derived.read(r.proxy_id, [column, 'count'], [r.proxy_id], [r.data_id]);
            const byKey = new Map(data[column].map((k, i) => [k, data.count[i]]));
            return s.keys[column].map((k) => byKey.get(k) ?? 0);
        }));
        return {keys: s.keys[column], counts: counts[0], overlay: highlight ? counts[1] : null};
    }

    async boxplot(column) {
        const focus = this.state.proxies.focus;
        let r;
        try {
            r = await this.conn.call(
                'calc_boxplot_data_by', {proxy_id: focus, column_name: column});
        } catch (error) {
            if (String(error.message).includes('DM_RPC_DATA_FOR_CALCULATION_IS_EMPTY')) return null;
            throw error;
        }
        const proxies = [r.proxy_id, r.outlier_min_proxy_id, r.outlier_max_proxy_id];
        const tables = [r.data_id, r.outlier_min_data_id, r.outlier_max_data_id];
        try {
            const [box, low, high] = await Promise.all([
                this.conn.call('get_data', {
                    proxy_id: r.proxy_id,
                    column_names: ['q1', 'q2', 'q3', 'whisker_min', 'whisker_max']
                }),
                this.conn.call('get_data', {
                    proxy_id: r.outlier_min_proxy_id,
                    column_names: ['outlier'],
                    max_row_num: OUTLIER_SAMPLE
                }),
                this.conn.call('get_data', {
                    proxy_id: r.outlier_max_proxy_id,
                    column_names: ['outlier'],
                    max_row_num: OUTLIER_SAMPLE
                }),
            ]);
            const stats = rowsOf(box.data, ['q1', 'q2', 'q3', 'whisker_min', 'whisker_max'])[0];
            return {stats, outliers: [...low.data.outlier, ...high.data.outlier]};
        } finally {
            this.derived.drop(proxies, tables);
        }
    }

    async counts() {
        const p = this.state.proxies;
        const call = (type, id) => this.conn.call(type, {proxy_id: id}).then((r) => r.number);
        const [shown, all, selected] = await Promise.all([
            call('get_filter_count', p.rows),
            call('get_filter_count', p.root),
            this.state.mode === 'highlight' ? call('get_select_data_count', p.rows) : null,
        ]);
        return {shown, all, selected};
    }

    async tableRows(start, count) {
        const s = this.state;
        const names = s.columns.slice(0, MAX_TABLE_COLUMNS).map((c) => c.name);
        const [rows, states] = await Promise.all([
            this.conn.call('get_data', {
                proxy_id: s.proxies.rows,
                column_names: names,
                start_row_pos: start,
                max_row_num: count
            }),
            s.mode === 'highlight' ?
                this.conn.call(
                    'get_select_data_state',
                    {proxy_id: s.proxies.rows, start_row_pos: start, max_row_num: count}) :
                null,
        ]);
        return {data: rows.data, states: states ? states.states : null};
    }

    async scatterSample() {
        const s = this.state;
        const {x, y} = s.scatter;
        const names = x === y ? [x] : [x, y];
        const [rows, states] = await Promise.all([
            this.conn.call(
                'get_data',
                {proxy_id: s.proxies.focus, column_names: names, max_row_num: SCATTER_SAMPLE}),
            s.mode === 'highlight' ? this.conn.call(
                                         'get_select_data_state',
                                         {proxy_id: s.proxies.focus, max_row_num: SCATTER_SAMPLE}) :
                                     null,
        ]);
        return {points: rowsOf(rows.data, names), states: states ? states.states : null};
    }

    // The row of the focus proxy nearest to (vx, vy), read whole through the base proxy.
    async nearest(vx, vy) {
        const s = this.state;
        const rows = await this.conn.call('hit_test_sync', {
            proxy_id: s.proxies.focus,
            conditions:
                [{column_name: s.scatter.x, value: vx}, {column_name: s.scatter.y, value: vy}],
        });
        if (!rows || !rows.length) return null;
        const names = s.columns.slice(0, MAX_TABLE_COLUMNS).map((c) => c.name);
        const {data} = await this.conn.call('get_data', {
            proxy_id: s.proxies.base,
            column_names: names,
            start_row_pos: rows[0],
            max_row_num: 1
        });
        return {tableRow: rows[0], row: rowsOf(data, names)[0]};
    }

    // ---- the page ------------------------------------------------------------------------------

    // Builds the chart cards, the scatter plot and the table view into `element`.
    mount(element) {
        const s = this.state;
        element.innerHTML = `
      <section class="charts"></section>
      <section class="lower">
        <div class="card scatter-card" data-view="scatter"></div>
        <div class="card table-card" data-view="table">
          <div class="card-head"><h2>Rows</h2><span class="counts"></span></div>
          <div class="filters"></div>
          <div class="table-host"></div>
        </div>
      </section>`;
        const charts = element.querySelector('.charts');
        for (const column of s.numeric) this.mountNumeric(charts, column);
        for (const column of s.categories) this.mountCategory(charts, column);
        this.mountScatter(element.querySelector('.scatter-card'));
        this.mountTable(element.querySelector('.table-card'));
        this.refreshAll();
    }

    chartWidth(card) { return Math.max(240, Math.floor(card.clientWidth - 20)); }

    mountNumeric(parent, column) {
        const card = document.createElement('div');
        card.className = 'card chart-card';
        card.dataset.view = `chart:${column}`;
        card.dataset.column = column;
        card.innerHTML = `<div class="card-head"><h2></h2><button class="clear-brush"
      title="remove this brush">clear</button></div><div class="plot"></div><div class="box"></div>`;
        card.querySelector('h2').textContent = column;
        parent.append(card);
        card.querySelector('.clear-brush')
            .addEventListener('click', () => this.setBrush(column, null));
        const plotHost = card.querySelector('.plot');
        const boxHost = card.querySelector('.box');
        let last = null;
        let lastBox = null;
        const draw = this.timed(() => {
            if (!last) return;
            const s = this.state;
            const svg = histogramPlot({
                ...last,
                domain: s.bins[column].domain,
                brush: s.brushes[column] && !s.brushes[column].values ? s.brushes[column] : null,
                highlight: s.mode === 'highlight',
                width: this.chartWidth(card),
                onBrush: (range) =>
                    this.setBrush(column, range ? {lo: range[0], hi: range[1]} : null),
            });
            plotHost.replaceChildren(svg);
            card.classList.toggle('brushed', Boolean(s.brushes[column]));
            const total = last.bins.reduce((a, b) => a + (b.count || 0), 0);
            card.dataset.total = String(total);
            card.dataset.highlighted =
                last.overlay ? String(last.overlay.reduce((a, b) => a + (b.count || 0), 0)) : '';
        });
        const drawBox = this.timed(() => {
            if (lastBox === undefined) return;
            if (!lastBox) {
                boxHost.textContent = 'no values';
                return;
            }
            boxHost.replaceChildren(boxPlot({
                ...lastBox,
                domain: this.state.bins[column].domain,
                width: this.chartWidth(card)
            }));
        });
        this.addView(`chart:${column}`, {
            refresh: async () => {
                last = await this.histogram(column);
                draw();
            },
            redraw: draw,
            fail: (error) => plotHost.replaceChildren(errorNode(error)),
        });
        this.addView(`box:${column}`, {
            refresh: async () => {
                lastBox = await this.boxplot(column);
                drawBox();
            },
            redraw: drawBox,
            fail: (error) => boxHost.replaceChildren(errorNode(error)),
        });
    }

    mountCategory(parent, column) {
        const card = document.createElement('div');
        card.className = 'card chart-card';
        card.dataset.view = `chart:${column}`;
        card.dataset.column = column;
        card.innerHTML = `<div class="card-head"><h2></h2><button class="clear-brush"
      title="remove this choice">clear</button></div><div class="plot"></div>`;
        card.querySelector('h2').textContent = column;
        parent.append(card);
        card.querySelector('.clear-brush')
            .addEventListener('click', () => this.setBrush(column, null));
        const plotHost = card.querySelector('.plot');
        let last = null;
        const draw = this.timed(() => {
            if (!last) return;
            const s = this.state;
            const brush = s.brushes[column];
            const chosen = brush && brush.values ? new Set(brush.values) : null;
            plotHost.replaceChildren(barsPlot({
                ...last,
                chosen,
                highlight: s.mode === 'highlight',
                width: this.chartWidth(card),
                onClick: (key, additive) => {
                    let values = chosen ? [...chosen] : [];
                    if (values.includes(key))
                        values = values.filter((v) => v !== key);
                    else
                        values = additive ? [...values, key] : [key];
                    this.setBrush(column, values.length ? {values} : null);
                },
            }));
            card.classList.toggle('brushed', Boolean(brush));
            card.dataset.total = String(last.counts.reduce((a, b) => a + b, 0));
            card.dataset.highlighted =
                last.overlay ? String(last.overlay.reduce((a, b) => a + b, 0)) : '';
        });
        this.addView(`chart:${column}`, {
            refresh: async () => {
                last = await this.summary(column);
                draw();
            },
            redraw: draw,
            fail: (error) => plotHost.replaceChildren(errorNode(error)),
        });
    }

    mountScatter(card) {
        const s = this.state;
        if (!s.scatter) {
            card.remove();
            return;
        }
        const options = s.numeric.map((n) => `<option>${escapeHtml(n)}</option>`).join('');
        card.innerHTML = `<div class="card-head"><h2>Scatter</h2>
      <label>x <select class="sx">${options}</select></label>
      <label>y <select class="sy">${options}</select></label></div>
      <div class="plot"></div><div class="nearest">Hover the plot: the nearest row appears here.</div>`;
        const sx = card.querySelector('.sx');
        const sy = card.querySelector('.sy');
        sx.addEventListener('change', () => this.setScatter('x', sx.value));
        sy.addEventListener('change', () => this.setScatter('y', sy.value));
        const plotHost = card.querySelector('.plot');
        const nearestHost = card.querySelector('.nearest');
        let last = null;
        let drawn = null;
        let hoverBusy = false;
        let hoverNext = null;
        const hover = async () => {
            if (hoverBusy || !hoverNext) return;
            hoverBusy = true;
            const [vx, vy] = hoverNext;
            hoverNext = null;
            try {
                const hit = await this.nearest(vx, vy);
                drawn?.mark(hit?.row);
                nearestHost.replaceChildren(nearestNode(hit));
                card.dataset.nearestRow = hit ? String(hit.tableRow) : '';
            } catch (error) {
                nearestHost.replaceChildren(errorNode(error));
            } finally {
                hoverBusy = false;
                hover();
            }
        };
        const draw = this.timed(() => {
            if (!last) return;
            const st = this.state;
            sx.value = st.scatter.x;
            sy.value = st.scatter.y;
            if (last.x !== st.scatter.x || last.y !== st.scatter.y) {
                this.markDirty(['scatter']);
                return;
            }
            drawn = scatterPlot({
                xName: st.scatter.x,
                yName: st.scatter.y,
                points: last.points,
                states: last.states,
                width: this.chartWidth(card),
                onHover: (vx, vy) => {
                    hoverNext = [vx, vy];
                    hover();
                },
                onLeave: () => {},
            });
            plotHost.replaceChildren(drawn.svg);
            card.dataset.points = String(last.points.length);
        });
        this.addView('scatter', {
            refresh: async () => {
                const {x, y} = this.state.scatter;
                last = {...(await this.scatterSample()), x, y};
                draw();
            },
            redraw: draw,
            fail: (error) => plotHost.replaceChildren(errorNode(error)),
        });
    }

    mountTable(card) {
        const s = this.state;
        const host = card.querySelector('.table-host');
        const countsHost = card.querySelector('.counts');
        const filtersHost = card.querySelector('.filters');
        const table = new TableView(host, {
            columns: s.columns.slice(0, MAX_TABLE_COLUMNS),
            load: (start, count) => this.tableRows(start, count),
            onSort: (name) => this.cycleSort(name),
            onMenu: (name, anchor) => this.openMenu(name, anchor),
        });
        this.table = table;
        table.render = this.timed(table.render.bind(table));
        const decorate = () => {
            const st = this.state;
            table.setDecorations(st.sort, st.filters.map((f) => f.column_name));
            filtersHost.replaceChildren(...st.filters.map((f, i) => {
                const chip = document.createElement('span');
                chip.className = 'chip';
                const value =
                    Array.isArray(f.condition) ? f.condition.join(', ') : String(f.condition);
                chip.textContent = `${f.column_name} ${f.condition_type_id} ${value} `;
                const remove = document.createElement('button');
                remove.textContent = '×';
                remove.title = 'remove this filter';
                remove.addEventListener('click', () => this.removeFilter(i));
                chip.append(remove);
                return chip;
            }));
        };
        decorate();
        this.addView('table', {
            refresh: async () => {
                const {number} =
                    await this.conn.call('get_filter_count', {proxy_id: this.state.proxies.rows});
                await table.reload(number);
            },
            redraw: decorate,
            fail: (error) => countsHost.replaceChildren(errorNode(error)),
        });
        this.addView('counts', {
            refresh: async () => {
                const c = await this.counts();
                const fmt = (n) => n.toLocaleString('en-US');
                countsHost.textContent = c.selected === null ?
                    `${fmt(c.shown)} of ${fmt(c.all)} rows` :
                    `${fmt(c.selected)} of ${fmt(c.shown)} rows highlighted`;
                card.dataset.shown = String(c.shown);
            },
        });
    }

    openMenu(column, anchor) {
        document.querySelector('.column-menu')?.remove();
        const type = this.state.columns.find((c) => c.name === column)?.type;
        const numeric = NUMERIC_TYPES.has(type);
        const ops = numeric ? ['>=', '>', '<=', '<', '==', '!='] :
                              ['==', '!=', 'regex', 'starts_with', 'ends_with'];
        const menu = document.createElement('form');
        menu.className = 'column-menu';
        menu.innerHTML = `<div class="menu-title"></div>
      <select name="op">${ops.map((o) => `<option>${escapeHtml(o)}</option>`).join('')}</select>
      <input name="value" autocomplete="off" placeholder="${
            numeric ? 'number' : 'text; a, b for several'}">
      <div class="menu-buttons"><button type="submit">Filter</button>
      <button type="button" class="remove">Remove column filters</button>
      <button type="button" class="cancel">Cancel</button></div><div class="menu-error"></div>`;
        menu.querySelector('.menu-title').textContent = `Filter ${column} (${type})`;
        const rect = anchor.getBoundingClientRect();
        menu.style.left =
            `${Math.max(4, Math.min(window.innerWidth - 260, rect.left + window.scrollX - 200))}px`;
        menu.style.top = `${rect.bottom + window.scrollY + 4}px`;
        document.body.append(menu);
        menu.querySelector('input').focus();
        menu.querySelector('.cancel').addEventListener('click', () => menu.remove());
        menu.querySelector('.remove').addEventListener('click', () => {
            menu.remove();
            this.removeColumnFilters(column);
        });
        menu.addEventListener('submit', (event) => {
            event.preventDefault();
            const op = menu.elements.op.value;
            const text = menu.elements.value.value.trim();
            let condition;
            if (numeric) {
                condition = Number(text);
                if (text === '' || !Number.isFinite(condition)) {
                    menu.querySelector('.menu-error').textContent = 'a number, please';
                    return;
                }
            } else if (op === '==') {
                condition = text.split(',').map((t) => t.trim()).filter((t) => t !== '');
            } else {
                condition = text;
            }
            menu.remove();
            this.addFilter({column_name: column, condition_type_id: op, condition});
        });
    }
}

// The proxies of the tree under `root`, for the charts of `state`.
async function buildProxies(conn, state, root) {
    const proxy = async (ref) => (await conn.call('create_proxy', {ref_id: ref})).proxy_id;
    state.proxies = {root, charts: {}};
    state.proxies.focus = await proxy(root);
    state.proxies.rows = await proxy(state.proxies.focus);
    state.proxies.overlay = await proxy(root);
    state.proxies.base = await proxy(state.tableId);
    for (const name of [...state.numeric, ...state.categories]) {
        state.proxies.charts[name] = await proxy(root);
    }
}

// Views this tab made: their proxies live only as long as the tab's connection, so after a
// reload the tab makes them again (sessionStorage outlives a reload of the tab, not the tab).
function remember(viewId) {
    try {
        sessionStorage.setItem(`dm-view-made:${viewId}`, '1');
    } catch {
        // storage off: a reload then finds the proxies gone and makes them again all the same
    }
}

function made(viewId) {
    try {
        return sessionStorage.getItem(`dm-view-made:${viewId}`) === '1';
    } catch {
        return false;
    }
}

// Reads derived result tables and then drops them (their proxies and their registrations):
// statistics answers are tables of their own, needed only until read.
class Derived {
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

function escapeHtml(text) {
    return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function errorNode(error) {
    const div = document.createElement('div');
    div.className = 'error';
    div.textContent = error?.message || String(error);
    return div;
}

function nearestNode(hit) {
    const div = document.createElement('div');
    if (!hit) {
        div.textContent = 'no row near the pointer';
        return div;
    }
    const title = document.createElement('strong');
    title.textContent = `table row ${hit.tableRow}: `;
    div.append(title);
    div.append(Object.entries(hit.row).map(([k, v]) => `${k} ${formatCell(v)}`).join(' · '));
    return div;
}
