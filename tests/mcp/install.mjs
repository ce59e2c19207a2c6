// Installs the pinned MCP client SDK into <build dir>/mcp-client/ unless it is already there:
//   node tests/mcp/install.mjs [BUILD_DIR]
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { installPinned } from '../tools/install-pinned.mjs';

try {
    installPinned({
        here: path.dirname(fileURLToPath(import.meta.url)),
        name: '@modelcontextprotocol/sdk',
        prefix: path.join(path.resolve(process.argv[2] ?? 'build'), 'mcp-client'),
        tag: 'mcp-client',
    });
} catch (e) {
    console.error(`[mcp-client] ${e.message}`);
    process.exit(1);
}
