// The floor under the relay's X Chat path: the Chat XDK's own decrypt and
// verify of a world's events in a bare Node.js loop, pages of the API's size
// newest first with their key changes, as the relay's helper is handed them.
// No pipes, no JSON, no relay: what is left when all of that is taken away.
//
//   node bench/xchatFloor.mjs [--world FILE] [--messages N] [--page N] [--rounds N] [--helper]
//
// --world takes a world written by tests/support/xchat/buildWorld.mjs (so the
// floor and the relay open the same events); without it a world of N messages
// (default 2000) from one person to the account is built first. Each round
// opens every event with a fresh engine (an empty conversation-key cache),
// each page verified against the signing keys of its senders and the account
// only, passed with the call, as the relay's helper is handed them.
// Prints one JSON line: CPU ms per event (user + system, process.cpuUsage),
// wall ms per event, the median round's figures, RSS with the engine and keys
// loaded before the first round, after the last, and the peak.
//
// --helper measures instead the same pages sent through the relay's helper
// (xchat-helper/helper.mjs, started afresh each round, so cold as the relay's
// is) over its pipe protocol: the helper's own CPU from /proc (every thread),
// from its first decrypt request to its last answer, and its VmRSS and
// RssAnon at the end. The gap to the bare loop is the protocol's cost.
import {spawn} from 'node:child_process';
import {readFileSync} from 'node:fs';
import {createInterface} from 'node:readline';
import {fileURLToPath} from 'node:url';

import {buildWorld} from '../tests/support/xchat/buildWorld.mjs';
import {helperScript, loadChatXdk} from '../tests/support/xchat/chatXdk.mjs';

const usage =
    'usage: node bench/xchatFloor.mjs [--world FILE] [--messages N] [--page N] [--rounds N] [--helper]\n';

function options(argv) {
  const chosen = {world: undefined, messages: 2000, page: 100, rounds: 5, helper: false};
  for (let i = 0; i < argv.length; i += 2) {
    const [name, value] = [argv[i], argv[i + 1]];
    if (name === '--helper') {
      chosen.helper = true;
      --i;
    } else if (name === '--world' && value !== undefined)
      chosen.world = value;
    else if (
        ['--messages', '--page', '--rounds'].includes(name) && /^[1-9][0-9]*$/.test(value ?? ''))
      chosen[name.slice(2)] = Number(value);
    else {
      process.stderr.write(usage);
      process.exit(2);
    }
  }
  return chosen;
}

function generatedScript(messages) {
  const steps = [];
  for (let i = 0; i < messages; ++i) {
    steps.push({
      kind: 'message',
      conversation: '1000-2001',
      sender: '2001',
      text: `message ${i}: about as long as a short direct message is`
    });
  }
  return {
    account: {user_id: '1000', username: 'relayowner'},
    people: [{user_id: '2001', username: 'alice'}],
    conversations: [{id: '1000-2001', members: ['1000', '2001']}],
    steps,
  };
}

// Every public-key record of each user of the world, by user ID, as the
// helper's requests carry them.
function recordsByUser(world) {
  const records = new Map([[world.account.user_id, [world.account.public_key_record]]]);
  for (const person of world.people) {
    records.set(
        person.user_id, person.public_key_records.map(({after_step: _, ...record}) => record));
  }
  return records;
}

function entryOf(userId, record) {
  return {
    userId,
    publicKeyVersion: record.public_key_version,
    publicKey: record.signing_public_key,
    identityPublicKey: record.public_key,
    identityPublicKeySignature: record.identity_public_key_signature,
  };
}

// Newest first, `size` events a page, each with the key changes of the
// conversation key versions it uses.
function pagesOf(world, size) {
  const records = recordsByUser(world);
  const pages = [];
  for (const conversation of world.conversations) {
    const events = [...conversation.events].reverse();
    for (let start = 0; start < events.length; start += size) {
      const page = events.slice(start, start + size);
      const versions = new Set(page.map((event) => event.conversation_key_version));
      const keys = conversation.key_events.filter((key) => versions.has(key.version));
      const users = new Set([world.account.user_id, ...page.map((event) => event.sender_id)]);
      const pageRecords = [...users].flatMap(
          (userId) => (records.get(userId) ?? []).map((record) => ({user_id: userId, ...record})));
      pages.push({
        keys: keys.map((key) => key.encoded_event),
        events: page.map((event) => event.encoded_event),
        records: pageRecords,
        signingKeys: pageRecords.map((record) => entryOf(record.user_id, record)),
      });
    }
  }
  return pages;
}

function engineWithKeys(xdk, world) {
  const chat = new xdk.Chat();
  chat.importKeys(Buffer.from(world.account.private_keys, 'base64'), world.account.key_version);
  chat.setIdentity(world.account.user_id, world.account.key_version);
  chat.setCacheKeys(true);
  return chat;
}

function round(xdk, world, pages) {
  const chat = engineWithKeys(xdk, world);
  let events = 0;
  let verifiedMessages = 0;
  let failed = 0;
  const cpu = process.cpuUsage();
  const start = process.hrtime.bigint();
  for (const page of pages) {
    const outcome = chat.decryptEvents(page.keys.concat(page.events), page.signingKeys);
    events += page.events.length;
    failed += Object.keys(outcome.errors).length;
    for (const {event} of outcome.messages) {
      if (event.type === 'message' && event.verified === true) ++verifiedMessages;
    }
  }
  const wallNs = process.hrtime.bigint() - start;
  const used = process.cpuUsage(cpu);
  chat.free();
  return {
    events,
    verifiedMessages,
    failed,
    cpuMs: (used.user + used.system) / 1000,
    wallMs: Number(wallNs) / 1e6
  };
}

// utime + stime of every thread of a process, in clock ticks of 10 ms.
function processCpuMs(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) * 10;
}

function statusMegabytes(pid, field) {
  const match =
      readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`${field}:\\s+(\\d+)`));
  return Math.round(Number(match[1]) / 102.4) / 10;
}

async function helperRound(world, pages) {
  const child =
      spawn(process.execPath, [fileURLToPath(helperScript)], {stdio: ['pipe', 'pipe', 'inherit']});
  const lines = createInterface({input: child.stdout})[Symbol.asyncIterator]();
  const next = async () => JSON.parse((await lines.next()).value);
  const ask = async (request) => {
    child.stdin.write(JSON.stringify(request) + '\n');
    return next();
  };
  const account = world.account;
  await next();
  await ask({
    op: 'load',
    private_keys: account.private_keys,
    key_version: account.key_version,
    user_id: account.user_id,
    registered_public_key: account.public_key_record.public_key
  });
  let events = 0;
  let verifiedMessages = 0;
  let failed = 0;
  const cpu = processCpuMs(child.pid);
  const start = process.hrtime.bigint();
  for (const page of pages) {
    const answer = await ask(
        {op: 'decrypt', key_events: page.keys, events: page.events, signing_keys: page.records});
    events += page.events.length;
    for (const result of answer.results ?? []) {
      if (result.status !== 'ok')
        ++failed;
      else if (result.type === 'message')
        ++verifiedMessages;
    }
  }
  const wallNs = process.hrtime.bigint() - start;
  const cpuMs = processCpuMs(child.pid) - cpu;
  const rssMb = statusMegabytes(child.pid, 'VmRSS');
  const anonMb = statusMegabytes(child.pid, 'RssAnon');
  child.stdin.end();
  await new Promise((resolve) => child.on('exit', resolve));
  return {events, verifiedMessages, failed, cpuMs, wallMs: Number(wallNs) / 1e6, rssMb, anonMb};
}

const megabytes = (bytes) => Math.round((bytes / (1024 * 1024)) * 10) / 10;

async function main() {
  const chosen = options(process.argv.slice(2));
  const world = chosen.world ? JSON.parse(readFileSync(chosen.world, 'utf8')) :
                               await buildWorld(generatedScript(chosen.messages));
  const pages = pagesOf(world, chosen.page);
  if (chosen.helper) {
    const rounds = [];
    for (let i = 0; i < chosen.rounds; ++i) rounds.push(await helperRound(world, pages));
    const median = [...rounds].sort((a, b) => a.cpuMs - b.cpuMs)[Math.floor(rounds.length / 2)];
    process.stdout.write(JSON.stringify({
      mode: 'helper',
      events: median.events,
      verified_messages: median.verifiedMessages,
      errors: median.failed,
      page: chosen.page,
      rounds: chosen.rounds,
      cpu_ms_per_event: Number((median.cpuMs / median.events).toFixed(4)),
      wall_ms_per_event: Number((median.wallMs / median.events).toFixed(4)),
      cpu_ms_per_event_rounds: rounds.map((r) => Number((r.cpuMs / r.events).toFixed(4))),
      helper_rss_mb: median.rssMb,
      helper_rss_anon_mb: median.anonMb,
    }) + '\n');
    return;
  }
  const xdk = await loadChatXdk();
  engineWithKeys(xdk, world).free();
  const loadedRss = process.memoryUsage().rss;
  const rounds = [];
  for (let i = 0; i < chosen.rounds; ++i) rounds.push(round(xdk, world, pages));
  const median = [...rounds].sort((a, b) => a.cpuMs - b.cpuMs)[Math.floor(rounds.length / 2)];
  const report = {
    mode: 'bare',
    events: median.events,
    verified_messages: median.verifiedMessages,
    errors: median.failed,
    page: chosen.page,
    rounds: chosen.rounds,
    cpu_ms_per_event: Number((median.cpuMs / median.events).toFixed(4)),
    wall_ms_per_event: Number((median.wallMs / median.events).toFixed(4)),
    cpu_ms_per_event_rounds: rounds.map((r) => Number((r.cpuMs / r.events).toFixed(4))),
    rss_mb_loaded: megabytes(loadedRss),
    rss_mb_after: megabytes(process.memoryUsage().rss),
    rss_mb_peak: megabytes(process.resourceUsage().maxRSS * 1024),
  };
  process.stdout.write(JSON.stringify(report) + '\n');
}

main().catch((e) => {
  process.stderr.write(`xchatFloor: ${e.message}\n`);
  process.exit(1);
});
