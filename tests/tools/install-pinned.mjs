// Installs one pinned npm package from the package.json and package-lock.json of a test directory into a prefix
// under the build directory, unless exactly that install is already there. npm ci checks every download against
// the integrity recorded in the lock file; a failed or inconsistent install exits non-zero.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const FILES = ['package.json', 'package-lock.json'];
const readJson = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));

// The pin: package.json asks for one exact version and the lock file records that version with a sha512 integrity.
function recordedPin(here, name) {
    const wanted = readJson(path.join(here, 'package.json')).dependencies?.[name];
    if (!/^\d+\.\d+\.\d+$/.test(wanted ?? '')) throw new Error(`${here}/package.json must ask for an exact version of ${name}, not ${wanted}`);
    const entry = readJson(path.join(here, 'package-lock.json')).packages?.[`node_modules/${name}`];
    if (entry?.version !== wanted || !entry.integrity?.startsWith('sha512-')) throw new Error(`${here}/package-lock.json does not record ${name}@${wanted} with a sha512 integrity`);
    return { version: wanted, integrity: entry.integrity };
}

// Null when <prefix> holds exactly the pinned install, else why not.
function installedProblem(here, name, prefix, pin) {
    for (const f of FILES) {
        const there = path.join(prefix, f);
        if (!fs.existsSync(there) || fs.readFileSync(there, 'utf8') !== fs.readFileSync(path.join(here, f), 'utf8')) return `${there} is missing or differs from ${here}/${f}`;
    }
    const manifest = path.join(prefix, 'node_modules', ...name.split('/'), 'package.json');
    const hidden = path.join(prefix, 'node_modules', '.package-lock.json');
    if (!fs.existsSync(manifest) || !fs.existsSync(hidden)) return `nothing installed in ${prefix}`;
    if (readJson(manifest).version !== pin.version) return `${manifest} is not version ${pin.version}`;
    if (readJson(hidden).packages?.[`node_modules/${name}`]?.integrity !== pin.integrity) return `${hidden} records another integrity for ${name}`;
    return null;
}

// `tag` prefixes every line printed. Returns the prefix; throws when the pin or the install is wrong.
export function installPinned({ here, name, prefix, tag }) {
    const pin = recordedPin(here, name);
    const problem = installedProblem(here, name, prefix, pin);
    if (!problem) {
        console.log(`[${tag}] ${name}@${pin.version} already installed in ${prefix}`);
        return prefix;
    }
    console.log(`[${tag}] installing ${name}@${pin.version} (${problem})`);
    fs.rmSync(prefix, { recursive: true, force: true });
    fs.mkdirSync(prefix, { recursive: true });
    for (const f of FILES) fs.copyFileSync(path.join(here, f), path.join(prefix, f));
    const ran = spawnSync('npm', ['ci', '--no-audit', '--no-fund', '--ignore-scripts'], { cwd: prefix, stdio: 'inherit' });
    if (ran.status !== 0) throw new Error(`npm ci in ${prefix} failed (status ${ran.status}${ran.error ? ', ' + ran.error : ''})`);
    const after = installedProblem(here, name, prefix, pin);
    if (after) throw new Error(`after npm ci: ${after}`);
    console.log(`[${tag}] installed in ${prefix}`);
    return prefix;
}

// A driver's check that the pinned install is there (installs nothing): null when it is, else why not.
export function pinnedProblem({ here, name, prefix }) {
    return installedProblem(here, name, prefix, recordedPin(here, name));
}
