// host-mcp: the pinned host with BUILD_DIR/vorn-mcp added as MCP server `vorn` by `claude mcp add`, against the
// stand-in on 127.0.0.1. The model's first turn is a call of mcp__vorn__send; the message must land in bob's spool.
// The server is started through a wrapper that keeps the environment the host gives it, which the test prints.
//   node tests/host/mcp.mjs --build-dir BUILD_DIR
// Needs the pinned host in BUILD_DIR/host (`make host`). VORN_HOST_E2E_KEEP=1 keeps the run directory.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import * as h from './harness.mjs';

const args = process.argv.slice(2);
const buildDir = path.resolve(args[args.indexOf('--build-dir') + 1] ?? 'build');
await h.isolateNetwork();

const VORN = path.join(buildDir, 'vorn');
const MCP = path.join(buildDir, 'vorn-mcp');
const TOOLS = ['alarm', 'claim', 'inbox', 'list', 'send', 'wait'];
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const quote = (s) => `'${s.replaceAll("'", `'\\''`)}'`;

// The environments the wrapper kept, one per server start, as { pid, env } in the order they were written.
function serverStarts(dir) {
    return fs
        .readdirSync(dir)
        .map((f) => ({ f, at: fs.statSync(path.join(dir, f)).mtimeMs }))
        .sort((a, b) => a.at - b.at)
        .map(({ f }) => {
            const pairs = fs.readFileSync(path.join(dir, f), 'utf8').split('\0').filter(Boolean);
            return { pid: Number(path.basename(f, '.env')), env: Object.fromEntries(pairs.map((p) => [p.slice(0, p.indexOf('=')), p.slice(p.indexOf('=') + 1)])) };
        });
}

const alive = (pid) => {
    try {
        process.kill(pid, 0);
        return true;
    } catch {
        return false;
    }
};

test('claude mcp add: the model sends through mcp__vorn__send and the mail lands in the spool', async () => {
    assert.ok(fs.existsSync(MCP), `${MCP} is missing`);
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-host-mcp-home-'));
    const envDir = path.join(home, 'server-env');
    fs.mkdirSync(envDir);
    const wrapper = path.join(home, 'vorn-mcp-wrapper.sh');
    fs.writeFileSync(wrapper, `#!/bin/sh\nenv -0 > ${quote(envDir)}/$$.env\nexec ${quote(MCP)} "$@"\n`, { mode: 0o755 });
    const vornEnv = { PATH: process.env.PATH, HOME: home, LANG: 'C.UTF-8', KIV_HOME: home };
    const vorn = (argv) => spawnSync(VORN, argv, { env: vornEnv, encoding: 'utf8', timeout: 10_000 });

    const marker = `mcp-marker-${randomUUID()}`;
    const reply = `stand-in reply ${randomUUID()}`;
    const toolId = `toolu_mcp${randomUUID().replaceAll('-', '')}`;
    const sessionId = randomUUID();
    const host = await h.openHost({
        buildDir,
        name: 'mcp',
        // All MCP tools in the first request instead of behind the host's tool search.
        env: { KIV_HOME: home, ENABLE_TOOL_SEARCH: 'false' },
        turns: [{ text: 'Sending.', toolUse: { id: toolId, name: 'mcp__vorn__send', input: { to: 'bob', body: marker, from: 'alpha' } } }, { text: reply }],
    });
    let ok = false;
    try {
        const added = await host.claude(['mcp', 'add', '--scope', 'user', 'vorn', '--', wrapper], 'mcp-add');
        assert.equal(added.status, 0, `claude mcp add: ${added.stdout}${added.stderr}`);
        const config = JSON.parse(fs.readFileSync(path.join(host.dirs.config, '.claude.json'), 'utf8'));
        assert.equal(config.mcpServers?.vorn?.command, wrapper, 'the server is recorded in the user configuration');
        const listed = await host.claude(['mcp', 'list'], 'mcp-list');
        assert.match(listed.stdout, /^vorn: .* - ✔ Connected$/m, listed.stdout + listed.stderr);
        assert.equal(vorn(['setup', 'bob']).status, 0);
        const checks = serverStarts(envDir).length;

        const run = await host.print('Send bob the marker.', { sessionId, args: ['--allowedTools', 'mcp__vorn'] });
        await host.close();
        const r = host.collect();
        console.log(`# host-mcp: -p run ${run.seconds}s, ${r.requests.length} request(s) to the stand-in`);
        assert.equal(run.timedOut, false, 'the -p run timed out');
        assert.equal(run.status, 0, `claude -p exited ${run.status}: ${run.stderr}`);
        assert.equal(run.stdout.trim(), reply);
        assert.deepEqual(r.connects.map((c) => c.path), [], 'the host tried to reach nothing but the base URL');
        assert.equal(r.conversation.length, 2, 'the tool call and the answer after its result');
        const offered = r.conversation[0].body.tools.map((t) => t.name).filter((n) => n.startsWith('mcp__vorn__'));
        assert.deepEqual(offered.sort(), TOOLS.map((t) => `mcp__vorn__${t}`));
        const results = r.conversation[1].body.messages.flatMap((m) => (Array.isArray(m.content) ? m.content : [])).filter((b) => b.type === 'tool_result');
        assert.equal(results.length, 1);
        assert.equal(results[0].tool_use_id, toolId);
        assert.notEqual(results[0].is_error, true, `the send failed: ${JSON.stringify(results[0].content)}`);
        const got = h.contentTexts(results[0].content).join('\n');
        console.log(`# host-mcp: the model got: ${got}`);
        assert.match(got, /\bbob\b/, 'the result names the target');

        const polled = vorn(['poll', 'bob']);
        assert.equal(polled.status, 0, polled.stderr);
        assert.equal(polled.stdout, `--- [INCOMING] message from alpha ---\n${marker}\n`, 'bob gets the message from alpha');

        // What the host gives the server it starts for a session (the first start was `claude mcp list`'s check).
        const starts = serverStarts(envDir);
        assert.equal(starts.length, checks + 1, 'the -p run started the server once');
        starts.forEach(({ env }, i) => {
            const label = i < checks ? '`claude mcp list`' : '`claude -p`';
            const extra = Object.keys(env).filter((k) => !(k in host.env)).sort();
            console.log(`# host-mcp: the server started by ${label} got, beyond the host's own environment: ${JSON.stringify(Object.fromEntries(extra.map((k) => [k, env[k]])))}`);
        });
        const { pid, env } = starts.at(-1);
        assert.equal(env.KIV_HOME, home, 'the host passes its environment on');
        // vorn-mcp takes the session id from here when nobody names one.
        assert.equal(env.CLAUDE_CODE_SESSION_ID, sessionId, 'the server sees the session id');
        for (let i = 0; i < 30 && alive(pid); i++) await sleep(100);
        assert.equal(alive(pid), false, `vorn-mcp (pid ${pid}) ended with the host`);
        ok = true;
    } finally {
        await host.close();
        if (ok && process.env.VORN_HOST_E2E_KEEP !== '1') {
            host.cleanup();
            fs.rmSync(home, { recursive: true, force: true });
        } else {
            console.log(`# host-mcp: kept ${host.dirs.root} and ${home}`);
        }
    }
});
