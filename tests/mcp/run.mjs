// mcp-client: BUILD_DIR/vorn-mcp driven by the official MCP TypeScript SDK client (pinned in package.json beside
// this file; `make mcp-client` installs it into BUILD_DIR/mcp-client), with BUILD_DIR/vorn on the other side, and by
// raw JSON-RPC lines over a bare child process where the SDK would not send them.
//   node tests/mcp/run.mjs --build-dir BUILD_DIR [NAME-SUBSTRING...]
// Each case runs in a private KIV_HOME and prints `ok NAME` or `FAILED NAME: why`; any failure exits 1.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const argv = process.argv.slice(2);
const at = argv.indexOf('--build-dir');
if (at < 0 || !argv[at + 1]) {
    console.error('usage: node tests/mcp/run.mjs --build-dir BUILD_DIR [NAME-SUBSTRING...]');
    process.exit(64);
}
const buildDir = path.resolve(argv[at + 1]);
const only = argv.filter((_, i) => i !== at && i !== at + 1);
const VORN = path.join(buildDir, 'vorn');
const MCP = path.join(buildDir, 'vorn-mcp');
const SDK = path.join(buildDir, 'mcp-client', 'node_modules', '@modelcontextprotocol', 'sdk', 'dist', 'esm');
for (const f of [VORN, MCP, SDK])
    if (!fs.existsSync(f)) {
        console.error(`FAILED setup: ${f} is missing (build vorn and vorn-mcp; \`make mcp-client\` installs the SDK)`);
        process.exit(1);
    }
const sdk = async (file) => import(pathToFileURL(path.join(SDK, file)).href);
const { Client } = await sdk('client/index.js');
const { StdioClientTransport } = await sdk('client/stdio.js');

const REVISIONS = ['2025-11-25', '2025-06-18', '2025-03-26'];
const NEWEST = REVISIONS[0];
const VERSION = spawnSync(VORN, ['--version'], { encoding: 'utf8' }).stdout.trim().replace(/^vorn /, '');
// The tools' argument and result fields: [input properties, required inputs, result properties].
const TOOLS = {
    claim: [['mode', 'perch', 'session_id'], ['perch'], ['created', 'perch', 'session_id', 'waiting']],
    send: [['body', 'deferred', 'from', 'to'], ['body', 'to'], ['deferred', 'doorbell', 'from', 'to']],
    inbox: [['perch'], [], ['framed', 'messages', 'more_waiting']],
    wait: [['perch', 'timeout_seconds'], [], ['senders', 'timed_out', 'waiting']],
    list: [['online_only'], [], ['perches']],
    alarm: [['body', 'perch', 'when'], ['body', 'perch', 'when'], ['body', 'due', 'perch']],
};
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const frame = (from, body) => `--- [INCOMING] message from ${from} ---\n${body}`;
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-mcp-client-'));

// One case's world: a private home, the vorn CLI, MCP sessions and raw children, all ended by close().
class World {
    constructor(name) {
        this.home = fs.mkdtempSync(path.join(root, `${name.replace(/\W+/g, '-').slice(0, 30)}-`));
        // Nothing of the caller's session may leak in: only what each command is given.
        this.env = { PATH: process.env.PATH, HOME: this.home, LANG: 'C.UTF-8', TMPDIR: os.tmpdir(), KIV_HOME: this.home };
        this.closers = [];
        this.logs = [];
    }
    vorn(args, { input = '', env = {} } = {}) {
        const r = spawnSync(VORN, args, { input, env: { ...this.env, ...env }, encoding: 'utf8', timeout: 10_000 });
        return { status: r.status, stdout: r.stdout, stderr: r.stderr };
    }
    ok(args, opts) {
        const r = this.vorn(args, opts);
        assert.equal(r.status, 0, `vorn ${args.join(' ')}: status ${r.status}: ${r.stderr}`);
        return r;
    }
    // `vorn list` as { id: { column: value } }, cut at the header's column starts. With no perch yet (a poller still
    // setting up its own) the table is empty: vorn says so on stderr and prints no header.
    listing() {
        const [head, ...rows] = this.ok(['list']).stdout.split('\n').filter(Boolean);
        if (head === undefined) return {};
        const cols = [...head.matchAll(/\S+/g)].map((m) => [m[0], m.index]);
        const table = {};
        for (const row of rows) {
            const r = Object.fromEntries(cols.map(([name, from], i) => [name, row.slice(from, cols[i + 1]?.[1]).trim()]));
            table[r.ID] = r;
        }
        return table;
    }
    // A background `vorn poll ID --setup`, resolved once its listener answers.
    async poller(id) {
        const child = spawn(VORN, ['poll', id, '--setup'], { env: this.env, stdio: ['ignore', 'pipe', 'pipe'] });
        let out = '';
        child.stdout.on('data', (d) => (out += d));
        const exited = new Promise((resolve) => child.on('close', (code) => resolve({ code, out })));
        this.closers.push(() => child.exitCode === null && child.kill('SIGKILL'));
        for (let i = 0; i < 100 && this.listing()[id]?.ONLINE !== 'yes'; i++) await sleep(50);
        assert.equal(this.listing()[id]?.ONLINE, 'yes', `vorn poll ${id} listens`);
        return { child, exited };
    }
    // An SDK session asking for `revision`. The SDK client always asks for its newest revision, so its initialize is
    // rewritten on the way out; every message both ways is kept (transport.sent, transport.received).
    async open({ revision = NEWEST, env = {}, args = [] } = {}) {
        const transport = new Recording({ command: MCP, args, env: { ...this.env, ...env }, stderr: 'pipe' }, revision);
        let stderr = '';
        transport.stderr.on('data', (d) => (stderr += d));
        const client = new Client({ name: 'vorn-mcp-e2e', version: '1.0.0' });
        const errors = [];
        client.onerror = (e) => errors.push(String(e));
        await client.connect(transport);
        const init = transport.received.find((m) => m.id === transport.sent.find((s) => s.method === 'initialize').id);
        // Listing the tools makes the client check every structuredContent against its tool's outputSchema.
        const { tools } = await client.listTools();
        this.logs.push(() => stderr.trim() && `vorn-mcp stderr: ${stderr.trim()}`);
        this.closers.push(async () => {
            await client.close();
            assert.deepEqual(errors, [], 'the client saw no protocol errors');
        });
        const call = (name, args = {}, options) => client.callTool({ name, arguments: args }, undefined, options);
        // A successful call: { data: its structuredContent, text: its one text block }.
        const result = async (name, args, options) => {
            const r = await call(name, args, options);
            assert.ok(!r.isError, `${name} ${JSON.stringify(args)} failed: ${r.content?.[0]?.text}`);
            assert.deepEqual(r.content.map((c) => c.type), ['text'], `${name}: one text block`);
            return { data: r.structuredContent, text: r.content[0].text };
        };
        return { client, transport, init: init.result, tools, call, result };
    }
    // vorn-mcp on bare pipes: write() sends a line as given, take() returns the next message it wrote.
    raw({ args = [], env = {} } = {}) {
        const child = spawn(MCP, args, { env: { ...this.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
        const queue = [];
        let buf = '';
        let stderr = '';
        child.stdout.on('data', (d) => {
            buf += d;
            for (let i; (i = buf.indexOf('\n')) >= 0; buf = buf.slice(i + 1)) {
                const line = buf.slice(0, i);
                try {
                    queue.push(JSON.parse(line));
                } catch {
                    queue.push({ notJson: line });
                }
            }
        });
        child.stderr.on('data', (d) => (stderr += d));
        child.stdin.on('error', () => {});
        const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
        this.logs.push(() => stderr.trim() && `raw vorn-mcp stderr: ${stderr.trim()}`);
        this.closers.push(() => child.exitCode === null && child.signalCode === null && child.kill('SIGKILL'));
        const take = async (ms = 3000) => {
            for (const end = Date.now() + ms; !queue.length && Date.now() < end; ) await sleep(10);
            assert.ok(queue.length, `vorn-mcp answered within ${ms} ms`);
            const m = queue.shift();
            assert.equal(m.jsonrpc, '2.0', `a JSON-RPC message on stdout: ${JSON.stringify(m).slice(0, 200)}`);
            return m;
        };
        let id = 0;
        const handle = {
            child,
            exited,
            queue,
            stderr: () => stderr,
            write: (line) => child.stdin.write((typeof line === 'string' ? line : JSON.stringify(line)) + '\n'),
            take,
            // One request and its response (nothing else may come first).
            request: async (method, params) => {
                const rid = ++id;
                handle.write({ jsonrpc: '2.0', id: rid, method, ...(params === undefined ? {} : { params }) });
                const m = await take();
                assert.equal(m.id, rid, `the answer to ${method}: ${JSON.stringify(m)}`);
                return m;
            },
            initialize: async (protocolVersion = NEWEST) => {
                const m = await handle.request('initialize', { protocolVersion, capabilities: {}, clientInfo: { name: 'raw', version: '0' } });
                handle.write({ jsonrpc: '2.0', method: 'notifications/initialized' });
                return m.result;
            },
        };
        return handle;
    }
    // Ends everything the case started; throws the first failure among them after all have run.
    async close() {
        let first = null;
        for (const c of this.closers.reverse()) await Promise.resolve().then(c).catch((e) => (first ??= e));
        if (first) throw first;
    }
}

class Recording extends StdioClientTransport {
    constructor(params, revision) {
        super(params);
        this.revision = revision;
        this.sent = [];
        this.received = [];
    }
    async start() {
        const deliver = this.onmessage;
        this.onmessage = (m) => {
            this.received.push(m);
            deliver?.(m);
        };
        return super.start();
    }
    async send(message, options) {
        if (message.method === 'initialize') message = { ...message, params: { ...message.params, protocolVersion: this.revision } };
        this.sent.push(message);
        return super.send(message, options);
    }
}

// A refusal as a tool result: isError with one sentence of text.
function assertRefused(r, what) {
    assert.equal(r.isError, true, `${what} is refused: ${JSON.stringify(r)}`);
    const text = r.content?.[0]?.text ?? '';
    assert.equal(r.content[0].type, 'text');
    assert.match(text, /^[^\n]{10,300}[.!]$/, `${what}: one sentence: ${JSON.stringify(text)}`);
}

function within(p, ms, what) {
    let timer;
    const late = new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`${what}: not within ${ms} ms`)), ms)));
    return Promise.race([p, late]).finally(() => clearTimeout(timer));
}
const settled = (p) => Promise.race([p.then(() => true, () => true), sleep(0).then(() => false)]);
const elapsed = (t0) => Date.now() - t0;

// ---------------------------------------------------------------------------------------------------------------
const cases = [];
const test = (name, fn) => cases.push({ name, fn });

for (const revision of REVISIONS)
    test(`handshake at ${revision}`, async (w) => {
        const s = await w.open({ revision });
        assert.equal(s.init.protocolVersion, revision, 'the requested revision is echoed');
        assert.deepEqual(s.init.capabilities, { tools: { listChanged: false } });
        assert.equal(s.init.serverInfo.name, 'vorn');
        assert.equal(s.init.serverInfo.version, VERSION);
        assert.deepEqual(s.tools.map((t) => t.name).sort(), Object.keys(TOOLS).sort());
        for (const tool of s.tools) {
            const [input, required, output] = TOOLS[tool.name];
            assert.equal(tool.inputSchema.type, 'object');
            assert.deepEqual(Object.keys(tool.inputSchema.properties ?? {}).sort(), input, `${tool.name} arguments`);
            assert.deepEqual([...(tool.inputSchema.required ?? [])].sort(), required, `${tool.name} required arguments`);
            if (revision === '2025-03-26') assert.equal(tool.outputSchema, undefined, `${tool.name} has no outputSchema`);
            else assert.deepEqual(Object.keys(tool.outputSchema?.properties ?? {}).sort(), output, `${tool.name} result fields`);
        }
        const timeout = s.tools.find((t) => t.name === 'wait').inputSchema.properties.timeout_seconds;
        assert.deepEqual([timeout.type, timeout.minimum, timeout.maximum], ['integer', 0, 600]);
        const r = await s.call('claim', { perch: 'alpha' });
        assert.ok(!r.isError, r.content[0].text);
        assert.equal('structuredContent' in r, revision !== '2025-03-26', 'structuredContent only after 2025-03-26');
        if (revision !== '2025-03-26') assert.deepEqual(r.structuredContent, { perch: 'alpha', created: true, session_id: null, waiting: 0 });
    });

test('handshake: an unknown revision gets the newest; --channel adds claude/channel', async (w) => {
    const m = w.raw({ args: ['--channel'] });
    const init = await m.initialize('1999-01-01');
    assert.equal(init.protocolVersion, NEWEST);
    assert.deepEqual(init.capabilities, { tools: { listChanged: false }, experimental: { 'claude/channel': {} } });
    assert.deepEqual((await m.request('ping')).result, {});
});


test('claim makes or takes a perch and binds it; inbox hands its mail over once', async (w) => {
    w.ok(['setup', 'dora']);
    w.ok(['send', 'dora', 'bob'], { input: 'for dora' });
    const s = await w.open();
    assert.deepEqual((await s.result('claim', { perch: 'alpha', session_id: 'sess-1' })).data, { perch: 'alpha', created: true, session_id: 'sess-1', waiting: 0 });
    assert.deepEqual((await s.result('claim', { perch: 'dora', session_id: 'sess-1' })).data, { perch: 'dora', created: false, session_id: 'sess-1', waiting: 1 });
    const l = w.listing();
    for (const id of ['alpha', 'dora']) assert.deepEqual([l[id].SESSION, l[id].ONLINE], ['sess-1', 'yes'], `vorn list: ${id}`);

    const first = await s.result('inbox');
    assert.equal(first.data.more_waiting, 0);
    assert.equal(first.data.messages.length, 1, JSON.stringify(first.data));
    const { id, saved_to, ...message } = first.data.messages[0];
    assert.ok(id !== undefined && id !== null, 'the message has an id');
    assert.deepEqual(message, { perch: 'dora', from: 'bob', body: 'for dora' });
    assert.ok(first.text.includes(frame('bob', 'for dora')), `framed in the text: ${first.text}`);
    assert.equal(first.data.framed, first.text, 'the structured result carries the framed text too');
    assert.deepEqual((await s.result('inbox')).data, { messages: [], more_waiting: 0, framed: '' });
    assert.equal(w.listing().dora.PENDING, '0');
});

test('the session id: VORN_SESSION_ID, else CLAUDE_CODE_SESSION_ID, else the claim argument', async (w) => {
    const rows = [
        [{ VORN_SESSION_ID: 'env-vorn', CLAUDE_CODE_SESSION_ID: 'env-host' }, undefined, 'env-vorn'],
        [{ CLAUDE_CODE_SESSION_ID: 'env-host' }, undefined, 'env-host'],
        [{ VORN_SESSION_ID: 'env-vorn' }, 'argument', 'env-vorn'],
        [{}, 'argument', 'argument'],
        [{}, undefined, null],
    ];
    for (const [i, [env, arg, expected]] of rows.entries()) {
        const s = await w.open({ env });
        const perch = `p${i}`;
        const { data } = await s.result('claim', { perch, ...(arg && { session_id: arg }) });
        assert.equal(data.session_id, expected, `${JSON.stringify(env)} with argument ${arg}`);
        assert.equal(w.listing()[perch].SESSION, expected?.slice(0, 8) ?? '-', `vorn list: ${perch}`);
    }
});

test('claim is refused while another listener holds the perch or another session owns it', async (w) => {
    await w.poller('dave');
    const holder = await w.open();
    await holder.result('claim', { perch: 'erin' });
    w.ok(['setup', 'fern'], { env: { VORN_SESSION_ID: 'someone-else' } });
    const s = await w.open();
    for (const [perch, why] of [['dave', 'a vorn poll listens'], ['erin', 'another vorn-mcp holds it'], ['fern', 'bound to another session']])
        assertRefused(await s.call('claim', { perch, session_id: 'mine' }), `claim ${perch} (${why})`);
    const l = w.listing();
    assert.deepEqual([l.dave.ONLINE, l.erin.ONLINE, l.fern.ONLINE, l.fern.SESSION], ['yes', 'yes', 'no', 'someone-'], 'the holders keep their perches');
});

test('send stores in the spool, rings a listener, defers, and names the sender', async (w) => {
    w.ok(['setup', 'bob']);
    const carol = await w.poller('carol');
    const s = await w.open();
    await s.result('claim', { perch: 'alpha' });
    assert.deepEqual((await s.result('send', { to: 'bob', body: 'one' })).data, { to: 'bob', from: 'alpha', deferred: false, doorbell: 'no_listener' });
    assert.deepEqual((await s.result('send', { to: 'carol', body: 'two', from: 'zed' })).data, { to: 'carol', from: 'zed', deferred: false, doorbell: 'woken' });
    const heard = await within(carol.exited, 3000, 'vorn poll carol returns');
    assert.deepEqual(heard, { code: 0, out: frame('zed', 'two') + '\n' });
    assert.deepEqual((await s.result('send', { to: 'bob', body: 'three', deferred: true })).data, { to: 'bob', from: 'alpha', deferred: true, doorbell: 'not_rung' });
    assert.equal(w.listing().bob.PENDING, '1+1d');
    assert.equal(w.ok(['poll', 'bob']).stdout, frame('alpha', 'one') + '\n');
    await s.result('claim', { perch: 'dora' });
    assert.equal((await s.result('send', { to: 'bob', body: 'four' })).data.from, null, 'no default sender with two perches claimed');
});

test('list reports every perch, or only the online ones', async (w) => {
    w.ok(['setup', 'bob']);
    w.ok(['send', 'bob', 'x'], { input: 'one' });
    w.ok(['send', 'bob', 'x', '--deferred'], { input: 'two' });
    const s = await w.open({ env: { VORN_SESSION_ID: 'sess-list' } });
    await s.result('claim', { perch: 'alpha' });
    const { data } = await s.result('list');
    const table = w.listing();
    const seen = Object.fromEntries(data.perches.map(({ id, state, online, waiting, deferred, session_id }) => [id, { state, online, waiting, deferred, session_id }]));
    assert.deepEqual(seen, {
        alpha: { state: table.alpha.STATE, online: true, waiting: 0, deferred: 0, session_id: 'sess-list' },
        bob: { state: table.bob.STATE, online: false, waiting: 1, deferred: 1, session_id: null },
    });
    assert.deepEqual((await s.result('list', { online_only: true })).data.perches.map((p) => p.id), ['alpha']);
});

test('alarm schedules a reminder for the perch', async (w) => {
    const s = await w.open();
    await s.result('claim', { perch: 'alpha' });
    const t0 = Date.now();
    const { data } = await s.result('alarm', { perch: 'alpha', when: '+5m', body: 'stand up' });
    assert.deepEqual([data.perch, data.body], ['alpha', 'stand up']);
    assert.match(data.due, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$/);
    assert.ok(Math.abs(Date.parse(data.due) - (t0 + 300_000)) < 5000, `due ${data.due}, asked at ${new Date(t0).toISOString()}`);
    assert.match(w.listing().alpha.ALARMS, /^1 /);
});

test('wait times out without mail, and with mail waiting returns at once and marks nothing', async (w) => {
    const s = await w.open();
    await s.result('claim', { perch: 'alpha' });
    let t0 = Date.now();
    assert.deepEqual((await s.result('wait', { timeout_seconds: 1 })).data, { waiting: 0, senders: [], timed_out: true });
    assert.ok(elapsed(t0) >= 900 && elapsed(t0) < 2500, `a 1 s wait took ${elapsed(t0)} ms`);
    w.ok(['send', 'alpha', 'bob'], { input: 'b' });
    w.ok(['send', 'alpha', 'carol'], { input: 'c' });
    t0 = Date.now();
    const { data } = await s.result('wait', { perch: 'alpha', timeout_seconds: 30 });
    assert.ok(elapsed(t0) < 1000, `took ${elapsed(t0)} ms`);
    assert.deepEqual({ ...data, senders: [...data.senders].sort() }, { waiting: 2, senders: ['bob', 'carol'], timed_out: false });
    assert.equal(w.listing().alpha.PENDING, '2');
});

test('wait ends promptly on a vorn send from another process; ping is served meanwhile', async (w) => {
    const s = await w.open();
    await s.result('claim', { perch: 'alpha' });
    const waiting = s.result('wait', { timeout_seconds: 30 });
    await sleep(300);
    let t0 = Date.now();
    await s.client.ping();
    assert.ok(elapsed(t0) < 1000, `ping took ${elapsed(t0)} ms during a wait`);
    assert.equal(await settled(waiting), false, 'the wait still blocks');
    t0 = Date.now();
    assert.match(w.ok(['send', 'alpha', 'bob'], { input: 'wake up' }).stderr, /sent to alpha \(woken\)/);
    const { data } = await within(waiting, 3000, 'the wait returns');
    assert.ok(elapsed(t0) < 1000, `the wait returned ${elapsed(t0)} ms after the send`);
    assert.deepEqual(data, { waiting: 1, senders: ['bob'], timed_out: false });

    const inbox = await s.result('inbox');
    assert.deepEqual(inbox.data.messages.map(({ perch, from, body }) => ({ perch, from, body })), [{ perch: 'alpha', from: 'bob', body: 'wake up' }]);
    assert.deepEqual((await s.result('inbox')).data, { messages: [], more_waiting: 0, framed: '' });
    assert.equal(w.listing().alpha.PENDING, '0');
});

test('a wait reports progress; cancelled, it gets no answer and leaves the mail for inbox', async (w) => {
    const s = await w.open();
    await s.result('claim', { perch: 'alpha' });
    const abort = new AbortController();
    const progress = [];
    const waiting = s.call('wait', { timeout_seconds: 30 }, { signal: abort.signal, onprogress: (p) => progress.push(p) });
    for (let i = 0; i < 80 && !progress.length; i++) await sleep(100);
    assert.ok(progress.length, 'a progress notification within 8 s of waiting');
    assert.equal(progress[0].total, 30);
    assert.ok(progress[0].progress > 0 && progress[0].progress < 30, JSON.stringify(progress[0]));
    abort.abort('no longer needed');
    await assert.rejects(waiting);
    const waitId = s.transport.sent.find((m) => m.params?.name === 'wait').id;
    assert.ok(s.transport.sent.some((m) => m.method === 'notifications/cancelled' && m.params.requestId === waitId), 'the client sent notifications/cancelled');
    assert.match(w.ok(['send', 'alpha', 'bob'], { input: 'after the cancel' }).stderr, /sent to alpha \(woken\)/);
    await sleep(300);
    await s.client.ping();
    assert.deepEqual(s.transport.received.filter((m) => m.id === waitId), [], 'no response to the cancelled wait');
    const inbox = await s.result('inbox');
    assert.deepEqual(inbox.data.messages.map(({ from, body }) => [from, body]), [['bob', 'after the cancel']]);
});

test('bad tool arguments give an isError result, an unknown tool -32602', async (w) => {
    w.ok(['setup', 'bob']);
    const s = await w.open();
    await s.result('claim', { perch: 'alpha' });
    const bad = [
        ['claim', {}], ['claim', { perch: 'no/such perch' }], ['claim', { perch: 7 }],
        ['send', { to: 'bob' }], ['send', { to: 'bob', body: 'x', deferred: 'yes' }],
        ['inbox', { perch: 'bob' }], ['wait', { perch: 'bob', timeout_seconds: 0 }],
        ['wait', { timeout_seconds: 601 }], ['wait', { timeout_seconds: -1 }], ['wait', { timeout_seconds: 1.5 }],
        ['alarm', { perch: 'alpha', when: 'someday', body: 'x' }], ['alarm', { perch: 'alpha', when: '+5m' }],
        ['list', { online_only: 'yes' }],
    ];
    for (const [name, args] of bad) assertRefused(await s.call(name, args), `${name} ${JSON.stringify(args)}`);
    await assert.rejects(s.call('no_such_tool', {}), (e) => e.code === -32602);
    const l = w.listing();
    assert.deepEqual([l.bob.PENDING, l.alpha.ALARMS, Object.keys(l).sort()], ['0', '-', ['alpha', 'bob']], 'nothing was sent, scheduled or made');
});

test('malformed input: JSON-RPC errors, and the server keeps serving', async (w) => {
    const m = w.raw();
    await m.initialize();
    const rows = [
        ['{"jsonrpc":"2.0","id":1,"method":', null, -32700],
        ['[{"jsonrpc":"2.0","id":2,"method":"ping"}]', null, -32600, 'batches are not supported'],
        ['{"jsonrpc":"2.0","id":3}', 3, -32600],
        ['{"jsonrpc":"2.0","id":4,"method":"no/such/method"}', 4, -32601],
        ['{"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"no_such_tool","arguments":{}}}', 5, -32602],
        ['{"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"arguments":{}}}', 6, -32602],
        ['{"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"list","arguments":[]}}', 7, -32602],
        ['{"jsonrpc":"2.0","id":8,"method":"tools/call","params":"list"}', 8, -32602],
    ];
    const wrong = [];
    for (const [line, id, code, message] of rows) {
        m.write(line);
        const r = await m.take();
        if (r.id !== id || r.error?.code !== code || !r.error.message?.includes(message ?? '')) wrong.push(`${line} -> ${JSON.stringify(r)}`);
    }
    assert.deepEqual(wrong, [], 'answers not as expected');
    // A notification is never answered, not even an unknown one: the next message is the ping's answer.
    m.write('{"jsonrpc":"2.0","method":"notifications/no_such_thing"}');
    assert.deepEqual((await m.request('ping')).result, {});
    // Lines padded with JSON whitespace: one just under the limit is served, one over it is refused whole.
    const padded = (id, n) => `{"jsonrpc":"2.0","id":"${id}","method":"ping"${' '.repeat(n)}}`;
    m.write(padded('under', 1_000_000));
    assert.deepEqual(await m.take(5000), { jsonrpc: '2.0', id: 'under', result: {} });
    m.write(padded('over', 1 << 20));
    const over = await m.take(5000);
    assert.deepEqual([over.id, over.error?.code], [null, -32600], JSON.stringify(over));
    assert.deepEqual((await m.request('ping')).result, {});
    assert.deepEqual(m.queue, [], 'nothing else was written');
});

test('end of stdin during a wait: the server exits at once, releases its perches and marks nothing', async (w) => {
    const m = w.raw();
    await m.initialize();
    for (const perch of ['alpha', 'beta']) {
        const r = await m.request('tools/call', { name: 'claim', arguments: { perch } });
        assert.ok(r.result && !r.result.isError, JSON.stringify(r));
    }
    w.ok(['send', 'alpha', 'bob'], { input: 'kept' });
    m.write({ jsonrpc: '2.0', id: 'wait', method: 'tools/call', params: { name: 'wait', arguments: { perch: 'beta', timeout_seconds: 30 } } });
    await sleep(300);
    assert.deepEqual(m.queue, [], 'the wait on beta blocks');
    const t0 = Date.now();
    m.child.stdin.end();
    const end = await within(m.exited, 3000, 'vorn-mcp exits');
    assert.ok(elapsed(t0) < 1000, `exited ${elapsed(t0)} ms after the end of stdin`);
    assert.deepEqual(end, { code: 0, signal: null }, m.stderr());
    const l = w.listing();
    assert.deepEqual([l.alpha.PENDING, l.alpha.ONLINE, l.beta.ONLINE], ['1', 'no', 'no']);
    assert.equal(w.ok(['poll', 'alpha']).stdout, frame('bob', 'kept') + '\n', 'the mail is still there and the listener free');
});

// ---------------------------------------------------------------------------------------------------------------
let failed = 0;
const started = Date.now();
for (const c of cases) {
    if (only.length && !only.some((o) => c.name.includes(o))) continue;
    const w = new World(c.name);
    const t0 = Date.now();
    try {
        await within(c.fn(w), 20_000, 'the case');
        await w.close();
        console.log(`ok ${c.name} (${elapsed(t0)} ms)`);
    } catch (e) {
        failed++;
        await w.close().catch(() => {});
        const [first, ...rest] = String(e?.message ?? e).split('\n');
        console.log(`FAILED ${c.name}: ${first}`);
        for (const line of [...rest, ...w.logs.map((log) => log()).filter(Boolean)]) console.log(`#   ${line}`);
    }
}
console.log(`# ${failed ? `${failed} failed` : 'all passed'} in ${(elapsed(started) / 1000).toFixed(1)} s${failed ? `; homes kept in ${root}` : ''}`);
if (!failed) fs.rmSync(root, { recursive: true, force: true });
process.exit(failed ? 1 : 0);
