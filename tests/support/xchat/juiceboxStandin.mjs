// Stands in for juicebox-sdk's glue module (juicebox-sdk_bg.js) in the tests
// of wrenrelay-keys unlock, in a copy of the helper's folder: the same
// Client, Configuration, RecoverError and RecoverErrorReason surface, with no
// network. standin.json beside it holds {pin, secret (base64),
// guesses_remaining}: recover() gives the secret for that PIN and answers
// InvalidPin with one guess fewer otherwise. Each call appends what it was
// given (the configuration, the realms' tokens, the user info's length, the
// process's arguments and environment) to received.jsonl beside it.
import {appendFileSync, readFileSync, writeFileSync} from 'node:fs';

const statePath = new URL('standin.json', import.meta.url);
const receivedPath = new URL('received.jsonl', import.meta.url);

// The helper hands over the engine it instantiated; there is none to use.
export function __wbg_set_wasm() {}

export const RecoverErrorReason = Object.freeze({
  InvalidPin: 0,
  NotRegistered: 1,
  InvalidAuth: 2,
  UpgradeRequired: 3,
  RateLimitExceeded: 4,
  Assertion: 5,
  Transient: 6,
});

export class RecoverError {
  constructor(reason, guessesRemaining) {
    this.reason = reason;
    this.guesses_remaining = guessesRemaining;
  }
}

export class Configuration {
  constructor(value) {
    this.value = value;
  }
}

export class Client {
  constructor(configuration, previousConfigurations) {
    this.configuration = configuration.value;
    this.previousCount = previousConfigurations.length;
  }

  async recover(pin, info) {
    const tokens = {};
    for (const realm of this.configuration.realms) {
      tokens[realm.id] = await globalThis.JuiceboxGetAuthToken(Buffer.from(realm.id, 'hex'));
    }
    appendFileSync(receivedPath, JSON.stringify({
      configuration: this.configuration,
      previous_configurations: this.previousCount,
      tokens,
      info_length: info.length,
      argv: process.argv,
      env: process.env,
    }) + '\n');
    const state = JSON.parse(readFileSync(statePath, 'utf8'));
    if (state.guesses_remaining > 0 && Buffer.from(pin).toString('utf8') === state.pin) {
      return new Uint8Array(Buffer.from(state.secret, 'base64'));
    }
    state.guesses_remaining = Math.max(0, state.guesses_remaining - 1);
    writeFileSync(statePath, JSON.stringify(state));
    throw new RecoverError(RecoverErrorReason.InvalidPin, state.guesses_remaining);
  }
}
