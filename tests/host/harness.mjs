// End-to-end harness for the host application (Claude Code): the pinned host from build/host/, a stand-in of the
// Messages API on 127.0.0.1 that records every request and answers canned replies, a private HOME and config
// directory, a plugin installed through a local marketplace, and one non-interactive `-p` run.
//
// Only Node.js built-ins are used. See README.md beside this file for the API and how to run it.

import { spawn, spawnSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const HERE = path.dirname(fileURLToPath(import.meta.url));

// The one host version the tests run against; package.json and package-lock.json beside this file must agree.
export const PINNED = Object.freeze({
    name: '@anthropic-ai/claude-code',
    version: '2.1.347',
    integrity:
        'sha512-+0F1CvWmu5Rdo3tQdp7VdIOksVmgmFeUYgQwncRtxwmFfJ6ZzNaajEw738TXZyKoLzC8BimuZYYqN7JGIpyOGw==',
});

// A dummy key: long enough for the host to accept it, never valid anywhere.
export const DUMMY_API_KEY = 'sk-ant-api03-vorn-host-e2e-dummy-key-0123456789abcdefghij';

const log = (...a) => console.log('[host-e2e]', ...a);

// ---------------------------------------------------------------------------------------------------------------
// Install check

export function hostPrefix(buildDir) {
    return path.join(path.resolve(buildDir), 'host');
}

export function hostBinary(buildDir) {
    return path.join(hostPrefix(buildDir), 'node_modules', '.bin', 'claude');
}

function readJson(file) {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
}

// The pin recorded in the repository: package.json asks for exactly PINNED.version and the lock file records
// PINNED.integrity for it. Throws when either disagrees.
export function checkRecordedPin(dir = HERE) {
    const pkg = readJson(path.join(dir, 'package.json'));
    const wanted = pkg.dependencies?.[PINNED.name];
    if (wanted !== PINNED.version)
        throw new Error(`${dir}/package.json asks for ${PINNED.name}@${wanted}, the harness pins ${PINNED.version}`);
    const lock = readJson(path.join(dir, 'package-lock.json'));
    const entry = lock.packages?.[`node_modules/${PINNED.name}`];
    if (!entry || entry.version !== PINNED.version || entry.integrity !== PINNED.integrity)
        throw new Error(`${dir}/package-lock.json does not record ${PINNED.name}@${PINNED.version} with the pinned integrity`);
    return { lock };
}

// What is installed under the prefix: null when it is the pinned host, otherwise the reason it is not.
export function installedProblem(buildDir) {
    const prefix = hostPrefix(buildDir);
    const installedLock = path.join(prefix, 'node_modules', '.package-lock.json');
    const manifest = path.join(prefix, 'node_modules', ...PINNED.name.split('/'), 'package.json');
    const bin = hostBinary(buildDir);
    if (!fs.existsSync(manifest) || !fs.existsSync(installedLock) || !fs.existsSync(bin)) return `nothing installed in ${prefix}`;
    if (readJson(manifest).version !== PINNED.version) return `${manifest} is not version ${PINNED.version}`;
    const entry = readJson(installedLock).packages?.[`node_modules/${PINNED.name}`];
    if (entry?.integrity !== PINNED.integrity) return `${installedLock} records another integrity for ${PINNED.name}`;
    for (const f of ['package.json', 'package-lock.json']) {
        const here = path.join(HERE, f);
        const there = path.join(prefix, f);
        if (!fs.existsSync(there) || fs.readFileSync(here, 'utf8') !== fs.readFileSync(there, 'utf8'))
            return `${there} differs from ${here}`;
    }
    const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-host-version-'));
    const ran = spawnSync(bin, ['--version'], { encoding: 'utf8', timeout: 60_000, env: { PATH: process.env.PATH, HOME: scratch, CLAUDE_CONFIG_DIR: scratch, TMPDIR: scratch } });
    fs.rmSync(scratch, { recursive: true, force: true });
    const first = (ran.stdout || '').trim();
    if (ran.status !== 0 || !first.startsWith(`${PINNED.version} `))
        return `${bin} --version said ${JSON.stringify(first)} (status ${ran.status}): ${ran.stderr || ran.error || ''}`;
    return null;
}

// Installs the pinned host into <buildDir>/host with `npm ci` when it is not there yet. npm checks every package
// against the integrity in the lock file; a failed install throws.
export function installHost(buildDir) {
    checkRecordedPin();
    const problem = installedProblem(buildDir);
    if (!problem) {
        log(`${PINNED.name}@${PINNED.version} already installed in ${hostPrefix(buildDir)}`);
        return hostBinary(buildDir);
    }
    log(`installing ${PINNED.name}@${PINNED.version} (${problem})`);
    const prefix = hostPrefix(buildDir);
    fs.rmSync(prefix, { recursive: true, force: true });
    fs.mkdirSync(prefix, { recursive: true });
    for (const f of ['package.json', 'package-lock.json']) fs.copyFileSync(path.join(HERE, f), path.join(prefix, f));
    const started = Date.now();
    const ran = spawnSync('npm', ['ci', '--no-audit', '--no-fund', '--include=optional'], { cwd: prefix, stdio: 'inherit' });
    if (ran.status !== 0) throw new Error(`npm ci in ${prefix} failed (status ${ran.status}${ran.error ? ', ' + ran.error : ''})`);
    const after = installedProblem(buildDir);
    if (after) throw new Error(`after npm ci: ${after}`);
    log(`installed in ${((Date.now() - started) / 1000).toFixed(1)} s`);
    return hostBinary(buildDir);
}

// The host binary, or a thrown error saying why it is not usable. Installs nothing.
export function requireHost(buildDir) {
    checkRecordedPin();
    const problem = installedProblem(buildDir);
    if (problem) throw new Error(`the pinned host is not installed: ${problem}; run \`make host\` (or node ${HERE}/install.mjs ${buildDir})`);
    return hostBinary(buildDir);
}

// ---------------------------------------------------------------------------------------------------------------
// Network isolation: the driver re-runs itself in a fresh network namespace where only loopback exists, so the
// host cannot reach anything but the stand-in whatever it tries.

const NETNS_VAR = 'VORN_HOST_E2E_NETNS';

// Call first thing in a driver. Outside the namespace it re-runs the current script inside one and exits with
// its status (never returns); inside, it checks that loopback is the only interface and returns.
// VORN_HOST_E2E_NETNS=off runs on the machine's own network instead (said loudly, for machines without unshare).
export async function isolateNetwork() {
    const mode = process.env[NETNS_VAR];
    if (mode === 'off') {
        log('WARNING: VORN_HOST_E2E_NETNS=off: running on the shared network (the host is still pointed at 127.0.0.1)');
        return { isolated: false };
    }
    if (mode === 'inside') {
        const names = Object.keys(os.networkInterfaces());
        if (names.length !== 1 || names[0] !== 'lo') throw new Error(`network namespace has interfaces ${names.join(', ')}`);
        log('in a private network namespace: loopback only');
        return { isolated: true };
    }
    const unshareArgs = process.getuid?.() === 0 ? ['--net'] : ['--net', '--map-root-user'];
    const child = spawn(
        'unshare',
        [...unshareArgs, '--', 'sh', '-c', 'ip link set lo up && exec "$0" "$@"', process.execPath, ...process.execArgv, ...process.argv.slice(1)],
        { stdio: 'inherit', env: { ...process.env, [NETNS_VAR]: 'inside' } },
    );
    const code = await new Promise((resolve) => {
        child.on('error', (e) => {
            console.error(`[host-e2e] cannot start unshare: ${e.message} (set ${NETNS_VAR}=off to run without a namespace)`);
            resolve(1);
        });
        child.on('exit', (c, sig) => resolve(sig ? 128 + (os.constants.signals[sig] ?? 0) : c));
    });
    process.exit(code);
}

// ---------------------------------------------------------------------------------------------------------------
// Stand-in of the Messages API

let idCounter = 0;
const newId = (prefix) => `${prefix}_vorn${Date.now().toString(36)}${(++idCounter).toString(36).padStart(6, '0')}`;

// A turn is what the stand-in answers to one Messages request:
//   { text: '...' }                                  a text reply, stop_reason end_turn
//   { toolUse: { name, input, id? }, text?: '...' }  optional text, then a tool_use block, stop_reason tool_use
// normalizeTurn also accepts a bare string as a text turn.
export function normalizeTurn(turn) {
    if (typeof turn === 'string') return { text: turn };
    if (!turn || (turn.text === undefined && !turn.toolUse)) throw new Error(`bad turn ${JSON.stringify(turn)}`);
    return turn;
}

function turnBlocks(turn) {
    const blocks = [];
    if (turn.text !== undefined) blocks.push({ type: 'text', text: String(turn.text) });
    if (turn.toolUse) blocks.push({ type: 'tool_use', id: turn.toolUse.id ?? newId('toolu'), name: turn.toolUse.name, input: turn.toolUse.input ?? {} });
    return blocks;
}

function usage(outputTokens) {
    return { input_tokens: 12, output_tokens: outputTokens, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 };
}

function messageObject(model, blocks) {
    return {
        id: newId('msg'),
        type: 'message',
        role: 'assistant',
        model,
        content: blocks,
        stop_reason: blocks.some((b) => b.type === 'tool_use') ? 'tool_use' : 'end_turn',
        stop_sequence: null,
        usage: usage(8),
    };
}

function sseEvents(model, blocks) {
    const msg = messageObject(model, blocks);
    const events = [['message_start', { type: 'message_start', message: { ...msg, content: [], stop_reason: null, usage: usage(1) } }]];
    blocks.forEach((b, index) => {
        if (b.type === 'text') {
            events.push(['content_block_start', { type: 'content_block_start', index, content_block: { type: 'text', text: '' } }]);
            events.push(['content_block_delta', { type: 'content_block_delta', index, delta: { type: 'text_delta', text: b.text } }]);
        } else {
            events.push(['content_block_start', { type: 'content_block_start', index, content_block: { type: 'tool_use', id: b.id, name: b.name, input: {} } }]);
            events.push(['content_block_delta', { type: 'content_block_delta', index, delta: { type: 'input_json_delta', partial_json: JSON.stringify(b.input) } }]);
        }
        events.push(['content_block_stop', { type: 'content_block_stop', index }]);
    });
    events.push(['message_delta', { type: 'message_delta', delta: { stop_reason: msg.stop_reason, stop_sequence: null }, usage: { output_tokens: 8 } }]);
    events.push(['message_stop', { type: 'message_stop' }]);
    return events.map(([event, data]) => `event: ${event}\ndata: ${JSON.stringify(data)}\n\n`).join('');
}

// The requests of the main conversation: those that offer the model tools. The host's side requests (titles,
// summaries, checks) carry none and get the fallback reply without using up a scripted turn.
export function isConversationRequest(body) {
    return Array.isArray(body?.tools) && body.tools.length > 0;
}

// Starts the stand-in on 127.0.0.1 (port 0 = any free port). `turns` are answered in order to the conversation
// requests; when they run out, or for side requests, `fallback` is answered. `choose(body, entry)` may replace
// that rule entirely by returning a turn. Every request is appended to `requests` (also written to logFile as
// JSON lines when given). CONNECT requests (the host trying to reach anything else through the proxy variables
// the harness sets) are logged and refused.
export async function startStandIn({ turns = [], fallback = { text: 'OK.' }, choose, logFile, port = 0 } = {}) {
    const queue = turns.map(normalizeTurn);
    const requests = [];
    let seq = 0;
    const record = (entry) => {
        requests.push(entry);
        if (logFile) fs.appendFileSync(logFile, JSON.stringify(entry) + '\n');
    };
    const server = http.createServer((req, res) => {
        const chunks = [];
        req.on('data', (c) => chunks.push(c));
        req.on('end', () => {
            const raw = Buffer.concat(chunks).toString('utf8');
            let body = null;
            try {
                body = raw ? JSON.parse(raw) : null;
            } catch {
                body = null;
            }
            const url = new URL(req.url, 'http://127.0.0.1');
            const entry = { seq: ++seq, time: new Date().toISOString(), method: req.method, path: url.pathname, query: url.search, headers: req.headers, body, raw: body === null ? raw : undefined };
            const send = (status, obj, kind) => {
                entry.kind = kind;
                entry.status = status;
                record(entry);
                res.writeHead(status, { 'content-type': 'application/json', 'request-id': newId('req') });
                res.end(JSON.stringify(obj));
            };
            if (req.method === 'POST' && url.pathname === '/v1/messages') {
                let turn;
                if (choose) turn = choose(body, entry);
                if (!turn) turn = isConversationRequest(body) && queue.length ? queue.shift() : fallback;
                turn = normalizeTurn(turn);
                const blocks = turnBlocks(turn);
                entry.kind = 'messages';
                entry.conversation = isConversationRequest(body);
                entry.answered = blocks;
                entry.status = 200;
                record(entry);
                const model = body?.model ?? 'claude-stand-in';
                if (body?.stream) {
                    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache', 'request-id': newId('req') });
                    res.end(sseEvents(model, blocks));
                } else {
                    res.writeHead(200, { 'content-type': 'application/json', 'request-id': newId('req') });
                    res.end(JSON.stringify(messageObject(model, blocks)));
                }
                return;
            }
            if (req.method === 'POST' && url.pathname === '/v1/messages/count_tokens')
                return send(200, { input_tokens: Math.max(1, Math.ceil(raw.length / 4)) }, 'count_tokens');
            if (req.method === 'GET' && url.pathname === '/v1/models') {
                const data = ['claude-sonnet-4-5', 'claude-opus-4-1', 'claude-haiku-4-5'].map((id) => ({ type: 'model', id, display_name: id, created_at: '2025-01-01T00:00:00Z' }));
                return send(200, { data, has_more: false, first_id: data[0].id, last_id: data.at(-1).id }, 'models');
            }
            if (req.method === 'GET' && url.pathname.startsWith('/v1/models/')) {
                const id = decodeURIComponent(url.pathname.slice('/v1/models/'.length));
                return send(200, { type: 'model', id, display_name: id, created_at: '2025-01-01T00:00:00Z' }, 'models');
            }
            if (req.method === 'HEAD' || (req.method === 'GET' && url.pathname === '/')) return send(200, {}, 'probe');
            send(404, { type: 'error', error: { type: 'not_found_error', message: `stand-in: no ${req.method} ${url.pathname}` } }, 'other');
        });
    });
    server.on('connect', (req, socket) => {
        socket.on('error', () => {});
        record({ seq: ++seq, time: new Date().toISOString(), method: 'CONNECT', path: req.url, kind: 'connect', status: 403 });
        socket.end('HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\n\r\n');
    });
    server.on('clientError', (err, socket) => {
        record({ seq: ++seq, time: new Date().toISOString(), kind: 'client-error', error: String(err) });
        socket.destroy();
    });
    await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, '127.0.0.1', resolve);
    });
    const actual = server.address().port;
    let closing = null;
    return {
        port: actual,
        url: `http://127.0.0.1:${actual}`,
        requests,
        remainingTurns: () => queue.length,
        addTurns: (more) => queue.push(...more.map(normalizeTurn)),
        close: () =>
            (closing ??= new Promise((resolve) => {
                server.closeAllConnections?.();
                server.close(() => resolve());
            })),
    };
}

// ---------------------------------------------------------------------------------------------------------------
// Reading what the host sent

// The texts of a message's content (a string or an array of blocks), flattened.
export function contentTexts(content) {
    if (typeof content === 'string') return [content];
    if (!Array.isArray(content)) return [];
    return content.flatMap((b) => (b?.type === 'text' ? [b.text] : b?.type === 'tool_result' ? contentTexts(b.content) : []));
}

// Every place in a Messages request body where `needle` occurs in a text, as { where, index, role?, type?, text }:
// where is 'system[i]' (index -1) or 'messages[i].content[j]' (index i).
export function findText(body, needle) {
    const hits = [];
    const system = typeof body?.system === 'string' ? [{ type: 'text', text: body.system }] : body?.system ?? [];
    system.forEach((b, i) => {
        if (typeof b?.text === 'string' && b.text.includes(needle)) hits.push({ where: `system[${i}]`, index: -1, text: b.text });
    });
    (body?.messages ?? []).forEach((m, i) => {
        const blocks = typeof m.content === 'string' ? [{ type: 'text', text: m.content }] : m.content ?? [];
        blocks.forEach((b, j) => {
            const texts = contentTexts([b]);
            for (const t of texts) if (t.includes(needle)) hits.push({ where: `messages[${i}].content[${j}]`, index: i, role: m.role, type: b.type, text: t });
        });
    });
    return hits;
}

// Where the host put a hook's additionalContext: the host writes it as the paragraph
// "<Event> hook additional context: <text>" into a text of the request. Returns every place it occurs, as
// findText hits (index into messages, or -1 for the top-level system prompt).
export function hookContextHits(body, event, text) {
    const esc = (x) => x.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    const re = new RegExp(`(^|\\n\\n)${esc(event)} hook additional context: ${esc(text)}(\\n\\n|$)`);
    return findText(body, `${event} hook additional context: ${text}`).filter((hit) => re.test(hit.text));
}

// Hook records written by the test plugin (hooks/<ns>-<Event>.json under the run's out dir), in the order they ran.
export function hookRecords(hookFiles) {
    return Object.keys(hookFiles)
        .filter((k) => k.startsWith('hooks/') && k.endsWith('.json'))
        .sort()
        .map((k) => hookFiles[k]);
}

// ---------------------------------------------------------------------------------------------------------------
// Private host environment and one run

function writeJson(file, value) {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, JSON.stringify(value, null, 2) + '\n');
}

function copyDir(from, to) {
    fs.cpSync(from, to, { recursive: true, dereference: false, preserveTimestamps: true });
}

// Runs a command with the given environment, asynchronously (the stand-in lives in this process's event loop).
export function runCommand(cmd, args, { cwd, env, timeoutMs = 180_000, input } = {}) {
    return new Promise((resolve) => {
        const started = Date.now();
        const child = spawn(cmd, args, { cwd, env, stdio: [input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'] });
        let stdout = '';
        let stderr = '';
        let timedOut = false;
        child.stdout.on('data', (d) => (stdout += d));
        child.stderr.on('data', (d) => (stderr += d));
        if (input !== undefined) child.stdin.end(input);
        const timer = setTimeout(() => {
            timedOut = true;
            child.kill('SIGKILL');
        }, timeoutMs);
        child.on('error', (e) => {
            clearTimeout(timer);
            resolve({ status: null, signal: null, stdout, stderr: stderr + String(e), timedOut, seconds: (Date.now() - started) / 1000 });
        });
        child.on('close', (status, signal) => {
            clearTimeout(timer);
            resolve({ status, signal, stdout, stderr, timedOut, seconds: (Date.now() - started) / 1000 });
        });
    });
}

// Lays out a private host environment under `root`:
//   root/home        HOME
//   root/config      CLAUDE_CONFIG_DIR, with .claude.json (onboarding done, key approved, project trusted)
//   root/project     the working directory of every host command
//   root/out         HOST_E2E_OUT: where hooks may write what they saw
//   root/tmp         TMPDIR
export function prepareDirs(root, { apiKey = DUMMY_API_KEY } = {}) {
    fs.rmSync(root, { recursive: true, force: true });
    const dirs = { root, home: path.join(root, 'home'), config: path.join(root, 'config'), project: path.join(root, 'project'), out: path.join(root, 'out'), tmp: path.join(root, 'tmp') };
    for (const d of Object.values(dirs)) fs.mkdirSync(d, { recursive: true });
    // The host resolves the working directory through symlinks when it keys its project table.
    dirs.project = fs.realpathSync(dirs.project);
    writeJson(path.join(dirs.config, '.claude.json'), {
        numStartups: 1,
        hasCompletedOnboarding: true,
        lastOnboardingVersion: PINNED.version,
        customApiKeyResponses: { approved: [apiKey.slice(-20)], rejected: [] },
        projects: {
            [dirs.project]: { allowedTools: [], hasTrustDialogAccepted: true, hasCompletedProjectOnboarding: true, projectOnboardingSeenCount: 1 },
        },
    });
    return dirs;
}

// The environment of every host command: nothing of the calling process but PATH's fixed directories.
export function hostEnv(dirs, standInUrl, { apiKey = DUMMY_API_KEY, env = {}, proxy = true } = {}) {
    const nodeDir = path.dirname(process.execPath);
    const base = {
        PATH: [...new Set([nodeDir, '/usr/local/bin', '/usr/bin', '/bin'])].join(':'),
        HOME: dirs.home,
        LANG: 'C.UTF-8',
        CLAUDE_CONFIG_DIR: dirs.config,
        ANTHROPIC_BASE_URL: standInUrl,
        ANTHROPIC_API_KEY: apiKey,
        CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
        DISABLE_TELEMETRY: '1',
        DISABLE_AUTOUPDATER: '1',
        DISABLE_ERROR_REPORTING: '1',
        HOST_E2E_OUT: dirs.out,
        // The host's scratch files (sockets, notes) stay in the run.
        TMPDIR: dirs.tmp,
    };
    // Anything the host tries to reach besides the base URL goes to the stand-in as a CONNECT and is logged.
    if (proxy) Object.assign(base, { HTTPS_PROXY: standInUrl, HTTP_PROXY: standInUrl, NO_PROXY: '127.0.0.1,localhost' });
    const merged = { ...base, ...env };
    for (const [k, v] of Object.entries(merged)) if (v === undefined || v === null) delete merged[k];
    return merged;
}

// Builds a local marketplace named `marketplaceName` holding a copy of `pluginDir` (whose
// .claude-plugin/plugin.json names the plugin) and returns { dir, pluginName }.
export function makeMarketplace(pluginDir, targetDir, { marketplaceName = 'lumbry' } = {}) {
    const manifest = readJson(path.join(pluginDir, '.claude-plugin', 'plugin.json'));
    const pluginName = manifest.name;
    fs.rmSync(targetDir, { recursive: true, force: true });
    copyDir(pluginDir, path.join(targetDir, 'plugins', pluginName));
    writeJson(path.join(targetDir, '.claude-plugin', 'marketplace.json'), {
        name: marketplaceName,
        owner: { name: 'vorn tests' },
        plugins: [{ name: pluginName, source: `./plugins/${pluginName}`, description: manifest.description ?? pluginName, version: manifest.version }],
    });
    return { dir: targetDir, pluginName, marketplaceName };
}

// Files written by hooks under dirs.out (recursively), as { relative path: content } (JSON parsed when it parses).
export function readOut(outDir) {
    const files = {};
    const walk = (d) => {
        for (const e of fs.readdirSync(d, { withFileTypes: true }).sort((a, b) => a.name.localeCompare(b.name))) {
            const p = path.join(d, e.name);
            if (e.isDirectory()) walk(p);
            else {
                const text = fs.readFileSync(p, 'utf8');
                let value = text;
                try {
                    value = JSON.parse(text);
                } catch {}
                files[path.relative(outDir, p)] = value;
            }
        }
    };
    if (fs.existsSync(outDir)) walk(outDir);
    return files;
}

/**
 * A private host environment with the stand-in running and the plugin installed. Options:
 *   buildDir      the build directory whose host/ holds the pinned host (required)
 *   name          a label for the run directory, <tmp>/vorn-host-e2e-<name>-XXXXXX, left in place for inspection
 *                 (cleanup() removes it)
 *   root          or the run directory itself (emptied first); keep it outside any git repository
 *   plugin        a plugin directory (.claude-plugin/plugin.json, hooks/...): put in a generated marketplace
 *   marketplace   or a ready marketplace directory (.claude-plugin/marketplace.json)
 *   pluginKey     what to install, default '<plugin name>@lumbry' (required with `marketplace`)
 *   marketplaceName  name of the generated marketplace, default 'lumbry'
 *   env           extra environment for every host command (and so for the hooks), e.g. { KIV_HOME, VORN_SESSION_ID };
 *                 a value of undefined removes a default variable
 *   turns         canned replies for the conversation requests, in order (see normalizeTurn); more with addTurns()
 *   fallback      reply once turns run out and for side requests (default text 'OK.')
 *   choose        (body, entry) => turn | undefined, to answer by content instead
 *   setup         async (dirs, env) => void, called after the plugin install
 *   timeoutMs     per host command (default 180 s)
 *   proxy         route other traffic to the stand-in (default true)
 *   apiKey        the dummy key (default DUMMY_API_KEY)
 * Returns { dirs, env, install, standIn, claude(args, label), print(prompt, { sessionId, args, label }),
 *           interactive(prompt, { sessionId, args, until, timeoutMs }), terminal({ sessionId, args, prompt }),
 *           addTurns(turns), collect(), close(), cleanup() }.
 */
export async function openHost(opts) {
    const buildDir = path.resolve(opts.buildDir);
    const claudeBin = requireHost(buildDir);
    // Outside any repository: the host describes the git repository around its working directory to the model.
    const root = opts.root ? path.resolve(opts.root) : fs.mkdtempSync(path.join(os.tmpdir(), `vorn-host-e2e-${opts.name ?? 'run'}-`));
    const dirs = prepareDirs(root, { apiKey: opts.apiKey });
    const standIn = await startStandIn({ turns: opts.turns ?? [], fallback: opts.fallback, choose: opts.choose, logFile: path.join(root, 'requests.jsonl') });
    const env = hostEnv(dirs, standIn.url, { apiKey: opts.apiKey, env: opts.env, proxy: opts.proxy ?? true });
    const timeoutMs = opts.timeoutMs ?? 180_000;
    const transcript = [];
    const labels = new Map();
    // Runs `claude ARGS` in the private environment; output goes to <root>/<label>.out as well.
    const claude = async (args, label = 'claude') => {
        const n = (labels.get(label) ?? 0) + 1;
        labels.set(label, n);
        const file = n === 1 ? `${label}.out` : `${label}-${n}.out`;
        const r = await runCommand(claudeBin, args, { cwd: dirs.project, env, timeoutMs });
        transcript.push({ label, args, ...r });
        fs.writeFileSync(path.join(root, file), `$ claude ${args.join(' ')}\n# status ${r.status} signal ${r.signal} ${r.seconds}s${r.timedOut ? ' TIMED OUT' : ''}\n--- stdout\n${r.stdout}\n--- stderr\n${r.stderr}`);
        return r;
    };
    const mustSucceed = (r, what) => {
        if (r.status !== 0) throw new Error(`${what} failed: status ${r.status}${r.timedOut ? ' (timed out)' : ''} (run directory ${root})\n${r.stdout}\n${r.stderr}`);
    };
    const installedFile = path.join(dirs.config, 'plugins', 'installed_plugins.json');
    const handle = {
        dirs,
        env,
        install: null,
        standIn,
        transcript,
        claude,
        addTurns: (turns) => standIn.addTurns(turns),
        // One non-interactive prompt: claude -p PROMPT --session-id ID ARGS...
        print: (prompt, { sessionId = randomUUID(), args = [], label = 'print-run' } = {}) => claude(['-p', prompt, '--session-id', sessionId, ...args], label),
        // One interactive session in a tmux pane (see interactiveRun).
        interactive: (prompt, options = {}) => interactiveRun(handle, claudeBin, prompt, options),
        // An interactive session in a tmux pane, driven step by step (see openTerminal).
        terminal: (options = {}) => openTerminal(handle, claudeBin, options),
        // What has been recorded so far.
        collect: () => ({
            dirs,
            env,
            install: handle.install,
            transcript,
            requests: standIn.requests,
            messages: standIn.requests.filter((r) => r.kind === 'messages'),
            conversation: standIn.requests.filter((r) => r.kind === 'messages' && r.conversation),
            connects: standIn.requests.filter((r) => r.kind === 'connect'),
            remainingTurns: standIn.remainingTurns(),
            hookFiles: readOut(dirs.out),
            installedPlugins: fs.existsSync(installedFile) ? readJson(installedFile) : null,
        }),
        close: () => standIn.close(),
        cleanup: () => fs.rmSync(root, { recursive: true, force: true }),
    };
    try {
        if (opts.plugin || opts.marketplace) {
            const t0 = Date.now();
            let mp;
            if (opts.marketplace) {
                mp = { dir: path.resolve(opts.marketplace) };
                if (!opts.pluginKey) throw new Error('pluginKey is required with marketplace');
            } else {
                mp = makeMarketplace(path.resolve(opts.plugin), path.join(root, 'marketplace'), { marketplaceName: opts.marketplaceName });
            }
            const key = opts.pluginKey ?? `${mp.pluginName}@${mp.marketplaceName}`;
            mustSucceed(await claude(['plugin', 'marketplace', 'add', mp.dir], 'marketplace-add'), 'claude plugin marketplace add');
            mustSucceed(await claude(['plugin', 'install', key], 'plugin-install'), `claude plugin install ${key}`);
            const installed = fs.existsSync(installedFile) ? readJson(installedFile) : null;
            if (!installed?.plugins?.[key]) throw new Error(`${installedFile} does not record ${key} after the install (run directory ${root})`);
            handle.install = { key, marketplaceDir: mp.dir, seconds: (Date.now() - t0) / 1000 };
        }
        if (opts.setup) await opts.setup(dirs, env);
    } catch (e) {
        await standIn.close();
        throw e;
    }
    return handle;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function tmux(sock, args) {
    return spawnSync('tmux', ['-S', sock, ...args], { encoding: 'utf8', timeout: 30_000 });
}

// `claude --session-id ID ARGS [PROMPT]` in a detached 200x50 tmux pane of its own server (<root>/tmux.sock), with
// the host environment plus TERM and nothing else.
function startPane(handle, claudeBin, prompt, { sessionId, args, term }) {
    const sock = path.join(handle.dirs.root, 'tmux.sock');
    const envArgs = Object.entries({ ...handle.env, TERM: term }).map(([k, v]) => `${k}=${v}`);
    const cmd = ['env', '-i', ...envArgs, claudeBin, '--session-id', sessionId, ...args, ...(prompt === undefined ? [] : [prompt])];
    const opened = tmux(sock, ['new-session', '-d', '-x', '200', '-y', '50', '-c', handle.dirs.project, '--', ...cmd]);
    if (opened.status !== 0) throw new Error(`tmux new-session failed (status ${opened.status}): ${opened.stderr || opened.error}`);
    const alive = () => tmux(sock, ['has-session']).status === 0;
    return { sock, alive };
}

// Starts `claude [--session-id ID] ARGS [PROMPT]` interactively in a detached tmux pane (200x50) with the host
// environment (plus TERM), for a test to drive step by step. Returns
//   { sessionId, type(text), keys(...keys), screen(label?), waitFor(what, check, { timeoutMs, intervalMs }),
//     alive(), exit({ timeoutMs }) }
// type() types the text, then Enter; screen() captures the pane with its scrollback (and, given a label, keeps it
// in <root>/screen-NN-<label>.txt); waitFor() polls check() until it returns something truthy and returns that,
// or throws naming `what` after timeoutMs (keeping the last screen); exit() types /exit and waits for the host to
// end, killing the pane after timeoutMs; it returns whether the host ended by itself. Needs tmux.
function openTerminal(handle, claudeBin, { sessionId = randomUUID(), args = [], prompt, term = 'xterm-256color' } = {}) {
    const { sock, alive } = startPane(handle, claudeBin, prompt, { sessionId, args, term });
    let shots = 0;
    const screen = (label) => {
        const text = alive() ? tmux(sock, ['capture-pane', '-p', '-J', '-S', '-']).stdout : '';
        if (label) fs.writeFileSync(path.join(handle.dirs.root, `screen-${String(++shots).padStart(2, '0')}-${label}.txt`), text);
        return text;
    };
    return {
        sessionId,
        alive,
        screen,
        keys: (...keys) => tmux(sock, ['send-keys', ...keys]),
        type: async (text) => {
            tmux(sock, ['send-keys', '-l', text]);
            await sleep(400); // the prompt box takes the text before Enter submits it
            tmux(sock, ['send-keys', 'Enter']);
        },
        waitFor: async (what, check, { timeoutMs = 30_000, intervalMs = 250 } = {}) => {
            const started = Date.now();
            for (;;) {
                const value = await check();
                if (value) return value;
                if (Date.now() - started > timeoutMs) {
                    screen(`timeout-${what.replace(/[^A-Za-z0-9]+/g, '-').slice(0, 40)}`);
                    throw new Error(`waited ${timeoutMs / 1000} s for ${what} (run directory ${handle.dirs.root})`);
                }
                if (!alive()) throw new Error(`the host ended while waiting for ${what} (run directory ${handle.dirs.root})`);
                await sleep(intervalMs);
            }
        },
        exit: async ({ timeoutMs = 15_000 } = {}) => {
            if (alive()) {
                tmux(sock, ['send-keys', '/exit']);
                await sleep(400);
                tmux(sock, ['send-keys', 'Enter']);
            }
            const exitStart = Date.now();
            while (alive() && Date.now() - exitStart < timeoutMs) await sleep(200);
            const exited = !alive();
            if (!exited) tmux(sock, ['kill-server']);
            return exited;
        },
    };
}

// Starts `claude [--session-id ID] ARGS PROMPT` interactively in a detached tmux pane with the host environment
// (plus TERM), waits until `until(collect())` holds (default: every scripted turn answered and the stand-in quiet
// for a second), captures the screen, types /exit and waits for the host to end (killing the pane after
// exitTimeoutMs). Returns { screen, exited, timedOut, seconds }. Needs tmux.
async function interactiveRun(handle, claudeBin, prompt, { sessionId = randomUUID(), args = [], until, timeoutMs = 60_000, exitTimeoutMs = 15_000, term = 'xterm-256color' } = {}) {
    const started = Date.now();
    const { sock, alive } = startPane(handle, claudeBin, prompt, { sessionId, args, term });
    const done =
        until ??
        ((r) => {
            const last = r.requests.at(-1);
            return r.remainingTurns === 0 && r.conversation.length > 0 && last && Date.now() - Date.parse(last.time) > 1000;
        });
    let timedOut = true;
    while (Date.now() - started < timeoutMs && alive()) {
        if (done(handle.collect())) {
            timedOut = false;
            break;
        }
        await sleep(200);
    }
    const screen = alive() ? tmux(sock, ['capture-pane', '-p']).stdout : '';
    fs.writeFileSync(path.join(handle.dirs.root, 'interactive-screen.txt'), screen);
    if (alive()) tmux(sock, ['send-keys', '/exit', 'Enter']);
    const exitStart = Date.now();
    while (alive() && Date.now() - exitStart < exitTimeoutMs) await sleep(200);
    const exited = !alive();
    if (!exited) tmux(sock, ['kill-server']);
    return { screen, exited, timedOut, seconds: (Date.now() - started) / 1000 };
}

/**
 * One complete host run: openHost(opts), then claude -p PROMPT --session-id ID, then the stand-in is stopped.
 * Further options: sessionId (default a fresh UUID), prompt (default 'Say hello.'), args (extra -p arguments,
 * e.g. ['--allowedTools', 'Bash']).
 * Returns collect()'s record plus { sessionId, run, seconds, cleanup() }: run is the -p run's
 * { status, signal, stdout, stderr, timedOut, seconds }.
 */
export async function runHost(opts) {
    const started = Date.now();
    const host = await openHost(opts);
    const sessionId = opts.sessionId ?? randomUUID();
    try {
        const run = await host.print(opts.prompt ?? 'Say hello.', { sessionId, args: opts.args ?? [] });
        return { ...host.collect(), sessionId, run, seconds: (Date.now() - started) / 1000, cleanup: host.cleanup };
    } finally {
        await host.close();
    }
}
