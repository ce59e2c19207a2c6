// Installs the pinned MCP client SDK into <build dir>/mcp-client/ unless it is already there:
//   node tests/mcp/install.mjs [BUILD_DIR]
// npm ci checks every package against the integrity recorded in package-lock.json beside this file; a failed or
// inconsistent install exits non-zero.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const FILES = ['package.json', 'package-lock.json'];
const NAME = '@modelcontextprotocol/sdk';

const readJson = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));
const fail = (why) => {
    console.error(`[mcp-client] ${why}`);
    process.exit(1);
};

// The pin: package.json asks for one exact version and the lock file records that version with a sha512 integrity.
function recordedPin() {
    const wanted = readJson(path.join(HERE, 'package.json')).dependencies?.[NAME];
    if (!/^\d+\.\d+\.\d+$/.test(wanted ?? '')) fail(`${HERE}/package.json must ask for an exact version of ${NAME}, not ${wanted}`);
    const entry = readJson(path.join(HERE, 'package-lock.json')).packages?.[`node_modules/${NAME}`];
    if (entry?.version !== wanted || !entry.integrity?.startsWith('sha512-')) fail(`${HERE}/package-lock.json does not record ${NAME}@${wanted} with a sha512 integrity`);
    return { version: wanted, integrity: entry.integrity };
}

// Null when <prefix> holds exactly the pinned install, else why not.
function installedProblem(prefix, pin) {
    for (const f of FILES) {
        const there = path.join(prefix, f);
        if (!fs.existsSync(there) || fs.readFileSync(there, 'utf8') !== fs.readFileSync(path.join(HERE, f), 'utf8')) return `${there} is missing or differs from ${HERE}/${f}`;
    }
    const manifest = path.join(prefix, 'node_modules', ...NAME.split('/'), 'package.json');
    const hidden = path.join(prefix, 'node_modules', '.package-lock.json');
    if (!fs.existsSync(manifest) || !fs.existsSync(hidden)) return `nothing installed in ${prefix}`;
    if (readJson(manifest).version !== pin.version) return `${manifest} is not version ${pin.version}`;
    if (readJson(hidden).packages?.[`node_modules/${NAME}`]?.integrity !== pin.integrity) return `${hidden} records another integrity for ${NAME}`;
    return null;
}

const prefix = path.join(path.resolve(process.argv[2] ?? 'build'), 'mcp-client');
const pin = recordedPin();
const problem = installedProblem(prefix, pin);
if (!problem) {
    console.log(`[mcp-client] ${NAME}@${pin.version} already installed in ${prefix}`);
    process.exit(0);
}
console.log(`[mcp-client] installing ${NAME}@${pin.version} (${problem})`);
fs.rmSync(prefix, { recursive: true, force: true });
fs.mkdirSync(prefix, { recursive: true });
for (const f of FILES) fs.copyFileSync(path.join(HERE, f), path.join(prefix, f));
const ran = spawnSync('npm', ['ci', '--no-audit', '--no-fund', '--ignore-scripts'], { cwd: prefix, stdio: 'inherit' });
if (ran.status !== 0) fail(`npm ci in ${prefix} failed (status ${ran.status}${ran.error ? ', ' + ran.error : ''})`);
const after = installedProblem(prefix, pin);
if (after) fail(`after npm ci: ${after}`);
console.log(`[mcp-client] installed in ${prefix}`);
