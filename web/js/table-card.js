// The table card: the virtually scrolled rows of the table's proxy with the rows count, the
// sort on the headers, the column-menu filters and their chips; a time column's cells show the
// texts its file had, its filter takes a time text (sent as seconds) and its chip shows the time
// in UTC. While a brush is dragged only the rows count follows it (from the brush index); the
// rows are read again when the brush ends.
import {errorNode, escapeHtml} from './dom.js';
import {counts, tableRows} from './queries.js';
import {MAX_TABLE_COLUMNS, NUMERIC_TYPES, timeForm} from './state.js';
import {TableView} from './table-view.js';
import {parseTime, utcLabel} from './time-text.js';

const TIME_HELP = 'a date or date-time such as 2001-01-02, 2001-01-02 10:30 or ' +
    '2001-01-02T10:30:00+09:00 (UTC unless an offset is given)';

// A filter's condition as its chip says it: a time column's seconds as a time of UTC.
function conditionText(state, filter) {
    const c = filter.condition;
    if (Array.isArray(c)) return c.join(', ');
    return typeof c === 'number' && timeForm(state, filter.column_name) ? utcLabel(c) : String(c);
}

export function mountTable(app, card) {
    const s = app.state;
    const host = card.querySelector('.table-host');
    const countsHost = card.querySelector('.counts');
    const filtersHost = card.querySelector('.filters');
    const table = new TableView(host, {
        columns: s.columns.slice(0, MAX_TABLE_COLUMNS)
                     .map((c) => ({...c, time: timeForm(s, c.name)})),
        load: (start, count) => tableRows(app, start, count),
        onSort: (name) => app.cycleSort(name),
        onMenu: (name, anchor) => openMenu(app, name, anchor),
    });
    app.table = table;
    table.render = app.timed(table.render.bind(table));
    const decorate = () => {
        const st = app.state;
        table.setDecorations(st.sort, st.filters.map((f) => f.column_name));
        filtersHost.replaceChildren(...st.filters.map((f, i) => {
            const chip = document.createElement('span');
            chip.className = 'chip';
            chip.textContent = `${f.column_name} ${f.condition_type_id} ${conditionText(st, f)} `;
            const remove = document.createElement('button');
            remove.textContent = '×';
            remove.title = 'remove this filter';
            remove.addEventListener('click', () => app.removeFilter(i));
            chip.append(remove);
            return chip;
        }));
    };
    decorate();
    app.addView('table', {
        refresh: async () => {
            const {number} =
                await app.conn.call('get_filter_count', {proxy_id: app.state.proxies.rows});
            await table.reload(number);
        },
        redraw: decorate,
        fail: (error) => countsHost.replaceChildren(errorNode(error)),
    });
    const fmt = (n) => n.toLocaleString('en-US');
    let all = null;
    app.addView('counts', {
        refresh: async () => {
            const c = await counts(app);
            all = c.all;
            countsHost.textContent = c.selected === null ?
                `${fmt(c.shown)} of ${fmt(c.all)} rows` :
                `${fmt(c.selected)} of ${fmt(c.shown)} rows highlighted`;
            card.dataset.shown = String(c.shown);
        },
    });
    // During a drag: the rows the brush index counted (the table's rows follow when it ends).
    app.live.set('counts', (shown) => {
        if (all === null) return;
        countsHost.textContent = `${fmt(shown)} of ${fmt(all)} rows`;
        card.dataset.shown = String(shown);
    });
}

export function openMenu(app, column, anchor) {
    document.querySelector('.column-menu')?.remove();
    const type = app.state.columns.find((c) => c.name === column)?.type;
    const numeric = NUMERIC_TYPES.has(type);
    const time = numeric && timeForm(app.state, column);
    const ops = numeric ? ['>=', '>', '<=', '<', '==', '!='] :
                          ['==', '!=', 'regex', 'starts_with', 'ends_with'];
    let placeholder = numeric ? 'number' : 'text; a, b for several';
    if (time) placeholder = '2001-01-02 or 2001-01-02T10:30';
    const menu = document.createElement('form');
    menu.className = 'column-menu';
    menu.innerHTML = `<div class="menu-title"></div>
  <select name="op">${ops.map((o) => `<option>${escapeHtml(o)}</option>`).join('')}</select>
  <input name="value" autocomplete="off" placeholder="${placeholder}">
  <div class="menu-buttons"><button type="submit">Filter</button>
  <button type="button" class="remove">Remove column filters</button>
  <button type="button" class="cancel">Cancel</button></div><div class="menu-error"></div>`;
    menu.querySelector('.menu-title').textContent = `Filter ${column} (${time ? 'time' : type})`;
    if (time) menu.querySelector('input').title = TIME_HELP;
    const rect = anchor.getBoundingClientRect();
    menu.style.left =
        `${Math.max(4, Math.min(window.innerWidth - 260, rect.left + window.scrollX - 200))}px`;
    menu.style.top = `${rect.bottom + window.scrollY + 4}px`;
    document.body.append(menu);
    menu.querySelector('input').focus();
    menu.querySelector('.cancel').addEventListener('click', () => menu.remove());
    menu.querySelector('.remove').addEventListener('click', () => {
        menu.remove();
        app.removeColumnFilters(column);
    });
    menu.addEventListener('submit', (event) => {
        event.preventDefault();
        const op = menu.elements.op.value;
        const text = menu.elements.value.value.trim();
        let condition;
        if (time) {
            condition = parseTime(text);
            if (condition === null) {
                menu.querySelector('.menu-error').textContent = `not a time: type ${TIME_HELP}`;
                return;
            }
        } else if (numeric) {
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
        app.addFilter({column_name: column, condition_type_id: op, condition});
    });
}
