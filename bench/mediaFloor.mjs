// The floor under the relay's file path on the decrypting side: the Chat
// XDK's own stream decryption of FILES files of MB megabytes each, pushed in
// the 64 KiB pieces the relay's helper is handed, in a bare Node.js loop (no
// pipe, no base64, no JSON). The files are made and encrypted first with a
// conversation key of the loop's own (as the people's apps encrypt them,
// encryptStream); only the decryption is timed.
//
//   node bench/mediaFloor.mjs [FILES] [MB]     (defaults 4 and 16)
//
// Prints one JSON line: {"files", "mb", "cpu_ms"} (user + system,
// process.cpuUsage).
import {randomBytes} from 'node:crypto';

import {loadChatXdk} from '../tests/support/xchat/chatXdk.mjs';

const files = Number(process.argv[2] ?? 4);
const megabytes = Number(process.argv[3] ?? 16);
const piece = 64 * 1024;

const xdk = await loadChatXdk();
const chat = new xdk.Chat();
const key = randomBytes(32);
const ciphertexts = [];
for (let i = 0; i < files; ++i) {
  const plain = randomBytes(megabytes * 1024 * 1024);
  ciphertexts.push(chat.encryptStream(plain, key));
}
const before = process.cpuUsage();
let opened = 0;
for (const ciphertext of ciphertexts) {
  const decryptor = chat.streamDecryptor(key);
  for (let at = 0; at < ciphertext.length; at += piece) {
    opened += decryptor.push(ciphertext.subarray(at, at + piece)).length;
  }
  opened += decryptor.finish().length;
}
const used = process.cpuUsage(before);
if (opened !== files * megabytes * 1024 * 1024) throw new Error(`opened ${opened} bytes`);
console.log(JSON.stringify({files, mb: megabytes, cpu_ms: (used.user + used.system) / 1000}));
