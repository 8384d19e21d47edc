// Follows one computer on the relay: the newest envelope by GET, then the channel's event
// stream read with fetch() (EventSource cannot send the Authorization header), reconnecting
// with backoff. Only envelope texts and connection states leave this module.
import { EventStreamReader } from './protocol/event_stream.js';

const firstDelay = 1000;
const longestDelay = 30000;
// While the relay answers that it has nothing from this computer, or refuses the token, asking
// again soon changes nothing, and every such answer counts toward the relay's limit on failed
// lookups per address (shared by all of this phone's computers, and by phones behind the same
// address): wait up to five minutes. Coming online or being shown asks at once anyway.
const longestSettledDelay = 300000;
// The relay sends a keep-alive comment every 15 s; a stream silent for longer is dead.
const silenceLimit = 45000;

export const LinkState = Object.freeze({
  connecting: 'connecting',
  live: 'live',
  waiting: 'waiting', // the relay has nothing from this computer yet
  unreachable: 'unreachable',
  refused: 'refused', // the relay does not accept this pairing's token
});

function sourceURL(pairing, tail) {
  return `${pairing.relayBaseURL.replace(/\/+$/, '')}/v1/channels/${pairing.channelID}/${tail}`;
}

function stateOf(status) {
  if (status === 404) return LinkState.waiting;
  if (status === 401 || status === 403) return LinkState.refused;
  return LinkState.unreachable;
}

export class RelayFollower {
  // `timers` gives setTimeout and clearTimeout (tests pass a clock of their own).
  constructor(pairing, { onEnvelope, onState, fetchImpl = globalThis.fetch.bind(globalThis), timers = globalThis }) {
    this.pairing = pairing;
    this.onEnvelope = onEnvelope;
    this.onState = onState;
    this.fetch = fetchImpl;
    this.timers = timers;
    this.stopped = false;
    this.abort = null;
    this.wake = null;
    this.state = null;
  }

  start() {
    this.run();
  }

  stop() {
    this.stopped = true;
    this.abort?.abort();
    this.wake?.();
  }

  // Reconnect at once (the browser came back online, the page became visible).
  retryNow() {
    this.wake?.();
  }

  headers() {
    return { Authorization: `Bearer ${this.pairing.accessToken}` };
  }

  report(state) {
    this.state = state;
    this.onState(state);
  }

  async run() {
    this.report(LinkState.connecting);
    await this.newest();
    let delay = firstDelay;
    while (!this.stopped) {
      const wasLive = await this.follow();
      if (this.stopped) break;
      if (wasLive) delay = firstDelay;
      const settled = this.state === LinkState.waiting || this.state === LinkState.refused;
      const wait = Math.min(delay, settled ? longestSettledDelay : longestDelay);
      await new Promise((resolve) => {
        const timer = this.timers.setTimeout(resolve, wait);
        this.wake = () => {
          this.timers.clearTimeout(timer);
          resolve();
        };
      });
      this.wake = null;
      delay = Math.min(wait * 2, longestSettledDelay);
    }
  }

  async newest() {
    // A relay that takes the request and never answers must not keep the page from following
    // the stream, and stop() ends the request.
    const abort = new AbortController();
    this.abort = abort;
    const silence = this.timers.setTimeout(() => abort.abort(), silenceLimit);
    try {
      const source = encodeURIComponent(this.pairing.companionID);
      const response = await this.fetch(sourceURL(this.pairing, `sources/${source}`), {
        headers: this.headers(),
        cache: 'no-store',
        credentials: 'omit',
        referrerPolicy: 'no-referrer',
        signal: abort.signal,
      });
      const text = response.ok ? await response.text() : null;
      if (this.stopped) return;
      if (text !== null) this.onEnvelope(text);
      else this.report(stateOf(response.status));
    } catch {
      if (!this.stopped) this.report(LinkState.unreachable);
    } finally {
      this.timers.clearTimeout(silence);
    }
  }

  // One connection of the event stream; true when it was established.
  async follow() {
    const abort = new AbortController();
    this.abort = abort;
    let silence = null;
    const watch = () => {
      this.timers.clearTimeout(silence);
      silence = this.timers.setTimeout(() => abort.abort(), silenceLimit);
    };
    let established = false;
    try {
      watch();
      const response = await this.fetch(sourceURL(this.pairing, 'events'), {
        headers: { ...this.headers(), Accept: 'text/event-stream' },
        cache: 'no-store',
        credentials: 'omit',
        referrerPolicy: 'no-referrer',
        signal: abort.signal,
      });
      if (this.stopped) return false;
      if (!response.ok || !response.body) {
        this.report(stateOf(response.status));
        return false;
      }
      established = true;
      this.report(LinkState.live);
      const reader = new EventStreamReader();
      const decoder = new TextDecoder();
      const body = response.body.getReader();
      for (;;) {
        const { value, done } = await body.read();
        if (done) break;
        watch();
        for (const event of reader.feed(decoder.decode(value, { stream: true })))
          if (event.type === 'envelope' && !this.stopped) this.onEnvelope(event.data);
        if (reader.invalid) {
          abort.abort();
          break;
        }
      }
    } catch {
      // Network failure, abort or a silent stream: reconnect below.
    } finally {
      this.timers.clearTimeout(silence);
    }
    if (!this.stopped) this.report(LinkState.unreachable);
    return established;
  }
}
