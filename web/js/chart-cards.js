// The chart cards: a histogram and a box plot for each numeric column, a bar chart for each
// category column. Each card registers its views with the app (refresh reads, redraw draws what
// was read last, live changes the bars in place to counts of the brush index during a drag) and
// turns brushes and clicks into changes of the state. While a brush is dragged, a chart is not
// drawn anew (which would also end the drag on the brushed chart): it is drawn when the drag ends.
// After a drag, a chart whose bars its last step drew exactly is drawn from them, not read again.
// A time column's histogram has calendar bins on a time axis (UTC; time.js), its card says so
// (data-kind="time", data-step) and shows its brush as times; its box plot has the same axis.
// A card's data attributes tell what it drew (bar counts, histogram bounds, box numbers) for the
// tests and the figures.
import {barsPlot, boxPlot, histogramPlot, updateBars} from './charts.js';
import {errorNode} from './dom.js';
import {boxplot, histogram, summary} from './queries.js';
import {timeForm} from './state.js';
import {timeTicks} from './time.js';
import {formatUtc, utcLabel} from './time-text.js';

// Refreshes a chart: draws the counts it holds when they are exact for the state after a drag
// (BrushIndex.exact), else reads them (`read`) and draws them.
async function refreshChart(app, column, read, draw) {
    const index = app.brushIndex;
    if (index.exact(column)) {
        draw();
        return;
    }
    const rows = index.rowsKey(column);
    await read();
    index.read(column, rows);
    draw();
}

// What a chart shows, for the tests and the figures: its bar counts, their sum and the sum of the
// highlighted part.
function showTotals(card, counts, overlay) {
    card.dataset.counts = counts.join(',');
    card.dataset.total = String(counts.reduce((a, b) => a + b, 0));
    card.dataset.highlighted = overlay ? String(overlay.reduce((a, b) => a + b, 0)) : '';
}

// The bins of a time chart as drawn: each from its calendar boundary to the next (the edges the
// server counted by are the doubles just below the boundaries, the first bin's lower bound the
// rows' smallest value).
const onCalendar = (bins, times) =>
    bins && bins.map((b, j) => ({...b, lower_bound: times[j], upper_bound: times[j + 1]}));

// A time brush as text: "[2001-01-02, 2001-01-09) UTC".
export function timeRange(brush) {
    return `[${formatUtc(brush.lo)}, ${formatUtc(brush.hi)}${brush.hiOpen ? ')' : ']'} UTC`;
}

// Charts take the width of their card.
export function chartWidth(card) { return Math.max(240, Math.floor(card.clientWidth - 20)); }

export function mountNumeric(app, parent, column) {
    const card = document.createElement('div');
    card.className = 'card chart-card';
    card.dataset.view = `chart:${column}`;
    card.dataset.column = column;
    card.innerHTML = `<div class="card-head"><h2></h2><button class="clear-brush"
  title="remove this brush">clear</button></div><div class="plot"></div><div class="box"></div>`;
    card.querySelector('h2').textContent = column;
    const chart = app.state.bins[column];
    const time = Boolean(timeForm(app.state, column) && chart.times);
    let label = null;
    if (time) {
        card.dataset.kind = 'time';
        card.dataset.step = chart.step;
        label = document.createElement('span');
        label.className = 'brush-range';
        card.querySelector('h2').after(label);
    }
    parent.append(card);
    card.querySelector('.clear-brush')
        .addEventListener('click', () => app.setBrush(column, null));
    const plotHost = card.querySelector('.plot');
    const boxHost = card.querySelector('.box');
    let last = null;
    let lastBox = null;
    let svg = null;
    const draw = app.timed((yMax) => {
        if (!last) return;
        if (app.brushIndex.dragging && !yMax) {
            app.held.add(draw);
            return;
        }
        const s = app.state;
        const brush = s.brushes[column] && !s.brushes[column].values ? s.brushes[column] : null;
        const width = chartWidth(card);
        const times = time ? s.bins[column].times : null;
        svg = histogramPlot({
            bins: time ? onCalendar(last.bins, times) : last.bins,
            overlay: time ? onCalendar(last.overlay, times) : last.overlay,
            domain: s.bins[column].domain,
            brush,
            highlight: s.mode === 'highlight',
            width,
            yMax,
            xAxis: time ? timeTicks(s.bins[column], width) : null,
            onBrush: (range) => app.endBrush(column, range),
            onBrushStart: () => app.brushIndex.start(column, chartWidth(card)),
            onBrushMove: (range) => {
                if (label) label.textContent = range ? timeRange({lo: range[0], hi: range[1]}) : '';
                app.brushIndex.move(column, range);
            },
        });
        plotHost.replaceChildren(svg);
        card.classList.toggle('brushed', Boolean(s.brushes[column]));
        if (label) label.textContent = label.title = brush ? timeRange(brush) : '';
        const count = (b) => b.count || 0;
        showTotals(card, last.bins.map(count), last.overlay?.map(count));
        card.dataset.bounds = last.bins.map((b) => `${b.lower_bound}:${b.upper_bound}`).join(',');
    });
    plotHost.addEventListener(
        'pointerenter', () => app.brushIndex.enter(column, chartWidth(card)));
    // Counts of the brush index for the bins of `last`, in place when they fit the count axis;
    // true when taken.
    app.live.set(`chart:${column}`, (counts, ceiling) => {
        if (!last || last.overlay || counts.length !== last.bins.length) return false;
        app.brushIndex.read(column, null);
        last.bins.forEach((b, k) => {
            b.count = counts[k];
        });
        if (!svg || !updateBars(svg, counts)) draw(ceiling);
        showTotals(card, counts, null);
        return true;
    });
    const drawBox = app.timed(() => {
        if (lastBox === undefined) return;
        boxHost.dataset.box = JSON.stringify(lastBox);
        if (!lastBox) {
            boxHost.textContent = 'no values';
            return;
        }
        const width = chartWidth(card);
        const chart = app.state.bins[column];
        boxHost.replaceChildren(boxPlot({
            ...lastBox,
            domain: chart.domain,
            width,
            xAxis: time ? {...timeTicks(chart, width), text: utcLabel} : null,
        }));
    });
    app.addView(`chart:${column}`, {
        refresh: () => refreshChart(app, column, async () => {
            last = await histogram(app, column);
        }, draw),
        redraw: draw,
        fail: (error) => plotHost.replaceChildren(errorNode(error)),
    });
    app.addView(`box:${column}`, {
        refresh: async () => {
            lastBox = await boxplot(app, column);
            drawBox();
        },
        redraw: drawBox,
        fail: (error) => boxHost.replaceChildren(errorNode(error)),
    });
}

export function mountCategory(app, parent, column) {
    const card = document.createElement('div');
    card.className = 'card chart-card';
    card.dataset.view = `chart:${column}`;
    card.dataset.column = column;
    card.innerHTML = `<div class="card-head"><h2></h2><button class="clear-brush"
  title="remove this choice">clear</button></div><div class="plot"></div>`;
    card.querySelector('h2').textContent = column;
    parent.append(card);
    card.querySelector('.clear-brush')
        .addEventListener('click', () => app.setBrush(column, null));
    const plotHost = card.querySelector('.plot');
    let last = null;
    let svg = null;
    const draw = app.timed((xMax) => {
        if (!last) return;
        if (app.brushIndex.dragging && !xMax) {
            app.held.add(draw);
            return;
        }
        const s = app.state;
        const brush = s.brushes[column];
        const chosen = brush && brush.values ? new Set(brush.values) : null;
        svg = barsPlot({
            ...last,
            chosen,
            highlight: s.mode === 'highlight',
            width: chartWidth(card),
            xMax,
            onClick: (key, additive) => {
                let values = chosen ? [...chosen] : [];
                if (values.includes(key))
                    values = values.filter((v) => v !== key);
                else
                    values = additive ? [...values, key] : [key];
                app.setBrush(column, values.length ? {values} : null);
            },
        });
        plotHost.replaceChildren(svg);
        card.classList.toggle('brushed', Boolean(brush));
        showTotals(card, last.counts, last.overlay);
    });
    app.live.set(`chart:${column}`, (counts, ceiling) => {
        if (!last || last.overlay || counts.length !== last.counts.length) return false;
        app.brushIndex.read(column, null);
        last = {...last, counts};
        if (!svg || !updateBars(svg, counts)) draw(ceiling);
        showTotals(card, counts, null);
        return true;
    });
    app.addView(`chart:${column}`, {
        refresh: () => refreshChart(app, column, async () => {
            last = await summary(app, column);
        }, draw),
        redraw: draw,
        fail: (error) => plotHost.replaceChildren(errorNode(error)),
    });
}
