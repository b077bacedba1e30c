// The brush-index client: brushing a numeric histogram in filter mode follows the pointer. When
// the pointer enters the histogram, the server makes a brush index of its column (about one fine
// bin per pixel) against every other chart, under the other views' brushes; each step of a drag
// then asks only for the counts of the fine bins under the brush (get_brush_counts) and changes
// the other charts' bars and the rows count in place. When the brush ends it is snapped to the
// fine edges and committed as usual, so that the exact path shows the counts the drag showed.
// Any failure of the index (or highlight mode) leaves brushing on the exact path alone.
import {brushBounds, same} from './state.js';

// Pixels of a histogram's plot area that are not bins (its left and right margins).
const PLOT_MARGINS = 60;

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

export class BrushIndex {
    constructor(app) {
        this.app = app;
        this.session = null;  // {column, key, params, edges, built, failed, ready, ceilings}
        this.dragging = null;  // the column whose brush is being dragged
        this.pending = null;  // the newest step not yet sent: {bins, at}
        this.inflight = false;
        this.drawn = null;  // the last step drawn: {column, first, last, total}
        // Figures read by tests/web/perf.mjs: index builds and drawn steps.
        this.builds = [];  // {column, ms, bytes, bins}
        this.steps = [];  // {ms: pointer event to drawn, drawMs}
    }

    usable() { return this.app.state.mode === 'filter' && !this.app.lost; }

    // The members of make_brush_index (and get_brush_counts) for brushing `column` over
    // `pixels` of plot width, or null when the column has no usable range.
    paramsFor(column, pixels) {
        const s = this.app.state;
        const edges = fineEdges(s.bins[column].domain, Math.max(1, Math.round(pixels)));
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
        const session = {column, key, params, edges: params.active.edges, built: false};
        this.session = session;
        this.pending = null;
        session.ready = this.build(session);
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
            this.builds.push(
                {column: session.column, ms, bytes: r.bytes, bins: session.edges.length - 1});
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
                this.draw(session, answer);
                const drawMs = performance.now() - t0;
                this.drawn = {column: session.column, bins: step.bins, total: answer.total};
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

    // Changes the other charts' bars and the rows count to the answer of one step.
    draw(session, answer) {
        const app = this.app;
        const start = performance.now();
        session.params.views.forEach((view, i) => {
            app.live.get(`chart:${view.column_name}`)?.(answer.views[i].counts,
                                                         session.ceilings[i]);
        });
        app.live.get('counts')?.(answer.total);
        app.drawMs += performance.now() - start;
    }

    // The brush of `column` ended on [lo, hi] (range) or was removed (null): the brush to
    // commit. Filtering, it is snapped to the fine bins the drag counted.
    end(column, range) {
        const session = this.session;
        const wasDragging = this.dragging === column;
        this.dragging = null;
        this.pending = null;
        if (!range) return null;
        if (this.usable() && wasDragging && session?.column === column && !session.failed) {
            return snappedBrush(session.edges, binsUnder(session.edges, range[0], range[1]));
        }
        return {lo: range[0], hi: range[1]};
    }

    // True when the latest step of the drag is drawn and nothing more is to come (tests).
    get idle() {
        const session = this.session;
        return !this.inflight && !this.pending && Boolean(session?.built || session?.failed);
    }
}
