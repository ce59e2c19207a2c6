// Installs the pinned host into <build dir>/host/ unless it is already there: node tests/host/install.mjs [BUILD_DIR]
// Exits non-zero when the pin recorded beside this file is inconsistent or npm fails.
import { installHost } from './harness.mjs';

try {
    installHost(process.argv[2] ?? 'build');
} catch (e) {
    console.error(`[host-e2e] ${e.message}`);
    process.exit(1);
}
