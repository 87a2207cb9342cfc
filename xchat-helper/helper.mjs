// Decrypts and verifies X Chat events for wrenrelay with X's Chat XDK, and
// recovers the account's keys from X's secure key backup (juicebox-sdk) for
// wrenrelay-keys. One JSON request per line on stdin, one JSON answer per line
// on stdout, in order; the protocol (its version below) is in README.md. It
// never logs, and it exits as soon as stdin closes, so it cannot outlive the
// relay.
import {existsSync, readFileSync} from 'node:fs';
import {createInterface} from 'node:readline';
import {fileURLToPath} from 'node:url';

// The version of the protocol below; the relay starts only a helper of its own.
const protocol = 2;
const helperDir = fileURLToPath(new URL('.', import.meta.url));
const packageDir = new URL('./node_modules/@xdevplatform/chat-xdk/', import.meta.url);
const backupPackageDir = new URL('./node_modules/juicebox-sdk/', import.meta.url);
// A recovery asks every realm of the backup, each a few round trips away.
const recoveryLimitMs = 60000;
// The conversation keys kept for opening files after their messages: the
// most recently used ones, each wiped when it is dropped.
const keptConversationKeys = 256;
// The most ciphertext one media_push takes (decoded), and the most bytes
// media_sniff looks at: no line on the pipe grows with a file's size.
const mediaPieceBytes = 64 * 1024;

function send(answer) {
  process.stdout.write(JSON.stringify(answer) + '\n');
}

// A failed answer: `code` names the case for the relay, `error` says it.
function failure(code, error, more = {}) {
  return {ok: false, code, error, ...more};
}

function refuseToStart(code, error) {
  send({...failure(code, error), protocol});
  process.exit(1);
}

// The oldest Node.js the helper runs on, written once: package.json's
// "engines" (">=N"), which the relay's build and scripts/install-deps read too.
function oldestNodeMajor() {
  const engines =
      JSON.parse(readFileSync(new URL('package.json', import.meta.url), 'utf8')).engines;
  const match = /^>=([0-9]+)$/.exec(engines && engines.node);
  if (match === null) {
    throw new Error('package.json names no oldest Node.js in "engines" (">=N")');
  }
  return Number(match[1]);
}

// The XDK's engine, loaded through the WASM binding its package ships.
async function loadXdk() {
  const binding = new URL('pkg/chat_xdk_wasm.js', packageDir);
  const engine = new URL('pkg/chat_xdk_wasm_bg.wasm', packageDir);
  if (!existsSync(binding) || !existsSync(engine)) {
    refuseToStart(
        'xdk_not_installed',
        `the Chat XDK package is not installed in ${helperDir}: run scripts/install-deps`);
  }
  try {
    const version =
        String(JSON.parse(readFileSync(new URL('package.json', packageDir), 'utf8')).version);
    // The engine draws its randomness from Web Crypto, which Node.js 18 has
    // but does not put on globalThis.
    if (globalThis.crypto === undefined) {
      globalThis.crypto = (await import('node:crypto')).webcrypto;
    }
    const xdk = await import(binding.href);
    xdk.initSync({module: readFileSync(engine)});
    return {xdk, version};
  } catch (e) {
    refuseToStart(
        'xdk_failed', `the Chat XDK engine did not load from ${helperDir}: ${reasonOf(e)}`);
  }
}

// The backup's client, from the helper's own node_modules only. Its main
// module imports the engine as an ES module, which plain Node.js cannot, so
// the engine is instantiated here against the package's own glue module.
let backupClient;
async function loadBackupClient() {
  if (backupClient === undefined) {
    const glue = new URL('juicebox-sdk_bg.js', backupPackageDir);
    const engine = new URL('juicebox-sdk_bg.wasm', backupPackageDir);
    if (!existsSync(glue) || !existsSync(engine)) {
      throw new BackupFailure(
          'not_installed',
          `juicebox-sdk is not installed in ${helperDir}: run scripts/install-deps`);
    }
    const module = await import(glue.href);
    const {instance} =
        await WebAssembly.instantiate(readFileSync(engine), {'./juicebox-sdk_bg.js': module});
    module.__wbg_set_wasm(instance.exports);
    backupClient = module;
  }
  return backupClient;
}

// A recovery that failed: `code` names the case for wrenrelay-keys.
class BackupFailure extends Error {
  constructor(code, message, guessesRemaining) {
    super(message);
    this.code = code;
    this.guessesRemaining = guessesRemaining;
  }
}

const recoverCodes = {
  InvalidPin: 'invalid_pin',
  NotRegistered: 'not_registered',
  InvalidAuth: 'invalid_auth',
  UpgradeRequired: 'upgrade_required',
  RateLimitExceeded: 'rate_limited',
  Assertion: 'assertion',
  Transient: 'transient',
};

// The client's configuration exactly as X's record holds it, and each
// realm's token from the record's token_map by realm ID (hex).
function backupOf(config) {
  const noConfiguration = (why) => new BackupFailure('no_configuration', why);
  if (config === null || typeof config !== 'object') {
    throw noConfiguration('juicebox_config is not an object');
  }
  if (typeof config.key_store_token_map_json !== 'string') {
    throw noConfiguration('juicebox_config has no key_store_token_map_json');
  }
  let configuration;
  try {
    configuration = JSON.parse(config.key_store_token_map_json);
  } catch {
    throw noConfiguration('key_store_token_map_json is not JSON');
  }
  const realms = configuration !== null && typeof configuration === 'object' ?
      configuration.realms :
      undefined;
  if (!Array.isArray(realms) || realms.length === 0 ||
      !realms.every((realm) => realm && typeof realm.id === 'string')) {
    throw noConfiguration('key_store_token_map_json lists no realms');
  }
  const tokens = new Map();
  for (const entry of Array.isArray(config.token_map) ? config.token_map : []) {
    if (entry && typeof entry.key === 'string' && entry.value &&
        typeof entry.value.token === 'string') {
      tokens.set(entry.key.toLowerCase(), entry.value.token);
    }
  }
  for (const realm of realms) {
    if (!tokens.has(realm.id.toLowerCase())) {
      throw noConfiguration(`token_map holds no token for realm ${realm.id.slice(0, 32)}`);
    }
  }
  return {configuration, tokens};
}

// Recovers the secret with the PIN and an empty user info, as X's own SDK
// does; rejects with a BackupFailure.
async function recoverSecret(config, pinBytes) {
  const {configuration, tokens} = backupOf(config);
  const juicebox = await loadBackupClient();
  globalThis.JuiceboxGetAuthToken = async (realmId) =>
      tokens.get(Buffer.from(realmId).toString('hex'));
  const client = new juicebox.Client(new juicebox.Configuration(configuration), []);
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(
        () => reject(new BackupFailure('timeout', 'the backup realms did not answer in time')),
        recoveryLimitMs);
  });
  try {
    return await Promise.race([client.recover(pinBytes, new Uint8Array(0)), timeout]);
  } catch (e) {
    if (e instanceof BackupFailure) throw e;
    const reasons = juicebox.RecoverErrorReason || {};
    const name = Object.keys(reasons).find((key) => reasons[key] === (e && e.reason));
    const code = recoverCodes[name];
    if (code === undefined) {
      throw new BackupFailure('assertion', `the backup client failed: ${reasonOf(e)}`);
    }
    const remaining = Number.isInteger(e.guesses_remaining) ? e.guesses_remaining : undefined;
    throw new BackupFailure(code, `the backup answered ${name}`, remaining);
  } finally {
    clearTimeout(timer);
  }
}

// The XDK's messages name versions, ids and lengths; anything that looks like
// encoded key or message bytes is cut out all the same, and the length bounded.
function reasonOf(error) {
  const text = String(error && error.message !== undefined ? error.message : error);
  return text.replace(/[A-Za-z0-9+/_-]{40,}={0,2}/g, '…').slice(0, 300);
}

const base64Pattern = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;
const digitsPattern = /^[0-9]{1,20}$/;

function isStringArray(value) {
  return Array.isArray(value) && value.every((item) => typeof item === 'string');
}

function text(value) {
  return value === undefined || value === null ? '' : String(value);
}

// Conversation keys by conversation and key version, the most recently used
// last; a key that is dropped, replaced or cleared is wiped first.
class ConversationKeys {
  constructor(limit) {
    this.limit = limit;
    this.keys = new Map();
  }

  static nameOf(conversationId, keyVersion) {
    return `${String(conversationId).replace(/:/g, '-')} ${keyVersion}`;
  }

  keep(conversationId, keyVersion, key) {
    const name = ConversationKeys.nameOf(conversationId, keyVersion);
    this.drop(name);
    this.keys.set(name, Uint8Array.from(key));
    while (this.keys.size > this.limit) {
      this.drop(this.keys.keys().next().value);
    }
  }

  // A copy of the key, which the caller wipes; undefined when none is kept.
  find(conversationId, keyVersion) {
    const name = ConversationKeys.nameOf(conversationId, keyVersion);
    const key = this.keys.get(name);
    if (key === undefined) return undefined;
    this.keys.delete(name);
    this.keys.set(name, key);
    return Uint8Array.from(key);
  }

  drop(name) {
    const key = this.keys.get(name);
    if (key !== undefined) {
      key.fill(0);
      this.keys.delete(name);
    }
  }

  clear() {
    for (const name of [...this.keys.keys()]) this.drop(name);
  }
}

class Session {
  constructor(xdk) {
    this.xdk = xdk;
    this.chat = new xdk.Chat();
    this.loaded = false;
    this.conversationKeys = new ConversationKeys(keptConversationKeys);
    // The one open media stream: {handle, decryptor}.
    this.media = undefined;
    this.nextMediaHandle = 1;
  }

  load(request) {
    const {private_keys: encoded, key_version: keyVersion, user_id: userId} = request;
    const registered = request.registered_public_key;
    delete request.private_keys;
    // A load that fails leaves no keys behind, whichever keys came before.
    this.chat.lock();
    this.loaded = false;
    this.conversationKeys.clear();
    this.abandonMedia();
    if (typeof encoded !== 'string' || !base64Pattern.test(encoded)) {
      return failure(
          'keys_not_an_export', 'the keys are not a Chat XDK key export: they are not base64');
    }
    if (typeof keyVersion !== 'string' || !digitsPattern.test(keyVersion)) {
      return failure('bad_request', 'key_version is not a string of digits');
    }
    if (typeof userId !== 'string' || !digitsPattern.test(userId)) {
      return failure('bad_request', 'user_id is not a string of digits');
    }
    if (typeof registered !== 'string' || registered === '') {
      return failure('bad_request', 'registered_public_key is missing');
    }
    const bytes = Buffer.from(encoded, 'base64');
    try {
      this.chat.importKeys(bytes, keyVersion);
    } catch (e) {
      return failure(
          'keys_not_an_export', `the keys are not a Chat XDK key export: ${reasonOf(e)}`);
    } finally {
      // The engine wipes its own copy only; this one is the helper's.
      bytes.fill(0);
    }
    let matches = false;
    try {
      matches = this.chat.matchesRegisteredKey(registered);
    } catch (e) {
      this.chat.lock();
      return failure(
          'registered_key_unreadable', `the registered public key is not readable: ${reasonOf(e)}`);
    }
    if (!matches) {
      this.chat.lock();
      return failure(
          'keys_mismatch', 'the keys do not match the public key registered for the account');
    }
    this.chat.setIdentity(userId, keyVersion);
    this.chat.setCacheKeys(true);
    this.chat.setRejectUnverified(true);
    this.loaded = true;
    return {ok: true};
  }

  // The page's key changes go first, so that every conversation key they
  // carry is known before the events are opened; their own results are not
  // answered. The events listed in `unencrypted` (the page gives them no key
  // version) are opened apart, the only ones with unverified events allowed
  // and the key cache left out, so that nothing unverified can add a key.
  // Events are verified against the request's signing keys alone: the
  // engine's cost grows with the keys it is handed, so each request brings
  // only those of its events' senders.
  decrypt(request) {
    const keyEvents = request.key_events === undefined ? [] : request.key_events;
    const events = request.events;
    const unencrypted = request.unencrypted === undefined ? [] : request.unencrypted;
    if (!isStringArray(keyEvents) || !isStringArray(events)) {
      return failure('bad_request', 'key_events and events must be lists of strings');
    }
    const signingKeys = signingKeysOf(request.signing_keys);
    if (signingKeys === undefined) {
      return failure(
          'bad_request',
          `signing_keys must be a list of objects with the strings ${signingKeyFields.join(', ')}`);
    }
    if (!Array.isArray(unencrypted) ||
        !unencrypted.every(
            (index) => Number.isInteger(index) && index >= 0 && index < events.length)) {
      return failure('bad_request', 'unencrypted must be a list of indexes into events');
    }
    if (!this.loaded) {
      return failure('not_loaded', 'no keys are loaded');
    }
    const plain = new Set(unencrypted);
    const encryptedIndexes = [...events.keys()].filter((index) => !plain.has(index));
    const plainIndexes = [...plain].sort((a, b) => a - b);
    const results = new Array(events.length);
    try {
      const opened =
          this.open(keyEvents, encryptedIndexes.map((index) => events[index]), signingKeys, false);
      encryptedIndexes.forEach((index, n) => (results[index] = opened[n]));
      if (plainIndexes.length > 0) {
        this.chat.setCacheKeys(false);
        this.chat.setRejectUnverified(false);
        try {
          const openedPlain =
              this.open([], plainIndexes.map((index) => events[index]), signingKeys, true);
          plainIndexes.forEach((index, n) => (results[index] = openedPlain[n]));
        } finally {
          this.chat.setRejectUnverified(true);
          this.chat.setCacheKeys(true);
        }
      }
    } catch (e) {
      return failure('xdk_failed', `the Chat XDK failed on the page: ${reasonOf(e)}`);
    }
    return {ok: true, results};
  }

  // One result per event. The XDK lists what it opened in input order
  // without indexes and what it could not by index, so each event is matched
  // to its result by its own text.
  open(keyEvents, events, signingKeys, unencrypted) {
    if (keyEvents.length === 0 && events.length === 0) {
      return [];
    }
    const batch = keyEvents.concat(events);
    const outcome = this.chat.decryptEvents(batch, signingKeys);
    if (!unencrypted) this.keepConversationKeys(outcome);
    wipeConversationKeys(outcome.conversationKeys);
    const opened = new Map();
    for (const {event, originalB64} of outcome.messages) {
      if (!opened.has(originalB64)) {
        opened.set(originalB64, []);
      }
      opened.get(originalB64).push(event);
    }
    const errors = outcome.errors || {};
    const results = [];
    batch.forEach((encoded, index) => {
      const error = errors[String(index)];
      const event =
          error === undefined && opened.has(encoded) ? opened.get(encoded).shift() : undefined;
      if (index < keyEvents.length) {
        return;
      }
      if (error !== undefined) {
        results.push({status: 'error', error: reasonOf(error)});
      } else if (event === undefined) {
        results.push({status: 'error', error: 'the Chat XDK gave no result for the event'});
      } else {
        results.push(resultOf(event, unencrypted));
      }
    });
    return results;
  }

  // The keys the page's verified key changes carried, by their conversation:
  // the XDK's batch answer names keys by version only.
  keepConversationKeys(outcome) {
    const keys = (outcome.conversationKeys && outcome.conversationKeys.keys) || {};
    for (const {event} of outcome.messages) {
      if (!event || event.type !== 'keyChange' || event.verified === false) continue;
      const version = text(event.keyVersion);
      const key = keys[version];
      if (key instanceof Uint8Array && event.conversationId) {
        this.conversationKeys.keep(event.conversationId, version, key);
      }
    }
  }

  // Opens a stream decryptor under a kept conversation key; a stream still
  // open is abandoned.
  mediaOpen(request) {
    const {conversation_id: conversationId, key_version: keyVersion} = request;
    if (typeof conversationId !== 'string' || conversationId === '') {
      return failure('bad_request', 'conversation_id is missing');
    }
    if (typeof keyVersion !== 'string' || !digitsPattern.test(keyVersion)) {
      return failure('bad_request', 'key_version is not a string of digits');
    }
    if (!this.loaded) {
      return failure('not_loaded', 'no keys are loaded');
    }
    this.abandonMedia();
    const key = this.conversationKeys.find(conversationId, keyVersion);
    if (key === undefined) {
      return failure(
          'no_conversation_key',
          `no key of conversation ${conversationId.slice(0, 64)} at version ${keyVersion} is kept`);
    }
    try {
      const decryptor = this.chat.streamDecryptor(key);
      const handle = this.nextMediaHandle++;
      this.media = {handle, decryptor};
      return {ok: true, handle};
    } catch (e) {
      return failure('xdk_failed', `the Chat XDK opened no stream: ${reasonOf(e)}`);
    } finally {
      key.fill(0);
    }
  }

  // The plaintext of one piece of ciphertext; a piece that does not
  // authenticate ends the stream.
  mediaPush(request) {
    const checked = this.openStream(request);
    if (checked.failure) return checked.failure;
    const bytes = pieceOf(request.bytes);
    if (bytes === undefined) {
      return failure('bad_request', `bytes must be base64 of 1 to ${mediaPieceBytes} bytes`);
    }
    try {
      return {ok: true, bytes: base64Of(checked.decryptor.push(bytes))};
    } catch (e) {
      this.abandonMedia();
      return failure(
          'media_not_authentic', `a piece of the file does not authenticate: ${reasonOf(e)}`);
    }
  }

  // The last plaintext, once the stream has authenticated to its end; a file
  // cut short fails here.
  mediaFinish(request) {
    const checked = this.openStream(request);
    if (checked.failure) return checked.failure;
    this.media = undefined;
    try {
      return {ok: true, bytes: base64Of(checked.decryptor.finish()), complete: true};
    } catch (e) {
      // finish() frees the decryptor even when it throws.
      return failure('media_cut_short', `the file ends before its last frame: ${reasonOf(e)}`);
    }
  }

  openStream(request) {
    if (this.media === undefined || request.handle !== this.media.handle) {
      return {failure: failure('no_media_stream', 'no media stream is open under that handle')};
    }
    return {decryptor: this.media.decryptor};
  }

  abandonMedia() {
    if (this.media !== undefined) {
      try {
        this.media.decryptor.free();
      } catch {
        // Already freed by the engine: nothing is left to release.
      }
      this.media = undefined;
    }
  }

  // What the first bytes of a file are, by their magic numbers.
  mediaSniff(request) {
    const bytes = pieceOf(request.bytes);
    if (bytes === undefined) {
      return failure('bad_request', `bytes must be base64 of 1 to ${mediaPieceBytes} bytes`);
    }
    const mimetype = this.xdk.detectMimeType(bytes);
    const dimensions = this.xdk.detectImageDimensions(bytes);
    const answer = {ok: true, mimetype: typeof mimetype === 'string' ? mimetype : null};
    if (dimensions && Number.isInteger(dimensions.width) && Number.isInteger(dimensions.height)) {
      answer.width = dimensions.width;
      answer.height = dimensions.height;
    }
    return answer;
  }

  // The recovered secret is answered as generate answers keys: base64 of
  // the XDK's own export, once the XDK took it.
  async recover(request) {
    const pin = request.pin;
    delete request.pin;
    const keyVersion = request.key_version;
    if (typeof pin !== 'string' || pin === '') {
      return failure('no_pin', 'pin is missing');
    }
    if (typeof keyVersion !== 'string' || !digitsPattern.test(keyVersion)) {
      return failure('bad_request', 'key_version is not a string of digits');
    }
    const pinBytes = Buffer.from(pin, 'utf8');
    let secret;
    try {
      secret = await recoverSecret(request.juicebox_config, pinBytes);
    } catch (e) {
      if (!(e instanceof BackupFailure)) throw e;
      const remaining =
          e.guessesRemaining === undefined ? {} : {guesses_remaining: e.guessesRemaining};
      return failure(e.code, reasonOf(e), remaining);
    } finally {
      pinBytes.fill(0);
    }
    const chat = new this.xdk.Chat();
    try {
      chat.importKeys(secret, keyVersion);
      const keys = chat.exportKeys();
      const privateKeys = Buffer.from(keys.buffer, keys.byteOffset, keys.length).toString('base64');
      keys.fill(0);
      return {ok: true, private_keys: privateKeys};
    } catch (e) {
      return failure(
          'not_a_key_export', `the recovered secret is not a Chat XDK key export: ${reasonOf(e)}`);
    } finally {
      secret.fill(0);
      chat.lock();
      chat.free();
    }
  }

  generate() {
    const chat = new this.xdk.Chat();
    try {
      const registration = chat.generateKeypairs();
      const keys = chat.exportKeys();
      const privateKeys = Buffer.from(keys.buffer, keys.byteOffset, keys.length).toString('base64');
      keys.fill(0);
      const key = registration.publicKey;
      return {
        ok: true,
        private_keys: privateKeys,
        version: text(registration.version),
        generate_version: registration.generateVersion === true,
        public_key: {
          public_key: text(key.publicKey),
          public_key_fingerprint: text(key.publicKeyFingerprint || chat.getPublicKeyFingerprint()),
          signing_public_key: text(key.signingPublicKey),
          identity_public_key_signature: text(key.identityPublicKeySignature),
          signing_public_key_signature: text(key.signingPublicKeySignature),
          registration_method: text(key.registrationMethod),
        },
      };
    } catch (e) {
      return failure('xdk_failed', `the Chat XDK could not generate keys: ${reasonOf(e)}`);
    } finally {
      chat.lock();
      chat.free();
    }
  }
}

const signingKeyFields = [
  'user_id', 'public_key_version', 'signing_public_key', 'public_key',
  'identity_public_key_signature'
];

// The public-key records of a decrypt request as the XDK takes them, or
// undefined when they are not such records. The XDK uses no key whose
// binding to its identity key does not verify: that sender's events fail.
function signingKeysOf(keys) {
  if (!Array.isArray(keys) ||
      !keys.every(
          (key) => key && signingKeyFields.every((field) => typeof key[field] === 'string'))) {
    return undefined;
  }
  return keys.map((key) => ({
                    userId: key.user_id,
                    publicKeyVersion: key.public_key_version,
                    publicKey: key.signing_public_key,
                    identityPublicKey: key.public_key,
                    identityPublicKeySignature: key.identity_public_key_signature,
                  }));
}

// The bytes of a base64 piece of at most mediaPieceBytes, or undefined.
function pieceOf(encoded) {
  if (typeof encoded !== 'string' || encoded === '' || !base64Pattern.test(encoded) ||
      encoded.length > Math.ceil(mediaPieceBytes / 3) * 4) {
    return undefined;
  }
  const bytes = Buffer.from(encoded, 'base64');
  return bytes.length <= mediaPieceBytes ? bytes : undefined;
}

function base64Of(bytes) {
  return Buffer.from(bytes.buffer, bytes.byteOffset, bytes.length).toString('base64');
}

function wipeConversationKeys(conversationKeys) {
  const keys = conversationKeys && conversationKeys.keys;
  for (const version in keys || {}) {
    if (keys[version] instanceof Uint8Array) {
      keys[version].fill(0);
    }
  }
}

// Signed kinds come back with `verified`; a message must have verified. Kinds
// that carry no signature at all (typing, failure notices, kinds this XDK does
// not know) come back without the field and are answered as they are: the
// relay acts on none of them. An event asked for as unencrypted may come back
// unverified only when the XDK found no key version in it either: one that
// was encrypted must still have verified.
function resultOf(event, askedUnencrypted) {
  const verified = event.verified;
  const unencrypted = askedUnencrypted &&
      (event.keyVersion === null || event.keyVersion === undefined || event.keyVersion === '');
  if (!unencrypted && (verified === false || (event.type === 'message' && verified !== true))) {
    return {status: 'error', error: 'the event is not verified'};
  }
  const content = event.content || {};
  return {
    status: 'ok',
    type: text(event.type),
    sequence_id: text(event.sequenceId),
    message_id: text(event.id),
    sender_id: text(event.senderId),
    conversation_id: text(event.conversationId),
    created_at_msec: text(event.createdAtMsec),
    content_type:
        text(content.content_type !== undefined ? content.content_type : content.contentType),
    text: text(content.text),
    attachments: attachmentsOf(event).map(attachmentKind),
    media: mediaOf(attachmentsOf(event)),
    key_version: text(event.keyVersion),
    ...(unencrypted ? {unencrypted: true} : {}),
  };
}

function attachmentsOf(event) {
  return Array.isArray(event.attachments) ? event.attachments : [];
}

// The details of each media attachment, with its place among all of them.
// 0.4.3 names the fields in camelCase; the Thrift names are read too.
function mediaOf(attachments) {
  const media = [];
  attachments.forEach((attachment, place) => {
    const hashKey = field(attachment, 'mediaHashKey', 'media_hash_key');
    if (attachmentType(attachment) !== 'media' || typeof hashKey !== 'string' || hashKey === '') {
      return;
    }
    const dimensions = attachment.dimensions || {};
    const entry = {place, kind: attachmentKind(attachment), media_hash_key: hashKey};
    for (const [name, value] of [
             ['width', dimensions.width], ['height', dimensions.height],
             ['filesize_bytes', field(attachment, 'filesizeBytes', 'filesize_bytes')],
             ['duration_millis', field(attachment, 'durationMillis', 'duration_millis')]]) {
      if (Number.isSafeInteger(value) && value >= 0) entry[name] = value;
    }
    const filename = field(attachment, 'filename', 'filename');
    if (typeof filename === 'string' && filename !== '') entry.filename = filename;
    const checksum = sha256Of(field(attachment, 'plaintextSha256', 'plaintext_sha256'));
    if (checksum !== undefined) entry.plaintext_sha256 = checksum;
    media.push(entry);
  });
  return media;
}

function field(object, camelName, thriftName) {
  return object[camelName] !== undefined ? object[camelName] : object[thriftName];
}

// A SHA-256 as lower-case hex: the Thrift field is binary, which the XDK may
// give as bytes or already as hex.
function sha256Of(value) {
  if (value instanceof Uint8Array && value.length === 32) return Buffer.from(value).toString('hex');
  if (typeof value === 'string' && /^[0-9a-fA-F]{64}$/.test(value)) return value.toLowerCase();
  return undefined;
}

function attachmentType(attachment) {
  return text(field(attachment, 'attachmentType', 'attachment_type'));
}

// Media name their kind (image, gif, video, audio, file, svg); other
// attachments their type (url, post, ...).
function attachmentKind(attachment) {
  const type = attachmentType(attachment);
  if (type === 'media' && typeof attachment.mediaType === 'string' && attachment.mediaType !== '') {
    return attachment.mediaType;
  }
  return type === '' ? 'unknown' : type;
}

async function main() {
  // Standard output carries the answers alone, and the helper never logs:
  // nothing the engine might print may reach either stream.
  for (const method of ['log', 'info', 'debug', 'warn', 'error', 'trace']) {
    console[method] = () => {};
  }
  const nodeVersion = process.versions.node;
  const oldest = oldestNodeMajor();
  if (Number(nodeVersion.split('.')[0]) < oldest) {
    refuseToStart('node_too_old', `Node.js ${oldest} or newer is needed; found ${nodeVersion}`);
  }
  const {xdk, version} = await loadXdk();
  const session = new Session(xdk);
  const operations = {
    load: (request) => session.load(request),
    decrypt: (request) => session.decrypt(request),
    generate: () => session.generate(),
    recover: (request) => session.recover(request),
    media_open: (request) => session.mediaOpen(request),
    media_push: (request) => session.mediaPush(request),
    media_finish: (request) => session.mediaFinish(request),
    media_sniff: (request) => session.mediaSniff(request),
  };
  // A relay that went away leaves nothing to answer.
  process.stdout.on('error', () => process.exit(0));
  const lines = createInterface({input: process.stdin, crlfDelay: Infinity});
  lines.on('close', () => process.exit(0));
  send({ok: true, protocol, xdk: version, node: nodeVersion});
  // A recovery answers later; the answers keep the order of the requests.
  let answered = Promise.resolve();
  lines.on('line', (line) => {
    answered = answered.then(() => answer(operations, line)).then(send);
  });
}

async function answer(operations, line) {
  let request;
  try {
    request = JSON.parse(line);
  } catch {
    return failure('bad_request', 'the request is not JSON');
  }
  const op = request !== null && typeof request === 'object' ? request.op : undefined;
  if (typeof op !== 'string' || !Object.prototype.hasOwnProperty.call(operations, op)) {
    return failure('bad_request', 'unknown op');
  }
  try {
    return await operations[op](request);
  } catch (e) {
    return failure('unexpected', `the ${op} request failed: ${reasonOf(e)}`);
  }
}

// Whatever fails unexpectedly before the ready line is the helper's not-ready
// line, never a stack trace on the relay's standard error.
main().catch(
    (e) => refuseToStart('unexpected', `the X Chat helper failed to start: ${reasonOf(e)}`));
