// host-e2e: the real host, pinned, against the stand-in on 127.0.0.1, with the test plugin in probe-plugin/.
//   node tests/host/run.mjs --build-dir BUILD_DIR
// Needs the pinned host in BUILD_DIR/host (`make host`). Runs in a private network namespace (loopback only).
// VORN_HOST_E2E_KEEP=1 keeps every run directory; a failed test always keeps its own and prints where it is.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import * as h from './harness.mjs';

function buildDirArg() {
    const args = process.argv.slice(2);
    const i = args.indexOf('--build-dir');
    const dir = i >= 0 ? args[i + 1] : args[0];
    if (!dir) {
        console.error('usage: node tests/host/run.mjs --build-dir BUILD_DIR');
        process.exit(64);
    }
    return path.resolve(dir);
}

const buildDir = buildDirArg();
await h.isolateNetwork();

const PLUGIN = path.join(h.HERE, 'probe-plugin');

// One host run with the test plugin; the run directory is removed afterwards unless the check failed.
async function withRun(opts, check) {
    const result = await h.runHost({ buildDir, plugin: PLUGIN, ...opts });
    console.log(`# ${opts.name}: plugin install ${result.install?.seconds}s, -p run ${result.run.seconds}s, whole ${result.seconds}s, ${result.requests.length} request(s) to the stand-in`);
    let ok = false;
    try {
        await check(result);
        ok = true;
    } finally {
        if (ok && process.env.VORN_HOST_E2E_KEEP !== '1') result.cleanup();
        else console.log(`# ${opts.name}: run directory kept: ${result.dirs.root}`);
    }
}

function byEvent(result) {
    const records = h.hookRecords(result.hookFiles);
    const map = {};
    for (const r of records) (map[r.event] ??= []).push(r);
    return { records, map, order: records.map((r) => r.event) };
}

function assertRanCleanly(result, reply) {
    assert.equal(result.run.timedOut, false, 'the -p run timed out');
    assert.equal(result.run.status, 0, `claude -p exited ${result.run.status}: ${result.run.stderr}`);
    assert.equal(result.run.stdout.trim(), reply, 'the -p run printed the stand-in reply');
    assert.deepEqual(result.connects.map((c) => c.path), [], 'the host tried to reach nothing but the base URL');
    const entry = result.installedPlugins?.plugins?.['kiv@lumbry'];
    assert.ok(Array.isArray(entry) && entry.length === 1, 'installed_plugins.json records kiv@lumbry');
    assert.ok(fs.statSync(entry[0].installPath).isDirectory(), 'its installPath exists');
}

test('the pinned host is installed', () => {
    const bin = h.requireHost(buildDir);
    assert.ok(fs.existsSync(bin));
});

test('UserPromptSubmit additionalContext reaches the model request', async () => {
    const marker = `probe-prompt-marker-${randomUUID()}`;
    const sessionMarker = `probe-session-marker-${randomUUID()}`;
    const reply = `stand-in reply ${randomUUID()}`;
    const sessionId = randomUUID();
    const prompt = 'Say hello to the harness.';
    await withRun(
        {
            name: 'prompt-context',
            sessionId,
            prompt,
            turns: [{ text: reply }],
            env: { PROBE_PROMPT_MARKER: marker, PROBE_SESSION_MARKER: sessionMarker, KIV_HOME: '/nonexistent/kiv-home', VORN_SESSION_ID: sessionId },
        },
        (r) => {
            assertRanCleanly(r, reply);
            assert.equal(r.conversation.length, 1, 'one conversation request');
            assert.equal(r.remainingTurns, 0);
            const body = r.conversation[0].body;
            assert.equal(r.conversation[0].headers['x-claude-code-session-id'], sessionId);

            // The prompt is the last text of the first (user) message ...
            const promptHit = h.findText(body, prompt).find((x) => x.role === 'user' && x.text === prompt);
            assert.ok(promptHit, 'the prompt is a user text');
            const promptIndex = promptHit.index;

            // ... and the hook's context is a paragraph of a later message whose role is system, nowhere else.
            const hits = h.hookContextHits(body, 'UserPromptSubmit', marker);
            assert.equal(hits.length, 1, `exactly one place carries the context: ${JSON.stringify(hits.map((x) => x.where))}`);
            assert.equal(hits[0].role, 'system');
            assert.ok(hits[0].index > promptIndex, 'after the prompt');
            assert.equal(h.findText(body, marker).length, 1, 'the marker occurs nowhere else');
            assert.ok(!JSON.stringify(body.system).includes(marker), 'not in the top-level system prompt');

            // SessionStart context lands in the same system-role message, before it.
            const sessionHits = h.hookContextHits(body, 'SessionStart', sessionMarker);
            assert.equal(sessionHits.length, 1);
            assert.equal(sessionHits[0].index, hits[0].index);
            assert.ok(sessionHits[0].text.indexOf(sessionMarker) < sessionHits[0].text.indexOf(marker));

            // What the hooks saw.
            const { map, order } = byEvent(r);
            assert.deepEqual(order, ['SessionStart', 'UserPromptSubmit', 'Stop', 'SessionEnd']);
            const ups = map.UserPromptSubmit[0];
            assert.equal(ups.payload.hook_event_name, 'UserPromptSubmit');
            assert.equal(ups.payload.prompt, prompt);
            assert.equal(ups.payload.session_id, sessionId);
            assert.equal(ups.payload.cwd, r.dirs.project);
            for (const rec of [map.SessionStart[0], ups, map.Stop[0], map.SessionEnd[0]]) {
                assert.equal(rec.payload.session_id, sessionId, `${rec.event} session_id`);
                assert.equal(rec.env.CLAUDE_CODE_ENTRYPOINT, 'sdk-cli', `${rec.event} entry point`);
                assert.equal(rec.env.KIV_HOME, '/nonexistent/kiv-home', `${rec.event} sees the extra environment`);
                assert.equal(rec.env.VORN_SESSION_ID, sessionId);
                assert.equal(rec.env.CLAUDE_PROJECT_DIR, r.dirs.project);
                assert.ok(fs.existsSync(path.join(rec.env.CLAUDE_PLUGIN_ROOT, '.claude-plugin', 'plugin.json')), `${rec.event} CLAUDE_PLUGIN_ROOT is the plugin`);
            }
            assert.equal(map.SessionStart[0].payload.source, 'startup');
            assert.ok(map.SessionStart[0].env.CLAUDE_ENV_FILE, 'SessionStart gets CLAUDE_ENV_FILE');
            assert.equal(ups.env.CLAUDE_ENV_FILE, undefined, 'UserPromptSubmit does not');
            assert.equal(map.Stop[0].payload.last_assistant_message, reply);
        },
    );
});

test('without the hook output no context appears (control)', async () => {
    const reply = `stand-in reply ${randomUUID()}`;
    await withRun({ name: 'no-context', turns: [{ text: reply }], env: {} }, (r) => {
        assertRanCleanly(r, reply);
        const { map } = byEvent(r);
        assert.equal(map.UserPromptSubmit?.length, 1, 'the hook ran');
        for (const req of r.messages) assert.deepEqual(h.findText(req.body, 'hook additional context:'), [], `request ${req.seq} has no hook context`);
    });
});

test('a tool use: PreToolUse and PostToolUse payloads, the tool result goes back', async () => {
    const marker = `probe-prompt-marker-${randomUUID()}`;
    const reply = `stand-in reply ${randomUUID()}`;
    const toolId = `toolu_probe${randomUUID().replaceAll('-', '')}`;
    const command = 'printf "%s" "$PROBE_FROM_ENV_FILE" > "$HOST_E2E_OUT/bash-saw.txt"; echo tool-ran';
    await withRun(
        {
            name: 'tool-use',
            prompt: 'Run the probe command.',
            args: ['--allowedTools', 'Bash'],
            turns: [{ text: 'Running it.', toolUse: { id: toolId, name: 'Bash', input: { command, description: 'probe' } } }, { text: reply }],
            env: { PROBE_PROMPT_MARKER: marker, PROBE_ENV_FILE_VALUE: `from-env-file-${toolId}` },
        },
        (r) => {
            assertRanCleanly(r, reply);
            assert.equal(r.conversation.length, 2, 'two conversation requests');
            const { map, order } = byEvent(r);
            assert.deepEqual(order, ['SessionStart', 'UserPromptSubmit', 'PreToolUse', 'PostToolUse', 'Stop', 'SessionEnd']);
            const pre = map.PreToolUse[0].payload;
            assert.equal(pre.tool_name, 'Bash');
            assert.equal(pre.tool_use_id, toolId);
            assert.deepEqual(pre.tool_input, { command, description: 'probe' });
            const post = map.PostToolUse[0].payload;
            assert.equal(post.tool_use_id, toolId);
            assert.equal(post.tool_response.stdout.trim(), 'tool-ran');
            // The SessionStart hook's line in CLAUDE_ENV_FILE reached the Bash tool's environment.
            assert.equal(r.hookFiles['bash-saw.txt'], `from-env-file-${toolId}`);
            // The second request carries the tool result, and the prompt context is still there.
            const second = r.conversation[1].body;
            const results = second.messages.flatMap((m) => (Array.isArray(m.content) ? m.content : [])).filter((b) => b.type === 'tool_result');
            assert.equal(results.length, 1);
            assert.equal(results[0].tool_use_id, toolId);
            assert.ok(h.contentTexts(results[0].content).join('').includes('tool-ran'));
            assert.equal(h.hookContextHits(second, 'UserPromptSubmit', marker).length, 1);
        },
    );
});

test('interactive: the same context, CLAUDE_CODE_ENTRYPOINT=cli', async () => {
    const marker = `probe-prompt-marker-${randomUUID()}`;
    const reply = `stand-in reply ${randomUUID()}`;
    const sessionId = randomUUID();
    const host = await h.openHost({ buildDir, plugin: PLUGIN, name: 'interactive', turns: [{ text: reply }], env: { PROBE_PROMPT_MARKER: marker } });
    let ok = false;
    try {
        const run = await host.interactive('Say hello interactively.', { sessionId });
        await host.close();
        const r = host.collect();
        console.log(`# interactive: ${run.seconds}s, ${r.requests.length} request(s) to the stand-in: ${r.requests.map((q) => `${q.method} ${q.path}`).join(', ')}`);
        assert.equal(run.timedOut, false, 'the reply arrived');
        assert.equal(run.exited, true, '/exit ended the host');
        assert.ok(run.screen.includes(reply), 'the reply is on the screen');
        assert.equal(r.conversation.length, 1);
        const hits = h.hookContextHits(r.conversation[0].body, 'UserPromptSubmit', marker);
        assert.equal(hits.length, 1);
        assert.equal(hits[0].role, 'system');
        const { map, order } = byEvent(r);
        assert.deepEqual(order, ['SessionStart', 'UserPromptSubmit', 'Stop', 'SessionEnd']);
        for (const rec of Object.values(map).flat()) {
            assert.equal(rec.env.CLAUDE_CODE_ENTRYPOINT, 'cli', `${rec.event} entry point`);
            assert.equal(rec.payload.session_id, sessionId);
        }
        assert.equal(map.SessionEnd[0].payload.reason, 'prompt_input_exit');
        // Interactive, the host also tries other addresses despite the variables; the proxy trap refuses them.
        ok = true;
    } finally {
        await host.close();
        if (ok && process.env.VORN_HOST_E2E_KEEP !== '1') host.cleanup();
        else console.log(`# interactive: run directory kept: ${host.dirs.root}`);
    }
});
