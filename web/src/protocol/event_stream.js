// Splits a text/event-stream into events as text arrives, in any pieces. No I/O: the caller
// feeds decoded text and gets completed events back. A line longer than the line limit, or an
// event whose data lines add up to more than the data limit, makes the stream invalid (the relay
// never sends an envelope that large, so the stream is not the relay's); the caller then
// reconnects, as the computer's reader does.

// The relay's body limit, the computer's security::relayBodyLimit: no relay stores or streams
// an envelope above it.
export const relayBodyLimit = 1024 * 1024;
// An event line is "data: " and the envelope.
export const eventLineLimit = relayBodyLimit + 64;

// The limits count UTF-16 code units where the relay counts UTF-8 bytes; a text never has more
// code units than bytes, so nothing a relay can send is over them.
export class EventStreamReader {
  constructor(lineLimit = eventLineLimit, dataLimit = relayBodyLimit) {
    this.lineLimit = lineLimit;
    this.dataLimit = dataLimit;
    this.reset();
  }

  // A new connection starts with nothing pending.
  reset() {
    this.partial = '';
    this.skipLineFeed = false;
    this.invalid = false;
    this.current = { type: 'message', id: '', data: '' };
    this.hasData = false;
  }

  // The events completed by this text, up to a line or event over a limit; nothing once the
  // stream is invalid. Events completed before the bad one stand: whether they arrived in this
  // piece or an earlier one must not decide whether the caller sees them.
  feed(text) {
    const out = [];
    if (this.invalid) return out;
    let start = 0;
    for (let i = 0; i < text.length; i++) {
      const c = text.charCodeAt(i);
      if (this.skipLineFeed) {
        this.skipLineFeed = false;
        if (c === 10) {
          start = i + 1;
          continue;
        }
      }
      if (c === 10 || c === 13) {
        this.skipLineFeed = c === 13;
        this.line(this.partial + text.slice(start, i), out);
        this.partial = '';
        start = i + 1;
        if (this.invalid) return out;
      }
    }
    this.partial += text.slice(start);
    if (this.partial.length > this.lineLimit) this.fail();
    return out;
  }

  fail() {
    this.invalid = true;
    this.partial = '';
    this.current = { type: 'message', id: '', data: '' };
    this.hasData = false;
  }

  line(text, out) {
    if (text.length > this.lineLimit) {
      this.fail();
      return;
    }
    if (text.length === 0) {
      if (this.hasData) out.push(this.current);
      this.current = { type: 'message', id: '', data: '' };
      this.hasData = false;
      return;
    }
    if (text[0] === ':') return;
    const colon = text.indexOf(':');
    const field = colon < 0 ? text : text.slice(0, colon);
    let value = colon < 0 ? '' : text.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    if (field === 'event') this.current.type = value;
    else if (field === 'id') this.current.id = value;
    else if (field === 'data') {
      // Many short data lines add up to one event: bounded like a line.
      if (this.current.data.length + (this.hasData ? 1 : 0) + value.length > this.dataLimit) {
        this.fail();
        return;
      }
      if (this.hasData) this.current.data += '\n';
      this.current.data += value;
      this.hasData = true;
    }
  }
}
