// The table view: a virtually scrolled list of a proxy's rows. Only the rows in sight are in the
// page; they are read in blocks through `load(start, count)` and kept until `invalidate()`. A
// time column's cells (seconds) are shown as the texts its file had (time-text.js).
import {formatTime} from './time-text.js';

const ROW_HEIGHT = 26;
const BLOCK = 100;
const MAX_BODY_HEIGHT = 12_000_000;  // browsers cap element heights; beyond it positions scale

// A cell's text; `time`, the form of a time column's texts, writes its seconds in that form.
export function formatCell(value, time) {
    if (value === null || value === undefined) return '';
    if (time && typeof value === 'number') return formatTime(value, time) ?? String(value);
    if (typeof value === 'number' && !Number.isInteger(value)) {
        return String(Math.round(value * 10000) / 10000);
    }
    return String(value);
}

function escapeHtml(text) { return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`); }

export class TableView {
    // columns: [{name, type, time}] (time: null, or the form of a time column's texts); load(start, count) -> {data: {name: [...]}, states: [bool] | null};
    // onSort(name); onMenu(name, anchorElement).
    constructor(element, {columns, load, onSort, onMenu}) {
        this.element = element;
        this.columns = columns;
        this.load = load;
        this.count = 0;
        this.generation = 0;
        this.blocks = new Map();   // block index -> {data, states}
        this.loading = new Map();  // block index -> promise
        this.sort = [];
        this.filteredColumns = new Set();

        const template = `28px repeat(${columns.length}, minmax(96px, 1fr))`;
        element.classList.add('table-view');
        element.innerHTML = `
      <div class="tv-viewport" tabindex="0">
        <div class="tv-inner" style="--cols: ${template}">
          <div class="tv-header" role="row"></div>
          <div class="tv-body"><div class="tv-rows"></div></div>
        </div>
      </div>`;
        this.viewport = element.querySelector('.tv-viewport');
        this.header = element.querySelector('.tv-header');
        this.body = element.querySelector('.tv-body');
        this.rowsElement = element.querySelector('.tv-rows');
        this.renderHeader();
        this.header.addEventListener('click', (event) => {
            const button = event.target.closest('button');
            if (!button) return;
            const name = button.closest('[data-col]').dataset.col;
            if (button.classList.contains('tv-menu'))
                onMenu(name, button);
            else
                onSort(name);
        });
        let frame = 0;
        this.viewport.addEventListener('scroll', () => {
            if (frame) return;
            frame = requestAnimationFrame(() => {
                frame = 0;
                this.update();
            });
        });
    }

    renderHeader() {
        const cells = this.columns.map(({name, type}) => {
            const key = this.sort.find((s) => s.column_name === name);
            const arrow = key ? (key.sort_type_id === 'asc' ? ' ▲' : ' ▼') : '';
            const filtered = this.filteredColumns.has(name) ? ' filtered' : '';
            return `<div class="tv-th${filtered}" data-col="${escapeHtml(name)}" title="${type}">
        <button class="tv-sort">${escapeHtml(name)}${arrow}</button><button class="tv-menu"
        aria-label="filter ${escapeHtml(name)}">▾</button></div>`;
        });
        this.header.innerHTML = `<div class="tv-th tv-num">#</div>${cells.join('')}`;
    }

    setDecorations(sort, filteredColumns) {
        this.sort = sort;
        this.filteredColumns = new Set(filteredColumns);
        this.renderHeader();
    }

    get visibleRows() {
        return Math.max(1, Math.ceil((this.viewport.clientHeight - ROW_HEIGHT) / ROW_HEIGHT) + 1);
    }

    // The first row in sight and where the rows are drawn.
    window() {
        const natural = this.count * ROW_HEIGHT;
        const top = this.viewport.scrollTop;
        if (natural <= MAX_BODY_HEIGHT) {
            const first = Math.min(Math.floor(top / ROW_HEIGHT), Math.max(0, this.count - 1));
            return {first, offset: first * ROW_HEIGHT};
        }
        const scrollable = Math.max(1, MAX_BODY_HEIGHT - this.viewport.clientHeight);
        const first = Math.floor(
            (Math.min(top, scrollable) / scrollable) *
            Math.max(0, this.count - this.visibleRows + 1));
        return {first, offset: top};
    }

    // New rows (the proxy changed): forget every block, read the count and the rows in sight.
    async reload(count) {
        this.generation += 1;
        this.blocks.clear();
        this.loading.clear();
        this.count = count;
        this.body.style.height = `${Math.min(count * ROW_HEIGHT, MAX_BODY_HEIGHT)}px`;
        this.element.dataset.count = String(count);
        await this.update();
    }

    // Draws what is in sight, reading the missing blocks; resolves once they are drawn.
    async update() {
        const {first} = this.window();
        const last = Math.min(this.count, first + this.visibleRows);
        this.render();
        const wanted = [];
        for (let b = Math.floor(first / BLOCK); b * BLOCK < last; ++b) {
            if (!this.blocks.has(b)) wanted.push(this.fetchBlock(b));
        }
        if (wanted.length) {
            await Promise.all(wanted);
            this.render();
        }
    }

    fetchBlock(b) {
        if (this.loading.has(b)) return this.loading.get(b);
        const generation = this.generation;
        const promise = this.load(b * BLOCK, BLOCK)
                            .then(
                                (block) => {
                                    if (generation === this.generation) this.blocks.set(b, block);
                                },
                                (error) => {
                                    if (generation === this.generation) this.loading.delete(b);
                                    throw error;
                                });
        this.loading.set(b, promise);
        return promise;
    }

    render() {
        const {first, offset} = this.window();
        const last = Math.min(this.count, first + this.visibleRows);
        this.rowsElement.style.transform = `translateY(${offset}px)`;
        const html = [];
        let drawnFirst = -1;
        for (let row = first; row < last; ++row) {
            const block = this.blocks.get(Math.floor(row / BLOCK));
            const i = row % BLOCK;
            if (!block) {
                html.push(`<div class="tv-row loading"><div class="tv-num">${row + 1}</div></div>`);
                continue;
            }
            if (drawnFirst < 0) drawnFirst = row;
            const selected = block.states && block.states[i] ? ' selected' : '';
            const cells = this.columns.map(({name, time}) => {
                const text = escapeHtml(formatCell(block.data[name]?.[i], time));
                return `<div class="tv-td" title="${text}">${text}</div>`;
            });
            html.push(`<div class="tv-row${selected}" data-row="${row}"><div class="tv-num">${
                row + 1}</div>${cells.join('')}</div>`);
        }
        this.rowsElement.innerHTML = html.join('');
        this.element.dataset.firstRow = String(drawnFirst === first ? first : -1);
    }
}
