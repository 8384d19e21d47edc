// The page's follower of one computer on the relay, against a stand-in fetch that behaves like
// the browser's (an abort rejects the pending request and errors the body) and a clock of the
// test's own: when it reconnects, what a silent relay does to it, and which answer means which
// state.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { LinkState, RelayFollower } from '../../web/src/live.js';
import { relayBodyLimit } from '../../web/src/protocol/event_stream.js';

// Lets every promise the follower is waiting on settle.
const settle = () => new Promise((resolve) => setImmediate(resolve));

class Clock {
  constructor() {
    this.now = 0;
    this.timers = new Map();
    this.next = 1;
  }

  setTimeout(fn, ms) {
    const id = this.next++;
    this.timers.set(id, { at: this.now + ms, fn });
    return id;
  }

  clearTimeout(id) {
    this.timers.delete(id);
  }

  // Runs the timers due within the next `ms`, in order, letting the follower react to each.
  async advance(ms) {
    const end = this.now + ms;
    await settle();
    for (;;) {
      const due = [...this.timers].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at || a[0] - b[0])[0];
      if (!due) break;
      this.timers.delete(due[0]);
      this.now = due[1].at;
      due[1].fn();
      await settle();
    }
    this.now = end;
    await settle();
  }
}

const abortError = () => new DOMException('The operation was aborted.', 'AbortError');

// The relay as the follower sees it through fetch(): each request waits for the test to answer it.
class Relay {
  constructor(clock) {
    this.clock = clock;
    this.requests = [];
    this.fetch = (url, options) =>
      new Promise((resolve, reject) => {
        const request = { url, options, at: clock.now, resolve, reject, stream: null, aborted: false, answered: false };
        options.signal?.addEventListener('abort', () => {
          request.aborted = true;
          reject(abortError());
          request.stream?.error(abortError());
        });
        this.requests.push(request);
      });
  }

  get gets() {
    return this.requests.filter((r) => r.url.includes('/sources/'));
  }

  get streams() {
    return this.requests.filter((r) => r.url.endsWith('/events'));
  }

  last(kind = 'streams') {
    return this[kind].at(-1);
  }

  // Answers a request with a status and a text, or (200 and no text) with an open stream that
  // send() feeds and end() finishes.
  answer(request, status, text = null) {
    request.answered = true;
    if (status === 200 && text === null) {
      const body = new ReadableStream({ start: (controller) => (request.stream = controller) });
      request.resolve(new Response(body, { status }));
    } else {
      request.resolve(new Response(text, { status }));
    }
  }

  send(request, text) {
    request.stream.enqueue(new TextEncoder().encode(text));
  }

  fail(request) {
    request.answered = true;
    request.reject(new TypeError('Failed to fetch'));
  }
}

const pairing = {
  relayBaseURL: 'https://relay.example/base/',
  channelID: 'c'.repeat(64),
  accessToken: 'a'.repeat(64),
  companionID: 'büro 1',
};

function follow() {
  const clock = new Clock();
  const relay = new Relay(clock);
  const seen = { states: [], envelopes: [] };
  const follower = new RelayFollower(pairing, {
    onEnvelope: (text) => seen.envelopes.push(text),
    // The page redraws only when the state changes.
    onState: (state) => seen.states.at(-1) !== state && seen.states.push(state),
    fetchImpl: relay.fetch,
    timers: clock,
  });
  follower.start();
  return { clock, relay, seen, follower };
}

test('requests: the newest envelope, then the stream, with the token and nothing else', async () => {
  const { clock, relay } = follow();
  await clock.advance(0);
  const get = relay.last('gets');
  assert.equal(get.url, `https://relay.example/base/v1/channels/${pairing.channelID}/sources/b%C3%BCro%201`);
  assert.deepEqual(get.options.headers, { Authorization: `Bearer ${pairing.accessToken}` });
  assert.equal(relay.streams.length, 0, 'the stream waits for the newest envelope');
  relay.answer(get, 200, '{"sequence":1}');
  await clock.advance(0);
  const stream = relay.last();
  assert.equal(stream.url, `https://relay.example/base/v1/channels/${pairing.channelID}/events`);
  assert.deepEqual(stream.options.headers, { Authorization: `Bearer ${pairing.accessToken}`, Accept: 'text/event-stream' });
  for (const options of [get.options, stream.options]) {
    assert.deepEqual([options.cache, options.credentials, options.referrerPolicy], ['no-store', 'omit', 'no-referrer']);
  }
});

test('states: which answer of the relay means what', async () => {
  // The newest envelope's answer, then the stream's ('stream': 200 with a body that stays open;
  // 'network': fetch fails), and the states the page goes through.
  const cases = [
    { name: 'both there', get: 200, stream: 'stream', states: [LinkState.connecting, LinkState.live] },
    { name: 'nothing from this computer yet', get: 404, stream: 404, states: [LinkState.connecting, LinkState.waiting] },
    { name: 'sent its first envelope meanwhile', get: 404, stream: 'stream', states: [LinkState.connecting, LinkState.waiting, LinkState.live] },
    { name: 'token refused', get: 401, stream: 401, states: [LinkState.connecting, LinkState.refused] },
    { name: 'token forbidden', get: 403, stream: 403, states: [LinkState.connecting, LinkState.refused] },
    { name: 'relay failing', get: 503, stream: 500, states: [LinkState.connecting, LinkState.unreachable] },
    { name: 'rate-limited', get: 429, stream: 429, states: [LinkState.connecting, LinkState.unreachable] },
    { name: 'no network', get: 'network', stream: 'network', states: [LinkState.connecting, LinkState.unreachable] },
    { name: 'refused after the newest envelope', get: 200, stream: 401, states: [LinkState.connecting, LinkState.refused] },
  ];
  for (const c of cases) {
    const { clock, relay, seen, follower } = follow();
    const reply = (request, how) => (how === 'network' ? relay.fail(request) : how === 'stream' ? relay.answer(request, 200) : relay.answer(request, how, how === 200 ? '{}' : 'refused\n'));
    await clock.advance(0);
    reply(relay.last('gets'), c.get);
    await clock.advance(0);
    reply(relay.last(), c.stream);
    await clock.advance(0);
    assert.deepEqual(seen.states, c.states, c.name);
    assert.equal(seen.envelopes.length, c.get === 200 ? 1 : 0, c.name);
    follower.stop();
  }
});

test('reconnecting: after 1 s, doubling to 30 s, from 1 s again after a live stream, at once when asked', async () => {
  const { clock, relay, seen, follower } = follow();
  await clock.advance(0);
  relay.fail(relay.last('gets'));
  await clock.advance(0);
  const failUntil = async (seconds) => {
    while (clock.now < seconds * 1000) {
      const open = relay.last();
      if (!open.answered && !open.aborted) relay.fail(open);
      await clock.advance(1000);
    }
  };
  await failUntil(200);
  const attempts = relay.streams.map((r) => r.at / 1000);
  assert.deepEqual(attempts, [0, 1, 3, 7, 15, 31, 61, 91, 121, 151, 181], 'waits 1, 2, 4, 8, 16, then 30 s');
  assert.equal(relay.gets.length, 1, 'the newest envelope is asked for once; the stream brings the rest');

  // A stream that was live and ended: the next attempt comes 1 s later, then 2 s.
  await clock.advance(11000); // the attempt at 211 s
  relay.answer(relay.last(), 200);
  await clock.advance(5000);
  assert.equal(seen.states.at(-1), LinkState.live);
  relay.last().stream.close();
  await clock.advance(0);
  assert.equal(seen.states.at(-1), LinkState.unreachable);
  const ended = clock.now;
  await clock.advance(1000);
  relay.fail(relay.last());
  await clock.advance(2000);
  assert.deepEqual(relay.streams.slice(-2).map((r) => (r.at - ended) / 1000), [1, 3]);

  // Online again, or the page shown: at once instead of after the wait.
  relay.fail(relay.last());
  await clock.advance(100);
  const before = relay.streams.length;
  follower.retryNow();
  await clock.advance(0);
  assert.equal(relay.streams.length, before + 1);
  assert.equal(relay.last().at, clock.now);
  follower.stop();
});

test('waiting or refused: the waits grow to five minutes, and back to 30 s once the relay answers otherwise', async () => {
  for (const status of [404, 401, 403]) {
    const { clock, relay, follower } = follow();
    await clock.advance(0);
    relay.answer(relay.last('gets'), status, 'no\n');
    await clock.advance(0);
    const answerUntil = async (seconds, how) => {
      while (clock.now < seconds * 1000) {
        const open = relay.last();
        if (!open.answered && !open.aborted) how(open);
        await clock.advance(1000);
      }
    };
    await answerUntil(1200, (open) => relay.answer(open, status, 'no\n'));
    assert.deepEqual(
      relay.streams.map((r) => r.at / 1000),
      [0, 1, 3, 7, 15, 31, 63, 127, 255, 511, 811, 1111],
      `${status}: waits 1 s doubling to 256 s, then 300 s`,
    );
    // The relay fails instead: the next wait is 30 s at the most.
    const failedAt = relay.last().at;
    relay.fail(relay.last());
    await clock.advance(0);
    await answerUntil(failedAt / 1000 + 400, (open) => relay.fail(open));
    const after = relay.streams.filter((r) => r.at > failedAt).map((r) => (r.at - failedAt) / 1000);
    assert.deepEqual(after.slice(0, 3), [300, 330, 360], `${status}: then 30 s apart`);
    follower.stop();
  }
});

test('silence: keep-alives hold the stream; 45 s without a byte end it, and the follower reconnects', async () => {
  const { clock, relay, seen } = follow();
  await clock.advance(0);
  relay.answer(relay.last('gets'), 404);
  await clock.advance(0);
  const stream = relay.last();
  relay.answer(stream, 200);
  await clock.advance(0);
  relay.send(stream, ': subscribed\n\n');
  for (let i = 0; i < 4; i++) {
    await clock.advance(15000);
    relay.send(stream, ': keep-alive\n\n');
  }
  await clock.advance(44999);
  assert.equal(stream.aborted, false, 'a minute of keep-alives and 45 s less a millisecond');
  assert.equal(seen.states.at(-1), LinkState.live);
  await clock.advance(1);
  assert.equal(stream.aborted, true, 'silent for 45 s');
  assert.equal(seen.states.at(-1), LinkState.unreachable);
  await clock.advance(1000);
  assert.equal(relay.streams.length, 2, 'reconnects 1 s later');

  // A relay that answers the stream's request with nothing at all is just as gone.
  await clock.advance(45000);
  assert.equal(relay.last().aborted, true);
  assert.equal(relay.streams.length, 2, 'then waits 2 s');
  await clock.advance(2000);
  assert.equal(relay.streams.length, 3);
});

test('silence: a newest-envelope request that is never answered does not keep the page from the stream', async () => {
  const { clock, relay, seen } = follow();
  await clock.advance(45000);
  assert.equal(relay.last('gets').aborted, true);
  assert.equal(seen.states.at(-1), LinkState.unreachable);
  assert.equal(relay.streams.length, 1, 'follows the stream');
});

test('envelopes: each envelope event of the stream, in any pieces; an event the relay cannot send ends the stream', async () => {
  const { clock, relay, seen } = follow();
  await clock.advance(0);
  relay.answer(relay.last('gets'), 200, '{"sequence":1}');
  await clock.advance(0);
  const stream = relay.last();
  relay.answer(stream, 200);
  await clock.advance(0);
  const text = ': subscribed\n\nevent: envelope\nid: 2\ndata: {"sequence":2,"sourceName":"Büro"}\n\nevent: other\ndata: x\n\nevent: envelope\ndata: {"sequence":3}\n\n';
  const bytes = new TextEncoder().encode(text);
  // Cut inside the two-byte ü as well.
  const cut = bytes.indexOf(0xc3) + 1;
  stream.stream.enqueue(bytes.slice(0, cut));
  await clock.advance(0);
  stream.stream.enqueue(bytes.slice(cut));
  await clock.advance(0);
  assert.deepEqual(seen.envelopes, ['{"sequence":1}', '{"sequence":2,"sourceName":"Büro"}', '{"sequence":3}']);

  relay.send(stream, `event: envelope\ndata: ${'e'.repeat(relayBodyLimit + 1)}\n\n`);
  await clock.advance(0);
  assert.equal(stream.aborted, true);
  assert.equal(seen.envelopes.length, 3);
  assert.equal(seen.states.at(-1), LinkState.unreachable);
  await clock.advance(1000);
  assert.equal(relay.streams.length, 2, 'reconnects');
});

test('stop: ends the request under way and the waits; nothing is reported afterwards', async () => {
  // Where the follower is when stopped, and the request then under way.
  const cases = [
    { name: 'asking for the newest envelope', reach: async () => {}, underWay: (relay) => relay.last('gets') },
    { name: 'following the stream', reach: async (relay, clock) => {
      relay.answer(relay.last('gets'), 404);
      await clock.advance(0);
      relay.answer(relay.last(), 200);
    }, underWay: (relay) => relay.last() },
    { name: 'waiting to reconnect', reach: async (relay, clock) => {
      relay.answer(relay.last('gets'), 404);
      await clock.advance(0);
      relay.fail(relay.last());
    }, underWay: () => null },
  ];
  for (const c of cases) {
    const { clock, relay, seen, follower } = follow();
    await clock.advance(0);
    await c.reach(relay, clock);
    await clock.advance(0);
    const states = seen.states.length;
    const requests = relay.requests.length;
    const underWay = c.underWay(relay);
    follower.stop();
    await clock.advance(0);
    if (underWay) assert.equal(underWay.aborted, true, `${c.name}: the request is ended`);
    await clock.advance(120000);
    assert.equal(relay.requests.length, requests, `${c.name}: no request after stop`);
    assert.equal(seen.states.length, states, `${c.name}: no state after stop`);
    assert.equal(clock.timers.size, 0, `${c.name}: no timer left`);
  }
});
