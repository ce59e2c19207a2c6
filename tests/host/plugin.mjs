// host-plugin: the real host, pinned, with the marketplace that `make plugin` builds (BUILD_DIR/plugin-marketplace).
//   node tests/host/plugin.mjs --build-dir BUILD_DIR
// A perch set up for a fixed session gets a deferred message; one -p run of that session must carry it to the model
// in a hook's context, leave it delivered, and not wait on the Stop hook. Mail sent during a tool call reaches the
// model with that tool's result. The README's install and uninstall commands work as printed.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import * as h from './harness.mjs';

const args = process.argv.slice(2);
const buildDir = path.resolve(args[args.indexOf('--build-dir') + 1] ?? 'build');
await h.isolateNetwork();

const marketplace = path.join(buildDir, 'plugin-marketplace');

// Delivered: nothing is pending for alpha, and the hook has nothing more to hand over.
function assertDelivered(run, sessionId) {
    const listing = run(['list']);
    assert.match(listing, /^alpha\s+\S+\s+\S+\s+\S+\s+\S+\s+0\s/m, listing);
    const again = run(['hook-prompt'], { input: JSON.stringify({ session_id: sessionId, hook_event_name: 'UserPromptSubmit' }) });
    assert.equal(again, '');
}
const vorn = path.join(buildDir, 'vorn');

test('the built plugin hands deferred mail to the model once', async () => {
    assert.ok(fs.existsSync(path.join(marketplace, '.claude-plugin', 'marketplace.json')), 'run `make plugin` first');
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-host-plugin-home-'));
    const sessionId = randomUUID();
    const body = `deferred note ${randomUUID()}`;
    const run = (argv, { input = '', extra = {} } = {}) =>
        execFileSync(vorn, argv, { input, env: { ...process.env, KIV_HOME: home, ...extra }, encoding: 'utf8' });
    run(['setup', 'alpha'], { extra: { VORN_SESSION_ID: sessionId } });
    run(['send', 'alpha', 'bob', '--deferred'], { input: body });

    const reply = `stand-in reply ${randomUUID()}`;
    const result = await h.runHost({
        buildDir, name: 'built-plugin', marketplace, pluginKey: 'kiv@lumbry', sessionId,
        prompt: 'Anything for me?', turns: [{ text: reply }], env: { KIV_HOME: home },
    });
    console.log(`# built-plugin: -p run ${result.run.seconds}s, whole ${result.seconds}s, ${result.requests.length} request(s)`);
    let ok = false;
    try {
        assert.equal(result.run.status, 0, result.run.stderr);
        assert.equal(result.run.stdout.trim(), reply);
        assert.ok(result.run.seconds < 15, `the -p run took ${result.run.seconds}s: the Stop hook must not hold it`);
        assert.equal(result.conversation.length, 1);
        const frame = `--- [INCOMING] message from bob ---\n${body}`;
        // Mail waiting when the session starts is handed over by the SessionStart hook, once; the prompt's
        // hook then has nothing left for it.
        const request = result.conversation[0].body;
        const hits = h.findText(request, body);
        assert.equal(hits.length, 1, `the message occurs once in the request: ${JSON.stringify(hits.map((x) => x.where))}`);
        const intro = `SessionStart hook additional context: vorn messaging is on for this session (${sessionId}).`;
        const at = hits[0].text.indexOf(intro);
        assert.ok(at >= 0, 'in the SessionStart context');
        assert.ok(hits[0].text.indexOf(frame) > at, 'framed, after the intro');
        assert.equal(hits[0].role, 'system');
        assert.equal(h.hookContextHits(request, 'UserPromptSubmit', frame).length, 0);

        assertDelivered(run, sessionId);
        ok = true;
    } finally {
        if (ok && process.env.VORN_HOST_E2E_KEEP !== '1') {
            result.cleanup();
            fs.rmSync(home, { recursive: true, force: true });
        } else {
            console.log(`# built-plugin: kept ${result.dirs.root} and ${home}`);
        }
    }
});

test('mail sent during a tool call reaches the model with its result', async () => {
    assert.ok(fs.existsSync(path.join(marketplace, '.claude-plugin', 'marketplace.json')), 'run `make plugin` first');
    const started = Date.now();
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-host-plugin-home-'));
    const sessionId = randomUUID();
    const body = `tool-time note ${randomUUID()}`;
    const run = (argv, { input = '', extra = {} } = {}) =>
        execFileSync(vorn, argv, { input, env: { ...process.env, KIV_HOME: home, ...extra }, encoding: 'utf8' });
    run(['setup', 'alpha'], { extra: { VORN_SESSION_ID: sessionId } });

    // $VORN comes from the SessionStart hook's lines in CLAUDE_ENV_FILE, as the model would use it.
    const toolId = `toolu_vorn${randomUUID().replaceAll('-', '')}`;
    const command = `echo "${body}" | "$VORN" send alpha bob`;
    const result = await h.runHost({
        buildDir, name: 'tool-mail', marketplace, pluginKey: 'kiv@lumbry', sessionId, env: { KIV_HOME: home },
        prompt: 'Send the note.', args: ['--allowedTools', 'Bash'],
        turns: [{ text: 'Sending it.', toolUse: { id: toolId, name: 'Bash', input: { command, description: 'send a note' } } }, { text: 'Done.' }],
    });
    let ok = false;
    try {
        assert.equal(result.run.status, 0, result.run.stderr);
        assert.equal(result.run.stdout.trim(), 'Done.');
        assert.equal(result.conversation.length, 2);
        const second = result.conversation[1].body;
        const at = second.messages.findIndex((m) => Array.isArray(m.content) && m.content.some((b) => b.type === 'tool_result' && b.tool_use_id === toolId));
        assert.ok(at >= 0, 'the second request carries the tool result');
        const toolResult = second.messages[at].content.find((b) => b.type === 'tool_result');
        assert.notEqual(toolResult.is_error, true, `the send ran: ${JSON.stringify(toolResult.content)}`);

        // The host puts PostToolUse context in a system-role message of its own right after the tool result,
        // as "PostToolUse:<tool> hook additional context: <text>".
        const frame = `--- [INCOMING] message from bob ---\n${body}`;
        const hits = h.findText(second, frame);
        assert.equal(hits.length, 1, `the message occurs once, framed: ${JSON.stringify(hits.map((x) => x.where))}`);
        assert.equal(hits[0].role, 'system');
        assert.equal(hits[0].index, at + 1, 'right after the tool result');
        assert.ok(hits[0].text.startsWith('PostToolUse:Bash hook additional context: vorn: mail for alpha '), hits[0].text);
        assert.ok(hits[0].text.endsWith(`\n\n${frame}`), hits[0].text);

        assertDelivered(run, sessionId);
        ok = true;
    } finally {
        console.log(`# tool-mail: -p run ${result.run.seconds}s, test ${(Date.now() - started) / 1000}s, ${result.requests.length} request(s)`);
        if (ok && process.env.VORN_HOST_E2E_KEEP !== '1') {
            result.cleanup();
            fs.rmSync(home, { recursive: true, force: true });
        } else {
            console.log(`# tool-mail: kept ${result.dirs.root} and ${home}`);
        }
    }
});

// The README's `claude plugin …` lines, run word for word from a directory whose ./build is this build.
test('the README install and uninstall commands work as printed', async () => {
    assert.ok(fs.existsSync(path.join(marketplace, '.claude-plugin', 'marketplace.json')), 'run `make plugin` first');
    const started = Date.now();
    const readme = fs.readFileSync(path.join(h.HERE, '..', '..', 'README.md'), 'utf8');
    const commands = [...readme.matchAll(/^ {4}(claude plugin .*)$/gm)].map((m) => m[1].trim());
    assert.deepEqual(commands, [
        'claude plugin marketplace add ./build/plugin-marketplace',
        'claude plugin install kiv@lumbry',
        'claude plugin uninstall kiv@lumbry',
        'claude plugin marketplace remove lumbry',
    ]);
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-host-plugin-home-'));
    const host = await h.openHost({ buildDir, name: 'readme-install', env: { KIV_HOME: home }, fallback: { text: 'OK.' } });
    fs.symlinkSync(buildDir, path.join(host.dirs.project, 'build'));
    const plugins = path.join(host.dirs.config, 'plugins');
    const readJson = (name) => JSON.parse(fs.readFileSync(path.join(plugins, name), 'utf8'));
    const runAll = async (list) => {
        for (const command of list) {
            const r = await host.claude(command.split(' ').slice(1), command.split(' ').slice(2, 4).join('-'));
            assert.equal(r.status, 0, `${command}: ${r.stdout}${r.stderr}`);
        }
    };
    const intro = 'SessionStart hook additional context: vorn messaging is on for this session';
    const introIn = async () => {
        const before = host.collect().conversation.length;
        const run = await host.print('Hello?');
        assert.equal(run.status, 0, run.stderr);
        const requests = host.collect().conversation.slice(before);
        assert.equal(requests.length, 1);
        return h.findText(requests[0].body, intro).length;
    };
    let ok = false;
    try {
        await runAll(commands.slice(0, 2));
        assert.equal(fs.realpathSync(readJson('known_marketplaces.json').lumbry.installLocation), fs.realpathSync(marketplace));
        assert.ok(readJson('installed_plugins.json').plugins['kiv@lumbry'], 'kiv@lumbry is installed');
        assert.equal(await introIn(), 1, 'the SessionStart hook ran');

        await runAll(commands.slice(2));
        assert.equal(readJson('installed_plugins.json').plugins['kiv@lumbry'], undefined);
        assert.equal(readJson('known_marketplaces.json').lumbry, undefined);
        assert.equal(await introIn(), 0, 'no hook runs after the uninstall');
        ok = true;
    } finally {
        await host.close();
        console.log(`# readme-install: test ${(Date.now() - started) / 1000}s`);
        if (ok && process.env.VORN_HOST_E2E_KEEP !== '1') {
            host.cleanup();
            fs.rmSync(home, { recursive: true, force: true });
        } else {
            console.log(`# readme-install: kept ${host.dirs.root} and ${home}`);
        }
    }
});
