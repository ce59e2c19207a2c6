// bridge: two "machines" (two homes, each with its own vorn-bridge) exchange mail through Debian's nats-server,
// which each case starts itself on 127.0.0.1 (JetStream on, its store in a scratch directory, a port picked here).
//   node tests/bridge/run.mjs --build-dir BUILD_DIR [NAME-SUBSTRING...]
// Each case prints `ok NAME` or `FAILED NAME: why`; any failure exits 1.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import tls from 'node:tls';
import os from 'node:os';
import path from 'node:path';

const argv = process.argv.slice(2);
const at = argv.indexOf('--build-dir');
if (at < 0 || !argv[at + 1]) {
    console.error('usage: node tests/bridge/run.mjs --build-dir BUILD_DIR [NAME-SUBSTRING...]');
    process.exit(64);
}
const buildDir = path.resolve(argv[at + 1]);
const only = argv.filter((_, i) => i !== at && i !== at + 1);
const VORN = path.join(buildDir, 'vorn');
const BRIDGE = path.join(buildDir, 'vorn-bridge');
const SERVER = ['/usr/sbin/nats-server', '/usr/bin/nats-server'].find((f) => fs.existsSync(f));
for (const [what, file] of [['vorn', VORN], ['vorn-bridge', BRIDGE], ['nats-server', SERVER]])
    if (!file || !fs.existsSync(file)) {
        console.error(`FAILED setup: ${what} is missing (build vorn-bridge with libnats-dev; apt-get install nats-server)`);
        process.exit(1);
    }

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const elapsed = (t0) => Date.now() - t0;
const frame = (from, body) => `--- [INCOMING] message from ${from} ---\n${body}`;
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-bridge-'));
// A sanitized build's options reach every vorn process, so its reports land where the caller collects them.
const SANITIZERS = Object.fromEntries(['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'TSAN_OPTIONS']
    .filter((name) => process.env[name] !== undefined).map((name) => [name, process.env[name]]));
const SOURCE = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', '..');

// A certificate authority, a certificate for the server (127.0.0.1) and one client certificate per name
// (CN=<name>), made with openssl in `dir`; private keys are their owner's alone.
function makeCertificates(dir, names) {
    fs.mkdirSync(dir, { recursive: true });
    const run = (...args) => {
        const r = spawnSync('openssl', args, { cwd: dir, encoding: 'utf8' });
        assert.equal(r.status, 0, `openssl ${args.join(' ')}: ${r.stderr}`);
    };
    const key = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
    run('req', '-x509', ...key, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=vorn test authority');
    const issue = (name, extensions) => {
        run('req', ...key, '-keyout', `${name}.key`, '-out', `${name}.csr`, '-subj', `/CN=${name}`);
        fs.writeFileSync(path.join(dir, `${name}.ext`), extensions);
        run('x509', '-req', '-in', `${name}.csr`, '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
            '-out', `${name}.pem`, '-days', '2', '-extfile', `${name}.ext`);
        fs.chmodSync(path.join(dir, `${name}.key`), 0o600);
    };
    issue('nats', 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n');
    for (const name of names) issue(name, 'extendedKeyUsage=clientAuth\n');
    return { dir, ca: path.join(dir, 'ca.pem'), cert: (n) => path.join(dir, `${n}.pem`), key: (n) => path.join(dir, `${n}.key`) };
}

// A bare NATS client speaking the protocol's text over TLS as the holder of `name`'s certificate: try() sends
// protocol lines and returns the errors the server answered them with.
async function probe(port, certs, name) {
    const socket = net.connect(port, '127.0.0.1');
    await new Promise((resolve, reject) => {
        socket.once('data', (d) => (String(d).startsWith('INFO ') ? resolve() : reject(new Error(`no INFO: ${d}`))));
        socket.once('error', reject);
    });
    const t = tls.connect({ socket, ca: fs.readFileSync(certs.ca), cert: fs.readFileSync(certs.cert(name)),
                            key: fs.readFileSync(certs.key(name)), servername: 'localhost' });
    await new Promise((resolve, reject) => { t.once('secureConnect', resolve); t.once('error', reject); });
    let buffer = '';
    const lines = [];
    t.on('data', (d) => {
        buffer += d;
        for (let at; (at = buffer.indexOf('\r\n')) >= 0; buffer = buffer.slice(at + 2)) lines.push(buffer.slice(0, at));
    });
    const pongs = () => lines.filter((l) => l === 'PONG').length;
    const flush = async () => {
        const before = pongs();
        t.write('PING\r\n');
        for (let i = 0; i < 100 && pongs() === before; i++) await sleep(20);
        assert.ok(pongs() > before, 'the server answers PING');
    };
    t.write(`CONNECT {"verbose":false,"pedantic":false,"tls_required":true,"headers":true,"protocol":1,"name":"probe ${name}"}\r\n`);
    await flush();
    return {
        async try(text) {
            const from = lines.length;
            t.write(text);
            await flush();
            return lines.slice(from).filter((l) => l.startsWith('-ERR'));
        },
        // Everything the server wrote in answer (messages' payloads included), one line each.
        async answer(text, ms = 1000) {
            const from = lines.length;
            t.write(text);
            await sleep(ms);
            await flush();
            return lines.slice(from);
        },
        close: () => t.destroy(),
    };
}

async function freePort() {
    const server = net.createServer();
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const { port } = server.address();
    await new Promise((resolve) => server.close(resolve));
    return port;
}

// The bodies of `vorn poll` output, in order.
const bodies = (out) =>
    out.split(/^--- \[INCOMING\] message from .* ---\n/m).slice(1).map((b) => b.replace(/\n$/, ''));

// A process this case started; stop() ends it (SIGTERM, then SIGKILL) and resolves once it has exited.
class Proc {
    constructor(argv, env, log) {
        this.child = spawn(argv[0], argv.slice(1), { env, stdio: ['ignore', 'pipe', 'pipe'] });
        this.out = '';
        this.child.stdout.on('data', (d) => (this.out += d));
        this.child.stderr.on('data', (d) => (this.out += d));
        this.exited = new Promise((resolve) => this.child.on('close', (code, signal) => resolve({ code, signal })));
        this.log = log;
    }
    running() { return this.child.exitCode === null && this.child.signalCode === null; }
    async stop(signal = 'SIGTERM') {
        if (this.running()) this.child.kill(signal);
        const done = await Promise.race([this.exited, sleep(5000).then(() => null)]);
        if (done === null) {
            this.child.kill('SIGKILL');
            return this.exited;
        }
        return done;
    }
}

// One case's world: a NATS server and any number of machines, all ended by close().
class World {
    constructor(name) {
        this.dir = fs.mkdtempSync(path.join(root, `${name.replace(/\W+/g, '-').slice(0, 30)}-`));
        this.procs = [];
        this.logs = [];
    }
    spawn(argv, env, name) {
        const p = new Proc(argv, env);
        this.procs.push(p);
        this.logs.push(() => p.out.trim() && `${name}:\n${p.out.trim().replace(/^/gm, '    ')}`);
        return p;
    }
    async server() {
        this.port ??= await freePort();
        const store = path.join(this.dir, 'store');
        this.nats = this.spawn([SERVER, '-js', '-sd', store, '-a', '127.0.0.1', '-p', String(this.port)], { PATH: process.env.PATH }, 'nats-server');
        await this.listening();
    }
    // The example configuration shipped in federation/, with this case's port, store and certificates.
    async secureServer(certs) {
        this.port ??= await freePort();
        let conf = fs.readFileSync(path.join(SOURCE, 'federation', 'nats-server.conf'), 'utf8');
        const swaps = [['0.0.0.0:4222', `127.0.0.1:${this.port}`], ['/var/lib/nats', path.join(this.dir, 'store')],
                       ['/etc/nats/server.pem', certs.cert('nats')], ['/etc/nats/server.key', certs.key('nats')],
                       ['/etc/nats/ca.pem', certs.ca]];
        for (const [from, to] of swaps) {
            assert.ok(conf.includes(from), `the example configuration has ${from}`);
            conf = conf.replaceAll(from, to);
        }
        const file = path.join(this.dir, 'nats-server.conf');
        fs.writeFileSync(file, conf);
        this.nats = this.spawn([SERVER, '-c', file], { PATH: process.env.PATH }, 'nats-server');
        await this.listening();
    }
    async listening() {
        for (let i = 0; i < 100; i++) {
            if (await new Promise((resolve) => {
                const s = net.connect(this.port, '127.0.0.1', () => { s.destroy(); resolve(true); });
                s.on('error', () => resolve(false));
            })) return;
            await sleep(50);
        }
        throw new Error('nats-server did not listen');
    }
    machine(name, certs) {
        const home = path.join(this.dir, name);
        fs.mkdirSync(home);
        const env = { ...SANITIZERS, PATH: process.env.PATH, HOME: home, LANG: 'C.UTF-8', KIV_HOME: home, VORN_MACHINE: name,
                      VORN_NATS_URL: `${certs ? 'tls' : 'nats'}://127.0.0.1:${this.port}` };
        if (certs) Object.assign(env, { VORN_NATS_CA: certs.ca, VORN_NATS_CERT: certs.cert(name), VORN_NATS_KEY: certs.key(name) });
        const world = this;
        const m = {
            name, home, env,
            vorn(args, { input = '', timeout = 10_000 } = {}) {
                const r = spawnSync(VORN, args, { input, env, encoding: 'utf8', timeout });
                return { status: r.status, stdout: r.stdout, stderr: r.stderr };
            },
            ok(args, opts) {
                const r = m.vorn(args, opts);
                assert.equal(r.status, 0, `${name}: vorn ${args.join(' ')}: status ${r.status}: ${r.stderr}`);
                return r;
            },
            // Sends asynchronously (for many senders at once); resolves to the status line.
            async send(args, input) {
                const child = spawn(VORN, ['send', ...args], { env, stdio: ['pipe', 'pipe', 'pipe'] });
                let err = '';
                child.stderr.on('data', (d) => (err += d));
                child.stdin.end(input);
                const code = await new Promise((resolve) => child.on('close', resolve));
                assert.equal(code, 0, `${name}: vorn send ${args.join(' ')}: ${err}`);
                return err;
            },
            bridge() {
                m.running = world.spawn([BRIDGE], env, `vorn-bridge ${name}`);
                return m.running;
            },
            // What `vorn poll` gives until `count` bodies have come (or the time is up).
            async collect(perch, count, ms) {
                const got = [];
                const t0 = Date.now();
                while (got.length < count && elapsed(t0) < ms) {
                    const r = m.vorn(['poll', perch], { timeout: 1000 });
                    got.push(...bodies(r.stdout ?? ''));
                    if (got.length < count) await sleep(20);
                }
                return got;
            },
        };
        return m;
    }
    async close() {
        for (const p of this.procs.reverse()) await p.stop();
    }
}

const cases = [];
const test = (name, fn) => cases.push({ name, fn });

// The laptop with alice and the server with bob, each with its bridge running (unless `bridges` is false).
async function twoMachines(w, { certs, bridges = true } = {}) {
    const laptop = w.machine('laptop', certs);
    const server = w.machine('server', certs);
    laptop.ok(['setup', 'alice']);
    server.ok(['setup', 'bob']);
    if (bridges) {
        for (const m of [laptop, server]) m.bridge();
        await bridgeUp(laptop);
        await bridgeUp(server);
    }
    return { laptop, server };
}

// Waits until the bridge of `m` has published its address (it listens for rings from `vorn send`).
async function bridgeUp(m) {
    const file = path.join(m.home, 'federation', '.listen-address');
    for (let i = 0; i < 200 && !fs.existsSync(file); i++) await sleep(25);
    assert.ok(fs.existsSync(file), `the bridge of ${m.name} publishes its address`);
}

// ---------------------------------------------------------------------------------------------------------------

test('a message crosses to a waiting perch, and the reply finds its sender', async (w) => {
    await w.server();
    const { laptop, server } = await twoMachines(w);
    const poll = w.spawn([VORN, 'poll', 'bob'], server.env, 'vorn poll bob');
    await sleep(300);
    const t0 = Date.now();
    const status = await laptop.send(['bob@server', 'alice'], 'hello bob');
    assert.match(status, /sent to bob@server \(queued for server\)/);
    assert.deepEqual(await poll.exited, { code: 0, signal: null });
    assert.ok(elapsed(t0) < 3000, `the waiting poll was woken in ${elapsed(t0)} ms`);
    assert.equal(poll.out, frame('alice@laptop', 'hello bob') + '\n');
    await server.send(['alice@laptop', 'bob'], 'hello alice');
    assert.deepEqual(await laptop.collect('alice', 1, 5000), ['hello alice']);
    // Deferred stays deferred: stored, counted as deferred, no wake.
    await laptop.send(['bob@server', 'alice', '--deferred'], 'later');
    for (let i = 0; i < 100 && !/\s1d\s/.test(server.ok(['list']).stdout); i++) await sleep(50);
    assert.match(server.ok(['list']).stdout, /^bob\s.*\s1d\s/m, 'one deferred message waits, nothing else');
});

test('mail waits in the outbox and the stream while a bridge is down, and arrives in order', async (w) => {
    await w.server();
    const { laptop, server } = await twoMachines(w, { bridges: false });
    // No bridge on the laptop yet: the message is stored, and the status says it waits.
    assert.match(await laptop.send(['bob@server', 'alice'], 'one'), /queued for server: no bridge runs/);
    server.bridge();
    await bridgeUp(server);
    laptop.bridge();
    await bridgeUp(laptop);
    assert.deepEqual(await server.collect('bob', 1, 5000), ['one']);
    // The receiver's bridge stops; the laptop's sends reach the stream and wait there.
    assert.deepEqual(await server.running.stop(), { code: 0, signal: null });
    for (const body of ['two', 'three', 'four']) await laptop.send(['bob@server', 'alice'], body);
    await sleep(500);
    assert.equal(server.vorn(['poll', 'bob'], { timeout: 500 }).stdout, '', 'nothing arrives without its bridge');
    server.bridge();
    assert.deepEqual(await server.collect('bob', 3, 8000), ['two', 'three', 'four']);
});

test('the server restarts mid-flight: what was queued meanwhile arrives once', async (w) => {
    await w.server();
    const { laptop, server } = await twoMachines(w);
    await laptop.send(['bob@server', 'alice'], 'before');
    assert.deepEqual(await server.collect('bob', 1, 5000), ['before']);
    await w.nats.stop();
    for (const body of ['during-1', 'during-2']) await laptop.send(['bob@server', 'alice'], body);
    await w.server();
    await laptop.send(['bob@server', 'alice'], 'after');
    const got = await server.collect('bob', 3, 15_000);
    assert.deepEqual(got, ['during-1', 'during-2', 'after']);
    await sleep(500);
    assert.equal(server.vorn(['poll', 'bob'], { timeout: 500 }).stdout, '', 'nothing twice');
});

test('mail for a perch the machine does not have is set aside, never made into a perch', async (w) => {
    await w.server();
    const { laptop, server } = await twoMachines(w);
    await laptop.send(['nobody@server', 'alice'], 'lost?');
    await laptop.send(['bob@server', 'alice'], 'behind it');
    assert.deepEqual(await server.collect('bob', 1, 5000), ['behind it']);
    assert.ok(!fs.existsSync(path.join(server.home, 'vornery', 'nobody')), 'no perch was made');
    for (let i = 0; i < 100 && !/set aside/.test(server.running.out); i++) await sleep(50);
    assert.match(server.running.out, /set aside laptop\/[0-9a-f]{32}\/1\/[0-9a-f]{32}: no perch nobody on this machine/);
    // The doctor shows it; once the perch exists, --fix delivers it.
    const doctor = server.vorn(['doctor']);
    assert.equal(doctor.status, 1);
    assert.match(doctor.stdout, /^problem: a message from alice@laptop for nobody was not delivered: no perch nobody on this machine \(create the perch, then run `vorn doctor --fix` to deliver it\)$/m);
    server.ok(['setup', 'nobody']);
    assert.match(server.ok(['doctor', '--fix']).stdout, /^fixed: 1 message\(s\) from other machines waited for a perch that exists now \(delivered\)$/m);
    assert.equal(server.ok(['poll', 'nobody']).stdout, frame('alice@laptop', 'lost?') + '\n');
    server.ok(['doctor']);
});

test('the directory: other machines\' perches are listed, and a bare name reaches the one machine that has it', async (w) => {
    await w.server();
    const [laptop, server, build] = ['laptop', 'server', 'build'].map((n) => w.machine(n));
    laptop.ok(['setup', 'alice']);
    server.ok(['setup', 'bob']);
    server.ok(['setup', 'dave']);
    build.ok(['setup', 'dave']);
    for (const m of [laptop, server, build]) m.bridge();
    const listed = () => laptop.ok(['list']);
    for (let i = 0; i < 300 && !(/^dave@build\s/m.test(listed().stdout) && /^dave@server\s/m.test(listed().stdout)); i++) await sleep(100);
    const { stdout, stderr } = listed();
    assert.match(stdout, /^bob@server\s+listener\s+-\s+-\s+-\s+-\s+-\s+no$/m);
    assert.match(stderr, /dave is a perch on build and server: name the one you mean as dave@MACHINE/);
    assert.match(await laptop.send(['bob', 'alice'], 'by name'), /sent to bob \(queued for server\)/);
    assert.deepEqual(await server.collect('bob', 1, 5000), ['by name']);
    const refused = laptop.vorn(['send', 'dave', 'alice'], { input: 'which?' });
    assert.equal(refused.status, 64, refused.stderr);
    assert.match(refused.stderr, /'dave' is a perch on several machines \(build, server\): name one as dave@MACHINE/);
    await laptop.send(['dave@build', 'alice'], 'named');
    assert.deepEqual(await build.collect('dave', 1, 5000), ['named']);
    assert.equal(server.vorn(['poll', 'dave'], { timeout: 300 }).stdout, '', 'the other dave got nothing');
    assert.match(laptop.vorn(['doctor']).stdout, /^problem: the perch name dave is used on build, server \(mail must name the machine: dave@MACHINE\)$/m);
});

test('with TLS and the example rights, each machine speaks only as itself', async (w) => {
    const certs = makeCertificates(path.join(w.dir, 'certs'), ['admin', 'laptop', 'server']);
    await w.secureServer(certs);
    const admin = w.machine('admin', certs);
    const create = spawnSync(BRIDGE, ['--create', 'laptop', 'server'], { env: admin.env, encoding: 'utf8', timeout: 30_000 });
    assert.equal(create.status, 0, create.stderr);
    const { laptop, server } = await twoMachines(w, { certs });
    await laptop.send(['bob@server', 'alice'], 'over TLS');
    assert.deepEqual(await server.collect('bob', 1, 10_000), ['over TLS']);
    await server.send(['alice@laptop', 'bob'], 'and back');
    assert.deepEqual(await laptop.collect('alice', 1, 10_000), ['and back']);

    // The laptop's own certificate, used by hand: everything beyond its rights is refused by the server.
    const p = await probe(w.port, certs, 'laptop');
    const pub = (subject, body, reply = '_INBOX.laptop.probe') => `PUB ${subject} ${reply} ${Buffer.byteLength(body)}\r\n${body}\r\n`;
    const attempts = [
        ['make a consumer on another machine\'s stream', pub('$JS.API.CONSUMER.DURABLE.CREATE.VORN_server.spy', '{"stream_name":"VORN_server","config":{"durable_name":"spy","ack_policy":"explicit"}}'), 'Publish to "$JS.API.CONSUMER.DURABLE.CREATE.VORN_server.spy"'],
        ['make a consumer on its own stream', pub('$JS.API.CONSUMER.CREATE.VORN_laptop', '{"stream_name":"VORN_laptop","config":{"ack_policy":"explicit"}}'), 'Publish to "$JS.API.CONSUMER.CREATE.VORN_laptop"'],
        ['delete a stream', pub('$JS.API.STREAM.DELETE.VORN_server', ''), 'Publish to "$JS.API.STREAM.DELETE.VORN_server"'],
        ['direct-get another machine\'s mail', pub('$JS.API.DIRECT.GET.VORN_server', '{"seq":1}'), 'Publish to "$JS.API.DIRECT.GET.VORN_server"'],
        ['fetch from another machine\'s consumer', pub('$JS.API.CONSUMER.MSG.NEXT.VORN_server.vorn', '{"batch":10}'), 'Publish to "$JS.API.CONSUMER.MSG.NEXT.VORN_server.vorn"'],
        ['listen on another machine\'s inbox', 'SUB _INBOX.server.> 1\r\n', 'Subscription to "_INBOX.server.>"'],
        ['publish mail as another machine', pub('vorn.server.bob.build', 'forged', ''), 'Publish to "vorn.server.bob.build"'],
        ['write another machine\'s directory entry', pub('$KV.VORN_DIRECTORY.server', '{"machine":"server","updated":0,"perches":[]}', ''), 'Publish to "$KV.VORN_DIRECTORY.server"'],
    ];
    for (const [what, text, refused] of attempts) {
        const errors = await p.try(text);
        assert.ok(errors.some((e) => e.includes('Permissions Violation') && e.includes(refused)), `${what}: ${JSON.stringify(errors)}`);
    }
    // Its own directory key it may write, but not with a roll-up, which would clear every other machine's entry.
    const headers = 'NATS/1.0\r\nNats-Rollup: all\r\n\r\n';
    const value = '{"machine":"laptop","updated":0,"perches":[]}';
    const rollup = await p.answer(`SUB _INBOX.laptop.rollup 7\r\nHPUB $KV.VORN_DIRECTORY.laptop _INBOX.laptop.rollup ${headers.length} ${headers.length + value.length}\r\n${headers}${value}\r\n`);
    assert.ok(rollup.some((l) => /rollup/i.test(l) && /error/.test(l)), `the roll-up is refused: ${JSON.stringify(rollup)}`);
    p.close();
    await sleep(1000);
    assert.equal(server.vorn(['poll', 'bob'], { timeout: 500 }).stdout, '', 'nothing forged was delivered');
    // A certificate speaks for the machine it was made for only.
    const posing = spawnSync(BRIDGE, [], { env: { ...laptop.env, VORN_MACHINE: 'server' }, encoding: 'utf8', timeout: 10_000 });
    assert.equal(posing.status, 78);
    assert.match(posing.stderr, /VORN_NATS_CERT was made for 'laptop', not for this machine 'server'/);
});

test('bridges killed with kill -9 while 8 senders send 200 messages each: every message arrives once', async (w) => {
    await w.server();
    const laptop = w.machine('laptop');
    const server = w.machine('server');
    const senders = Array.from({ length: 8 }, (_, i) => `s${i}`);
    for (const s of senders) laptop.ok(['setup', s]);
    server.ok(['setup', 'bob']);
    laptop.bridge();
    server.bridge();
    await bridgeUp(server);
    let sending = true;
    let kills = 0;
    // Now one bridge, now the other, killed at a random moment and started again.
    const killer = (async () => {
        while (sending) {
            await sleep(150 + Math.random() * 350);
            const m = Math.random() < 0.5 ? laptop : server;
            await m.running.stop('SIGKILL');
            kills++;
            await sleep(Math.random() * 200);
            m.bridge();
        }
    })();
    const expected = [];
    await Promise.all(senders.map(async (s) => {
        for (let i = 0; i < 200; i++) {
            expected.push(`${s}-${i}`);
            await laptop.send(['bob@server', s], `${s}-${i}`);
        }
    }));
    sending = false;
    await killer;
    const got = await server.collect('bob', expected.length, 60_000);
    await sleep(1000);
    got.push(...bodies(server.vorn(['poll', 'bob'], { timeout: 500 }).stdout ?? ''));
    const seen = new Map();
    for (const b of got) seen.set(b, (seen.get(b) ?? 0) + 1);
    const missing = expected.filter((b) => !seen.has(b));
    const twice = [...seen].filter(([, n]) => n > 1).map(([b]) => b);
    assert.deepEqual([missing.length, twice.length], [0, 0], `after ${kills} kills: missing ${missing.slice(0, 5)}, twice ${twice.slice(0, 5)}`);
    assert.ok(kills >= 3, `the bridges were killed ${kills} times`);
});

// ---------------------------------------------------------------------------------------------------------------
let failed = 0;
const started = Date.now();
for (const c of cases) {
    if (only.length && !only.some((o) => c.name.includes(o))) continue;
    const w = new World(c.name);
    const t0 = Date.now();
    try {
        let timer;
        await Promise.race([c.fn(w), new Promise((_, reject) => (timer = setTimeout(() => reject(new Error('the case: not within 120 s')), 120_000)))]).finally(() => clearTimeout(timer));
        await w.close();
        console.log(`ok ${c.name} (${elapsed(t0)} ms)`);
    } catch (e) {
        failed++;
        await w.close().catch(() => {});
        const [first, ...rest] = String(e?.message ?? e).split('\n');
        console.log(`FAILED ${c.name}: ${first}`);
        for (const line of [...rest, ...w.logs.map((log) => log()).filter(Boolean)].slice(0, 60)) console.log(`#   ${line}`);
    }
}
console.log(`# ${failed ? `${failed} failed` : 'all passed'} in ${(elapsed(started) / 1000).toFixed(1)} s${failed ? `; kept in ${root}` : ''}`);
if (!failed) fs.rmSync(root, { recursive: true, force: true });
process.exit(failed ? 1 : 0);
