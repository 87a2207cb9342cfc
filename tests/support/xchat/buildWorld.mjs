// Builds an X Chat world for the tests: reads one JSON script on stdin, writes
// one JSON world on stdout (exit 1 with one line on stderr for a bad script).
// It plays everyone, the account too, with X's own Chat XDK: real key pairs,
// conversation keys wrapped for the members, every event really encrypted and
// signed, each one a base64 Thrift-binary MessageEvent as X's API serves it.
//
// Script:
//   {"account": {"user_id": "1000", "username": "relayowner"},
//      (optionally with "private_keys" and "public_key_record": keys made
//      elsewhere, used instead of new ones)
//    "people": [{"user_id": "2001", "username": "alice"}, ...],
//    "conversations": [
//      {"id": "1000-2001", "members": ["1000", "2001"]},
//      {"id": "g42", "members": ["1000", "2001", "2002"], "creator": "2001", "title": "team"}],
//    "start_msec": "1766300000000",          (optional: the first step's time)
//    "steps": [
//      {"kind": "message", "conversation": "1000-2001", "sender": "2001", "text": "hi",
//       "created_at_msec": "1766300000000", "attachments": ["image"], "reply_to": 0},
//      {"kind": "reaction", ..., "target": 0, "emoji": "👍", "remove": false},
//      {"kind": "edit", ..., "target": 0, "text": "hi!"},
//      {"kind": "delete", ..., "target": 0, "for_all": true},
//      {"kind": "typing", ...},
//      {"kind": "read_receipt", ..., "seen_until": 0},
//      {"kind": "rotate_key", ...},
//      {"kind": "forged", ..., "text": "..."},
//      {"kind": "forged_key_change", ...},
//      {"kind": "unsigned", ..., "text": "..."},
//      {"kind": "unencrypted", ..., "text": "..."},
//      {"kind": "new_keys", "person": "2001", "listed_after_step": 7}]}
// A step's conversation and sender are the conversation's id and a member's
// user id. `created_at_msec` is optional (the previous step's time + 1000;
// the first step's is `start_msec`). `target`, `reply_to` and `seen_until`
// name an earlier message step of the same conversation (`seen_until`
// defaults to the conversation's latest event). Attachment kinds: image, gif,
// video, audio, file, svg (media), url, post; several only when all are image,
// gif or video (the XDK refuses other mixes). A media attachment may be an
// object instead of its kind: {"kind", "bytes" (base64) or "size" (bytes made
// with the kind's magic numbers, default 2,000), "filename", "width",
// "height", "filesize_bytes" (what the message claims), "media_hash_key"}.
// Its file is encrypted under the conversation key with the XDK's
// encryptStream, and the message event lists it under "media":
// [{"place", "media_hash_key", "kind", "size", "plaintext", "ciphertext"}]
// (both base64), which the stand-in serves on 2/chat/media/. A direct conversation's id is
// "A-B" or the other member's id; its events carry "A:B", smaller id first.
// A group's creator (default: its first member other than the account) opens
// it with a key change and a group create; a direct conversation opens with a
// key change by the member other than the account. "forged" is signed by a
// key pair that is not the sender's, under the sender's key version, and so
// is "forged_key_change" (the conversation keeps its key); "unsigned" is a
// message encrypted as any other but without a signature;
// "unencrypted" is a message as an upgraded legacy conversation holds one:
// its contents in the clear, no key version, no signature;
// "new_keys" gives a person a new key pair (a new public-key version) that
// signs everything they send later; X lists it from that step on, or only
// once the step `listed_after_step` is out. "rotate_key" is a key change by the
// sender for every member.
//
// World:
//   {"account": {"user_id", "username", "private_keys": "<base64 exportKeys()>",
//                "key_version", "public_key_record": {...}},
//    "other_keys": "<base64 exportKeys() of another valid key pair>",
//    "people": [{"user_id", "username", "public_key_record": {...},
//                "public_key_records": [{..., "after_step": -1}, ...]}],
//    "conversations": [{"id", "type": "direct|group", "event_conversation_id",
//       "members", "events": [{"step", "id", "previous_id", "kind", "message_id",
//          "sender_id", "created_at_msec", "conversation_key_version",
//          "encoded_event", "message_event_signature": {...} or null,
//          "text", "content_type", "attachments"}, ...],
//       "key_events": [{"after_step", "id", "version", "encoded_event"}]}]}
// A public_key_record holds public_key, signing_public_key,
// identity_public_key_signature and public_key_version as
// GET 2/users/{id}/public_keys serves one entry; `public_key_records` lists a
// person's versions in order, each usable once the step `after_step` is out
// (-1: from the start); the account's record is its only one. Event kinds:
// message, reaction, reaction_removed, edit, delete, typing, read_receipt,
// key_change, group_change, forged, forged_key_change, unsigned, unencrypted; `step` is the script
// step's index
// (-1 for a conversation's opening events). Sequence ids ascend over the whole world in step order;
// events are listed oldest first. `text`, `content_type` and `attachments` are what decrypting the
// event must give (content_type empty for events that are not messages; forged, forged_key_change
// and unsigned events must fail to verify instead). Each key change is also one of the
// conversation's events.
import {randomUUID} from 'node:crypto';
import {pathToFileURL} from 'node:url';

import {loadChatXdk} from './chatXdk.mjs';
import {detailMember, eventSignature, markReadEvent, messageEvent, StructWriter, typingEvent, union} from './thriftBinary.mjs';

const firstSequenceId = 1900000000000000000n;
const mediaTypes = {
  image: 1,
  gif: 2,
  video: 3,
  audio: 4,
  file: 5,
  svg: 6
};
const stepKinds = [
  'message', 'reaction', 'edit', 'delete', 'typing', 'read_receipt', 'rotate_key', 'forged',
  'forged_key_change', 'unsigned', 'unencrypted', 'new_keys'
];

class ScriptError extends Error {}

// The first bytes of a file of each kind, so that the XDK's detectMimeType
// names it: PNG (with its IHDR, for detectImageDimensions), GIF, MP4, Ogg,
// PDF and SVG.
function fileHead(kind, width, height) {
  if (kind === 'image') {
    const head = Buffer.alloc(24);
    Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex').copy(head);
    head.writeUInt32BE(width, 16);
    head.writeUInt32BE(height, 20);
    return head;
  }
  const heads = {
    gif: Buffer.from('GIF89a', 'latin1'),
    video: Buffer.from(
        '0000001866747970 6d703432 00000000 6d703432 69736f6d'.replace(/ /g, ''), 'hex'),
    audio: Buffer.from('OggS\0\x02', 'latin1'),
    file: Buffer.from('%PDF-1.4\n', 'latin1'),
    svg: Buffer.from('<svg xmlns="http://www.w3.org/2000/svg">', 'latin1'),
  };
  return heads[kind];
}

// A file's bytes as the script gives them (`bytes`, base64) or made to
// `size` (default 2,000), and their ciphertext under the conversation key,
// as the people's apps upload them (the XDK's encryptStream). The world
// lists both, base64, beside the event that attaches them.
function mediaFile(chat, key, kind, details, hashKey, index, n) {
  let plain;
  if (details.bytes !== undefined) {
    check(typeof details.bytes === 'string', `step ${index}: attachment ${n}: bytes is base64`);
    plain = Buffer.from(details.bytes, 'base64');
  } else {
    const size = details.size ?? 2000;
    check(Number.isSafeInteger(size) && size >= 64, `step ${index}: attachment ${n}: size >= 64`);
    plain = Buffer.alloc(size);
    for (let i = 0; i < size; ++i) plain[i] = (i * 31 + index * 7 + n) & 0xff;
    fileHead(kind, details.width ?? 640, details.height ?? 480).copy(plain);
  }
  const ciphertext = Buffer.from(chat.encryptStream(plain, key));
  return {
    media_hash_key: details.media_hash_key ?? hashKey,
    kind,
    size: plain.length,
    plaintext: plain.toString('base64'),
    ciphertext: ciphertext.toString('base64'),
  };
}

function check(condition, message) {
  if (!condition) throw new ScriptError(message);
}

const digits = /^[0-9]{1,19}$/;

function compareIds(a, b) {
  return BigInt(a) < BigInt(b) ? -1 : BigInt(a) > BigInt(b) ? 1 : 0;
}

// Key and conversation-key versions come from the XDK's clock in
// milliseconds; two made in one millisecond would be one version.
const oneMillisecond = new Int32Array(new SharedArrayBuffer(4));
function afterVersion(previous, make, versionOf) {
  for (;;) {
    const made = make();
    if (previous === undefined || BigInt(versionOf(made)) > BigInt(previous)) return made;
    Atomics.wait(oneMillisecond, 0, 0, 1);
  }
}

class Person {
  constructor(xdk, userId, username, given) {
    this.xdk = xdk;
    this.userId = userId;
    this.username = username;
    this.records = [];
    if (given === undefined) {
      this.newKeys(-1);
    } else {
      this.useKeys(given);
    }
  }

  // Keys made elsewhere (by wrenrelay-keys generate): imported, with the
  // record X lists for them.
  useKeys({private_keys: keys, public_key_record: record}) {
    check(
        typeof keys === 'string' && record && typeof record === 'object',
        'account.private_keys needs account.public_key_record');
    const version = String(record.public_key_version);
    check(digits.test(version), 'account.public_key_record.public_key_version must be digits');
    this.chat = new this.xdk.Chat();
    this.chat.importKeys(Buffer.from(keys, 'base64'), version);
    this.version = version;
    this.chat.setIdentity(this.userId, version);
    this.records.push({
      public_key: record.public_key,
      signing_public_key: record.signing_public_key,
      identity_public_key_signature: record.identity_public_key_signature,
      public_key_version: version,
      after_step: -1,
    });
  }

  newKeys(afterStep) {
    const previous =
        this.records.length ? this.records[this.records.length - 1].public_key_version : undefined;
    const {chat, registration} = afterVersion(
        previous,
        () => {
          const chat = new this.xdk.Chat();
          return {chat, registration: chat.generateKeypairs()};
        },
        (made) => made.registration.version,
    );
    this.chat = chat;
    this.version = registration.version;
    chat.setIdentity(this.userId, this.version);
    this.records.push({
      public_key: registration.publicKey.publicKey,
      signing_public_key: registration.publicKey.signingPublicKey,
      identity_public_key_signature: registration.publicKey.identityPublicKeySignature,
      public_key_version: this.version,
      after_step: afterStep,
    });
  }

  get record() {
    const {after_step: _, ...record} = this.records[this.records.length - 1];
    return record;
  }

  exportKeys() {
    return Buffer.from(this.chat.exportKeys()).toString('base64');
  }
}

function recordWithoutStep({after_step: _, ...record}) {
  return record;
}

class Conversation {
  constructor(entry, accountId, people) {
    check(typeof entry.id === 'string', 'a conversation needs an id');
    check(
        Array.isArray(entry.members) && entry.members.every((id) => people.has(id)),
        `conversation ${entry.id}: members must be known user ids`);
    check(
        new Set(entry.members).size === entry.members.length,
        `conversation ${entry.id}: a member is listed twice`);
    check(
        entry.members.includes(accountId),
        `conversation ${entry.id}: the account must be a member`);
    this.id = entry.id;
    this.members = entry.members;
    this.group = /^g[0-9]{1,19}$/.test(entry.id);
    if (this.group) {
      check(entry.members.length >= 2, `conversation ${entry.id}: a group needs members`);
      this.eventId = entry.id;
    } else {
      const [a, b] = [...entry.members].sort(compareIds);
      const other = entry.members.find((id) => id !== accountId);
      check(
          entry.members.length === 2,
          `conversation ${entry.id}: a direct conversation has two members`);
      check(
          entry.id === `${a}-${b}` || entry.id === `${b}-${a}` || entry.id === other,
          `conversation ${entry.id}: a direct conversation's id is "A-B" or the other member's id`);
      this.eventId = `${a}:${b}`;
    }
    this.creator =
        entry.creator === undefined ? entry.members.find((id) => id !== accountId) : entry.creator;
    check(
        this.members.includes(this.creator),
        `conversation ${entry.id}: the creator must be a member`);
    this.title = entry.title;
    this.events = [];
    this.keyEvents = [];
    this.key = undefined;
    this.keyVersion = undefined;
  }
}

class WorldBuilder {
  constructor(xdk, script) {
    this.xdk = xdk;
    check(script && typeof script === 'object', 'the script is not a JSON object');
    const {account, people = [], conversations = [], steps = []} = script;
    check(account && digits.test(account.user_id), 'account.user_id must be digits');
    check(
        Array.isArray(people) && Array.isArray(conversations) && Array.isArray(steps),
        'people, conversations and steps must be lists');
    this.people = new Map();
    for (const entry of [account, ...people]) {
      check(entry && digits.test(entry.user_id), 'a person needs a user_id of digits');
      check(!this.people.has(entry.user_id), `user ${entry.user_id} is listed twice`);
      const given = entry === account && account.private_keys !== undefined ? account : undefined;
      this.people.set(
          entry.user_id, new Person(xdk, entry.user_id, String(entry.username ?? ''), given));
    }
    this.account = this.people.get(account.user_id);
    this.other = new Person(xdk, account.user_id, '');
    this.conversations = new Map();
    for (const entry of conversations) {
      const conversation = new Conversation(entry, account.user_id, this.people);
      check(
          !this.conversations.has(conversation.id),
          `conversation ${conversation.id} is listed twice`);
      this.conversations.set(conversation.id, conversation);
    }
    this.steps = steps;
    this.nextSequence = firstSequenceId;
    check(
        script.start_msec === undefined || digits.test(script.start_msec),
        'start_msec must be a string of digits');
    this.time = BigInt(script.start_msec ?? '1766300000000');
  }

  build() {
    const opened = new Set();
    this.steps.forEach((step, index) => {
      check(
          step && stepKinds.includes(step.kind),
          `step ${index}: kind must be one of ${stepKinds.join(', ')}`);
      check(
          step.created_at_msec === undefined || digits.test(step.created_at_msec),
          `step ${index}: created_at_msec must be a string of digits`);
      const time = step.created_at_msec === undefined ?
          (index === 0 ? this.time : this.time + 1000n) :
          BigInt(step.created_at_msec);
      this.time = time;
      if (step.kind === 'new_keys') {
        check(
            this.people.has(step.person) && step.person !== this.account.userId,
            `step ${index}: new_keys needs a person other than the account`);
        check(
            step.listed_after_step === undefined ||
                (Number.isInteger(step.listed_after_step) && step.listed_after_step >= index),
            `step ${index}: listed_after_step must be this step or a later one`);
        this.people.get(step.person).newKeys(step.listed_after_step ?? index);
        return;
      }
      const conversation = this.conversations.get(step.conversation);
      check(conversation !== undefined, `step ${index}: unknown conversation ${step.conversation}`);
      check(
          conversation.members.includes(step.sender),
          `step ${index}: the sender must be a member of ${conversation.id}`);
      if (!opened.has(conversation)) {
        opened.add(conversation);
        this.open(conversation, time - 1000n);
      }
      this[step.kind](conversation, step, index, String(time));
    });
    for (const conversation of this.conversations.values()) {
      if (!opened.has(conversation)) this.open(conversation, this.time);
    }
    return this.world();
  }

  publicKeys(conversation) {
    return conversation.members.map((id) => {
      const person = this.people.get(id);
      return {userId: id, publicKey: person.record.public_key, keyVersion: person.version};
    });
  }

  open(conversation, time) {
    const creator = this.people.get(conversation.creator);
    const prepared = conversation.group ?
        creator.chat.prepareGroupCreate({
          publicKeys: this.publicKeys(conversation),
          conversationId: conversation.id,
          memberIds: conversation.members,
          adminIds: [conversation.creator],
          title: conversation.title,
        }) :
        creator.chat.prepareConversationKeyChange({publicKeys: this.publicKeys(conversation)});
    check(
        prepared.conversationId === conversation.eventId,
        `conversation ${conversation.id}: the XDK named it ${prepared.conversationId}`);
    this.takeKey(conversation, prepared, creator, -1, String(time));
  }

  rotate_key(conversation, step, index, time) {
    const sender = this.people.get(step.sender);
    const prepared = afterVersion(
        conversation.keyVersion,
        () => sender.chat.prepareConversationKeyChange({
          publicKeys: this.publicKeys(conversation),
          conversationId: conversation.group ? conversation.id : undefined,
        }),
        (made) => made.conversationKeyVersion,
    );
    this.takeKey(conversation, prepared, sender, index, time);
  }

  // A key change (and a group create's group change) from the XDK's action
  // signatures; the first one is the key change.
  takeKey(conversation, prepared, sender, step, time) {
    conversation.key = prepared.conversationKey;
    conversation.keyVersion = prepared.conversationKeyVersion;
    prepared.actionSignatures.forEach((action, position) => {
      const kind = position === 0 ? 'key_change' : 'group_change';
      const event = this.actionEvent(conversation, action, sender, step, time, kind);
      if (kind === 'key_change') {
        event.conversation_key_version = conversation.keyVersion;
        conversation.keyEvents.push({
          after_step: step,
          id: event.id,
          version: conversation.keyVersion,
          encoded_event: event.encoded_event
        });
      }
    });
  }

  message(conversation, step, index, time) {
    check(typeof step.text === 'string', `step ${index}: a message needs a text`);
    const given = step.attachments ?? [];
    check(Array.isArray(given), `step ${index}: attachments must be a list`);
    const kinds = given.map((entry) => (typeof entry === 'string' ? entry : entry && entry.kind));
    check(
        kinds.every((kind) => kind in mediaTypes || kind === 'url' || kind === 'post'),
        `step ${index}: unknown attachment kind`);
    const sender = this.people.get(step.sender);
    const media = [];
    const attachments = given.map((entry, n) => {
      const kind = kinds[n];
      if (kind === 'url') return {attachment_type: 'url', url: `https://example.com/${index}/${n}`};
      if (kind === 'post')
        return {attachment_type: 'post', rest_id: String(1800000000000000000n + BigInt(index))};
      const details = typeof entry === 'string' ? {} : entry;
      const file =
          mediaFile(sender.chat, conversation.key, kind, details, `media-${index}-${n}`, index, n);
      media.push({...file, place: n});
      return {
        attachment_type: 'media',
        media_hash_key: file.media_hash_key,
        width: details.width ?? 640,
        height: details.height ?? 480,
        filesize_bytes: details.filesize_bytes ?? file.size,
        filename: details.filename ?? `${kind}-${n}`,
        media_type: mediaTypes[kind]
      };
    });
    const params = {
      ...this.keyOf(conversation),
      conversationId: conversation.eventId,
      text: step.text,
      attachments
    };
    let payload;
    if (step.reply_to === undefined) {
      payload = sender.chat.encryptMessage(params);
    } else {
      const target = this.target(conversation, step.reply_to, index);
      payload = sender.chat.encryptReply({
        ...params,
        replyToEvent: target.encoded_event,
        replyToCkces: conversation.keyEvents.map((key) => key.encoded_event)
      });
    }
    const event = this.sent(
        conversation, payload, sender, index, time, 'message',
        {text: step.text, content_type: 'text', attachments: kinds});
    if (media.length > 0) event.media = media;
  }

  forged(conversation, step, index, time) {
    check(typeof step.text === 'string', `step ${index}: a forged message needs a text`);
    const impostor = new this.xdk.Chat();
    impostor.generateKeypairs();
    impostor.setIdentity(step.sender, this.people.get(step.sender).version);
    const payload = impostor.encryptMessage(
        {...this.keyOf(conversation), conversationId: conversation.eventId, text: step.text});
    this.sent(
        conversation, payload, this.people.get(step.sender), index, time, 'forged',
        {text: step.text, content_type: 'text'});
  }

  // Encrypted like any message but carrying no signature at all.
  unsigned(conversation, step, index, time) {
    check(typeof step.text === 'string', `step ${index}: an unsigned message needs a text`);
    const sender = this.people.get(step.sender);
    const payload = sender.chat.encryptMessage(
        {...this.keyOf(conversation), conversationId: conversation.eventId, text: step.text});
    const detail =
        union(detailMember.messageCreateEvent, Buffer.from(payload.encryptedContent, 'base64'));
    const event = this.push(conversation, {
      step: index,
      kind: 'unsigned',
      messageId: payload.messageId,
      sender: sender.userId,
      time,
      detail,
      expected: {text: step.text, content_type: 'text'}
    });
    event.conversation_key_version = payload.conversationKeyVersion;
  }

  // The contents in the clear (the Thrift MessageContents the XDK encrypts:
  // a struct holding a struct holding the text), without key version or
  // signature.
  unencrypted(conversation, step, index, time) {
    check(typeof step.text === 'string', `step ${index}: an unencrypted message needs a text`);
    const text = new StructWriter().string(1, step.text).end();
    const contents = new StructWriter().struct(1, new StructWriter().struct(1, text).end()).end();
    const create = new StructWriter().string(100, contents).bool(102, true).end();
    this.push(conversation, {
      step: index,
      kind: 'unencrypted',
      messageId: randomUUID(),
      sender: step.sender,
      time,
      detail: union(detailMember.messageCreateEvent, create),
      expected: {text: step.text, content_type: 'text'}
    });
  }

  // A key change for every member signed by a key pair that is not the
  // sender's; the conversation keeps its key.
  forged_key_change(conversation, step, index, time) {
    const impostor = new this.xdk.Chat();
    impostor.generateKeypairs();
    impostor.setIdentity(step.sender, this.people.get(step.sender).version);
    const prepared = impostor.prepareConversationKeyChange({
      publicKeys: this.publicKeys(conversation),
      conversationId: conversation.group ? conversation.id : undefined,
    });
    const event = this.actionEvent(
        conversation, prepared.actionSignatures[0], this.people.get(step.sender), index, time,
        'forged_key_change');
    event.conversation_key_version = prepared.conversationKeyVersion;
  }

  reaction(conversation, step, index, time) {
    const target = this.target(conversation, step.target, index);
    const sender = this.people.get(step.sender);
    const params = {
      ...this.keyOf(conversation),
      emoji: String(step.emoji ?? '👍'),
      targetEvent: target.encoded_event
    };
    const payload = step.remove ? sender.chat.encryptRemoveReaction(params) :
                                  sender.chat.encryptAddReaction(params);
    const kind = step.remove ? 'reaction_removed' : 'reaction';
    this.sent(
        conversation, payload, sender, index, time, kind,
        {content_type: step.remove ? 'reactionRemoved' : 'reaction'});
  }

  edit(conversation, step, index, time) {
    check(typeof step.text === 'string', `step ${index}: an edit needs a text`);
    const target = this.target(conversation, step.target, index);
    const sender = this.people.get(step.sender);
    const payload = sender.chat.encryptEdit(
        {...this.keyOf(conversation), updatedText: step.text, targetEvent: target.encoded_event});
    this.sent(conversation, payload, sender, index, time, 'edit', {content_type: 'edit'});
  }

  delete(conversation, step, index, time) {
    const target = this.target(conversation, step.target, index);
    const sender = this.people.get(step.sender);
    const action = sender.chat.prepareMessageDelete({
      conversationId: conversation.eventId,
      sequenceIds: [target.id],
      deleteForAll: step.for_all !== false
    });
    this.actionEvent(conversation, action, sender, index, time, 'delete');
  }

  typing(conversation, step, index, time) {
    const detail = union(detailMember.messageTypingEvent, typingEvent(conversation.eventId));
    this.push(
        conversation,
        {step: index, kind: 'typing', messageId: randomUUID(), sender: step.sender, time, detail});
  }

  // The XDK makes no read receipt; it verifies one signed over the same kind
  // of comma-separated payload it signs for a delete.
  read_receipt(conversation, step, index, time) {
    const seen = step.seen_until === undefined ?
        conversation.events[conversation.events.length - 1] :
        this.target(conversation, step.seen_until, index);
    check(seen !== undefined, `step ${index}: nothing to have read`);
    const sender = this.people.get(step.sender);
    const messageId = randomUUID();
    const payload = `MarkConversationReadEvent,${messageId},${sender.userId},${
        conversation.eventId},${seen.id},${time}`;
    const signature = Buffer.from(sender.chat.sign(Buffer.from(payload, 'utf8')))
                          .toString('base64')
                          .replace(/=+$/, '');
    const signatureInfo = {signature, publicKeyVersion: sender.version, signatureVersion: '7'};
    const detail = union(detailMember.markConversationReadEvent, markReadEvent(seen.id, time));
    this.push(conversation, {
      step: index,
      kind: 'read_receipt',
      messageId,
      sender: sender.userId,
      time,
      detail,
      signatureInfo
    });
  }

  keyOf(conversation) {
    return {conversationKey: conversation.key, conversationKeyVersion: conversation.keyVersion};
  }

  target(conversation, stepIndex, index) {
    check(
        Number.isInteger(stepIndex) && stepIndex >= 0 && stepIndex < index,
        `step ${index}: the target must be an earlier step`);
    const event = conversation.events.find(
        (candidate) => candidate.step === stepIndex && candidate.kind === 'message');
    check(
        event !== undefined,
        `step ${index}: step ${stepIndex} is not a message of ${conversation.id}`);
    return event;
  }

  sent(conversation, payload, sender, step, time, kind, expected) {
    const detail =
        union(detailMember.messageCreateEvent, Buffer.from(payload.encryptedContent, 'base64'));
    const signature = Buffer.from(payload.encodedEventSignature, 'base64');
    const signatureInfo = {signature: payload.signature, ...payload.signatureInfo};
    const event = this.push(conversation, {
      step,
      kind,
      messageId: payload.messageId,
      sender: sender.userId,
      time,
      detail,
      signature,
      signatureInfo,
      expected
    });
    event.conversation_key_version = payload.conversationKeyVersion;
    return event;
  }

  actionEvent(conversation, action, sender, step, time, kind) {
    const signatureInfo = {
      signature: action.signature,
      publicKeyVersion: action.publicKeyVersion,
      signatureVersion: action.signatureVersion
    };
    const detail = Buffer.from(action.encodedMessageEventDetail, 'base64');
    return this.push(conversation, {
      step,
      kind,
      messageId: action.messageId,
      sender: sender.userId,
      time,
      detail,
      signatureInfo
    });
  }

  push(
      conversation,
      {step, kind, messageId, sender, time, detail, signature, signatureInfo, expected = {}}) {
    const id = String(this.nextSequence++);
    const previous = conversation.events[conversation.events.length - 1];
    const encoded = messageEvent({
      sequenceId: id,
      messageId,
      senderId: sender,
      conversationId: conversation.eventId,
      createdAtMsec: time,
      detail,
      signature: signature ?? (signatureInfo ? eventSignature(signatureInfo) : undefined),
      previousSequenceId: previous?.id,
    });
    const event = {
      step,
      id,
      previous_id: previous ? previous.id : null,
      kind,
      message_id: messageId,
      sender_id: sender,
      created_at_msec: time,
      conversation_key_version: null,
      encoded_event: encoded,
      message_event_signature: signatureInfo ? {
        signature: signatureInfo.signature,
        public_key_version: signatureInfo.publicKeyVersion,
        signature_version: signatureInfo.signatureVersion
      } :
                                               null,
      text: expected.text ?? '',
      content_type: expected.content_type ?? '',
      attachments: expected.attachments ?? [],
    };
    conversation.events.push(event);
    return event;
  }

  world() {
    const account = this.account;
    return {
      account: {
        user_id: account.userId,
        username: account.username,
        private_keys: account.exportKeys(),
        key_version: account.version,
        public_key_record: account.record,
      },
      other_keys: this.other.exportKeys(),
      people: [...this.people.values()]
                  .filter((person) => person !== account)
                  .map((person) => ({
                         user_id: person.userId,
                         username: person.username,
                         public_key_record: recordWithoutStep(person.records[0]),
                         public_key_records: person.records,
                       })),
      conversations:
          [...this.conversations.values()].map((conversation) => ({
                                                 id: conversation.id,
                                                 type: conversation.group ? 'group' : 'direct',
                                                 event_conversation_id: conversation.eventId,
                                                 members: conversation.members,
                                                 events: conversation.events,
                                                 key_events: conversation.keyEvents,
                                               })),
    };
  }
}

async function readStdin() {
  const chunks = [];
  for await (const chunk of process.stdin) chunks.push(chunk);
  return Buffer.concat(chunks).toString('utf8');
}

export async function buildWorld(script) {
  return new WorldBuilder(await loadChatXdk(), script).build();
}

async function main() {
  let script;
  try {
    script = JSON.parse(await readStdin());
  } catch {
    process.stderr.write('buildWorld: the script is not JSON\n');
    process.exit(1);
  }
  try {
    process.stdout.write(JSON.stringify(await buildWorld(script)) + '\n');
  } catch (e) {
    process.stderr.write(`buildWorld: ${
        e instanceof ScriptError ? e.message : `the Chat XDK refused the script: ${e.message}`}\n`);
    process.exit(1);
  }
}

if (process.argv[1] !== undefined && import.meta.url === pathToFileURL(process.argv[1]).href) {
  main();
}
