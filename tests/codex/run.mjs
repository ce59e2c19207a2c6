// host-codex: the pinned Codex CLI with this build's hooks.json and vorn-mcp entry (BUILD_DIR/codex/), against a
// stand-in of its model API (the Responses API, streamed) on 127.0.0.1, in a loopback-only network namespace.
//   node tests/codex/run.mjs --build-dir BUILD_DIR
// Needs the pinned Codex in BUILD_DIR/codex-cli (`make codex`). VORN_HOST_E2E_KEEP=1 keeps the run directory.
//
// One session, two runs: `codex exec` claims perch alpha through the MCP server, gets alpha's waiting mail from the
// hook after that tool call, answers bob with the send tool, and goes on with mail that came during its last answer
// (the Stop hook); `codex exec resume` gets mail that came meanwhile from the hook at session start.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { isolateNetwork } from '../host/harness.mjs';
import { pinnedProblem } from '../tools/install-pinned.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const buildDir = path.resolve(args.includes('--build-dir') ? args[args.indexOf('--build-dir') + 1] : 'build');
await isolateNetwork();

const VORN = path.join(buildDir, 'vorn');
const PREFIX = path.join(buildDir, 'codex-cli');
const CODEX = path.join(PREFIX, 'node_modules', '.bin', 'codex');
const log = (...a) => console.log('# host-codex:', ...a);

// Texts of one request's input items of a role ('developer', 'user').
const textsOf = (body, role) =>
    body.input.filter((i) => i.type === 'message' && i.role === role).flatMap((i) => i.content.map((c) => c.text ?? ''));

// The stand-in: every POST /responses is kept and answered by `answer(body)` with one output item (a message or a
// function call) as server-sent events; anything else is a logged 404.
async function startStandIn(answer) {
    const requests = [];
    const others = [];
    let n = 0;
    const server = http.createServer((req, res) => {
        let text = '';
        req.on('data', (chunk) => (text += chunk));
        req.on('end', () => {
            if (req.method !== 'POST' || !req.url.endsWith('/responses')) {
                others.push(`${req.method} ${req.url}`);
                res.writeHead(404).end();
                return;
            }
            const body = JSON.parse(text);
            requests.push(body);
            const step = answer(body);
            const id = `resp_${++n}`;
            const item = step.call
                ? { type: 'function_call', id: `fc_${n}`, call_id: `call_${n}`, namespace: 'mcp__vorn', name: step.call, arguments: JSON.stringify(step.args) }
                : { type: 'message', role: 'assistant', id: `msg_${n}`, content: [{ type: 'output_text', text: step.text }] };
            const usage = { input_tokens: 10, input_tokens_details: null, output_tokens: 5, output_tokens_details: null, total_tokens: 15 };
            res.writeHead(200, { 'content-type': 'text/event-stream' });
            for (const [type, data] of [['response.created', { response: { id } }], ['response.output_item.done', { item }], ['response.completed', { response: { id, usage } }]]) {
                res.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
            }
            res.end();
        });
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    return { port: server.address().port, requests, others, close: () => new Promise((resolve) => server.close(resolve)) };
}

function runCodex(argv, { env, cwd, out }) {
    return new Promise((resolve) => {
        const started = Date.now();
        const child = spawn(CODEX, argv, { env, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
        let output = '';
        child.stdout.on('data', (d) => (output += d));
        child.stderr.on('data', (d) => (output += d));
        const timer = setTimeout(() => child.kill('SIGKILL'), 120_000);
        child.on('close', (status, signal) => {
            clearTimeout(timer);
            fs.writeFileSync(out, `$ codex ${argv.join(' ')}\nstatus ${status} signal ${signal}\n${output}`);
            resolve({ status, signal, output, seconds: ((Date.now() - started) / 1000).toFixed(1) });
        });
    });
}

test('Codex: the hooks hand over mail after a tool call, at the end of a turn and at session start; the send tool stores mail', async () => {
    const problem = pinnedProblem({ here: HERE, name: '@openai/codex', prefix: PREFIX });
    assert.equal(problem, null, `the pinned Codex is not installed (${problem}); run \`make codex\``);
    for (const f of ['hooks.json', 'config.toml']) assert.ok(fs.existsSync(path.join(buildDir, 'codex', f)), `${buildDir}/codex/${f} is missing`);

    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-host-codex-'));
    const dirs = { codexHome: path.join(root, 'codex-home'), data: path.join(root, 'data'), work: path.join(root, 'work'), home: path.join(root, 'home') };
    Object.values(dirs).forEach((d) => fs.mkdirSync(d));
    // The vorn home as most users have it, chosen by XDG_DATA_HOME (here not below HOME): the hooks and the MCP
    // server Codex starts must both find it.
    const vornEnv = { PATH: process.env.PATH, HOME: dirs.home, LANG: 'C.UTF-8', XDG_DATA_HOME: dirs.data };
    const vorn = (argv, input = '') => spawnSync(VORN, argv, { env: vornEnv, input, encoding: 'utf8', timeout: 10_000 });
    const waiting = (id) => {
        const row = vorn(['list']).stdout.split('\n').find((l) => l.startsWith(`${id} `));
        return row?.trim().split(/\s+/)[5];
    };

    const first = `first note ${randomUUID()}`;
    const second = `second note ${randomUUID()}`;
    const reply = `reply to carol ${randomUUID()}`;
    const late = `late note ${randomUUID()}`;
    let sessionId;
    // The model reads its session id from the hook's introduction, claims alpha, answers carol through bob's
    // perch, and stops.
    const standIn = await startStandIn((body) => {
        const last = body.input.at(-1);
        if (last?.type === 'function_call_output') {
            const call = body.input.find((i) => i.type === 'function_call' && i.call_id === last.call_id);
            if (call?.name === 'claim') return { call: 'send', args: { to: 'bob', from: 'alpha', body: reply } };
            // Mail that comes while the model writes its last answer: the Stop hook goes on with it.
            assert.equal(vorn(['send', 'alpha', 'dave'], late).status, 0);
            return { text: 'Done.' };
        }
        if (textsOf(body, 'user').at(-1)?.includes('--- [INCOMING] message from dave ---')) return { text: 'Read it.' };
        if (textsOf(body, 'user').at(-1)?.includes('Claim alpha')) {
            const intro = textsOf(body, 'developer').find((t) => t.startsWith('vorn messaging is on for this session ('));
            sessionId = intro?.match(/this session \(([^)]+)\)/)?.[1];
            return { call: 'claim', args: { perch: 'alpha', session_id: sessionId ?? 'unknown' } };
        }
        return { text: 'Noted.' };
    });

    // The shipped configuration, then what points Codex at the stand-in and keeps it offline.
    fs.copyFileSync(path.join(buildDir, 'codex', 'hooks.json'), path.join(dirs.codexHome, 'hooks.json'));
    fs.writeFileSync(
        path.join(dirs.codexHome, 'config.toml'),
        [
            'model = "stand-in-model"',
            'model_provider = "standin"',
            'check_for_update_on_startup = false',
            '[analytics]',
            'enabled = false',
            '[features]',
            'plugins = false',
            '[model_providers.standin]',
            'name = "stand-in"',
            `base_url = "http://127.0.0.1:${standIn.port}/v1"`,
            'wire_api = "responses"',
            'env_key = "STANDIN_API_KEY"',
            fs.readFileSync(path.join(buildDir, 'codex', 'config.toml'), 'utf8'),
        ].join('\n'),
    );
    const codexEnv = { ...vornEnv, CODEX_HOME: dirs.codexHome, STANDIN_API_KEY: 'vorn-host-codex-dummy-key' };
    // The sandbox is off in the test; hooks run without the trust a person gives them on Codex's /hooks screen.
    const flags = ['--dangerously-bypass-hook-trust', '--dangerously-bypass-approvals-and-sandbox', '--skip-git-repo-check', '--strict-config'];
    let ok = false;
    try {
        assert.equal(vorn(['setup', 'alpha']).status, 0);
        assert.equal(vorn(['setup', 'bob']).status, 0);
        assert.equal(vorn(['send', 'alpha', 'carol'], first).status, 0);

        const run = await runCodex(['exec', ...flags, 'Claim alpha and answer its mail.'], { env: codexEnv, cwd: dirs.work, out: path.join(root, 'exec.out') });
        log(`codex exec: status ${run.status} in ${run.seconds} s, ${standIn.requests.length} request(s)`);
        assert.equal(run.status, 0, run.output);
        assert.ok(sessionId, 'the introduction named no session');
        assert.equal(standIn.requests.length, 4, 'claim, send, the closing answer, the answer to the late mail');
        assert.ok(!textsOf(standIn.requests[0], 'developer').some((t) => t.includes(first)), 'no mail before the claim');
        const handed = `vorn: mail for alpha (answer with the vorn MCP server's send tool, from alpha)\n\n--- [INCOMING] message from carol ---\n${first}`;
        assert.ok(textsOf(standIn.requests[1], 'developer').some((t) => t.includes(handed)), `the mail after the claim: ${JSON.stringify(textsOf(standIn.requests[1], 'developer').slice(-2))}`);
        // The server found alpha with its one message in the home the hooks use, and bound it to this session.
        const claimed = JSON.stringify({ perch: 'alpha', created: false, session_id: sessionId, waiting: 1 });
        const claimOutput = JSON.stringify(standIn.requests[1].input.at(-1).output);
        assert.ok(claimOutput.includes(JSON.stringify(claimed).slice(1, -1)), `the claim answered ${claimOutput}`);
        const continued = textsOf(standIn.requests[3], 'user').at(-1);
        // Codex wraps the reason as <hook_prompt hook_run_id="stop:…">REASON</hook_prompt>.
        assert.ok(continued.endsWith(`>vorn: mail for alpha (answer with the vorn MCP server's send tool, from alpha)\n\n--- [INCOMING] message from dave ---\n${late}</hook_prompt>`), continued);
        assert.equal(waiting('alpha'), '0', 'the handed mail is marked delivered');
        assert.deepEqual(standIn.others, [], 'Codex asked the stand-in for nothing but responses');

        const polled = vorn(['poll', 'bob']);
        assert.equal(polled.stdout, `--- [INCOMING] message from alpha ---\n${reply}\n`, polled.stderr);

        // Mail that comes between the runs reaches the resumed session at its start.
        assert.equal(vorn(['send', 'alpha', 'carol'], second).status, 0);
        const before = standIn.requests.length;
        const resumed = await runCodex(['exec', ...flags, 'resume', sessionId, 'Anything new?'], { env: codexEnv, cwd: dirs.work, out: path.join(root, 'resume.out') });
        log(`codex exec resume: status ${resumed.status} in ${resumed.seconds} s`);
        assert.equal(resumed.status, 0, resumed.output);
        assert.equal(standIn.requests.length, before + 1);
        const texts = textsOf(standIn.requests.at(-1), 'developer');
        assert.ok(texts.some((t) => t.includes(`--- [INCOMING] message from carol ---\n${second}`)), JSON.stringify(texts.slice(-2)));
        assert.equal(waiting('alpha'), '0');
        ok = true;
    } finally {
        await standIn.close();
        if (ok && process.env.VORN_HOST_E2E_KEEP !== '1') fs.rmSync(root, { recursive: true, force: true });
        else log(`kept ${root}`);
    }
});
