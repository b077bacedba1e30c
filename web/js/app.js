// The explorer of one registered table: making or following a view, applying changes of the
// shared state (commit), the events that keep every tab of the session in step, and the
// scheduling of the views' refreshes (the statistics they ask of one proxy in one refresh go to
// the server as one request, queries.js). The proxy tree and the conditions of a state are in
// state.js; the views are in chart-cards.js, scatter-card.js and table-card.js.
// The state (proxy ids, brushes, mode, sort, filters, the columns' metadata) is assoc data on the server; a second tab
// opened on the same session and assoc id reads it, and every change reaches both tabs as events.
import {BrushIndex} from './brush-index.js';
import {mountCategory, mountNumeric} from './chart-cards.js';
import {Derived, Statistics} from './queries.js';
import {mountScatter} from './scatter-card.js';
import {
    binEdges,
    buildProxies,
    chartProxy,
    conditionsOf,
    isIdName,
    made,
    MAX_BAR_KEYS,
    MAX_CATEGORY_CHARTS,
    MAX_NUMERIC_CHARTS,
    NUMERIC_TYPES,
    remember,
    same,
    timeForm,
} from './state.js';
import {mountTable} from './table-card.js';
import {timeBins} from './time.js';

const CONDITION_EVENTS = new Set(['filtered', 'filter_cleared', 'sorted', 'sorting_cleared']);
const SELECTION_EVENTS = new Set(['selected', 'selection_cleared']);

// What get_column_metadata says of each column (time columns and the form of their texts), or
// [] when the server has no such request or it fails: every column is then plain.
async function columnMetadata(conn, root, names) {
    try {
        const {columns} = await conn.call('get_column_metadata', {proxy_id: root});
        const fits = Array.isArray(columns) && columns.length === names.length &&
            columns.every((c, i) => c?.column_name === names[i]);
        return fits ? columns : [];
    } catch {
        return [];
    }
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
        const metadata = await columnMetadata(conn, root, names);
        const numeric = columns.filter((c) => NUMERIC_TYPES.has(c.type) && !isIdName(c.name))
                            .slice(0, MAX_NUMERIC_CHARTS);
        const categories =
            columns.filter((c) => c.type === 'category_t').slice(0, MAX_CATEGORY_CHARTS);
        const state = {
            version: 1,
            resourceUrl,
            tableId,
            columns,
            metadata,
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
        const stats = new Statistics(conn);
        // The range of a numeric column over every row: its fixed bins.
        const range = async (name) => {
            try {
                return await stats.ask(root, {kind: 'min_max', column_name: name});
            } catch {
                const r = await call('calc_min_max_by', {proxy_id: root, column_name: name});
                const {data} =
                    await derived.read(r.proxy_id, ['min', 'max'], [r.proxy_id], [r.data_id]);
                return {min: data.min[0], max: data.max[0]};
            }
        };
        try {
            await Promise.all([
                ...numeric.map(async ({name, type}) => {
                    const {min, max} = await range(name);
                    const time = timeForm(state, name);
                    state.bins[name] = min === null ? {edges: [0], domain: [-0.5, 0.5]} :
                        time ? timeBins(min, max, time) :
                               binEdges(min, max, type === 'int_t');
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
        this.stats = new Statistics(conn);  // the statistics of one refresh, a request per proxy
        this.views = new Map();  // key -> {refresh, redraw, running, again}
        this.dirty = new Set();
        this.flushTimer = 0;
        this.expected = [];  // events this tab's own changes will cause: {type, id, until}
        this.renders = 0;
        this.drawMs = 0;  // time spent drawing (charts and table rows), read by tests/web/perf.mjs
        this.brushIndex = new BrushIndex(this);
        this.live = new Map();  // view key -> draws counts of the brush index in place
        this.held = new Set();  // drawings put off until the drag of a brush ends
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
        const settled = Promise.allSettled(jobs);
        this.lastCommit = settled;  // a brush index waits for it (brush-index.js)
        const results = await settled;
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

    // The brush of a histogram ended (range [lo, hi], or null when removed): commits it, snapped
    // to the bins of the brush index when the drag was counted by one, and draws what the drag
    // put off.
    endBrush(column, range) {
        const brush = this.brushIndex.end(column, range);
        const done = this.setBrush(column, brush);
        const held = [...this.held];
        this.held.clear();
        for (const draw of held) draw();
        return done;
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
    // charts whose brush changed, the table's sort and filters, and the scatter plot whose columns
    // changed (which reads its sample then); every view when the mode changed. The rest is drawn
    // when its rows come.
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
        if (!same(before.scatter, after.scatter)) keys.push('scatter');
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
        for (const column of s.numeric) mountNumeric(this, charts, column);
        for (const column of s.categories) mountCategory(this, charts, column);
        mountScatter(this, element.querySelector('.scatter-card'));
        mountTable(this, element.querySelector('.table-card'));
        this.refreshAll();
    }
}
