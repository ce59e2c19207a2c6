// Hook command of the harness's test plugin. Usage: node probe.mjs <EventName>
// Writes $HOST_E2E_OUT/hooks/<monotonic ns>-<EventName>.json with its argv, cwd, environment and the payload
// read from standard input, then answers:
//   UserPromptSubmit: additionalContext = $PROBE_PROMPT_MARKER (when set)
//   SessionStart:     additionalContext = $PROBE_SESSION_MARKER (when set); appends
//                     `export PROBE_FROM_ENV_FILE=...` to $CLAUDE_ENV_FILE when that is set
// Every other event prints nothing and exits 0.
import fs from 'node:fs';
import path from 'node:path';

const event = process.argv[2] ?? 'unknown';
const stdin = fs.readFileSync(0, 'utf8');
let payload = null;
try {
    payload = JSON.parse(stdin);
} catch {}

const record = { event, argv: process.argv.slice(1), cwd: process.cwd(), pid: process.pid, ppid: process.ppid, env: { ...process.env }, stdin, payload };

const envFile = process.env.CLAUDE_ENV_FILE;
if (event === 'SessionStart' && envFile) {
    record.envFileBefore = fs.existsSync(envFile) ? fs.readFileSync(envFile, 'utf8') : null;
    fs.appendFileSync(envFile, `export PROBE_FROM_ENV_FILE=${process.env.PROBE_ENV_FILE_VALUE ?? 'set-by-session-start'}\n`);
}

const out = process.env.HOST_E2E_OUT;
if (out) {
    const dir = path.join(out, 'hooks');
    fs.mkdirSync(dir, { recursive: true });
    const name = `${process.hrtime.bigint().toString().padStart(20, '0')}-${event}.json`;
    fs.writeFileSync(path.join(dir, name), JSON.stringify(record, null, 2) + '\n');
}

const marker = event === 'UserPromptSubmit' ? process.env.PROBE_PROMPT_MARKER : event === 'SessionStart' ? process.env.PROBE_SESSION_MARKER : undefined;
if (marker) process.stdout.write(JSON.stringify({ hookSpecificOutput: { hookEventName: event, additionalContext: marker } }) + '\n');
