// Shared by the browser tests and perf.mjs: a dm_server of its own (binary from DM_SERVER_BIN)
// on free loopback ports serving web/, a demo table of a given size, and headless chromium.
import {execFileSync, spawn} from 'node:child_process';
import {existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync} from 'node:fs';
import {createServer} from 'node:net';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {chromium} from 'playwright-core';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const artifactsDir = path.join(repoRoot, 'tests/web/artifacts');

export function serverBinary() {
    const bin = process.env.DM_SERVER_BIN || path.join(repoRoot, 'build/dm_server');
    if (!existsSync(bin)) throw new Error(`no server binary at ${bin} (set DM_SERVER_BIN)`);
    return path.resolve(bin);
}

export function kcfBinary() {
    const dir = path.dirname(serverBinary());
    const candidates = [
        process.env.DM_KCF_BIN, path.join(dir, 'dm_kcf'), path.join(dir, 'tools/dm_kcf/dm_kcf'),
        path.join(repoRoot, 'build/tools/dm_kcf/dm_kcf')
    ];
    const found = candidates.find((c) => c && existsSync(c));
    if (!found)
        throw new Error(
            'no dm_kcf near the server binary nor in build/tools/dm_kcf (set DM_KCF_BIN)');
    return path.resolve(found);
}

export function freePort() {
    return new Promise((resolve, reject) => {
        const server = createServer();
        server.once('error', reject);
        server.listen(0, '127.0.0.1', () => {
            const {port} = server.address();
            server.close(() => resolve(port));
        });
    });
}

// Generates the demo table of `rows` rows (and the sales sample) into `dir`; returns its paths.
export function prepareDemo(dir, rows, tablesJson = path.join(dir, 'tables.json')) {
    execFileSync(
        'bash',
        [
            path.join(repoRoot, 'scripts/make-demo-tables.sh'), String(rows), dir, kcfBinary(),
            tablesJson
        ],
        {stdio: ['ignore', 'ignore', 'inherit']});
    return {big: path.join(dir, `demo_${rows}.kcf`), sales: path.join(dir, 'sales.kcf')};
}

async function waitForHttp(url, child, deadlineMs) {
    const until = Date.now() + deadlineMs;
    for (;;) {
        if (child.exitCode !== null) throw new Error(`dm_server exited with ${child.exitCode}`);
        try {
            const response = await fetch(url);
            if (response.ok) return;
        } catch {
            // not listening yet
        }
        if (Date.now() > until) throw new Error(`dm_server did not answer ${url}`);
        await new Promise((resolve) => setTimeout(resolve, 50));
    }
}

// Starts dm_server in a new temporary folder; `extra` is merged into its initialization file.
export async function startServer(extra = {}) {
    const dir = mkdtempSync(path.join(tmpdir(), 'dm-web-test-'));
    for (const sub of ['repo', 'tables', 'log']) mkdirSync(path.join(dir, sub));
    for (let attempt = 0;; ++attempt) {
        const port = await freePort();
        const httpPort = await freePort();
        const ini = {
            server_mode: 'standalone',
            server_id: 'dm_web_test',
            port,
            bind_address: '127.0.0.1',
            request_parallel_max_num: 8,
            request_queue_max_size: 1000,
            request_max_size: 268435456,
            repository: {
                persisitent_data_url: path.join(dir, 'repo'),
                table_data_url: path.join(dir, 'tables')
            },
            log: {level: 'info', file_url: path.join(dir, 'log/dm_server')},
            http_port: httpPort,
            http_root_url: path.join(repoRoot, 'web'),
            ...extra,
        };
        const iniPath = path.join(dir, 'dm_server.ini.json');
        writeFileSync(iniPath, JSON.stringify(ini, null, 2));
        const child =
            spawn(serverBinary(), ['-i', iniPath], {cwd: dir, stdio: ['ignore', 'ignore', 'pipe']});
        let stderr = '';
        child.stderr.on('data', (chunk) => {
            stderr += chunk;
        });
        const origin = `http://127.0.0.1:${httpPort}`;
        try {
            await waitForHttp(`${origin}/index.html`, child, 20000);
        } catch (error) {
            child.kill('SIGKILL');
            // A port taken between the probe and the start: try other ports.
            if (attempt < 3) continue;
            throw new Error(`${error.message}\n${stderr}`);
        }
        return {
            dir,
            port,
            httpPort,
            origin,
            async stop() {
                if (child.exitCode === null) {
                    const exited = new Promise((resolve) => child.once('exit', resolve));
                    child.kill('SIGTERM');
                    await exited;
                }
                rmSync(dir, {recursive: true, force: true});
            },
        };
    }
}

export async function launchBrowser() {
    const userDataDir = mkdtempSync(path.join(tmpdir(), 'dm-web-chromium-'));
    const context = await chromium.launchPersistentContext(userDataDir, {
        executablePath: process.env.CHROMIUM_BIN || '/usr/bin/chromium',
        headless: true,
        viewport: {width: 1400, height: 1100},
        args: [
            '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
            '--disable-background-networking', '--disable-component-update', '--disable-sync'
        ],
    });
    return {
        context,
        async close() {
            await context.close();
            rmSync(userDataDir, {recursive: true, force: true});
        },
    };
}

// Waits until the page has drawn every view and has nothing in flight.
export async function settled(page) {
    await page.waitForFunction(
        () => document.documentElement.dataset.busy === '0' &&
            Number(document.documentElement.dataset.renders || 0) > 0);
}

// Collects the page's console errors and failed scripts, to show when a test fails.
export function watchConsole(page) {
    const lines = [];
    page.on('console', (m) => {
        if (m.type() === 'error' || m.type() === 'warning') lines.push(`${m.type()}: ${m.text()}`);
    });
    page.on('pageerror', (e) => lines.push(`pageerror: ${e.message}`));
    return lines;
}
