// Splits a text/event-stream into events as text arrives, in any pieces. No I/O: the caller
// feeds decoded text and gets completed events back. A line longer than the limit makes the
// stream invalid (the relay never sends an envelope that large); the caller then reconnects.
export class EventStreamReader {
  constructor(lineLimit = 4 * 1024 * 1024) {
    this.lineLimit = lineLimit;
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
      }
    }
    this.partial += text.slice(start);
    if (this.partial.length > this.lineLimit) {
      // Events completed before the bad line stand.
      this.invalid = true;
      this.partial = '';
    }
    return out;
  }

  line(text, out) {
    if (text.length > this.lineLimit) {
      this.invalid = true;
      return;
    }
    if (this.invalid) return;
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
      if (this.hasData) this.current.data += '\n';
      this.current.data += value;
      this.hasData = true;
    }
  }
}
