// Writes the few structs of X Chat's event envelope (thrift/event.thrift of
// X's chat-xdk) in Thrift's binary protocol: field headers of type byte and
// big-endian 16-bit id, strings with a 32-bit length, a zero byte ending each
// struct. A union is a struct holding exactly one field.
const fieldType = {
  bool: 2,
  i64: 10,
  string: 11,
  struct: 12
};

export class StructWriter {
  constructor() {
    this.parts = [];
  }

  header(type, id) {
    const bytes = Buffer.alloc(3);
    bytes.writeInt8(type, 0);
    bytes.writeInt16BE(id, 1);
    this.parts.push(bytes);
  }

  string(id, value) {
    if (value === undefined || value === null) return this;
    const bytes = Buffer.isBuffer(value) ? value : Buffer.from(String(value), 'utf8');
    const length = Buffer.alloc(4);
    length.writeInt32BE(bytes.length);
    this.header(fieldType.string, id);
    this.parts.push(length, bytes);
    return this;
  }

  bool(id, value) {
    if (value === undefined) return this;
    this.header(fieldType.bool, id);
    this.parts.push(Buffer.from([value ? 1 : 0]));
    return this;
  }

  i64(id, value) {
    if (value === undefined) return this;
    const bytes = Buffer.alloc(8);
    bytes.writeBigInt64BE(BigInt(value));
    this.header(fieldType.i64, id);
    this.parts.push(bytes);
    return this;
  }

  // `encoded` is a whole struct already in binary form, its stop byte included.
  struct(id, encoded) {
    if (encoded === undefined) return this;
    this.header(fieldType.struct, id);
    this.parts.push(encoded);
    return this;
  }

  end() {
    return Buffer.concat([...this.parts, Buffer.from([0])]);
  }
}

// MessageEventDetail members used by the fixtures.
export const detailMember = {
  messageCreateEvent: 1,
  messageTypingEvent: 6,
  markConversationReadEvent: 12
};

export function union(member, encodedStruct) {
  return new StructWriter().struct(member, encodedStruct).end();
}

// MessageEvent, base64 as X's API serves it in `encoded_event`.
export function messageEvent(fields) {
  return new StructWriter()
      .string(1, fields.sequenceId)
      .string(2, fields.messageId)
      .string(3, fields.senderId)
      .string(4, fields.conversationId)
      .string(6, fields.createdAtMsec)
      .struct(7, fields.detail)
      .struct(9, fields.signature)
      .string(10, fields.previousSequenceId)
      .end()
      .toString('base64');
}

// MessageEventSignature for the action signatures the XDK returns unwrapped.
export function eventSignature({signature, publicKeyVersion, signatureVersion}) {
  return new StructWriter()
      .string(1, signature)
      .string(2, publicKeyVersion)
      .string(3, signatureVersion)
      .end();
}

export function typingEvent(conversationId) {
  return new StructWriter().string(1, conversationId).end();
}

export function markReadEvent(seenUntilSequenceId, seenAtMillis) {
  return new StructWriter().string(1, seenUntilSequenceId).i64(2, seenAtMillis).end();
}
