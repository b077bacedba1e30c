// The scatter card: a sample of the focus proxy's rows on two numeric columns (chosen in its
// header), and the nearest row under the pointer, read whole, below the plot. A time column's
// axis is a time axis (UTC; time.js) and the nearest row shows its cells as the table does, in
// the texts of the file.
import {chartWidth} from './chart-cards.js';
import {SCATTER_HEIGHT, scatterPlot} from './charts.js';
import {errorNode, escapeHtml} from './dom.js';
import {nearest, scatterSample} from './queries.js';
import {timeForm} from './state.js';
import {formatCell} from './table-view.js';
import {timeAxis} from './time.js';

// The time axis of `column` over the values of `points`, `length` pixels long; null for another
// column or without values.
function axisOf(state, column, points, length, spacing) {
    const form = timeForm(state, column);
    if (!form) return null;
    let min = Infinity;
    let max = -Infinity;
    for (const p of points) {
        const v = p[column];
        if (typeof v !== 'number' || !Number.isFinite(v)) continue;
        if (v < min) min = v;
        if (v > max) max = v;
    }
    return min <= max ? timeAxis(min, max, length, form, spacing) : null;
}

export function mountScatter(app, card) {
    const s = app.state;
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
    sx.addEventListener('change', () => app.setScatter('x', sx.value));
    sy.addEventListener('change', () => app.setScatter('y', sy.value));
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
            const hit = await nearest(app, vx, vy);
            drawn?.mark(hit?.row);
            nearestHost.replaceChildren(nearestNode(app.state, hit));
            card.dataset.nearestRow = hit ? String(hit.tableRow) : '';
        } catch (error) {
            nearestHost.replaceChildren(errorNode(error));
        } finally {
            hoverBusy = false;
            hover();
        }
    };
    const draw = app.timed(() => {
        if (!last) return;
        const st = app.state;
        sx.value = st.scatter.x;
        sy.value = st.scatter.y;
        if (last.x !== st.scatter.x || last.y !== st.scatter.y) {
            app.markDirty(['scatter']);
            return;
        }
        const width = chartWidth(card);
        const xAxis = axisOf(st, st.scatter.x, last.points, width);
        const yAxis = axisOf(st, st.scatter.y, last.points, SCATTER_HEIGHT, 45);
        drawn = scatterPlot({
            xName: st.scatter.x,
            yName: st.scatter.y,
            points: last.points,
            states: last.states,
            width,
            xAxis,
            yAxis,
            onHover: (vx, vy) => {
                hoverNext = [vx, vy];
                hover();
            },
            onLeave: () => {},
        });
        plotHost.replaceChildren(drawn.svg);
        card.dataset.points = String(last.points.length);
        card.dataset.xKind = xAxis ? 'time' : '';
        card.dataset.yKind = yAxis ? 'time' : '';
    });
    app.addView('scatter', {
        refresh: async () => {
            const {x, y} = app.state.scatter;
            last = {...(await scatterSample(app)), x, y};
            draw();
        },
        redraw: draw,
        fail: (error) => plotHost.replaceChildren(errorNode(error)),
    });
}

// The nearest row, its cells as the table shows them.
function nearestNode(state, hit) {
    const div = document.createElement('div');
    if (!hit) {
        div.textContent = 'no row near the pointer';
        return div;
    }
    const title = document.createElement('strong');
    title.textContent = `table row ${hit.tableRow}: `;
    div.append(title);
    div.append(Object.entries(hit.row)
                   .map(([k, v]) => `${k} ${formatCell(v, timeForm(state, k))}`)
                   .join(' · '));
    return div;
}
