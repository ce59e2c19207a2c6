// host-plugin: the real host, pinned, with the marketplace that `make plugin` builds (BUILD_DIR/plugin-marketplace).
//   node tests/host/plugin.mjs --build-dir BUILD_DIR
// A perch set up for a fixed session gets a deferred message; one -p run of that session must carry it to the model
// in a hook's context, leave it delivered, and not wait on the Stop hook.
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

        // Delivered: nothing is pending, and the hook has nothing more to hand over.
        const listing = run(['list']);
        assert.match(listing, /^alpha\s+\S+\s+\S+\s+\S+\s+\S+\s+0\s/m, listing);
        const again = run(['hook-prompt'], { input: JSON.stringify({ session_id: sessionId, hook_event_name: 'UserPromptSubmit' }) });
        assert.equal(again, '');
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
