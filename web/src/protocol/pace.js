// Quota foresight on the phone: the readings of each quota window the page has seen, kept with
// the same bounds as the computer's history, and the pace projection from them with the same
// rules as the computer's window, so both say the same thing. Times are seconds since
// 2001-01-01T00:00:00Z, as in the payloads.
import { spanText } from './snapshot_view.js';

export const maxAge = 35 * 86400;
export const sampleInterval = 60;
// Reset times that differ by at most this much name the same window: sources round them.
export const resetTolerance = 60;
export const minimumPaceReadings = 3;
export const minimumPaceSpan = 120;
// A reading further ahead of now than this comes from a clock that jumped.
export const paceClockTolerance = 60;

const known = (v) => v !== undefined && v !== null;

function sameWindow(a, b) {
  if (!known(a) || !known(b)) return !known(a) && !known(b);
  return Math.abs(a - b) <= resetTolerance;
}

// The span of a window in seconds: its reported length, else the length its kind names.
export function windowSpan(window) {
  if (Number.isInteger(window.durationMinutes) && window.durationMinutes > 0) return window.durationMinutes * 60;
  if (window.kind === 'fiveHour') return 5 * 3600;
  if (window.kind === 'sevenDay') return 7 * 86400;
  return null;
}

// Where the readings of a window begin: its reset time less its span; without a reset time its
// span before now (the most the window can have run for); without a span, maxAge before now.
export function windowStart(window, now) {
  const span = windowSpan(window);
  if (span === null) return now - maxAge;
  return Math.max(known(window.resetsAt) ? window.resetsAt - span : now - span, now - maxAge);
}

// ---------------------------------------------------------------- the history

// The history is a plain array (it goes into IndexedDB as it is) of
// { provider, accountID, kind, samples: [{ usedPercentage, resetsAt, capturedAt }] }, oldest first.

function findWindow(history, provider, accountID, kind) {
  return history.find((w) => w.provider === provider && w.accountID === accountID && w.kind === kind);
}

// One window's reading into its samples. A reading is kept only when it changes the used
// percentage or the reset time; at most one per minute (a later change in the same minute
// replaces the minute's reading); a new window drops the one before the previous.
function recordWindow(samples, window, at, now) {
  // Readings from a clock that was ahead of ours and has since been set right would hide every
  // reading until our clock catches up with them.
  const kept = samples.filter((s) => !(s.capturedAt > now + resetTolerance));
  samples.splice(0, samples.length, ...kept);
  const resetsAt = known(window.resetsAt) ? window.resetsAt : null;
  const reading = { usedPercentage: window.usedPercentage, resetsAt, capturedAt: at };
  const last = samples.at(-1);
  if (last) {
    if (!(at > last.capturedAt)) return;
    const same = sameWindow(last.resetsAt, resetsAt);
    if (same && last.usedPercentage === window.usedPercentage) return;
    if (same && Math.floor(at / sampleInterval) === Math.floor(last.capturedAt / sampleInterval)) {
      samples[samples.length - 1] = reading;
      return;
    }
    if (!same && known(last.resetsAt) && resetsAt !== null && resetsAt > last.resetsAt) {
      const current = samples.filter((s) => !(known(s.resetsAt) && s.resetsAt < last.resetsAt - resetTolerance));
      samples.splice(0, samples.length, ...current);
    }
  }
  samples.push(reading);
}

// The history after the quota windows of one opened payload, taken at `now` (the phone's clock).
// Returns a new array; the one given is left as it was.
export function recordPayload(history, payload, now) {
  const next = (Array.isArray(history) ? history : []).map((w) => ({ ...w, samples: [...w.samples] }));
  for (const quota of payload.quotas) {
    // A reading from a clock ahead of ours counts as now.
    const at = quota.capturedAt > now + resetTolerance ? now : quota.capturedAt;
    for (const window of quota.windows) {
      let entry = findWindow(next, quota.provider, quota.accountID, window.kind);
      if (!entry) {
        entry = { provider: quota.provider, accountID: quota.accountID, kind: window.kind, samples: [] };
        next.push(entry);
      }
      recordWindow(entry.samples, window, at, now);
    }
  }
  for (const entry of next) entry.samples = entry.samples.filter((s) => !(s.capturedAt < now - maxAge));
  return next.filter((entry) => entry.samples.length > 0);
}

// The readings of one window that a projection and a chart need: the history's since the
// window's start, then the payload's own reading when it is newer than the history's last (the
// history keeps only changes, so the payload is what says the value still holds).
export function windowReadings(history, quota, window, now) {
  const since = windowStart(window, now);
  const entry = Array.isArray(history) ? findWindow(history, quota.provider, quota.accountID, window.kind) : null;
  const readings = entry ? entry.samples.filter((s) => s.capturedAt >= since) : [];
  if (readings.length === 0 || quota.capturedAt > readings.at(-1).capturedAt)
    readings.push({ usedPercentage: window.usedPercentage, resetsAt: known(window.resetsAt) ? window.resetsAt : null, capturedAt: quota.capturedAt });
  return readings;
}

// ---------------------------------------------------------------- the projection

// A later reset time announces a new window, unless the previous reading's own reset time had
// already passed when it was taken (a source that has not caught up with a reset, whose new
// window began at the drop). A drop in usage once the previous reading's reset time has come is
// the reset itself.
function startsNewWindow(previous, next) {
  if (!known(previous.resetsAt)) return false;
  if (known(next.resetsAt) && next.resetsAt > previous.resetsAt + resetTolerance && previous.capturedAt < previous.resetsAt)
    return true;
  return next.usedPercentage < previous.usedPercentage && next.capturedAt >= previous.resetsAt;
}

// Where a window is heading at the pace it has been used since its last reset, from its readings
// in recorded order: { percentPerHour, runsOutAt (or null), lastsUntilReset, resetsAt (or null) },
// or null when there is too little to say (fewer than three readings, under two minutes, falling
// use, flat use without a reset time, or now past the reset). Readings from a clock that jumped
// (ahead of now, or not after the reading before) are skipped; only the last window counts.
export function projectPace(readings, now) {
  let window = [];
  for (const reading of readings) {
    if (reading.capturedAt > now + paceClockTolerance) continue;
    const previous = window.at(-1);
    if (previous && !(reading.capturedAt > previous.capturedAt)) continue;
    if (previous && startsNewWindow(previous, reading)) window = [];
    window.push(reading);
  }
  if (window.length < minimumPaceReadings) return null;
  const first = window[0];
  const last = window.at(-1);
  if (last.capturedAt - first.capturedAt < minimumPaceSpan) return null;
  const resetsAt = known(last.resetsAt) ? last.resetsAt : null;
  if (resetsAt !== null && now >= resetsAt) return null;
  if (last.usedPercentage < first.usedPercentage) return null;

  // The history holds changes only: the last value still holds now.
  const end = Math.max(now, last.capturedAt);
  const perSecond = (last.usedPercentage - first.usedPercentage) / (end - first.capturedAt);
  const projection = { percentPerHour: perSecond * 3600, runsOutAt: null, lastsUntilReset: false, resetsAt };
  if (last.usedPercentage >= 100) {
    projection.runsOutAt = window.find((s) => s.usedPercentage >= 100).capturedAt;
    return projection;
  }
  if (perSecond <= 0) {
    if (resetsAt === null) return null;
    projection.lastsUntilReset = true;
    return projection;
  }
  const full = end + (100 - last.usedPercentage) / perSecond;
  if (resetsAt !== null && full >= resetsAt) projection.lastsUntilReset = true;
  else projection.runsOutAt = full;
  return projection;
}

// ---------------------------------------------------------------- words and picture

const weekdays = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
const twoDigits = (n) => String(n).padStart(2, '0');

// "14:20" in the phone's time zone; with the weekday ("Tue 14:20") when it is a day away.
export function clockText(at, now) {
  const d = new Date((at + 978307200) * 1000);
  const time = `${twoDigits(d.getHours())}:${twoDigits(d.getMinutes())}`;
  return Math.abs(at - now) >= 20 * 3600 ? `${weekdays[d.getDay()]} ${time}` : time;
}

// "At this pace: reaches the limit at 14:20, 40 min before the reset", "At this pace: lasts until
// the reset", "Limit reached at 14:02"; empty without a projection.
export function paceText(projection, now) {
  if (!projection) return '';
  if (projection.lastsUntilReset) return 'At this pace: lasts until the reset';
  if (!known(projection.runsOutAt)) return '';
  if (projection.runsOutAt <= now) return `Limit reached at ${clockText(projection.runsOutAt, now)}`;
  let text = `At this pace: reaches the limit at ${clockText(projection.runsOutAt, now)}`;
  if (known(projection.resetsAt)) text += `, ${spanText(projection.resetsAt - projection.runsOutAt)} before the reset`;
  return text;
}

// The sparkline's geometry in a width x height box (y grows downwards, 100 % at the top): the
// window's use from its start to now as `used` points, and the projection from now as
// `ahead` points — to 100 % where the pace runs out before the reset, else to the reset. The
// time axis runs from the window's start to its reset; without a known span, from the first
// reading to now. Null when there is nothing to draw.
export function sparkline(readings, window, projection, now, width = 100, height = 24) {
  if (readings.length === 0) return null;
  const last = readings.at(-1);
  const span = windowSpan(window);
  const spanKnown = known(window.resetsAt) && span !== null;
  const from = spanKnown ? window.resetsAt - span : readings[0].capturedAt;
  let to = spanKnown ? window.resetsAt : Math.max(now, last.capturedAt);
  if (projection && known(projection.runsOutAt)) to = Math.max(to, projection.runsOutAt);
  if (!(to > from)) return null;
  const x = (t) => Math.round(((Math.min(Math.max(t, from), to) - from) / (to - from)) * width * 10) / 10;
  const y = (p) => Math.round((1 - Math.min(Math.max(p, 0), 100) / 100) * height * 10) / 10;
  const used = [];
  let level = null;
  for (const r of readings) {
    if (r.capturedAt < from) continue;
    // Use changes in steps: the value held until the next reading.
    if (level !== null) used.push([x(r.capturedAt), y(level)]);
    used.push([x(r.capturedAt), y(r.usedPercentage)]);
    level = r.usedPercentage;
  }
  if (level === null) level = last.usedPercentage;
  const nowX = x(Math.max(now, last.capturedAt));
  used.push([nowX, y(level)]);
  let ahead = null;
  if (projection && projection.runsOutAt !== null && projection.runsOutAt > now) ahead = [[nowX, y(level)], [x(projection.runsOutAt), y(100)]];
  else if (projection && projection.lastsUntilReset && known(projection.resetsAt)) {
    const atReset = level + (projection.percentPerHour / 3600) * (projection.resetsAt - Math.max(now, last.capturedAt));
    ahead = [[nowX, y(level)], [x(projection.resetsAt), y(atReset)]];
  }
  return { width, height, used, ahead, now: nowX };
}
