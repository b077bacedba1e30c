// The chart cards: a histogram and a box plot for each numeric column, a bar chart for each
// category column. Each card registers its views with the app (refresh reads, redraw draws what
// was read last) and turns brushes and clicks into changes of the state.
import {barsPlot, boxPlot, histogramPlot} from './charts.js';
import {errorNode} from './dom.js';
import {boxplot, histogram, summary} from './queries.js';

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
    parent.append(card);
    card.querySelector('.clear-brush')
        .addEventListener('click', () => app.setBrush(column, null));
    const plotHost = card.querySelector('.plot');
    const boxHost = card.querySelector('.box');
    let last = null;
    let lastBox = null;
    const draw = app.timed(() => {
        if (!last) return;
        const s = app.state;
        const svg = histogramPlot({
            ...last,
            domain: s.bins[column].domain,
            brush: s.brushes[column] && !s.brushes[column].values ? s.brushes[column] : null,
            highlight: s.mode === 'highlight',
            width: chartWidth(card),
            onBrush: (range) =>
                app.setBrush(column, range ? {lo: range[0], hi: range[1]} : null),
        });
        plotHost.replaceChildren(svg);
        card.classList.toggle('brushed', Boolean(s.brushes[column]));
        const total = last.bins.reduce((a, b) => a + (b.count || 0), 0);
        card.dataset.total = String(total);
        card.dataset.highlighted =
            last.overlay ? String(last.overlay.reduce((a, b) => a + (b.count || 0), 0)) : '';
    });
    const drawBox = app.timed(() => {
        if (lastBox === undefined) return;
        if (!lastBox) {
            boxHost.textContent = 'no values';
            return;
        }
        boxHost.replaceChildren(boxPlot({
            ...lastBox,
            domain: app.state.bins[column].domain,
            width: chartWidth(card)
        }));
    });
    app.addView(`chart:${column}`, {
        refresh: async () => {
            last = await histogram(app, column);
            draw();
        },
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
    const draw = app.timed(() => {
        if (!last) return;
        const s = app.state;
        const brush = s.brushes[column];
        const chosen = brush && brush.values ? new Set(brush.values) : null;
        plotHost.replaceChildren(barsPlot({
            ...last,
            chosen,
            highlight: s.mode === 'highlight',
            width: chartWidth(card),
            onClick: (key, additive) => {
                let values = chosen ? [...chosen] : [];
                if (values.includes(key))
                    values = values.filter((v) => v !== key);
                else
                    values = additive ? [...values, key] : [key];
                app.setBrush(column, values.length ? {values} : null);
            },
        }));
        card.classList.toggle('brushed', Boolean(brush));
        card.dataset.total = String(last.counts.reduce((a, b) => a + b, 0));
        card.dataset.highlighted =
            last.overlay ? String(last.overlay.reduce((a, b) => a + b, 0)) : '';
    });
    app.addView(`chart:${column}`, {
        refresh: async () => {
            last = await summary(app, column);
            draw();
        },
        redraw: draw,
        fail: (error) => plotHost.replaceChildren(errorNode(error)),
    });
}
