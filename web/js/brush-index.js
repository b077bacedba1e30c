// The brush-index client: brushing a numeric histogram in filter mode follows the pointer. When
// the pointer enters the histogram, the server makes a brush index of its column (about one fine
// bin per pixel) against every other chart, under the other views' brushes; each step of a drag
// then asks only for the counts of the fine bins under the brush (get_brush_counts) and changes
// the other charts' bars and the rows count in place. When the brush ends it is snapped to the
// fine edges and committed as usual, so that the exact path shows the counts the drag showed; the
// charts whose bars the drag's last step drew for that very brush, and the brushed chart itself
// when read under the same other brushes and filters, are not read again (exact()).
// Any failure of the index (or highlight mode) leaves brushing on the exact path alone.
// A time chart's fine bins are calendar steps (time.js), so a brush on it snaps to whole hours,
// days and so on; its brush is snapped to them on the exact path too.
import {brushBounds, brushFilters, same, timeForm} from './state.js';
import {timeFineEdges} from './time.js';

// Pixels of a histogram's plot area that are not bins (its left and right margins).
const PLOT_MARGINS = 60;
// The fine bins a time brush snaps to when no index of its chart was made (about a chart's width).
const EXACT_TIME_BINS = 300;

// The fine edges a0 < a1 < ... < aP over `domain`, P bins of equal width.
export function fineEdges([d0, d1], bins) {
    if (!(Number.isFinite(d0) && Number.isFinite(d1) && d1 > d0)) return null;
    const edges = [];
    for (let k = 0; k < bins; ++k) edges.push(d0 + ((d1 - d0) * k) / bins);
    edges.push(d1);
    for (let k = 1; k < edges.length; ++k) {
        if (!(edges[k] > edges[k - 1])) return null;
    }
    return edges;
}

// The fine bins first..last that a brush [lo, hi] covers: every bin it overlaps, at least one.
export function binsUnder(edges, lo, hi) {
    const last = edges.length - 2;
    // The largest k with edges[k] <= v, within 0..last.
    const bin = (v) => {
        let a = 0;
        let b = last;
        while (a < b) {
            const m = (a + b + 1) >> 1;
            if (edges[m] <= v)
                a = m;
            else
                b = m - 1;
        }
        return a;
    };
    const first = bin(Math.min(lo, hi));
    let end = bin(Math.max(lo, hi));
    // A brush that ends right on an edge does not take the bin that starts there.
    if (end > first && edges[end] >= Math.max(lo, hi)) end -= 1;
    return {first, last: end};
}

// The brush that selects exactly the rows of fine bins first..last (the last bin is closed).
export function snappedBrush(edges, {first, last}) {
    const closed = last === edges.length - 2;
    return closed ? {lo: edges[first], hi: edges[last + 1]} :
                    {lo: edges[first], hi: edges[last + 1], hiOpen: true};
}

// The fine edges of `column`'s chart for `bins` fine bins: calendar steps for a time chart.
function activeEdges(state, column, bins) {
    const chart = state.bins[column];
    const form = timeForm(state, column);
    return form && chart.times ? timeFineEdges(chart, bins, form) : fineEdges(chart.domain, bins);
}

export class BrushIndex {
    constructor(app) {
        this.app = app;
        this.session = null;  // {column, key, params, edges, built, failed, ready, ceilings}
        this.dragging = null;  // the column whose brush is being dragged
        this.pending = null;  // the newest step not yet sent: {bins, at}
        this.inflight = false;
        this.drawn = null;  // the last step drawn: {column, bins, total, applied}
        this.exactFor = null;  // the charts exact after the last drag: {column, brush, rows, columns}
        this.reads = new Map();  // column -> rowsKey of the counts its chart last read
        // Figures read by tests/web/perf.mjs: index builds and drawn steps.
        this.builds = [];  // {column, start, ms, bytes, bins}
        this.steps = [];  // {ms: pointer event to drawn, drawMs}
    }

    usable() { return this.app.state.mode === 'filter' && !this.app.lost; }

    // The members of make_brush_index (and get_brush_counts) for brushing `column` over
    // `pixels` of plot width, or null when the column has no usable range.
    paramsFor(column, pixels) {
        const s = this.app.state;
        const edges = activeEdges(s, column, Math.max(1, Math.round(pixels)));
        if (!edges) return null;
        const brushes = Object.entries(s.brushes)
                            .filter(([c]) => c !== column)
                            .map(([c, brush]) => brushBounds(c, brush));
        const views = [...s.numeric, ...s.categories]
                          .filter((c) => c !== column)
                          .map((c) => s.bins[c] ? {column_name: c, edges: s.bins[c].edges} :
                                                  {column_name: c, keys: s.keys[c]});
        return {
            proxy_id: s.proxies.root,
            active: {column_name: column, edges},
            brushes,
            views,
        };
    }

    // The pointer entered the histogram of `column`, `width` pixels wide: makes its index (once
    // for the same column, brushes, filters and width).
    enter(column, width) {
        if (!this.usable() || this.dragging) return;
        const params = this.paramsFor(column, width - PLOT_MARGINS);
        if (!params) return;
        const key = JSON.stringify([params, this.app.state.filters]);
        if (this.session?.key === key) return;
        const session = {
            column,
            key,
            rows: this.rowsKey(column),
            params,
            edges: params.active.edges,
            built: false
        };
        this.session = session;
        this.pending = null;
        session.ready = this.build(session);
    }

    // The rows the index counts, but for the brush of `column`: the column filters and the other
    // brushes of the state, as a text.
    rowsKey(column) {
        const s = this.app.state;
        return JSON.stringify([s.mode, s.filters, brushFilters(s, column)]);
    }

    // The chart of `column` now holds counts it read for `rows` (a rowsKey), or counts of a drag
    // step (null).
    read(column, rows) {
        if (rows === null)
            this.reads.delete(column);
        else
            this.reads.set(column, rows);
        // Counts read after a drag are those asked for, not those the drag drew.
        this.exactFor?.columns.delete(column);
    }

    async build(session) {
        const conn = this.app.conn;
        const t0 = performance.now();
        try {
            // The index counts the root's rows: the filters sent before must be in place.
            await this.app.lastCommit;
            const r = await conn.call('make_brush_index', session.params);
            const ms = performance.now() - t0;
            // The counts with no active brush bound every brushed count: they fix the count axes
            // for the drag.
            const all = await conn.call('get_brush_counts', session.params);
            session.ceilings = all.views.map((v) => Math.max(0, ...v.counts));
            session.built = true;
            this.builds.push({
                column: session.column,
                start: t0,
                ms,
                bytes: r.bytes,
                bins: session.edges.length - 1
            });
        } catch (error) {
            session.failed = error;  // brushing stays on the exact path
        }
        if (this.session === session) this.pump();
    }

    // A drag began on the histogram of `column`.
    start(column, width) {
        if (!this.usable()) return;
        this.enter(column, width);
        this.dragging = column;
        this.drawn = null;
    }

    // A step of the drag: the brush covers [lo, hi] (range), or nothing (null).
    move(column, range) {
        if (!this.usable() || this.dragging !== column) return;
        const session = this.session;
        if (!session || session.column !== column || session.failed) return;
        const bins = range ? binsUnder(session.edges, range[0], range[1]) : null;
        this.pending = {bins, at: performance.now()};
        this.pump();
    }

    // Sends the newest step when none is in flight; steps that came meanwhile were replaced.
    async pump() {
        const session = this.session;
        if (this.inflight || !this.pending || !session?.built || !this.dragging) return;
        const step = this.pending;
        this.pending = null;
        if (this.drawn && same(this.drawn.bins, step.bins)) return;
        this.inflight = true;
        try {
            const param = step.bins ?
                {...session.params, first_bin: step.bins.first, last_bin: step.bins.last} :
                session.params;
            const answer = await this.app.conn.call('get_brush_counts', param);
            if (this.session === session && this.dragging === session.column) {
                const t0 = performance.now();
                const applied = this.draw(session, answer);
                const drawMs = performance.now() - t0;
                this.drawn = {column: session.column, bins: step.bins, total: answer.total, applied};
                this.steps.push({ms: performance.now() - step.at, drawMs});
                if (this.steps.length > 2000) this.steps.splice(0, this.steps.length - 2000);
            }
        } catch (error) {
            session.failed = error;
        } finally {
            this.inflight = false;
        }
        this.pump();
    }

    // Changes the other charts' bars and the rows count to the answer of one step; returns the
    // columns whose charts took the counts.
    draw(session, answer) {
        const app = this.app;
        const start = performance.now();
        const applied = [];
        session.params.views.forEach((view, i) => {
            const live = app.live.get(`chart:${view.column_name}`);
            if (live?.(answer.views[i].counts, session.ceilings[i])) applied.push(view.column_name);
        });
        app.live.get('counts')?.(answer.total);
        app.drawMs += performance.now() - start;
        return applied;
    }

    // True when the chart of `column` shows the exact counts of the state, drawn by the last step
    // of a drag that ended on `brush` (the committed brush): reading them again would give the
    // same bars. Each chart takes this once, at its first refresh after the drag.
    exact(column) {
        const e = this.exactFor;
        if (!e || !e.columns.has(column)) return false;
        e.columns.delete(column);
        const s = this.app.state;
        return s.mode === 'filter' && same(s.brushes[e.column], e.brush) &&
            this.rowsKey(e.column) === e.rows;
    }

    // The brush of `column` ended on [lo, hi] (range) or was removed (null): the brush to
    // commit. Filtering, it is snapped to the fine bins the drag counted.
    end(column, range) {
        const session = this.session;
        const wasDragging = this.dragging === column;
        this.dragging = null;
        this.pending = null;
        this.exactFor = null;
        if (!range) return null;
        if (this.usable() && wasDragging && session?.column === column && !session.failed) {
            const bins = binsUnder(session.edges, range[0], range[1]);
            const brush = snappedBrush(session.edges, bins);
            // The last step drawn counted this brush under the state's other brushes and filters.
            const drawn = this.drawn;
            if (session.built && drawn?.column === column && same(drawn.bins, bins) &&
                this.rowsKey(column) === session.rows) {
                const columns = new Set(drawn.applied);
                // The brushed chart counts the rows of the other brushes, which the drag left.
                if (this.reads.get(column) === session.rows) columns.add(column);
                this.exactFor = {column, brush, rows: session.rows, columns};
            }
            return brush;
        }
        // A time brush on the exact path snaps to the calendar steps its index would have.
        const s = this.app.state;
        if (timeForm(s, column) && s.bins[column]?.times) {
            const edges = session?.column === column ? session.edges :
                                                       activeEdges(s, column, EXACT_TIME_BINS);
            if (edges) return snappedBrush(edges, binsUnder(edges, range[0], range[1]));
        }
        return {lo: range[0], hi: range[1]};
    }

    // True when the latest step of the drag is drawn and nothing more is to come (tests).
    get idle() {
        const session = this.session;
        return !this.inflight && !this.pending && Boolean(session?.built || session?.failed);
    }
}
