// The view's state and what it asks of the server: the conditions of every proxy of the tree for
// a state (filters, selection, sort), which proxy a chart counts, the fixed bins of the numeric
// charts, which columns are times (the metadata the server gave), and the making of the proxy tree.
//
// Proxy tree (all in the session of the page):
//   root     on the table: the column-menu filters; the selection groups in highlight mode
//   ├ focus  every brush as a filter (filter mode) - box plots, scatter plot, counts
//   │ └ rows the table view: the sort keys
//   ├ chart  one per chart column: every brush but its own (filter mode)
//   └ overlay  every brush as a filter (highlight mode): the highlighted part of each chart
//   base     on the table, never changed: looks up a row by its table position (hit tests)
export const NUMERIC_TYPES = new Set(['int_t', 'double_t']);
export const MAX_NUMERIC_CHARTS = 6;
export const MAX_CATEGORY_CHARTS = 4;
export const MAX_BAR_KEYS = 15;
export const MAX_TABLE_COLUMNS = 30;
export const HISTOGRAM_BINS = 24;

// A column named like a row id gets no chart: its histogram says nothing.
export const isIdName = (name) => /(^|_)id$/i.test(name);

// A numeric brush is {lo, hi}, the rows lo <= v <= hi, or {lo, hi, hiOpen: true}, the rows
// lo <= v < hi (a brush snapped to the bins of the brush index, whose last bin alone is closed).
// A category brush is {values}.
export function brushFilters(state, except) {
    const out = [];
    for (const [column, brush] of Object.entries(state.brushes)) {
        if (column === except) continue;
        if (brush.values) {
            out.push({column_name: column, condition_type_id: '==', condition: brush.values});
        } else {
            const upper = brush.hiOpen ? '<' : '<=';
            out.push(
                {column_name: column, condition_type_id: '>=', condition: brush.lo},
                {column_name: column, condition_type_id: upper, condition: brush.hi});
        }
    }
    return out;
}

// The largest double below x: v < x is v <= below(x) for every double v.
export function below(x) {
    if (x === 0) return -Number.MIN_VALUE;
    const bits = new BigInt64Array(new Float64Array([x]).buffer);
    bits[0] += x > 0 ? -1n : 1n;
    return new Float64Array(bits.buffer)[0];
}

// A brush as a selection group or brush-index member: bounds are inclusive there.
export function brushBounds(column, brush) {
    if (brush.values) return {column_name: column, values: brush.values};
    return {
        column_name: column,
        lower_bound: brush.lo,
        upper_bound: brush.hiOpen ? below(brush.hi) : brush.hi
    };
}

export function brushSelection(state) {
    return Object.entries(state.brushes).map(([column, brush]) => brushBounds(column, brush));
}

// What the server should hold for a state: filters per proxy, the selection group, the sort.
export function conditionsOf(state) {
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
export function chartProxy(state, column) {
    if (state.mode === 'highlight') return state.proxies.root;
    return state.brushes[column] ? state.proxies.charts[column] : state.proxies.focus;
}

export const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

export function binEdges(min, max, integer) {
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

// The form of the texts of a time column ({time_of_day, fraction_digits, separator, zone}), from
// the metadata in the state, or null for any other column (and for a state without metadata).
export function timeForm(state, column) {
    const meta = (state.metadata || []).find((c) => c.column_name === column);
    return meta && meta.kind === 'time' && meta.unit === 's' ? meta : null;
}

export function rowsOf(data, names) {
    const n = names.length ? (data[names[0]] || []).length : 0;
    const rows = [];
    for (let i = 0; i < n; ++i) {
        const row = {};
        for (const name of names) row[name] = data[name][i];
        rows.push(row);
    }
    return rows;
}


// The proxies of the tree under `root`, for the charts of `state`.
export async function buildProxies(conn, state, root) {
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
export function remember(viewId) {
    try {
        sessionStorage.setItem(`dm-view-made:${viewId}`, '1');
    } catch {
        // storage off: a reload then finds the proxies gone and makes them again all the same
    }
}

export function made(viewId) {
    try {
        return sessionStorage.getItem(`dm-view-made:${viewId}`) === '1';
    } catch {
        return false;
    }
}
