// The page's protocol code against the computer's own implementation (protocol_vectors, built
// from the same sources as the companion), the RFC and Wycheproof vectors, and tables of the
// rules the window follows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { randomBytes, randomUUID } from 'node:crypto';
import { chacha20poly1305 } from '../../web/node_modules/@noble/ciphers/chacha.js';

import { base64Encode, fromHex, hexLowercase } from '../../web/src/protocol/bytes.js';
import { InvitationError, acceptInvitation, refusalText } from '../../web/src/protocol/invitation.js';
import { hkdfSha256, hmacSha256, pairingFromInvitation } from '../../web/src/protocol/keys.js';
import { OpenError, decodeEnvelope, openEnvelope } from '../../web/src/protocol/envelope.js';
import { EventStreamReader, eventLineLimit, relayBodyLimit } from '../../web/src/protocol/event_stream.js';
import { agoText, decodePayload, quotaRows, resetText, stateText, taskRows } from '../../web/src/protocol/snapshot_view.js';

// ctest (web_node) gives both. `npm test` in web/ runs without a build: the comparisons with the
// computer and the vectors are then skipped, each saying why.
const tool = process.env.VIGILORB_PROTOCOL_VECTORS;
const vectorsDir = process.env.VIGILORB_TESTVECTORS_DIR;
const needsTool = { skip: !tool && 'needs VIGILORB_PROTOCOL_VECTORS, the built protocol_vectors (ctest -R web_node gives it)' };
const needsVectors = { skip: !vectorsDir && 'needs VIGILORB_TESTVECTORS_DIR (ctest -R web_node gives it)' };

function computerDerives(text, now) {
  const r = spawnSync(tool, ['derive', String(now)], { input: text, encoding: 'utf8' });
  if (r.status === 0) return { ok: JSON.parse(r.stdout) };
  return { error: r.stderr.trim() };
}

function computerSeals(payload, key, companionID, name, sequence, now) {
  return execFileSync(tool, ['seal', hexLowercase(key), companionID, name, String(sequence), String(now)], { input: payload, encoding: 'utf8' }).trim();
}

const now = 800000000; // seconds since 2001
function invitation(changes = {}) {
  const inv = {
    companionID: `mac-${randomUUID()}`,
    companionName: 'Büro-Rechner',
    expiresAt: now + 120,
    id: randomUUID().toUpperCase(),
    issuedAt: now,
    relayBaseURL: 'https://relay.example:8443/base',
    schemaVersion: 1,
    secret: base64Encode(randomBytes(32)),
    ...changes,
  };
  for (const [k, v] of Object.entries(inv)) if (v === undefined) delete inv[k];
  return JSON.stringify(inv);
}

test('invitation validation: the page refuses what the computer refuses, and says why', needsTool, async (t) => {
  // [case, invitation text, reader's clock, page's outcome, computer's outcome]
  const cases = [
    ['valid', invitation(), now, 'ok', 'ok'],
    ['without a relay', invitation({ relayBaseURL: undefined }), now, InvitationError.noRelay, 'ok'],
    ['at its expiry', invitation(), now + 120, 'ok', 'ok'],
    ['a second after its expiry', invitation(), now + 121, InvitationError.expired, 'expired'],
    ['issued 30 s ahead of the reader', invitation({ issuedAt: now + 30, expiresAt: now + 150 }), now, 'ok', 'ok'],
    ['issued 31 s ahead of the reader', invitation({ issuedAt: now + 31, expiresAt: now + 151 }), now, InvitationError.notYetValid, 'notYetValid'],
    ['a 300 s window', invitation({ expiresAt: now + 300 }), now, 'ok', 'ok'],
    ['a 301 s window', invitation({ expiresAt: now + 301 }), now, InvitationError.invalidValidityWindow, 'invalidValidityWindow'],
    ['an empty window', invitation({ expiresAt: now }), now, InvitationError.invalidValidityWindow, 'invalidValidityWindow'],
    ['schema 2', invitation({ schemaVersion: 2 }), now, InvitationError.incompatibleSchema, 'incompatibleSchema'],
    ['a 31-byte secret', invitation({ secret: base64Encode(randomBytes(31)) }), now, InvitationError.invalidInvitation, 'invalidInvitation'],
    ['a relay with a query', invitation({ relayBaseURL: 'https://relay.example/?a=1' }), now, InvitationError.invalidInvitation, 'invalidInvitation'],
    ['a relay over http', invitation({ relayBaseURL: 'http://relay.example' }), now, InvitationError.invalidInvitation, 'invalidInvitation'],
    ['a relay with a user', invitation({ relayBaseURL: 'https://me@relay.example' }), now, InvitationError.invalidInvitation, 'invalidInvitation'],
    ['a relay with blanks around it', invitation({ relayBaseURL: ' https://relay.example' }), now, InvitationError.invalidInvitation, 'invalidInvitation'],
    ['the scheme in capitals', invitation({ relayBaseURL: 'HTTPS://relay.example' }), now, 'ok', 'ok'],
    ['a companion ID with a space', invitation({ companionID: 'mac 1' }), now, InvitationError.invalidInvitation, 'invalidInvitation'],
    ['a companion ID with a dot', invitation({ companionID: 'mac.1' }), now, InvitationError.invalidInvitation, 'invalidInvitation'],
    ['a companion ID of letters of any script', invitation({ companionID: 'büro_ПК-7' }), now, 'ok', 'ok'],
    ['a blank name', invitation({ companionName: ' \n\t' }), now, InvitationError.invalidInvitation, 'invalidInvitation'],
    ['a 65-character name', invitation({ companionName: 'n'.repeat(65) }), now, InvitationError.invalidInvitation, 'invalidInvitation'],
    ['64 characters of two code points each', invitation({ companionName: 'e\u0301'.repeat(64) }), now, 'ok', 'ok'],
    ['without a name', invitation({ companionName: undefined }), now, 'ok', 'ok'],
    ['not JSON', 'https://example.com/not-a-pairing-code', now, InvitationError.notAnInvitation, 'invalidShape'],
    ['a JSON list', '[1,2]', now, InvitationError.notAnInvitation, 'invalidShape'],
    ['an ID that is no UUID', invitation({ id: 'abc' }), now, InvitationError.notAnInvitation, 'invalidShape'],
    ['a secret that is no Base64', invitation({ secret: 'not base64!' }), now, InvitationError.notAnInvitation, 'invalidShape'],
    ['a name that is a number', invitation({ companionName: 7 }), now, InvitationError.notAnInvitation, 'invalidShape'],
    ['dates as text', invitation({ issuedAt: String(now) }), now, InvitationError.notAnInvitation, 'invalidShape'],
  ];
  for (const [name, text, clock, page, computer] of cases) {
    await t.test(name, () => {
      const accepted = acceptInvitation(text, clock);
      assert.equal(accepted.error ?? 'ok', page, 'page');
      const derived = computerDerives(text, clock);
      assert.equal(derived.error ?? 'ok', computer, 'computer');
    });
  }
});

test('refusals a person reads', () => {
  assert.equal(refusalText(InvitationError.expired), 'This pairing code has expired — generate a new one on the computer');
  assert.equal(refusalText(InvitationError.notAnInvitation), 'This is not a pairing code');
  assert.match(refusalText(InvitationError.noRelay), /no Cloud Sync Address set/);
  const other = acceptInvitation(invitation(), now, 'https://phone-page.example');
  assert.equal(other.error, InvitationError.otherRelay);
  assert.match(refusalText(other.error, other), /https:\/\/relay\.example:8443/);
  assert.equal(acceptInvitation(invitation(), now, 'https://relay.example:8443').error, undefined);
});

test('key, key identifier, relay channel, access token and verification code equal the computer’s', needsTool, async () => {
  for (const changes of [{}, { companionID: 'büro_ПК-7' }, { companionName: undefined }]) {
    const text = invitation(changes);
    const { invitation: inv } = acceptInvitation(text, now);
    const pairing = await pairingFromInvitation(inv);
    const computer = computerDerives(text, now).ok;
    assert.deepEqual(
      { key: hexLowercase(pairing.key), keyIdentifier: pairing.keyIdentifier, channelID: pairing.channelID, accessToken: pairing.accessToken, verificationCode: pairing.verificationCode },
      computer,
    );
    assert.match(pairing.verificationCode, /^\d{6}$/);
  }
});

test('WebCrypto and noble against the RFC and Wycheproof vectors', needsVectors, async () => {
  const rfc = readFileSync(join(vectorsDir, 'rfc-vectors.md'), 'utf8');
  assert.match(rfc, /3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865/);
  const okm = await hkdfSha256(fromHex('0b'.repeat(22)), fromHex('000102030405060708090a0b0c'), fromHex('f0f1f2f3f4f5f6f7f8f9'), 42);
  assert.equal(hexLowercase(okm), '3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865');
  assert.equal(hexLowercase(await hmacSha256(fromHex('4a656665'), fromHex('7768617420646f2079612077616e7420666f72206e6f7468696e673f'))), '5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843');

  const load = (name) => JSON.parse(readFileSync(join(vectorsDir, 'wycheproof', name), 'utf8')).testGroups.flatMap((g) => g.tests.map((c) => ({ ...c, group: g })));
  let checked = 0;
  for (const c of load('hkdf_sha256_test.json')) {
    let out = null;
    try {
      out = hexLowercase(await hkdfSha256(fromHex(c.ikm), fromHex(c.salt), fromHex(c.info), c.size));
    } catch {
      out = null;
    }
    if (c.result === 'valid') assert.equal(out, c.okm, `hkdf ${c.tcId}`);
    else assert.notEqual(out, c.okm, `hkdf ${c.tcId}`);
    checked++;
  }
  for (const c of load('hmac_sha256_test.json')) {
    const tag = hexLowercase(await hmacSha256(fromHex(c.key), fromHex(c.msg))).slice(0, c.group.tagSize / 4);
    assert.equal(tag === c.tag, c.result === 'valid', `hmac ${c.tcId}`);
    checked++;
  }
  for (const c of load('chacha20_poly1305_test.json')) {
    let opened = null;
    try {
      opened = hexLowercase(chacha20poly1305(fromHex(c.key), fromHex(c.iv), fromHex(c.aad)).decrypt(fromHex(c.ct + c.tag)));
    } catch {
      opened = null;
    }
    if (c.result === 'valid') assert.equal(opened, c.msg, `chacha ${c.tcId}`);
    else assert.equal(opened, null, `chacha ${c.tcId}`);
    checked++;
  }
  assert.ok(checked > 500);
});

test('a sealed envelope made by the computer opens; tampering and an older sequence are refused', needsTool, async () => {
  const text = invitation();
  const pairing = await pairingFromInvitation(acceptInvitation(text, now).invitation);
  const payload = JSON.stringify({
    generatedAt: now + 0.25,
    pendingActions: [],
    quotas: [],
    schemaVersion: 2,
    tasks: [{ accountID: 'work', id: 's1', provider: 'claude', state: 'running', title: 'Fix the login test ✓', updatedAt: now }],
  });
  // A long name with characters of several bytes: the computer cuts it to 64 characters, and
  // the associated data covers the cut name.
  const longName = 'Bürö-Rechner 🖥️ '.repeat(6);
  const sealed = computerSeals(payload, pairing.key, pairing.companionID, longName, 7, now + 0.25);
  const opened = openEnvelope(sealed, pairing, 6);
  assert.equal(opened.error, undefined);
  assert.equal(new TextDecoder().decode(opened.payloadBytes), payload);
  assert.equal(opened.envelope.sequence, 7);
  assert.deepEqual(decodePayload(opened.payloadBytes).tasks[0].title, 'Fix the login test ✓');

  const json = JSON.parse(sealed);
  const changed = (f) => {
    const j = structuredClone(json);
    f(j);
    return JSON.stringify(j);
  };
  const flip = (offset) => (j) => {
    const bytes = decodeEnvelope(sealed).sealedPayload;
    bytes[offset < 0 ? bytes.length + offset : offset] ^= 1;
    j.sealedPayload = base64Encode(bytes);
  };
  const cases = [
    ['the source name', changed((j) => (j.sourceName = 'Another computer')), OpenError.authenticationFailed],
    ['the sequence', changed((j) => (j.sequence += 1)), OpenError.authenticationFailed],
    ['the time', changed((j) => (j.generatedAt += 1)), OpenError.authenticationFailed],
    ['the nonce', changed(flip(0)), OpenError.authenticationFailed],
    ['the ciphertext', changed(flip(20)), OpenError.authenticationFailed],
    ['the tag', changed(flip(-1)), OpenError.authenticationFailed],
    ['the key identifier', changed((j) => (j.keyIdentifier = '0123456789abcdef')), OpenError.unknownKey],
    ['the source', changed((j) => (j.sourceID = 'mac-other')), OpenError.otherSource],
    ['the schema', changed((j) => (j.schemaVersion = 2)), OpenError.incompatibleSchema],
    ['a payload shorter than nonce and tag', changed((j) => (j.sealedPayload = base64Encode(new Uint8Array(27)))), OpenError.invalidSealedPayload],
    ['not an envelope', '{"hello":1}', OpenError.incompatibleSchema],
  ];
  for (const [name, envelope, error] of cases) assert.equal(openEnvelope(envelope, pairing, 6).error, error, name);

  assert.equal(openEnvelope(sealed, pairing, 7).error, OpenError.staleSequence, 'the same sequence again');
  assert.equal(openEnvelope(sealed, pairing, 8).error, OpenError.staleSequence, 'an older sequence');
  const otherKey = { ...pairing, key: new Uint8Array(32) };
  assert.equal(openEnvelope(sealed, otherKey, 0).error, OpenError.authenticationFailed, 'another key under the same identifier');
});

test('event stream: the same events however the bytes are cut', () => {
  const envelope = '{"schemaVersion":1,"sequence":3}';
  const stream =
    ': subscribed\n\n' +
    `event: envelope\nid: 3\ndata: ${envelope}\n\n` +
    ': keep-alive\r\n\r\n' +
    'event: envelope\r\nid: 4\r\ndata: first line\r\ndata:second line\r\ndata\r\n\r\n' +
    'data: no type\rid\r\r' +
    'event: envelope\ndata: never finished';
  const expected = [
    { type: 'envelope', id: '3', data: envelope },
    { type: 'envelope', id: '4', data: 'first line\nsecond line\n' },
    { type: 'message', id: '', data: 'no type' },
  ];
  const whole = new EventStreamReader().feed(stream);
  assert.deepEqual(whole, expected);
  for (let cut = 0; cut <= stream.length; cut++) {
    const r = new EventStreamReader();
    assert.deepEqual([...r.feed(stream.slice(0, cut)), ...r.feed(stream.slice(cut))], expected, `cut at ${cut}`);
  }
  const r = new EventStreamReader();
  assert.deepEqual([...stream].flatMap((c) => r.feed(c)), expected, 'one character at a time');
});

test('event stream: a new connection starts clean', () => {
  const r = new EventStreamReader(64);
  assert.deepEqual(r.feed('event: envelope\nid: 9\ndata: half of an ev'), []);
  r.reset();
  assert.deepEqual(r.feed(': subscribed\n\ndata: x\n\n'), [{ type: 'message', id: '', data: 'x' }]);
});

test('event stream: a line or an event over the limits ends the stream, what came before stands', () => {
  const ok = { type: 'message', id: '', data: 'ok' };
  const before = 'data: ok\n\n';
  // [line limit, data limit] or null for the reader's own (the relay's body limit).
  const cases = [
    { name: 'a line over the line limit', limits: [16, 64], stream: before + 'data: ' + 'y'.repeat(40), events: [ok], invalid: true },
    { name: 'a line at the line limit', limits: [16, 64], stream: before + 'data: ' + 'y'.repeat(10) + '\n\n', events: [ok, { ...ok, data: 'y'.repeat(10) }], invalid: false },
    { name: 'short data lines adding up over the data limit', limits: [16, 20], stream: before + 'data: 0123456789\n'.repeat(3), events: [ok], invalid: true },
    { name: 'short data lines adding up to the data limit', limits: [16, 21], stream: before + 'data: 0123456789\n'.repeat(2) + '\n', events: [ok, { ...ok, data: '0123456789\n0123456789' }], invalid: false },
    { name: 'an envelope of the relay’s largest body', limits: null, stream: before + `event: envelope\ndata: ${'e'.repeat(relayBodyLimit)}\n\n`, events: [ok, { type: 'envelope', id: '', data: 'e'.repeat(relayBodyLimit) }], invalid: false },
    { name: 'an envelope one over the relay’s body limit', limits: null, stream: before + `event: envelope\ndata: ${'e'.repeat(relayBodyLimit + 1)}\n\n`, events: [ok], invalid: true },
    { name: 'a line the relay cannot send, never finished', limits: null, stream: before + 'data: ' + 'e'.repeat(eventLineLimit), events: [ok], invalid: true },
    { name: 'data lines adding up over the relay’s body limit', limits: null, stream: before + `data: ${'e'.repeat(1023)}\n`.repeat(1025) + '\n', events: [ok], invalid: true },
  ];
  for (const c of cases) {
    for (const pieces of [[c.stream], [...c.stream.match(/[^]{1,4096}/g)]]) {
      const r = c.limits ? new EventStreamReader(...c.limits) : new EventStreamReader();
      assert.deepEqual(pieces.flatMap((p) => r.feed(p)), c.events, `${c.name} (${pieces.length} pieces)`);
      assert.equal(r.invalid, c.invalid, c.name);
      if (c.invalid) {
        assert.deepEqual(r.feed('\n\ndata: z\n\n'), [], `${c.name}: nothing after`);
        assert.equal(r.partial.length + r.current.data.length, 0, `${c.name}: nothing kept`);
      }
    }
  }
});

test('event stream: the page’s bound is the computer’s relay body limit', needsTool, () => {
  assert.equal(relayBodyLimit, JSON.parse(execFileSync(tool, ['limits'], { encoding: 'utf8' })).relayBodyLimit);
});

test('tasks: waiting first, then running, then the rest; newest first within each', () => {
  const task = (id, state, updatedAt, provider = 'claude') => ({ id, accountID: 'work', provider, title: `Task ${id}`, state, updatedAt });
  const payload = {
    generatedAt: now,
    quotas: [],
    tasks: [
      task('done-new', 'completed', now - 1),
      task('run-old', 'running', now - 50),
      task('failed', 'failed', now - 5),
      task('ask', 'waitingInput', now - 100),
      task('run-new', 'running', now - 2),
      task('approve', 'waitingApproval', now - 30, 'codex'),
      task('run-with-action', 'running', now - 200),
      task('cancel-b', 'cancelled', now - 7),
      task('cancel-a', 'cancelled', now - 7),
    ],
    pendingActions: [
      { id: 'a1', taskID: 'run-with-action', accountID: 'work', provider: 'claude', kind: 'permissions', requestedAt: now },
      { id: 'a2', taskID: 'run-with-action', accountID: 'other', provider: 'claude', kind: 'command', requestedAt: now },
    ],
  };
  assert.deepEqual(
    taskRows(payload).map((r) => r.title.slice(5)),
    ['approve', 'ask', 'run-with-action', 'run-new', 'run-old', 'done-new', 'failed', 'cancel-a', 'cancel-b'],
  );
  assert.deepEqual(taskRows(payload)[2].pendingActions, ['permissions']);
  assert.deepEqual(['waitingApproval', 'waitingInput', 'running', 'completed', 'failed', 'cancelled'].map(stateText), [
    'Waiting for approval', 'Waiting for input', 'Running', 'Completed', 'Failed', 'Cancelled',
  ]);
});

test('quotas by provider then account; times in the window’s words', () => {
  const quota = (provider, accountID) => ({ provider, accountID, windows: [], capturedAt: now });
  const rows = quotaRows({ quotas: [quota('codex', 'b'), quota('claude', 'z'), quota('codex', 'a'), quota('claude', 'Z')] });
  assert.deepEqual(rows.map((r) => r.key), ['claude:Z', 'claude:z', 'codex:a', 'codex:b']);
  const cases = [
    [resetText(now + 7500, now), 'resets in 2 h 5 min'],
    [resetText(now + 59, now), 'resets in under a minute'],
    [resetText(now - 1, now), 'reset time passed'],
    [resetText(undefined, now), ''],
    [resetText(now + 3 * 86400 + 4 * 3600 + 60, now), 'resets in 3 d 4 h'],
    [agoText(now - 30, now), 'just now'],
    [agoText(now - 12 * 60, now), '12 min ago'],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
});

test('a payload that is not the device payload is not shown', () => {
  const bytes = (o) => new TextEncoder().encode(JSON.stringify(o));
  const good = { schemaVersion: 2, generatedAt: now, quotas: [], tasks: [], pendingActions: [] };
  assert.ok(decodePayload(bytes(good)));
  for (const bad of [
    { ...good, schemaVersion: 3 },
    { ...good, tasks: [{ id: 'x', accountID: 'a', provider: 'claude', title: 't', state: 'dreaming', updatedAt: now }] },
    { ...good, quotas: [{ provider: 'claude', accountID: 'a', windows: [{ kind: 'fiveHour', usedPercentage: '5' }], capturedAt: now }] },
    { ...good, pendingActions: null },
  ])
    assert.equal(decodePayload(bytes(bad)), null);
  assert.equal(decodePayload(new Uint8Array([0xff, 0xfe])), null);
});
