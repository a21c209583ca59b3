// The fake cloud service (tests/fixtures/fake_cloud.py) for the browser suites and benchmarks: its
// certificates made afresh in a folder of the caller's, the service started there, and the two
// variables with which a runtime built with KV_TEST_HOOKS (scripts/test.sh) talks to it set in
// this process's environment, so that the driver started next hands them to its runtime.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { waitUntil } from './harness.mjs';

const source = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

// Resolves with {base, stop()} once the service listens.
export async function startFakeCloud(dir) {
  const certs = path.join(dir, 'certs');
  const made = spawnSync(path.join(source, 'tests/fixtures/fake_cloud_certs.sh'), [certs], { stdio: 'inherit', timeout: 60000 });
  if (made.status !== 0) throw new Error('fake_cloud_certs.sh failed');
  const proc = spawn('python3', [path.join(source, 'tests/fixtures/fake_cloud.py'), '--cert', path.join(certs, 'server.pem'), '--key', path.join(certs, 'server.key'), '--dir', dir], {
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  const portFile = path.join(dir, 'control-port');
  await waitUntil(() => fs.existsSync(portFile) && fs.readFileSync(portFile, 'utf8').trim() !== '', 60000, 'the fake cloud');
  const base = `https://127.0.0.1:${Number(fs.readFileSync(path.join(dir, 'port'), 'utf8'))}`;
  process.env.KESTRELVANE_TEST_CLOUD_BASE = base;
  process.env.KESTRELVANE_TEST_CLOUD_CA = path.join(certs, 'ca.pem');
  return {
    base,
    stop() {
      if (proc.exitCode === null) proc.kill('SIGTERM');
    },
  };
}
