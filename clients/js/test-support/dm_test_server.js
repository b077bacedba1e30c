// A real dm_server process for the client's tests: a fresh temporary folder with an
// initialization file (standalone, loopback, free ports, repository folders and log inside the
// folder), the server started on it, and a wait until its port accepts connections. stop() kills
// the process and removes the folder.

import {spawn} from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

/** The server binary: DM_SERVER_BIN, else build/dm_server of the repository. */
export function serverBinary() {
    return process.env.DM_SERVER_BIN ?? path.resolve(here, '../../../build/dm_server');
}

/** A TCP port on 127.0.0.1 that was free a moment ago. */
export function freeLoopbackPort() {
    return new Promise((resolve, reject) => {
        const server = net.createServer();
        server.once('error', reject);
        server.listen(0, '127.0.0.1', () => {
            const {port} = server.address();
            server.close(() => resolve(port));
        });
    });
}

/** Resolves true once a connection to the port succeeds, false when it is refused. */
function accepts(port) {
    return new Promise((resolve) => {
        const socket = net.connect({host: '127.0.0.1', port});
        socket.once('connect', () => {
            socket.destroy();
            resolve(true);
        });
        socket.once('error', () => resolve(false));
    });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * Starts a server. options.binary replaces serverBinary(); options.http adds a free "http_port";
 * options.edit(ini) may change the initialization document before it is written. Resolves with
 * { port, httpPort, folder, stdout(), logText(), stop() } once the TCP port accepts connections;
 * rejects when the server ends first or does not listen within options.timeoutMs.
 */
export async function startServer(
    {binary = serverBinary(), http = false, edit, timeoutMs = 60000} = {}) {
    if (!fs.existsSync(binary))
        throw new Error(`no server binary at ${binary} (set DM_SERVER_BIN)`);
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'dm-client-test-'));
    fs.mkdirSync(path.join(folder, 'repository'));
    fs.mkdirSync(path.join(folder, 'tables'));
    const port = await freeLoopbackPort();
    const httpPort = http ? await freeLoopbackPort() : undefined;
    const ini = {
        server_mode: 'standalone',
        server_id: 'dm_client_test_server',
        port,
        bind_address: '127.0.0.1',
        request_parallel_max_num: 4,
        repository: {
            persisitent_data_url: path.join(folder, 'repository'),
            table_data_url: path.join(folder, 'tables'),
        },
        log: {level: 'debug', file_url: path.join(folder, 'dm_server')},
    };
    if (http) ini.http_port = httpPort;
    edit?.(ini);
    const iniFile = path.join(folder, 'dm_server.ini.json');
    fs.writeFileSync(iniFile, JSON.stringify(ini));

    const child = spawn(binary, ['-i', iniFile], {cwd: folder, stdio: ['ignore', 'pipe', 'pipe']});
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (text) => (stdout += text));
    child.stderr.setEncoding('utf8').on('data', (text) => (stderr += text));
    let exited = false;
    const exit = new Promise((resolve) => {
        child.once('exit', (code, signal) => {
            exited = true;
            resolve({code, signal});
        });
        child.once('error', (error) => {
            exited = true;
            stderr += String(error);
            resolve({code: null, signal: null});
        });
    });

    const server = {
        port,
        httpPort,
        folder,
        stdout: () => stdout,
        logText() {
            return fs.readdirSync(folder)
                .filter((name) => name.startsWith('dm_server') && name.endsWith('.log'))
                .map((name) => fs.readFileSync(path.join(folder, name), 'utf8'))
                .join('');
        },
        /** Resolves once the server process has ended (on its own or by stop). */
        exited: exit,
        async stop() {
            if (!exited) {
                child.kill('SIGKILL');
                await exit;
            }
            fs.rmSync(folder, {recursive: true, force: true});
        },
    };

    // The server prints "port=<n>" just before it listens; then wait until the port accepts.
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline) {
        if (exited) break;
        if (stdout.includes(`port=${port}`) && (await accepts(port))) return server;
        await sleep(20);
    }
    const reason = exited ? 'ended' : 'did not listen in time';
    await server.stop();
    throw new Error(`${binary} ${reason}; stdout: ${stdout} stderr: ${stderr}`);
}

/**
 * Resolves true once the server's HTTP port accepts connections, false when it does not within
 * `timeoutMs` (a binary without HTTP support ignores "http_port").
 */
export async function httpListening(server, timeoutMs = 3000) {
    const deadline = Date.now() + timeoutMs;
    do {
        if (await accepts(server.httpPort)) return true;
        await sleep(50);
    } while (Date.now() < deadline);
    return false;
}
