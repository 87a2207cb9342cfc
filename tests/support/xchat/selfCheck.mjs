// Closes the loop between the fixture builder and the relay's X Chat helper:
// a world built by buildWorld.mjs, paged newest first as X's API pages it,
// must decrypt through xchat-helper/helper.mjs to exactly what the world says,
// and the helper must refuse what it has to refuse. Exit 0 when it does;
// otherwise one line per failed check on stderr and exit 1.
import {spawn} from 'node:child_process';
import {copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {fileURLToPath} from 'node:url';

import {buildWorld} from './buildWorld.mjs';
import {helperScript} from './chatXdk.mjs';

const script = {
  account: {user_id: '1000', username: 'relayowner'},
  people: [
    {user_id: '2001', username: 'alice'},
    {user_id: '2002', username: 'bob'},
    {user_id: '9', username: 'early'},
  ],
  conversations: [
    {id: '1000-2001', members: ['1000', '2001']},
    {id: '9', members: ['1000', '9']},
    {id: 'g42', members: ['1000', '2001', '2002'], title: 'team'},
  ],
  steps: [
    {
      kind: 'message',
      conversation: '1000-2001',
      sender: '2001',
      text: 'hi',
      created_at_msec: '1766300000000'
    },
    {
      kind: 'message',
      conversation: '1000-2001',
      sender: '2001',
      text: 'two pictures',
      attachments: [{kind: 'image', size: 200000, width: 1280, height: 720}, 'video']
    },
    {
      kind: 'message',
      conversation: '1000-2001',
      sender: '2001',
      text: 'a file',
      attachments: ['file']
    },
    {
      kind: 'message',
      conversation: '1000-2001',
      sender: '2001',
      text: 'a link',
      attachments: ['url']
    },
    {kind: 'reaction', conversation: '1000-2001', sender: '2001', target: 0, emoji: '👍'},
    {
      kind: 'reaction',
      conversation: '1000-2001',
      sender: '1000',
      target: 0,
      emoji: '👍',
      remove: true
    },
    {kind: 'edit', conversation: '1000-2001', sender: '2001', target: 0, text: 'hi!'},
    {kind: 'typing', conversation: '1000-2001', sender: '2001'},
    {kind: 'read_receipt', conversation: '1000-2001', sender: '2001'},
    {kind: 'rotate_key', conversation: '1000-2001', sender: '2001'},
    {
      kind: 'message',
      conversation: '1000-2001',
      sender: '2001',
      text: 'after the rotation\nsecond line ✓'
    },
    {kind: 'forged', conversation: '1000-2001', sender: '2001', text: 'not from alice'},
    {kind: 'delete', conversation: '1000-2001', sender: '2001', target: 10},
    {kind: 'unsigned', conversation: '1000-2001', sender: '2001', text: 'no signature'},
    {kind: 'forged_key_change', conversation: 'g42', sender: '2001'},
    {kind: 'message', conversation: 'g42', sender: '2002', text: 'hello group'},
    {kind: 'message', conversation: 'g42', sender: '1000', text: 'my own'},
    {kind: 'message', conversation: '9', sender: '9', text: 'smaller id first'},
    {kind: 'message', conversation: 'g42', sender: '2001', text: 'a reply', reply_to: 15},
    {kind: 'rotate_key', conversation: 'g42', sender: '1000'},
    {kind: 'new_keys', person: '2002'},
    {kind: 'message', conversation: 'g42', sender: '2002', text: 'under a new key'},
    {kind: 'message', conversation: '1000-2001', sender: '1000', text: 'mine too'},
  ],
};

const failures = [];
function expect(condition, what) {
  if (!condition) failures.push(what);
}

// One helper process and its answers, one line each.
class Helper {
  constructor(path = fileURLToPath(helperScript)) {
    this.child = spawn(process.execPath, [path], {stdio: ['pipe', 'pipe', 'pipe']});
    // The helper never writes to its standard error, the relay's own.
    this.stderr = '';
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (chunk) => (this.stderr += chunk));
    this.buffer = '';
    this.waiting = [];
    this.lines = [];
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (chunk) => {
      this.buffer += chunk;
      let end;
      while ((end = this.buffer.indexOf('\n')) >= 0) {
        this.lines.push(this.buffer.slice(0, end));
        this.buffer = this.buffer.slice(end + 1);
      }
      this.deliver();
    });
    this.exited = new Promise((resolve) => this.child.on('exit', (code) => resolve(code)));
  }

  deliver() {
    while (this.waiting.length && this.lines.length)
      this.waiting.shift()(JSON.parse(this.lines.shift()));
  }

  next() {
    return new Promise((resolve) => {
      this.waiting.push(resolve);
      this.deliver();
    });
  }

  ask(request) {
    this.child.stdin.write(JSON.stringify(request) + '\n');
    return this.next();
  }

  async close() {
    this.child.stdin.end();
    return this.exited;
  }
}

function signingKey(userId, record) {
  const {public_key_version, signing_public_key, public_key, identity_public_key_signature} =
      record;
  return {
    user_id: userId,
    public_key_version,
    signing_public_key,
    public_key,
    identity_public_key_signature
  };
}

// What X's API would put in a page's meta.conversation_key_events: the key
// changes of every conversation key version the page's events use.
function keyEventsFor(conversation, page) {
  const versions = new Set(page.map((event) => event.conversation_key_version).filter(Boolean));
  return conversation.key_events.filter((key) => versions.has(key.version))
      .map((key) => key.encoded_event);
}

const expectedType = {
  message: 'message',
  reaction: 'message',
  reaction_removed: 'message',
  edit: 'message',
  delete: 'messageDeleted',
  typing: 'typing',
  read_receipt: 'readReceipt',
  key_change: 'keyChange',
  group_change: 'groupChange',
};

function checkResult(conversation, event, result) {
  const where = `${conversation.id} event ${event.id} (${event.kind}, step ${event.step})`;
  if (['forged', 'forged_key_change', 'unsigned'].includes(event.kind)) {
    const reason = event.kind === 'unsigned' ? /signature missing/ : /ECDSA mismatch/;
    expect(
        result.status === 'error' && reason.test(result.error),
        `${where}: must not verify: ${JSON.stringify(result)}`);
    expect(
        event.text === '' || !JSON.stringify(result).includes(event.text),
        `${where}: the text leaked`);
    return;
  }
  if (result.status !== 'ok') {
    failures.push(`${where}: ${result.error}`);
    return;
  }
  const wanted = {
    type: expectedType[event.kind],
    sequence_id: event.id,
    message_id: event.message_id,
    sender_id: event.sender_id,
    conversation_id: conversation.event_conversation_id,
    created_at_msec: event.created_at_msec,
    content_type: event.content_type,
    text: event.text,
    attachments: event.attachments,
    media: (event.media ?? []).map((file) => ({
                                     place: file.place,
                                     kind: file.kind,
                                     media_hash_key: file.media_hash_key,
                                     width: file.kind === 'image' ? 1280 : 640,
                                     height: file.kind === 'image' ? 720 : 480,
                                     filesize_bytes: file.size,
                                     filename: `${file.kind}-${file.place}`,
                                   })),
    key_version: event.conversation_key_version ?? '',
  };
  for (const [field, value] of Object.entries(wanted)) {
    expect(
        JSON.stringify(result[field]) === JSON.stringify(value),
        `${where}: ${field} is ${JSON.stringify(result[field])}, not ${JSON.stringify(value)}`);
  }
  const extra = Object.keys(result).filter((field) => field !== 'status' && !(field in wanted));
  expect(extra.length === 0, `${where}: unexpected fields ${extra.join(', ')}`);
}

// Each page goes with the signing keys `keysOf` gives for its senders and
// the account, as the relay sends them.
async function decryptAll(helper, world, pageSize, keysOf) {
  const results = new Map();
  for (const conversation of world.conversations) {
    const newestFirst = [...conversation.events].reverse();
    for (let start = 0; start < newestFirst.length; start += pageSize) {
      const page = newestFirst.slice(start, start + pageSize);
      const users = new Set([world.account.user_id, ...page.map((event) => event.sender_id)]);
      const answer = await helper.ask({
        op: 'decrypt',
        key_events: keyEventsFor(conversation, page),
        events: page.map((event) => event.encoded_event),
        signing_keys: [...users].flatMap(keysOf),
      });
      expect(
          answer.ok === true && answer.results.length === page.length,
          `${conversation.id}: decrypt answered ${JSON.stringify(answer).slice(0, 200)}`);
      page.forEach(
          (event, index) =>
              results.set(event, {conversation, result: answer.results?.[index] ?? {}}));
    }
  }
  return results;
}

// A world file through the helper's stream decryptor in pieces of at most
// 64 KiB: the plaintext must come back whole, a file cut before its last
// frame and a tampered piece must fail with their codes.
async function checkMedia(helper, world) {
  const conversation = world.conversations[0];
  const event = conversation.events.find((candidate) => candidate.media);
  const file = event.media[0];
  const ciphertext = Buffer.from(file.ciphertext, 'base64');
  const open = {
    op: 'media_open',
    conversation_id: conversation.event_conversation_id,
    key_version: event.conversation_key_version
  };
  async function decrypt(bytes, {finish = true} = {}) {
    const opened = await helper.ask(open);
    if (opened.ok !== true) return {answer: opened};
    const pieces = [];
    for (let start = 0; start < bytes.length; start += 65536) {
      const answer = await helper.ask({
        op: 'media_push',
        handle: opened.handle,
        bytes: bytes.subarray(start, start + 65536).toString('base64')
      });
      if (answer.ok !== true) return {answer};
      pieces.push(Buffer.from(answer.bytes, 'base64'));
    }
    if (!finish) return {handle: opened.handle};
    const answer = await helper.ask({op: 'media_finish', handle: opened.handle});
    if (answer.ok === true) pieces.push(Buffer.from(answer.bytes, 'base64'));
    return {answer, plain: Buffer.concat(pieces)};
  }
  const whole = await decrypt(ciphertext);
  expect(
      whole.answer.ok === true && whole.answer.complete === true &&
          whole.plain.equals(Buffer.from(file.plaintext, 'base64')),
      `media: the file did not come back whole: ${JSON.stringify(whole.answer).slice(0, 200)}`);
  const cut = await decrypt(ciphertext.subarray(0, ciphertext.length - 100));
  expect(cut.answer.code === 'media_cut_short', `media cut short: ${JSON.stringify(cut.answer)}`);
  const tampered = Buffer.from(ciphertext);
  tampered[70000] ^= 1;
  const forged = await decrypt(tampered);
  expect(
      forged.answer.code === 'media_not_authentic',
      `media tampered: ${JSON.stringify(forged.answer)}`);
  const abandoned = await decrypt(ciphertext.subarray(0, 1000), {finish: false});
  await helper.ask(open);
  const stale = await helper.ask({op: 'media_finish', handle: abandoned.handle});
  expect(stale.code === 'no_media_stream', `a stream opened over: ${JSON.stringify(stale)}`);
  const unknown = await helper.ask({...open, key_version: '1'});
  expect(unknown.code === 'no_conversation_key', `unknown key: ${JSON.stringify(unknown)}`);
  const opened = await helper.ask(open);
  const big = await helper.ask(
      {op: 'media_push', handle: opened.handle, bytes: Buffer.alloc(65537).toString('base64')});
  expect(big.code === 'bad_request', `a piece over 64 KiB: ${JSON.stringify(big)}`);
  const sniffed = await helper.ask({
    op: 'media_sniff',
    bytes: Buffer.from(file.plaintext, 'base64').subarray(0, 4096).toString('base64')
  });
  expect(
      sniffed.ok === true && sniffed.mimetype === 'image/png' && sniffed.width === 1280 &&
          sniffed.height === 720,
      `media_sniff: ${JSON.stringify(sniffed)}`);
  const pdf = conversation.events.find((candidate) => candidate.media?.[0].kind === 'file');
  const sniffedPdf = await helper.ask({op: 'media_sniff', bytes: pdf.media[0].plaintext});
  expect(
      sniffedPdf.ok === true && sniffedPdf.mimetype === 'application/pdf' &&
          sniffedPdf.width === undefined,
      `media_sniff of a PDF: ${JSON.stringify(sniffedPdf)}`);
}

async function main() {
  const world = await buildWorld(script);
  const account = world.account;
  const helper = new Helper();
  const ready = await helper.next();
  expect(
      ready.ok === true && ready.protocol === 2 && ready.xdk === '0.4.3',
      `ready line: ${JSON.stringify(ready)}`);

  const load = {
    op: 'load',
    key_version: account.key_version,
    user_id: account.user_id,
    registered_public_key: account.public_key_record.public_key
  };
  const early = await helper.ask({
    op: 'decrypt',
    key_events: [],
    events: [world.conversations[0].events[1].encoded_event],
    signing_keys: []
  });
  expect(
      early.ok === false && early.code === 'not_loaded',
      `decrypt before load: ${JSON.stringify(early)}`);
  const mismatch = await helper.ask({...load, private_keys: world.other_keys});
  expect(
      mismatch.ok === false && mismatch.code === 'keys_mismatch',
      `other keys: ${JSON.stringify(mismatch)}`);
  for (const broken of ['AAAA', 'not base64!', '']) {
    const refused = await helper.ask({...load, private_keys: broken});
    expect(
        refused.ok === false && /not a Chat XDK key export/.test(refused.error) &&
            refused.code === 'keys_not_an_export',
        `keys ${JSON.stringify(broken)}: ${JSON.stringify(refused)}`);
  }
  const loaded = await helper.ask({...load, private_keys: account.private_keys});
  expect(loaded.ok === true, `load: ${JSON.stringify(loaded)}`);

  // First the records known from the start only: the person who took new
  // keys is unverifiable under them until the relay fetches them again.
  const personOf = (userId) => world.people.find((person) => person.user_id === userId);
  const initialKeys = (userId) => userId === account.user_id ?
      [signingKey(userId, account.public_key_record)] :
      personOf(userId) ? [signingKey(userId, personOf(userId).public_key_record)] :
                         [];
  for (const [event, {conversation, result}] of await decryptAll(helper, world, 4, initialKeys)) {
    const underNewKey = event.sender_id === '2002' &&
        event.step > script.steps.findIndex((step) => step.kind === 'new_keys');
    if (underNewKey) {
      expect(
          result.status === 'error',
          `${conversation.id} event ${event.id}: verified before its signing key was known`);
    } else {
      checkResult(conversation, event, result);
    }
  }

  const allKeys = (userId) => userId === account.user_id ?
      [signingKey(userId, account.public_key_record)] :
      (personOf(userId)?.public_key_records ?? []).map((record) => signingKey(userId, record));
  for (const pageSize of [1, 100]) {
    for (const [event, {conversation, result}] of await decryptAll(
             helper, world, pageSize, allKeys))
      checkResult(conversation, event, result);
  }
  // A signed event verifies only against the keys its request brings: not
  // against those an earlier request brought, nor another sender's.
  const othersOnly = (sender) => (userId) => userId === sender ? [] : allKeys(userId);
  for (const conversation of world.conversations) {
    for (const event of conversation.events) {
      if (event.kind !== 'message' || event.sender_id === account.user_id) continue;
      const answer = await helper.ask({
        op: 'decrypt',
        key_events: keyEventsFor(conversation, [event]),
        events: [event.encoded_event],
        signing_keys: [account.user_id, ...world.people.map((person) => person.user_id)].flatMap(
            othersOnly(event.sender_id)),
      });
      expect(
          answer.ok === true && answer.results[0].status === 'error' &&
              answer.results[0].text === undefined,
          `${conversation.id} event ${event.id}: verified without its sender's key: ${
              JSON.stringify(answer).slice(0, 200)}`);
    }
  }
  await checkMedia(helper, world);
  const outputs = JSON.stringify(helper.lines);
  expect(!outputs.includes(account.private_keys), 'the private keys came back out');

  const generated = await helper.ask({op: 'generate'});
  expect(
      generated.ok === true && typeof generated.private_keys === 'string' &&
          Buffer.from(generated.private_keys, 'base64').length === 64,
      `generate: ${JSON.stringify(generated).slice(0, 200)}`);
  for (const field
           of ['public_key', 'public_key_fingerprint', 'signing_public_key',
               'identity_public_key_signature', 'signing_public_key_signature',
               'registration_method']) {
    expect(
        typeof generated.public_key?.[field] === 'string' && generated.public_key[field] !== '',
        `generate: public_key.${field} is missing`);
  }
  const regenerated = await helper.ask({
    ...load,
    private_keys: generated.private_keys,
    registered_public_key: generated.public_key.public_key
  });
  expect(regenerated.ok === true, `load of generated keys: ${JSON.stringify(regenerated)}`);

  const refusals = [
    'not json',
    '{"op":"nothing"}',
    '{"op":"toString"}',
    'null',
    '{"op":"decrypt","events":"x"}',
    '{"op":"signing_keys","keys":[]}',
    '{"op":"decrypt","key_events":[],"events":[],"signing_keys":[{"user_id":"1"}]}',
    '{"op":"decrypt","key_events":[],"events":[]}',
    JSON.stringify({...load, private_keys: account.private_keys, key_version: 'v1'}),
    JSON.stringify(
        {...load, private_keys: account.private_keys, registered_public_key: 'not base64!'}),
  ];
  for (const line of refusals) {
    helper.child.stdin.write(line + '\n');
    const refused = await helper.next();
    expect(
        refused.ok === false && typeof refused.error === 'string' &&
            typeof refused.code === 'string' && refused.code !== '',
        `${line}: ${JSON.stringify(refused)}`);
  }
  const afterRefusals =
      await helper.ask({op: 'decrypt', key_events: [], events: [], signing_keys: []});
  expect(
      afterRefusals.ok === false,
      `a refused load must leave no keys: ${JSON.stringify(afterRefusals)}`);
  expect((await helper.close()) === 0, 'the helper did not exit 0 when its stdin closed');
  expect(helper.stderr === '', `the helper wrote to its standard error: ${helper.stderr}`);

  // Without its package the helper says how to install it and stops; with a
  // package that throws where nothing expects it, it says so in its
  // not-ready line, with no stack trace on its standard error.
  const xdkThatThrows = {
    'package.json': '{"name":"@xdevplatform/chat-xdk","version":"0.4.3"}',
    'pkg/chat_xdk_wasm.js': 'export function initSync() {}\n' +
        'export class Chat { constructor() { throw new Error("the engine broke"); } }\n',
    'pkg/chat_xdk_wasm_bg.wasm': '',
  };
  const copies = [
    {
      name: 'without the package',
      xdk: null,
      code: 'xdk_not_installed',
      error: /not installed in .*run scripts\/install-deps/
    },
    {
      name: 'with a package that throws',
      xdk: xdkThatThrows,
      code: 'unexpected',
      error: /^the X Chat helper failed to start: the engine broke$/
    },
  ];
  for (const copy of copies) {
    const folder = mkdtempSync(join(tmpdir(), 'xchat-helper-'));
    try {
      copyFileSync(fileURLToPath(helperScript), join(folder, 'helper.mjs'));
      copyFileSync(
          fileURLToPath(new URL('package.json', helperScript)), join(folder, 'package.json'));
      for (const [file, text] of Object.entries(copy.xdk || {})) {
        const path = join(folder, 'node_modules/@xdevplatform/chat-xdk', file);
        mkdirSync(join(path, '..'), {recursive: true});
        writeFileSync(path, text);
      }
      const orphan = new Helper(join(folder, 'helper.mjs'));
      const refused = await orphan.next();
      expect(
          refused.ok === false && refused.protocol === 2 && refused.code === copy.code &&
              copy.error.test(refused.error),
          `${copy.name}: ${JSON.stringify(refused)}`);
      expect((await orphan.exited) === 1, `${copy.name} the helper must exit 1`);
      expect(orphan.stderr === '', `${copy.name} the helper wrote: ${orphan.stderr}`);
    } finally {
      rmSync(folder, {recursive: true, force: true});
    }
  }

  for (const failure of failures) process.stderr.write(`selfCheck: ${failure}\n`);
  process.exit(failures.length ? 1 : 0);
}

main().catch((e) => {
  process.stderr.write(`selfCheck: ${e.stack}\n`);
  process.exit(1);
});
