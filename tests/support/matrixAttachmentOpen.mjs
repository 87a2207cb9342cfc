// Opens encrypted Matrix attachments as a reader's client would, with the
// Matrix crypto package the relay ships (matrix-crypto-helper/node_modules),
// so that a test can check what the relay encrypted against code it did not
// write. One JSON line per file on standard input:
//   {"ciphertext": <base64>, "file": <the event's EncryptedFile>}
// one JSON line per file on standard output:
//   {"ok": true, "plaintext": <base64>} or {"ok": false, "error": <text>}
// The keys travel on the pipes only, never on the command line.
import {loadCryptoPackage} from './cryptoPackage.mjs';
import {createInterface} from 'node:readline';

const sdk = await loadCryptoPackage();

function open(line) {
  const {ciphertext, file} = JSON.parse(line);
  const attachment =
      new sdk.EncryptedAttachment(Buffer.from(ciphertext, 'base64'), JSON.stringify(file));
  return Buffer.from(sdk.Attachment.decrypt(attachment)).toString('base64');
}

for await (const line of createInterface({input: process.stdin})) {
  let answer;
  try {
    answer = {ok: true, plaintext: open(line)};
  } catch (error) {
    // The package throws Error objects; anything else says little as text.
    answer = {ok: false, error: error instanceof Error ? error.message : JSON.stringify(error)};
  }
  process.stdout.write(JSON.stringify(answer) + '\n');
}
