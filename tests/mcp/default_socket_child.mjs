// Run inside a private mount namespace (desktop/tests/isolate.sh): a runtime on the user's default
// socket, and the program started by the SDK with its stripped environment and no --socket.
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { runtimeBin, sdk, outcome, sleep } from './lib.mjs';

const child = spawn(runtimeBin, ['serve', '--data-dir', join(process.env.HOME, 'data')], { stdio: 'inherit' });
let code = 1;
try {
  for (let i = 0; i < 100; i++) {
    try {
      const { client, close } = await sdk([]);
      const r = outcome(await client.callTool({ name: 'projects_list', arguments: {} }));
      await close();
      if (!r.isError) {
        console.log('default socket: ok');
        code = 0;
        break;
      }
      if (i === 99) console.log('last result', JSON.stringify(r));
    } catch (e) {
      if (i === 99) console.log('error', e.message);
    }
    await sleep(100);
  }
} finally {
  child.kill('SIGTERM');
}
process.exit(code);
