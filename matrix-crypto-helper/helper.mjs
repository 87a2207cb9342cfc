// Holds wrenrelay's Matrix crypto device: one OlmMachine of Matrix's own
// crypto package, kept in an in-memory IndexedDB whose contents the relay
// saves in its state file. One JSON request per line on stdin, one JSON
// answer per line on stdout, in order; the protocol (its version below) is in
// README.md. The relay does every HTTP request the machine asks for. It never
// logs, and it exits as soon as stdin closes, so it cannot outlive the relay.
import {existsSync, readFileSync} from 'node:fs';
import {createInterface} from 'node:readline';
import {fileURLToPath} from 'node:url';
import {deserialize, serialize} from 'node:v8';

// The version of the protocol below; the relay starts only a helper of its own.
const protocol = 1;
const helperDir = fileURLToPath(new URL('.', import.meta.url));
const cryptoPackageDir = new URL('./node_modules/@matrix-org/matrix-sdk-crypto-wasm/', import.meta.url);
const indexedDbPackageDir = new URL('./node_modules/fake-indexeddb/', import.meta.url);
// The machine's databases are named after this.
const storeName = 'wrenrelay';

// What the package logs could name keys or sessions, and stdout is the
// protocol's: the helper says nothing but its answers.
for (const level of ['log', 'info', 'debug', 'warn', 'error', 'trace']) console[level] = () => {};

function send(answer) {
  process.stdout.write(JSON.stringify(answer) + '\n');
}

function failure(code, error) {
  return {ok: false, code, error};
}

function refuseToStart(code, error) {
  send({ready: false, code, error, protocol});
  process.exit(1);
}

function oldestNodeMajor() {
  const engines =
      JSON.parse(readFileSync(new URL('package.json', import.meta.url), 'utf8')).engines;
  const match = /^>=([0-9]+)$/.exec(engines && engines.node);
  return match === null ? 0 : Number(match[1]);
}

function installedVersion(packageDir) {
  return JSON.parse(readFileSync(new URL('package.json', packageDir), 'utf8')).version;
}

// The package and an IndexedDB for it, or a refusal that says what to install.
async function loadPackages() {
  const major = Number(process.versions.node.split('.')[0]);
  if (major < oldestNodeMajor()) {
    refuseToStart('node_too_old', `Node.js ${process.versions.node} is older than package.json allows`);
  }
  if (!existsSync(new URL('node.mjs', cryptoPackageDir)) ||
      !existsSync(new URL('auto/index.mjs', indexedDbPackageDir))) {
    refuseToStart('not_installed',
                  `the Matrix crypto packages are not installed in ${helperDir}: run scripts/install-deps`);
  }
  // The machine looks the IndexedDB up through every IDB* global, not only
  // indexedDB.
  await import(new URL('auto/index.mjs', indexedDbPackageDir).href);
  const sdk = await import(new URL('node.mjs', cryptoPackageDir).href);
  await sdk.initAsync();
  return sdk;
}

const sdk = await loadPackages();
let machine = null;
// The last snapshot handed out, so that `save` answers only a change.
let lastSnapshot = null;

// IndexedDB's request and transaction events as promises.
function done(request) {
  return new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

function openDatabase(name, version, upgrade) {
  const request = version === undefined ? indexedDB.open(name) : indexedDB.open(name, version);
  if (upgrade) request.onupgradeneeded = () => upgrade(request.result);
  return done(request);
}

async function storeRecords(store) {
  const records = [];
  await new Promise((resolve, reject) => {
    const cursor = store.openCursor();
    cursor.onsuccess = () => {
      const at = cursor.result;
      if (at === null) return resolve();
      records.push([at.primaryKey, at.value]);
      at.continue();
    };
    cursor.onerror = () => reject(cursor.error);
  });
  return records;
}

// Every database of the machine: its schema and its records, as one
// structured-clone snapshot (v8's serializer keeps the byte arrays as they are).
async function snapshotDatabases() {
  const databases = [];
  for (const {name, version} of await indexedDB.databases()) {
    const db = await openDatabase(name, version);
    const stores = [];
    const names = Array.from(db.objectStoreNames);
    if (names.length > 0) {
      const transaction = db.transaction(names, 'readonly');
      for (const storeName of names) {
        const store = transaction.objectStore(storeName);
        const indexes = Array.from(store.indexNames, (indexName) => {
          const index = store.index(indexName);
          return {name: indexName, keyPath: index.keyPath, unique: index.unique,
                  multiEntry: index.multiEntry};
        });
        stores.push({name: storeName, keyPath: store.keyPath, autoIncrement: store.autoIncrement,
                     indexes, records: await storeRecords(store)});
      }
    }
    db.close();
    databases.push({name, version, stores});
  }
  return serialize({databases});
}

async function restoreDatabases(snapshot) {
  const {databases} = deserialize(snapshot);
  if (!Array.isArray(databases)) throw new Error('not a store snapshot');
  for (const {name, version, stores} of databases) {
    const db = await openDatabase(name, version, (upgrading) => {
      for (const {name: storeName, keyPath, autoIncrement, indexes} of stores) {
        const store = upgrading.createObjectStore(storeName, {keyPath, autoIncrement});
        for (const index of indexes) {
          store.createIndex(index.name, index.keyPath,
                            {unique: index.unique, multiEntry: index.multiEntry});
        }
      }
    });
    const names = stores.map((store) => store.name);
    if (names.length > 0) {
      const transaction = db.transaction(names, 'readwrite');
      for (const {name: storeName, keyPath, records} of stores) {
        const store = transaction.objectStore(storeName);
        for (const [key, value] of records) {
          if (keyPath === null) store.put(value, key); else store.put(value);
        }
      }
      await new Promise((resolve, reject) => {
        transaction.oncomplete = resolve;
        transaction.onerror = () => reject(transaction.error);
      });
    }
    db.close();
  }
}

const requestTypeNames = new Map([
  [sdk.RequestType.KeysUpload, 'keys_upload'],
  [sdk.RequestType.KeysQuery, 'keys_query'],
  [sdk.RequestType.KeysClaim, 'keys_claim'],
  [sdk.RequestType.ToDevice, 'to_device'],
  [sdk.RequestType.SignatureUpload, 'signature_upload'],
  [sdk.RequestType.RoomMessage, 'room_message'],
  [sdk.RequestType.KeysBackup, 'keys_backup'],
]);
const requestTypes = new Map(Array.from(requestTypeNames, ([type, name]) => [name, type]));

function describedRequest(request) {
  const described = {id: request.id, type: requestTypeNames.get(request.type), body: request.body};
  if (request.type === sdk.RequestType.ToDevice) {
    described.event_type = request.event_type;
    described.txn_id = request.txn_id;
  }
  return described;
}

const visibilities = new Map([
  ['invited', sdk.HistoryVisibility.Invited],
  ['joined', sdk.HistoryVisibility.Joined],
  ['shared', sdk.HistoryVisibility.Shared],
  ['world_readable', sdk.HistoryVisibility.WorldReadable],
]);

function userIds(users) {
  if (!Array.isArray(users) || !users.every((user) => typeof user === 'string')) {
    throw new RangeError('users is not a list of user IDs');
  }
  return users.map((user) => new sdk.UserId(user));
}

function textOf(value) {
  if (typeof value !== 'string') throw new RangeError('a text is missing');
  return value;
}

async function open(request) {
  if (machine !== null) return failure('bad_request', 'the device is open already');
  const user = new sdk.UserId(textOf(request.user_id));
  const device = new sdk.DeviceId(textOf(request.device_id));
  if (typeof request.store === 'string') {
    try {
      await restoreDatabases(Buffer.from(request.store, 'base64'));
    } catch {
      return failure('store_unreadable', 'the crypto store cannot be read');
    }
  }
  try {
    machine = await sdk.OlmMachine.initialize(user, device, storeName);
  } catch {
    // The machine refuses a store of another account or device, and one it
    // cannot read.
    return failure(typeof request.store === 'string' ? 'store_other_device' : 'open_failed',
                   typeof request.store === 'string'
                       ? 'the crypto store belongs to another device or cannot be opened'
                       : 'the crypto device cannot be made');
  }
  lastSnapshot = typeof request.store === 'string' ? request.store : null;
  const keys = machine.identityKeys;
  return {ok: true, curve25519: keys.curve25519.toBase64(), ed25519: keys.ed25519.toBase64()};
}

async function outgoing() {
  const requests = await machine.outgoingRequests();
  return {ok: true, requests: requests.map(describedRequest)};
}

async function sent(request) {
  const type = requestTypes.get(request.type);
  if (type === undefined) return failure('bad_request', 'unknown request type');
  await machine.markRequestAsSent(textOf(request.id), type, textOf(request.answer));
  return {ok: true};
}

async function sync(request) {
  const counts = new Map(Object.entries(request.otk_counts ?? {}));
  await machine.receiveSyncChanges(JSON.stringify(request.to_device ?? []),
                                   new sdk.DeviceLists(userIds(request.changed ?? []),
                                                       userIds(request.left ?? [])),
                                   counts,
                                   Array.isArray(request.fallback_types)
                                       ? new Set(request.fallback_types)
                                       : undefined);
  return {ok: true};
}

async function track(request) {
  await machine.updateTrackedUsers(userIds(request.users));
  return {ok: true};
}

async function missingSessions(request) {
  const claim = await machine.getMissingSessions(userIds(request.users));
  return {ok: true, request: claim ? describedRequest(claim) : null};
}

async function share(request) {
  const settings = new sdk.EncryptionSettings();
  const visibility = visibilities.get(request.history_visibility);
  if (visibility === undefined) return failure('bad_request', 'unknown history visibility');
  settings.historyVisibility = visibility;
  const room = new sdk.RoomId(textOf(request.room_id));
  const requests = await machine.shareRoomKey(room, userIds(request.users), settings);
  return {ok: true, requests: requests.map(describedRequest)};
}

async function encrypt(request) {
  const room = new sdk.RoomId(textOf(request.room_id));
  const content = await machine.encryptRoomEvent(room, textOf(request.type),
                                                 JSON.stringify(request.content));
  return {ok: true, content: JSON.parse(content)};
}

async function save() {
  const snapshot = (await snapshotDatabases()).toString('base64');
  if (snapshot === lastSnapshot) return {ok: true, unchanged: true};
  lastSnapshot = snapshot;
  return {ok: true, store: snapshot};
}

const operations = {outgoing, sent, sync, track, missing_sessions: missingSessions, share,
                    encrypt, save};

async function answer(line) {
  let request;
  try {
    request = JSON.parse(line);
  } catch {
    return failure('bad_request', 'the request is not JSON');
  }
  if (request === null || typeof request !== 'object') return failure('bad_request', 'not an object');
  try {
    if (request.op === 'open') return await open(request);
    const operation = operations[request.op];
    if (operation === undefined) return failure('bad_request', 'unknown op');
    if (machine === null) return failure('not_open', 'the device is not open');
    return await operation(request);
  } catch (error) {
    // The package's errors may quote what it was given: only their kind goes back.
    return failure('crypto_failed', `the crypto package failed (${error?.name ?? typeof error})`);
  }
}

send({ready: true, protocol, package_version: installedVersion(cryptoPackageDir)});
// One request at a time, in order: the machine is not made for concurrent calls.
let queue = Promise.resolve();
const lines = createInterface({input: process.stdin, crlfDelay: Infinity});
lines.on('line', (line) => {
  queue = queue.then(async () => send(await answer(line)));
});
lines.on('close', () => queue.then(() => process.exit(0)));
