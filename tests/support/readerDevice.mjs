// A reader's device in an end-to-end encrypted room, for tests against the
// stand-in homeserver: one in-memory OlmMachine of the Matrix crypto package
// the relay ships (matrix-crypto-helper/node_modules), so that what the relay
// encrypted is checked by code it did not write. It makes no HTTP request:
// the test carries its keys to the stand-in and the stand-in's to-device
// messages back. One JSON line per request on standard input, one answer per
// line on standard output, after a first line {"ready":true}:
//   {"op":"open","user_id","device_id"}  -> {"ok":true,"keys_upload":{...}}
//       (the body of the device's keys/upload: identity, one-time and fallback keys)
//   {"op":"receive","to_device":[events]} -> {"ok":true,"decrypted":N}
//   {"op":"decrypt","room_id","event":{...}} -> {"ok":true,"event":{...},"sender_device":...}
//       or {"ok":false,"code":...,"description":...}
import {loadCryptoPackage} from './cryptoPackage.mjs';
import {createInterface} from 'node:readline';

// stdout is the protocol's.
for (const level of ['log', 'info', 'debug', 'warn', 'trace']) console[level] = () => {};

const sdk = await loadCryptoPackage();
let machine = null;

async function open({user_id: user, device_id: device}) {
  machine = await sdk.OlmMachine.initialize(new sdk.UserId(user), new sdk.DeviceId(device));
  for (const request of await machine.outgoingRequests()) {
    if (request.type !== sdk.RequestType.KeysUpload) continue;
    const body = JSON.parse(request.body);
    // As a homeserver would count what was just uploaded.
    const count = Object.keys(body.one_time_keys ?? {}).length;
    await machine.markRequestAsSent(
        request.id, request.type,
        JSON.stringify({one_time_key_counts: {signed_curve25519: count}}));
    return {ok: true, keys_upload: body};
  }
  return {ok: false, code: 'no_upload', description: 'the device asked for no keys upload'};
}

async function receive({to_device: events}) {
  const processed = await machine.receiveSyncChanges(
      JSON.stringify(events), new sdk.DeviceLists(), new Map([['signed_curve25519', 50]]),
      new Set(['signed_curve25519']));
  const decrypted =
      processed.filter((event) => event.type === sdk.ProcessedToDeviceEventType.Decrypted);
  return {ok: true, decrypted: decrypted.length};
}

async function decrypt({room_id: room, event}) {
  try {
    const decrypted = await machine.decryptRoomEvent(
        JSON.stringify(event), new sdk.RoomId(room),
        new sdk.DecryptionSettings(sdk.TrustRequirement.Untrusted));
    return {
      ok: true,
      event: JSON.parse(decrypted.event),
      sender_device: decrypted.senderDevice?.toString() ?? null,
      sender_curve25519: decrypted.senderCurve25519Key
    };
  } catch (error) {
    // MegolmDecryptionError says what it is in its members, not as a text.
    return {
      ok: false,
      code: String(error?.code ?? error?.name),
      description: error?.description ?? ''
    };
  }
}

const operations = {
  open,
  receive,
  decrypt
};
process.stdout.write(JSON.stringify({ready: true}) + '\n');
for await (const line of createInterface({input: process.stdin, crlfDelay: Infinity})) {
  const request = JSON.parse(line);
  let answer;
  try {
    answer = await operations[request.op](request);
  } catch (error) {
    answer = {ok: false, code: 'failed', description: String(error?.message ?? error)};
  }
  process.stdout.write(JSON.stringify(answer) + '\n');
}
