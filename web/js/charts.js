// Chart drawing with Observable Plot: every axis and scale comes from Plot; interaction
// (brushes, clicks, hovering) reads positions back through the scales of the plot it is on.
import {d3, Plot} from './vendor.js';

const BASE = '#4e79a7';
const MUTED = '#c5ccd6';
const ACCENT = '#e15759';
const MARGIN = {
    left: 46,
    right: 14
};

// Long category values are cut for the axis.
const clip = (text, n) => (text.length > n ? `${text.slice(0, n - 1)}…` : text);

// A histogram of `bins` ({lower_bound, upper_bound, count}) over the fixed `domain`, with an
// optional `overlay` (the highlighted rows' bins) and a horizontal brush. `onBrush` receives
// [lo, hi] in data units, or null when the brush is removed, when the brush ends; while it is
// dragged `onBrushStart()` and then `onBrushMove([lo, hi] or null)` at every step. `yMax`, when
// given, fixes the top of the count axis (so that updateBars can change the bars in place).
// `xAxis`, when given, is {ticks, format}: the tick values and their texts (a time axis).
export function histogramPlot({
    bins, overlay, domain, brush, highlight, width, yMax, xAxis, onBrush, onBrushStart, onBrushMove
}) {
    const height = 150;
    const marginTop = 10;
    const marginBottom = 24;
    const rect = (data, fill, ariaLabel) => Plot.rectY(
        data, {x1: 'lower_bound', x2: 'upper_bound', y: 'count', fill, inset: 0.5, ariaLabel});
    const marks = [rect(bins, highlight ? MUTED : BASE, 'bars')];
    if (overlay) marks.push(rect(overlay, ACCENT, 'overlay bars'));
    marks.push(Plot.ruleY([0]));
    const svg = Plot.plot({
        width,
        height,
        marginTop,
        marginBottom,
        marginLeft: MARGIN.left,
        marginRight: MARGIN.right,
        x: {domain, label: null, ...(xAxis ? {ticks: xAxis.ticks, tickFormat: xAxis.format} : {})},
        y: {grid: true, label: null, tickFormat: '~s', ...(yMax > 0 ? {domain: [0, yMax]} : {})},
        marks,
    });
    svg.dataset.bars = 'y';
    const x = svg.scale('x');
    const range = (s) => (s ? [x.invert(s[0]), x.invert(s[1])] : null);
    const behaviour =
        d3.brushX()
            .extent([[MARGIN.left, marginTop], [width - MARGIN.right, height - marginBottom]])
            .on('start', (event) => {
                if (event.sourceEvent) onBrushStart?.();
            })
            .on('brush', (event) => {
                if (event.sourceEvent) onBrushMove?.(range(event.selection));
            })
            .on('end', (event) => {
                if (!event.sourceEvent) return;  // moved by the program, not the user
                onBrush(range(event.selection));
            });
    const layer = d3.select(svg).append('g').attr('class', 'brush').call(behaviour);
    if (brush) layer.call(behaviour.move, [x.apply(brush.lo), x.apply(brush.hi)]);
    return svg;
}

// Changes the lengths of the bars of a histogramPlot or barsPlot in place to `counts` (one per
// datum, in the order the chart was drawn with). False, and nothing changed, when a count does
// not fit the drawn count axis: the chart must then be drawn again.
export function updateBars(svg, counts) {
    const vertical = svg.dataset.bars === 'y';
    const scale = svg.scale(vertical ? 'y' : 'x');
    const top = scale.domain[1];
    if (counts.some((c) => c > top)) return false;
    const zero = scale.apply(0);
    for (const bar of svg.querySelectorAll('g[aria-label="bars"] > rect')) {
        const at = scale.apply(counts[bar.__data__] ?? 0);
        if (vertical) {
            bar.setAttribute('y', String(at + 0.5));
            bar.setAttribute('height', String(Math.max(0, zero - at - 1)));
        } else {
            bar.setAttribute('width', String(Math.max(0, at - zero - 2)));
        }
    }
    return true;
}

// A box plot under a histogram, on the same `domain`: box from q1 to q3, the median, whiskers,
// and a sample of the outliers. `xAxis`, when given, is {ticks, format, text}: the box plot of a
// time column has a time axis of those ticks and says its numbers (`text` of a value) when
// hovered.
export function boxPlot({stats, outliers, domain, width, xAxis}) {
    const says = (d) => [
        `median ${xAxis.text(d.q2)}`,
        `quartiles ${xAxis.text(d.q1)} to ${xAxis.text(d.q3)}`,
        `whiskers ${xAxis.text(d.whisker_min)} to ${xAxis.text(d.whisker_max)}`,
    ].join('\n');
    return Plot.plot({
        width,
        height: xAxis ? 60 : 40,
        marginTop: 4,
        marginBottom: xAxis ? 22 : 4,
        marginLeft: MARGIN.left,
        marginRight: MARGIN.right,
        x: xAxis ?
            {domain, clamp: true, label: null, ticks: xAxis.ticks, tickFormat: xAxis.format} :
            {domain, axis: null, clamp: true},
        y: {domain: [0, 1], axis: null},
        marks: [
            Plot.ruleY([stats], {x1: 'whisker_min', x2: 'whisker_max', y: 0.5, stroke: '#555'}),
            Plot.ruleX([stats], {x: 'whisker_min', y1: 0.3, y2: 0.7, stroke: '#555'}),
            Plot.ruleX([stats], {x: 'whisker_max', y1: 0.3, y2: 0.7, stroke: '#555'}),
            Plot.rect([stats], {
                x1: 'q1',
                x2: 'q3',
                y1: 0.12,
                y2: 0.88,
                fill: '#f1ce63',
                stroke: '#555',
                title: xAxis ? says : undefined,
            }),
            Plot.ruleX([stats], {x: 'q2', y1: 0.12, y2: 0.88, stroke: '#222', strokeWidth: 2}),
            Plot.dot(outliers, {x: (d) => d, y: 0.5, r: 1.6, fill: '#888', fillOpacity: 0.6}),
        ],
    });
}

// Horizontal bars, one per key in `keys` order. `chosen` (a Set, or null) marks the keys of
// this chart's own brush; `overlay` the highlighted rows' counts. `onClick(key, additive)`.
// `xMax`, when given, fixes the end of the count axis.
export function barsPlot({keys, counts, overlay, chosen, highlight, width, xMax, onClick}) {
    const data = keys.map((key, i) => ({key, count: counts[i], over: overlay ? overlay[i] : 0}));
    const fill = (d) => (highlight ? MUTED : chosen && !chosen.has(d.key) ? MUTED : BASE);
    const marks = [Plot.barX(data, {y: 'key', x: 'count', fill, inset: 1, ariaLabel: 'bars'})];
    if (overlay) {
        marks.push(Plot.barX(
            data, {y: 'key', x: 'over', fill: ACCENT, inset: 1, ariaLabel: 'overlay bars'}));
    }
    if (highlight && chosen) {
        marks.push(Plot.barX(
            data.filter((d) => chosen.has(d.key)),
            {y: 'key', x: 'count', stroke: '#222', strokeWidth: 1.5, inset: 1}));
    }
    marks.push(Plot.ruleX([0]));
    const svg = Plot.plot({
        width,
        height: 30 + keys.length * 20,
        marginTop: 6,
        marginBottom: 22,
        marginLeft: 96,
        marginRight: MARGIN.right,
        x: {grid: true, label: null, tickFormat: '~s', ...(xMax > 0 ? {domain: [0, xMax]} : {})},
        y: {domain: keys, label: null, tickFormat: (k) => clip(String(k), 14)},
        marks,
    });
    svg.dataset.bars = 'x';
    const y = svg.scale('y');
    svg.style.cursor = 'pointer';
    svg.addEventListener('click', (event) => {
        const [, py] = d3.pointer(event, svg);
        const key = keys.find((k) => py >= y.apply(k) && py < y.apply(k) + y.step);
        if (key !== undefined) onClick(key, event.shiftKey || event.ctrlKey || event.metaKey);
    });
    return svg;
}

// The height of a scatter plot (its time axis on y takes its ticks from it).
export const SCATTER_HEIGHT = 300;

// The options of a Plot scale for `axis` ({domain, ticks, format}: a time axis), or none.
const axisOptions = (axis) =>
    (axis ? {domain: axis.domain, ticks: axis.ticks, tickFormat: axis.format} : {});

// A scatter plot of `points` (objects with the two columns); `states` (booleans, same order)
// marks highlighted points. `xAxis` and `yAxis`, when given, are {domain, ticks, format} (a time
// axis). `onHover(xValue, yValue)` as the pointer moves over the plot area. Returns the svg and
// mark(point), which rings one point (or none).
export function scatterPlot({xName, yName, points, states, width, xAxis, yAxis, onHover, onLeave}) {
    const height = SCATTER_HEIGHT;
    const fill = states ? (d, i) => (states[i] ? ACCENT : MUTED) : BASE;
    const svg = Plot.plot({
        width,
        height,
        // Dates on the y axis are wider than the numbers.
        marginLeft: MARGIN.left + (yAxis ? 30 : 8),
        marginRight: MARGIN.right,
        grid: true,
        x: {label: xName, ...axisOptions(xAxis)},
        y: {label: yName, ...axisOptions(yAxis)},
        marks: [Plot.dot(points, {x: xName, y: yName, r: 1.8, fill, fillOpacity: 0.65})],
    });
    const x = svg.scale('x');
    const y = svg.scale('y');
    const ring = d3.select(svg)
                     .append('circle')
                     .attr('class', 'hover-mark')
                     .attr('r', 6)
                     .attr('fill', 'none')
                     .attr('stroke', '#222')
                     .attr('stroke-width', 2)
                     .style('display', 'none');
    svg.addEventListener('pointermove', (event) => {
        const [px, py] = d3.pointer(event, svg);
        const [x0, x1] = x.range;
        const [y0, y1] = y.range;
        if (px < Math.min(x0, x1) || px > Math.max(x0, x1) || py < Math.min(y0, y1) ||
            py > Math.max(y0, y1)) {
            return;
        }
        onHover(x.invert(px), y.invert(py));
    });
    svg.addEventListener('pointerleave', () => onLeave());
    const mark = (point) => {
        if (!point || point[xName] == null || point[yName] == null) {
            ring.style('display', 'none');
            return;
        }
        ring.attr('cx', x.apply(point[xName]))
            .attr('cy', y.apply(point[yName]))
            .style('display', null);
    };
    return {svg, mark};
}
