// Loads X's Chat XDK for the test and benchmark scripts from the helper's own
// installation (scripts/install-deps puts it there), so that the fixtures are
// built and checked with the very engine the relay's helper runs.
import {readFileSync} from 'node:fs';

const pkg =
    new URL('../../../xchat-helper/node_modules/@xdevplatform/chat-xdk/pkg/', import.meta.url);

export const helperScript = new URL('../../../xchat-helper/helper.mjs', import.meta.url);

export async function loadChatXdk() {
  // The engine draws its randomness from Web Crypto, which Node.js 18 has but
  // does not put on globalThis.
  if (globalThis.crypto === undefined) {
    globalThis.crypto = (await import('node:crypto')).webcrypto;
  }
  let xdk;
  try {
    xdk = await import(new URL('chat_xdk_wasm.js', pkg).href);
  } catch {
    throw new Error('the Chat XDK is not installed in xchat-helper/: run scripts/install-deps');
  }
  xdk.initSync({module: readFileSync(new URL('chat_xdk_wasm_bg.wasm', pkg))});
  return xdk;
}
