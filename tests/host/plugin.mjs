// host-plugin: the real host, pinned, with the marketplace that `make plugin` builds (BUILD_DIR/plugin-marketplace).
//   node tests/host/plugin.mjs --build-dir BUILD_DIR
// A perch set up for a fixed session gets a deferred message; one -p run of that session must carry it to the model
// in a hook's context, leave it delivered, and not wait on the Stop hook. Mail sent during a tool call reaches the
// model with that tool's result. The README's install and uninstall commands work as printed. One interactive session
// (in tmux) is woken by mail before anything is typed, has its waiter listed and stopped, shows the user a notice of
// mail handed to the model, and keeps its perch across /clear.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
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
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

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

// One interactive session, in the order a user meets it: the perch is set up for the session before the host starts.
// (a) Mail sent before anything is typed starts a turn: the waiter the SessionStart hook started hands the framed
// message to the model. (b) The waiter the Stop hook starts afterwards is shown by `vorn list --online` and ended by
// `vorn stop`; mail sent then is queued. (c) The prompt typed next carries that mail to the model, framed, and the
// screen shows the one-line notice, which the model never gets. (d) After /clear the perch belongs to the new
// session, and mail sent to it starts a turn of that new conversation.
test('an interactive session is woken from its start, its waiter can be stopped, /clear keeps its perch', async () => {
    assert.ok(fs.existsSync(path.join(marketplace, '.claude-plugin', 'marketplace.json')), 'run `make plugin` first');
    const started = Date.now();
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-host-plugin-home-'));
    const firstSession = randomUUID();
    const run = (argv, { input = '', extra = {} } = {}) =>
        spawnSync(vorn, argv, { input, env: { ...process.env, KIV_HOME: home, ...extra }, encoding: 'utf8', timeout: 30_000 });
    const setup = run(['setup', 'alpha'], { extra: { VORN_SESSION_ID: firstSession } });
    assert.equal(setup.status, 0, setup.stderr);
    const send = (body) => {
        const sent = run(['send', 'alpha', 'bob'], { input: body });
        assert.equal(sent.status, 0, sent.stderr);
        return sent.stderr;
    };
    // The pid `vorn list --online` shows for alpha, when alpha is online.
    const listedPid = () => {
        const m = /^alpha\s+\S+\s+\S+\s+(\d+)\s/m.exec(run(['list', '--online']).stdout);
        return m ? Number(m[1]) : null;
    };
    const commandOf = (pid) => {
        try {
            return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean);
        } catch {
            return null; // gone
        }
    };
    // The plugin's hook command `.../bin/vorn <command>`, running as process `pid`.
    const isHook = (pid, command) => {
        const argv = commandOf(pid);
        return argv !== null && argv.at(-1) === command && argv.at(-2)?.endsWith('/bin/vorn');
    };
    const isWaiter = (pid) => isHook(pid, 'hook-check');
    // Mail sent while the session-start hook runs is handed over in its context, which starts no turn: the waiter
    // is tried only once that hook is done. Its exports file for the session shows that it ran (the host starts
    // it beside the waiter, so it may not have begun yet when the waiter listens); then no such process is left.
    const sessionStartDone = (sessionId) =>
        fs.existsSync(path.join(host.dirs.config, 'session-env', sessionId, 'sessionstart-hook-0.sh')) &&
        !fs.readdirSync('/proc').some((entry) => /^\d+$/.test(entry) && isHook(entry, 'plugin-session-start'));
    const frame = (body) => `--- [INCOMING] message from bob ---\n${body}`;
    // The session a request is for, as the host says in its metadata.
    const sessionOf = (request) => JSON.parse(request.body.metadata.user_id).session_id;
    const sessionOfAlpha = () => {
        try {
            return JSON.parse(fs.readFileSync(path.join(home, 'vornery', 'alpha', 'info.json'), 'utf8')).session_id;
        } catch {
            return null; // being rewritten
        }
    };

    let replies = 0;
    const host = await h.openHost({
        buildDir, name: 'interactive-life', marketplace, pluginKey: 'kiv@lumbry', env: { KIV_HOME: home },
        choose: (body) => (h.isConversationRequest(body) ? { text: `stand-in reply ${++replies}` } : undefined),
    });
    const conversation = () => host.collect().conversation;
    // The first conversation request after `before` that contains `needle`.
    const requestWith = (before, needle) => conversation().slice(before).find((q) => h.findText(q.body, needle).length > 0);
    const term = host.terminal({ sessionId: firstSession });
    const steps = [];
    const step = (what) => steps.push(`${what} ${((Date.now() - started) / 1000).toFixed(1)}s`);
    let ok = false;
    try {
        // (a) Nothing typed: the waiter started with the session listens, and mail wakes the session.
        const startWaiter = await term.waitFor('the waiter started with the session', () => {
            const pid = listedPid();
            return pid && isWaiter(pid) ? pid : null;
        });
        assert.equal(conversation().length, 0, 'no turn before the mail: this waiter is the SessionStart hook\'s');
        await term.waitFor('the session-start hook to finish', () => sessionStartDone(firstSession));
        step('session-start waiter listed');
        const wakeBody = `wake-up note ${randomUUID()}`;
        assert.match(send(wakeBody), /sent to alpha \(woken\)/);
        const woken = await term.waitFor('a turn started by the mail', () => requestWith(0, wakeBody), { timeoutMs: 60_000 });
        const wakeHits = h.findText(woken.body, frame(wakeBody));
        assert.equal(wakeHits.length, 1, `the framed message once: ${JSON.stringify(wakeHits.map((x) => x.where))}`);
        assert.equal(wakeHits[0].role, 'user');
        // The host names the hook whose exit woke the session.
        assert.ok(wakeHits[0].text.includes(`from command "SessionStart:startup": ${frame(wakeBody)}`), wakeHits[0].text);
        assert.equal(conversation().indexOf(woken), 0, 'the first turn of the session');
        assert.equal(sessionOf(woken), firstSession);
        step('woken');

        // (b) The Stop hook's waiter: listed, then stopped; mail sent afterwards waits.
        await term.waitFor('the reply on the screen', () => term.screen().includes('stand-in reply 1'));
        const stopWaiter = await term.waitFor('the waiter started at the end of the turn', () => {
            const pid = listedPid();
            return pid && pid !== startWaiter && isWaiter(pid) ? pid : null;
        });
        assert.equal(commandOf(startWaiter), null, 'the waiter that woke the session has ended');
        const stopped = run(['stop', 'alpha']);
        assert.equal(stopped.status, 0, stopped.stderr);
        assert.equal(stopped.stdout, 'alpha\n');
        assert.match(stopped.stderr, new RegExp(`stopped alpha \\(signalled pid ${stopWaiter}\\)`));
        await term.waitFor('the stopped waiter to end', () => commandOf(stopWaiter) === null, { timeoutMs: 10_000 });
        assert.equal(listedPid(), null, 'alpha is no longer online');
        const queuedBody = `queued note ${randomUUID()}`;
        assert.match(send(queuedBody), /sent to alpha \(queued: no listener\)/);
        step('waiter stopped');

        // (c) A typed prompt: the mail goes to the model framed in the prompt's context; the user sees the notice.
        const notice = 'vorn: 1 message for alpha from bob';
        const before = conversation().length;
        await term.type('Anything new?');
        const prompted = await term.waitFor('the prompt\'s request', () => requestWith(before, 'Anything new?'));
        assert.equal(conversation().indexOf(prompted), before, 'the mail sent while nobody listened started no turn');
        const promptHits = h.findText(prompted.body, frame(queuedBody));
        assert.equal(promptHits.length, 1, `the framed message once: ${JSON.stringify(promptHits.map((x) => x.where))}`);
        assert.equal(promptHits[0].role, 'system');
        assert.match(promptHits[0].text, /(^|\n\n)UserPromptSubmit hook additional context: vorn: mail for alpha /);
        const screen = await term.waitFor('the notice on the screen', () => {
            const s = term.screen();
            return s.includes('stand-in reply 2') && s;
        });
        term.screen('notice');
        assert.match(screen, new RegExp(`UserPromptSubmit says: ${notice}\\s*$`, 'm'));
        assert.ok(!screen.includes(queuedBody), 'the body is not on the screen');
        step('notice shown');

        // (d) /clear: the perch goes to the new session, and mail sent to it starts a turn of the new conversation.
        await term.waitFor('the waiter after the prompt', () => {
            const pid = listedPid();
            return pid && pid !== stopWaiter && isWaiter(pid) ? pid : null;
        });
        const beforeClear = conversation().length;
        await term.type('/clear');
        const newSession = await term.waitFor('the perch to move to the new session', () => {
            const id = sessionOfAlpha();
            return id !== firstSession && id;
        });
        await term.waitFor('a waiter listening for alpha', () => isWaiter(listedPid()));
        await term.waitFor('the new session\'s session-start hook to finish', () => sessionStartDone(newSession));
        assert.equal(conversation().length, beforeClear, '/clear itself started no turn');
        const afterClearBody = `after-clear note ${randomUUID()}`;
        assert.match(send(afterClearBody), /sent to alpha \(woken\)/);
        const cleared = await term.waitFor('a turn of the new session', () => requestWith(beforeClear, afterClearBody), { timeoutMs: 60_000 });
        assert.equal(sessionOf(cleared), newSession, 'the host sent it for the new session');
        assert.equal(h.findText(cleared.body, frame(afterClearBody)).length, 1);
        const intro = `vorn messaging is on for this session (${newSession}).\nPerches of this session:\n- alpha `;
        assert.equal(h.findText(cleared.body, intro).length, 1, 'the new session was told its perch');
        for (const earlier of [wakeBody, queuedBody, 'Anything new?'])
            assert.equal(h.findText(cleared.body, earlier).length, 0, `the cleared conversation is gone (${earlier})`);
        // The cleared session's waiter let go at the /clear; the new session's own waiter woke it.
        const by = /blocking error from command "([^"]+)": --- \[INCOMING\]/.exec(h.findText(cleared.body, frame(afterClearBody))[0].text);
        assert.equal(by?.[1], 'SessionStart:clear', 'the new session\'s own waiter delivered it');
        step('woken after /clear');

        // Nothing said on the screen ever reached the model.
        for (const q of host.collect().messages) assert.equal(h.findText(q.body, notice).length, 0, `request ${q.seq}`);
        const lastListed = await term.waitFor('a waiter after the new session\'s turn', () => {
            const pid = listedPid();
            return term.screen().includes('stand-in reply 3') && isWaiter(pid) && pid;
        });
        term.screen('before-exit');
        assert.equal(await term.exit(), true, '/exit ended the host');
        // No waiter outlives the host (at /exit the host itself sends its background hooks SIGTERM).
        for (const until = Date.now() + 10_000; isWaiter(lastListed) && Date.now() < until; ) await sleep(200);
        assert.equal(isWaiter(lastListed), false, `the waiter ${lastListed} ended with the host`);
        ok = true;
    } finally {
        if (term.alive()) {
            term.screen('last');
            await term.exit();
        }
        await host.close();
        console.log(`# interactive-life: ${steps.join(', ')}; test ${(Date.now() - started) / 1000}s, ${host.collect().requests.length} request(s)`);
        if (ok && process.env.VORN_HOST_E2E_KEEP !== '1') {
            host.cleanup();
            fs.rmSync(home, { recursive: true, force: true });
        } else {
            console.log(`# interactive-life: kept ${host.dirs.root} and ${home}`);
        }
    }
});
