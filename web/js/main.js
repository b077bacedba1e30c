// Start-up: the page's address says what to show.
//   #table=/path/to/file.kcf          register that column file and open a new view on it
//   #session=ID&view=ASSOC_ID         follow the view ASSOC_ID of session ID (a second tab)
//   (nothing)                         the start screen: the demo tables and a path to open
import {App} from './app.js';
import {Connection} from './connection.js';

const $ = (selector) => document.querySelector(selector);

function params() { return new URLSearchParams(location.hash.replace(/^#/, '')); }

function showError(error) {
    const bar = $('#status');
    bar.textContent = error?.message || String(error);
    bar.className = 'status error';
}

function showInfo(text) {
    const bar = $('#status');
    bar.textContent = text;
    bar.className = 'status';
}

function openPath(path) { location.hash = new URLSearchParams({table: path}).toString(); }

async function startScreen() {
    $('#start').hidden = false;
    document.documentElement.dataset.busy = '0';
    const list = $('#demo-list');
    try {
        const response = await fetch('demo/tables.json', {cache: 'no-store'});
        if (!response.ok) throw new Error(`${response.status}`);
        const {tables} = await response.json();
        list.replaceChildren(...tables.map(({name, path}) => {
            const li = document.createElement('li');
            const button = document.createElement('button');
            button.textContent = name;
            button.title = path;
            button.addEventListener('click', () => openPath(path));
            li.append(button);
            return li;
        }));
    } catch {
        list.innerHTML =
            '<li class="muted">No demo tables prepared (scripts/run.sh prepares them).</li>';
    }
}

function wireToolbar(app) {
    const mode = $('#mode');
    const follow = $('#follow');
    const sync = () => {
        mode.value = app.state.mode;
        const address = `${location.origin}${location.pathname}#${new URLSearchParams({
            session: app.conn.sessionId,
            view: app.viewId,
        })}`;
        follow.href = address;
        $('#table-name').textContent = app.state.resourceUrl;
        document.body.classList.toggle('highlight-mode', app.state.mode === 'highlight');
    };
    app.onStateChange = sync;
    sync();
    $('#toolbar').hidden = false;
    mode.addEventListener('change', () => app.setMode(mode.value));
    $('#clear-brushes').addEventListener('click', () => app.clearBrushes());
}

async function main() {
    window.addEventListener('hashchange', () => location.reload());
    $('#open-form').addEventListener('submit', (event) => {
        event.preventDefault();
        const path = $('#open-path').value.trim();
        if (path) openPath(path);
    });
    const p = params();
    if (!p.get('table') && !(p.get('session') && p.get('view'))) {
        await startScreen();
        return;
    }
    document.documentElement.dataset.busy = '1';
    showInfo('connecting…');
    const conn = await Connection.open(p.get('session') || undefined);
    window.dmConnection = conn;  // read by tests/web/perf.mjs
    conn.onClose(() => showError('The connection to the server is closed; reload the page.'));
    await conn.registerAtSession();
    let app;
    if (p.get('table')) {
        showInfo(`opening ${p.get('table')}…`);
        app = await App.create(conn, p.get('table'));
    } else {
        app = await App.join(conn, p.get('view'));
    }
    // The address names the view, so that it can be shared with another tab or reloaded.
    history.replaceState(
        null, '', `#${new URLSearchParams({session: conn.sessionId, view: app.viewId})}`);
    window.dmApp = app;
    app.onError = showError;
    app.onClosed = () => showError('This view was closed by the tab that opened it.');
    // The tab that made the view was reloaded and made it again: follow the new one.
    app.onMoved = (viewId) => {
        location.hash = new URLSearchParams({session: conn.sessionId, view: viewId}).toString();
    };
    // The view's proxies are gone (the tab that made them was closed): open the view again,
    // which makes it anew; not twice within a minute, in case it keeps failing.
    app.onLost = () => {
        const last = Number(sessionStorage.getItem('dm-lost-at') || 0);
        if (Date.now() - last < 60000) {
            showError('The proxies of this view are gone; open the table again.');
            return;
        }
        sessionStorage.setItem('dm-lost-at', String(Date.now()));
        location.reload();
    };
    showInfo('');
    wireToolbar(app);
    app.mount($('#app'));
    // Charts take the width of their cards: draw them again when the window changes size.
    let resizeTimer = 0;
    window.addEventListener('resize', () => {
        clearTimeout(resizeTimer);
        resizeTimer = setTimeout(() => {
            app.redrawAll();
            app.table?.update();
        }, 150);
    });
}

main().catch((error) => {
    document.documentElement.dataset.busy = '0';
    document.documentElement.dataset.failed = '1';
    showError(error);
    $('#start').hidden = false;
});
