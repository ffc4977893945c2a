// Runs the browser journeys one file at a time. Without chromium or playwright-core installed
// (tests/e2e/install.sh) the journeys are skipped with exit status 77, unless TOVO_REQUIRE_E2E=1
// makes that a failure.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const chromium = process.env.TOVO_E2E_CHROMIUM || '/usr/bin/chromium';
const missing = [];
if (!fs.existsSync(chromium)) missing.push(chromium);
if (!fs.existsSync(path.join(here, 'node_modules', 'playwright-core', 'package.json'))) missing.push('playwright-core (run tests/e2e/install.sh)');
if (missing.length) {
  console.error(`browser journeys: missing ${missing.join(', ')}`);
  process.exit(process.env.TOVO_REQUIRE_E2E === '1' ? 1 : 77);
}

const only = process.argv.slice(2);
const journeys = fs.readdirSync(path.join(here, 'journeys'))
  .filter((name) => name.endsWith('.test.mjs'))
  .filter((name) => !only.length || only.some((part) => name.includes(part)))
  .sort()
  .map((name) => path.join(here, 'journeys', name));
const result = spawnSync(process.execPath, ['--test', '--test-concurrency=1', ...journeys], { stdio: 'inherit', cwd: here });
process.exit(result.status ?? 1);
