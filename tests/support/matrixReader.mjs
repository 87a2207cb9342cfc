// A reader device for the real-homeserver tests: one Matrix user's device with
// an in-memory OlmMachine of the same crypto package the relay uses. It logs
// in, publishes its keys, follows /sync, joins rooms and decrypts what a room
// holds, so a test can see a room as a member's client would.
//
//   node matrixReader.mjs <path of @matrix-org/matrix-sdk-crypto-wasm>
//
// Protocol: JSON lines. It first writes {"reader":1}; then it reads one
// command per line and writes one answer per line, in order: {"ok":true,...}
// or {"ok":false,"code":"E_...","error":"..."}. The first command must be
// login (the password travels on standard input, never on the command line);
// an answer never holds the access token or any key material beyond the
// device's public keys. It ends when its standard input closes.
//
//   login {server, user, password, device_id}
//                       -> {user_id, device_id, curve25519, ed25519}
//   sync                -> {to_device_events}: one /sync round
//   join {room}         -> {room_id}
//   messages {room}     -> {events: [...]}: the timeline, oldest first
//   identity_of {user, device}
//                       -> {found, curve25519, ed25519}, as /keys/query has them
//   key_requests        -> {count}: the room-key requests sent so far
//   trust_own_device {device}
//                       -> {}: another device of this user, verified here
//   send {room, content}
//                       -> {event_id}: an m.room.message, encrypted
//
// Each event of `messages` has type, sender and event_id; a plain event its
// content; an m.room.encrypted one either `decrypted` {type, content,
// sender_device, sender_curve25519} or `error` {code, description}.
import {createInterface} from 'node:readline';
import {pathToFileURL} from 'node:url';

const kVersion = 1;

const packageDir = process.argv[2];
if (!packageDir) {
  process.stderr.write('usage: node matrixReader.mjs <crypto package folder>\n');
  process.exit(2);
}
const sdk = await import(pathToFileURL(`${packageDir}/node.mjs`).href);
await sdk.initAsync();

class CommandError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

// The one device: its session, its machine and what it has seen.
const device = {
  server: '',
  accessToken: '',
  userId: '',
  deviceId: '',
  machine: null,
  since: '',
  keyRequestsSent: 0,
  txnCounter: 0,
};

async function call(method, path, body, {auth = true} = {}) {
  const headers = {'Content-Type': 'application/json'};
  if (auth) headers.Authorization = `Bearer ${device.accessToken}`;
  for (let attempt = 0;; ++attempt) {
    const response = await fetch(`${device.server}${path}`, {
      method,
      headers,
      body: body === undefined || typeof body === 'string' ? body : JSON.stringify(body),
    });
    const text = await response.text();
    if (response.status === 429 && attempt < 10) {
      let wait = 1000;
      try {
        wait = JSON.parse(text).retry_after_ms ?? wait;
      } catch {
        // No JSON: the default wait.
      }
      await new Promise((resolve) => setTimeout(resolve, wait));
      continue;
    }
    if (!response.ok) {
      let errcode = '';
      try {
        errcode = JSON.parse(text).errcode ?? '';
      } catch {
        // No JSON: the status alone.
      }
      throw new CommandError(
          'E_HTTP', `${method} ${path.split('?')[0]}: status ${response.status} ${errcode}`.trim());
    }
    return text;
  }
}

const client = (path) => `/_matrix/client/v3${path}`;
const segment = (text) => encodeURIComponent(text);

function isRoomKeyRequest(request) {
  if (request.event_type !== 'm.room_key_request') return false;
  // Cancellations follow a key that arrived; only asking counts.
  const messages = JSON.parse(request.body).messages ?? {};
  return Object.values(messages).some(
      (byDevice) => Object.values(byDevice).some((content) => content.action === 'request'),
  );
}

// Sends one of the machine's outgoing requests and hands it the answer.
async function sendOutgoing(request) {
  const {RequestType} = sdk;
  let answer;
  switch (request.type) {
    case RequestType.KeysUpload:
      answer = await call('POST', client('/keys/upload'), request.body);
      break;
    case RequestType.KeysQuery:
      answer = await call('POST', client('/keys/query'), request.body);
      break;
    case RequestType.KeysClaim:
      answer = await call('POST', client('/keys/claim'), request.body);
      break;
    case RequestType.ToDevice:
      if (isRoomKeyRequest(request)) ++device.keyRequestsSent;
      answer = await call(
          'PUT',
          client(`/sendToDevice/${segment(request.event_type)}/${segment(request.txn_id)}`),
          request.body,
      );
      break;
    case RequestType.SignatureUpload:
      answer = await call('POST', client('/keys/signatures/upload'), request.body);
      break;
    case RequestType.RoomMessage:
      answer = await call(
          'PUT',
          client(`/rooms/${segment(request.room_id)}/send/${segment(request.event_type)}/${
              segment(request.txn_id)}`),
          request.body,
      );
      break;
    default:
      // Key backups: this device keeps none.
      return;
  }
  await device.machine.markRequestAsSent(request.id, request.type, answer);
}

// Until the machine has nothing more to send (bounded: a machine that keeps
// asking is a fault to report, not to spin on).
async function runRequestLoop() {
  for (let round = 0; round < 20; ++round) {
    const requests = await device.machine.outgoingRequests();
    if (requests.length === 0) return;
    for (const request of requests) await sendOutgoing(request);
  }
  throw new CommandError('E_LOOP', 'the machine still has requests after 20 rounds');
}

async function syncOnce() {
  // Synapse keeps an empty answer to timeout=0 for two minutes and gives it
  // again to the same request; one that waits at all is never kept empty.
  const query = new URLSearchParams({timeout: '1'});
  if (device.since) query.set('since', device.since);
  const answer = JSON.parse(await call('GET', client(`/sync?${query}`)));
  device.since = answer.next_batch;
  const toDevice = answer.to_device?.events ?? [];
  const lists = answer.device_lists ?? {};
  const userIds = (ids) => (ids ?? []).map((id) => new sdk.UserId(id));
  const fallback = answer.device_unused_fallback_key_types;
  await device.machine.receiveSyncChanges(
      JSON.stringify(toDevice),
      new sdk.DeviceLists(userIds(lists.changed), userIds(lists.left)),
      new Map(Object.entries(answer.device_one_time_keys_count ?? {})),
      fallback === undefined ? undefined : new Set(fallback),
  );
  await runRequestLoop();
  return toDevice.length;
}

function publicKeys() {
  const keys = device.machine.identityKeys;
  return {curve25519: keys.curve25519.toBase64(), ed25519: keys.ed25519.toBase64()};
}

async function login({server, user, password, device_id: deviceId}) {
  if (device.machine) throw new CommandError('E_STATE', 'already logged in');
  device.server = server;
  const body = {
    type: 'm.login.password',
    identifier: {type: 'm.id.user', user},
    password,
    device_id: deviceId,
    initial_device_display_name: 'test reader',
  };
  const answer = JSON.parse(await call('POST', client('/login'), body, {auth: false}));
  device.accessToken = answer.access_token;
  device.userId = answer.user_id;
  device.deviceId = answer.device_id;
  device.machine = await sdk.OlmMachine.initialize(
      new sdk.UserId(device.userId), new sdk.DeviceId(device.deviceId));
  // A message whose key is missing is asked for, as a client does: the tests
  // count those requests.
  device.machine.roomKeyRequestsEnabled = true;
  await runRequestLoop();
  await syncOnce();
  return {user_id: device.userId, device_id: device.deviceId, ...publicKeys()};
}

async function join({room}) {
  const answer = JSON.parse(await call('POST', client(`/join/${segment(room)}`), {}));
  await syncOnce();
  return {room_id: answer.room_id};
}

// The room's timeline as this user may see it: paged backwards from the live
// end, then turned oldest first.
async function timeline(room) {
  const events = [];
  let from = '';
  for (;;) {
    const query = new URLSearchParams({dir: 'b', limit: '100'});
    if (from) query.set('from', from);
    const page = JSON.parse(await call('GET', client(`/rooms/${segment(room)}/messages?${query}`)));
    events.push(...(page.chunk ?? []));
    if (!page.end || (page.chunk ?? []).length === 0) break;
    from = page.end;
  }
  return events.reverse();
}

async function describe(event, roomId) {
  const seen = {type: event.type, sender: event.sender, event_id: event.event_id};
  if (event.type !== 'm.room.encrypted') return {...seen, content: event.content};
  try {
    const decrypted = await device.machine.decryptRoomEvent(
        JSON.stringify(event),
        roomId,
        new sdk.DecryptionSettings(sdk.TrustRequirement.Untrusted),
    );
    const clear = JSON.parse(decrypted.event);
    return {
      ...seen,
      decrypted: {
        type: clear.type,
        content: clear.content,
        sender_device: decrypted.senderDevice?.toString() ?? '',
        sender_curve25519: decrypted.senderCurve25519Key,
      },
    };
  } catch (error) {
    // A MegolmDecryptionError prints as "[object Object]": take its fields.
    const code = error?.code === undefined ?
        '' :
        (sdk.DecryptionErrorCode[error.code] ?? String(error.code));
    return {
      ...seen,
      error: {code, description: error?.description ?? String(error?.message ?? error)}
    };
  }
}

async function messages({room}) {
  const roomId = new sdk.RoomId(room);
  const described = [];
  for (const event of await timeline(room)) described.push(await describe(event, roomId));
  // Failed decryptions queue room-key requests: send them as a client would.
  await runRequestLoop();
  return {events: described};
}

async function identityOf({user, device: deviceId}) {
  const answer =
      JSON.parse(await call('POST', client('/keys/query'), {device_keys: {[user]: [deviceId]}}));
  const keys = answer.device_keys?.[user]?.[deviceId]?.keys;
  if (!keys) return {found: false};
  return {
    found: true,
    curve25519: keys[`curve25519:${deviceId}`] ?? '',
    ed25519: keys[`ed25519:${deviceId}`] ?? ''
  };
}

// The machine asks only its user's verified devices for a missing room key:
// trusting another device of the user makes it ask, as a client with more
// than one verified device would.
async function trustOwnDevice({device: deviceId}) {
  const other =
      await device.machine.getDevice(new sdk.UserId(device.userId), new sdk.DeviceId(deviceId));
  if (!other)
    throw new CommandError('E_UNKNOWN_DEVICE', `no device ${deviceId} of this user is known`);
  await other.setLocalTrust(sdk.LocalTrust.Verified);
  return {};
}

// An encrypted m.room.message from this device, the way a sending client
// shares its room key first: for the readers' own check of each other.
async function send({room, content}) {
  const members =
      JSON.parse(await call('GET', client(`/rooms/${segment(room)}/joined_members`))).joined;
  const users = () => Object.keys(members).map((id) => new sdk.UserId(id));
  await device.machine.updateTrackedUsers(users());
  await runRequestLoop();
  const claim = await device.machine.getMissingSessions(users());
  if (claim) await sendOutgoing(claim);
  const roomId = new sdk.RoomId(room);
  for (const request of await device.machine.shareRoomKey(
           roomId, users(), new sdk.EncryptionSettings())) {
    await sendOutgoing(request);
  }
  const encrypted =
      await device.machine.encryptRoomEvent(roomId, 'm.room.message', JSON.stringify(content));
  const txn = `reader-${Date.now()}-${++device.txnCounter}`;
  const answer = JSON.parse(
      await call(
          'PUT', client(`/rooms/${segment(room)}/send/m.room.encrypted/${segment(txn)}`),
          encrypted),
  );
  return {event_id: answer.event_id};
}

const commands = {
  login,
  sync: async () => ({to_device_events: await syncOnce()}),
  join,
  messages,
  identity_of: identityOf,
  key_requests: async () => ({count: device.keyRequestsSent}),
  trust_own_device: trustOwnDevice,
  send,
};

function answer(object) {
  process.stdout.write(`${JSON.stringify(object)}\n`);
}

answer({reader: kVersion});
const lines = createInterface({input: process.stdin, crlfDelay: Infinity});
for await (const line of lines) {
  let command;
  try {
    command = JSON.parse(line);
  } catch {
    answer({ok: false, code: 'E_JSON', error: 'the command is not JSON'});
    continue;
  }
  try {
    const run = commands[command.cmd];
    if (!run) throw new CommandError('E_COMMAND', `unknown command ${JSON.stringify(command.cmd)}`);
    if (command.cmd !== 'login' && !device.machine)
      throw new CommandError('E_STATE', 'not logged in');
    answer({ok: true, ...(await run(command))});
  } catch (error) {
    answer({ok: false, code: error.code ?? 'E_FAILED', error: String(error.message ?? error)});
  }
}
device.machine?.close();
// Kept-alive connections would hold the process a while longer.
process.exit(0);
