// Installs the pinned Codex CLI (its launcher and the native binary package for this platform) into
// <build dir>/codex-cli/ unless it is already there:   node tests/codex/install.mjs [BUILD_DIR]
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { installPinned } from '../tools/install-pinned.mjs';

try {
    installPinned({
        here: path.dirname(fileURLToPath(import.meta.url)),
        name: '@openai/codex',
        prefix: path.join(path.resolve(process.argv[2] ?? 'build'), 'codex-cli'),
        tag: 'codex',
    });
} catch (e) {
    console.error(`[codex] ${e.message}`);
    process.exit(1);
}
