// The phone's quota foresight: the projection runs the computer's own table of cases, so the
// two cannot drift apart; the page's history keeps the same bounds as the computer's.
process.env.TZ = 'UTC'; // clock times in the texts below
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { paceText, projectPace, recordPayload, sparkline, windowReadings, windowStart } from '../../web/src/protocol/pace.js';

const shared = JSON.parse(readFileSync(new URL('../store/data/pace_projection_cases.json', import.meta.url), 'utf8'));
const table = shared.cases;

test('projection: the shared table of cases', () => {
  assert.ok(table.length > 0);
  for (const c of table) {
    const readings = c.readings.map((r) => ({ usedPercentage: r.usedPercentage, resetsAt: r.resetsAt ?? null, capturedAt: r.capturedAt }));
    const projection = projectPace(readings, c.now);
    if (c.expected === null) {
      assert.equal(projection, null, c.name);
      continue;
    }
    assert.ok(projection, c.name);
    assert.ok(Math.abs(projection.percentPerHour - c.expected.percentPerHour) <= 1e-6, `${c.name}: ${projection.percentPerHour}`);
    assert.equal(projection.runsOutAt === null, c.expected.runsOutAt === null, c.name);
    if (c.expected.runsOutAt !== null) assert.ok(Math.abs(projection.runsOutAt - c.expected.runsOutAt) <= 1e-3, `${c.name}: ${projection.runsOutAt}`);
    assert.equal(projection.lastsUntilReset, c.expected.lastsUntilReset, c.name);
  }
});

test('reading: where a window’s readings begin, the shared table of cases', () => {
  assert.ok(shared.windowStarts.length > 0);
  for (const c of shared.windowStarts) assert.equal(windowStart(c.window, c.now), c.start, c.name);
});

const payload = (capturedAt, windows, accountID = 'work') => ({ quotas: [{ provider: 'claude', accountID, capturedAt, windows }] });
const fiveHour = (usedPercentage, resetsAt) => ({ kind: 'fiveHour', usedPercentage, resetsAt });
const samplesOf = (history, kind = 'fiveHour') => history.find((w) => w.kind === kind)?.samples.map((s) => [s.capturedAt, s.usedPercentage, s.resetsAt]) ?? [];

// Each case feeds payloads [capturedAt, used, resetsAt] received at the phone's `now` (the
// capture time itself unless given) and states the samples kept.
const historyCases = [
  { name: 'only changes are kept', feed: [[0, 10, 9000], [300, 10, 9000], [600, 12, 9000]], kept: [[0, 10, 9000], [600, 12, 9000]] },
  { name: 'a later change in the same minute replaces the minute’s reading', feed: [[570, 10, 9000], [610, 11, 9000], [650, 12, 9000], [660, 13, 9000]], kept: [[570, 10, 9000], [650, 12, 9000], [660, 13, 9000]] },
  { name: 'a reset time that moved by seconds is the same window', feed: [[0, 10, 9000], [300, 10, 9030]], kept: [[0, 10, 9000]] },
  { name: 'a reading not after the last is ignored', feed: [[600, 10, 9000], [300, 20, 9000, 600], [600, 30, 9000, 610]], kept: [[600, 10, 9000]] },
  {
    name: 'the current and the previous window are kept, older ones go',
    feed: [[0, 50, 1000], [2000, 5, 20000], [21000, 7, 40000]],
    kept: [[2000, 5, 20000], [21000, 7, 40000]],
  },
  {
    name: 'readings older than 35 days go',
    feed: [[0, 1, null], [86400, 2, null], [36 * 86400, 3, null]],
    kept: [[86400, 2, null], [36 * 86400, 3, null]],
  },
  {
    name: 'a computer clock ahead of the phone counts as the phone’s now',
    feed: [[0, 10, 9000], [5000, 20, 9000, 600]],
    kept: [[0, 10, 9000], [600, 20, 9000]],
  },
  {
    name: 'readings the phone’s clock has not reached are dropped once it is set right',
    feed: [[100000, 10, 9000], [3000, 20, 9000]],
    kept: [[3000, 20, 9000]],
  },
];

test('history: bounds like the computer’s', () => {
  for (const c of historyCases) {
    let history;
    for (const [at, used, resetsAt, now = at] of c.feed) history = recordPayload(history, payload(at, [fiveHour(used, resetsAt)]), now);
    assert.deepEqual(samplesOf(history), c.kept, c.name);
  }
});

test('history: windows and accounts are kept apart, and the stored history is not changed in place', () => {
  const first = recordPayload([], payload(0, [fiveHour(10, 9000), { kind: 'sevenDay', usedPercentage: 3 }]), 0);
  const second = recordPayload(first, payload(600, [fiveHour(20, 9000)], 'home'), 600);
  assert.deepEqual(second.map((w) => [w.accountID, w.kind, w.samples.length]), [['work', 'fiveHour', 1], ['work', 'sevenDay', 1], ['home', 'fiveHour', 1]]);
  assert.equal(first.length, 2);
  assert.deepEqual(JSON.parse(JSON.stringify(second)), second, 'stores as it is in IndexedDB');
});

test('from payloads to the line the page shows', () => {
  // A 5-hour window resetting at 04:00 on the reference day (times count from its midnight).
  const resetsAt = 14400;
  let history;
  for (const [at, used] of [[0, 10], [600, 20], [1200, 30]]) history = recordPayload(history, payload(at, [fiveHour(used, resetsAt)]), at);
  const quota = payload(1200, [fiveHour(30, resetsAt)]).quotas[0];
  const readings = windowReadings(history, quota, quota.windows[0], 1200);
  const projection = projectPace(readings, 1200);
  assert.equal(paceText(projection, 1200), 'At this pace: reaches the limit at 01:30, 2 h 30 min before the reset');
  assert.equal(paceText(projectPace(readings, 1200 + 3.5 * 3600), 1200 + 3.5 * 3600), 'At this pace: lasts until the reset');
  assert.equal(paceText(projectPace(readings.slice(0, 2), 1200), 1200), '', 'too little data says nothing');
  assert.equal(paceText({ ...projection, runsOutAt: 900 }, 1200), 'Limit reached at 00:15');
  assert.equal(paceText({ ...projection, runsOutAt: 86400 + 600, resetsAt: null }, 1200), 'At this pace: reaches the limit at Tue 00:10');

  // The picture: use up to now, then the pace up to 100 % where it runs out.
  const shape = sparkline(readings, quota.windows[0], projection, 1200);
  assert.deepEqual(shape.ahead.at(-1)[1], 0, 'the projection ends at the top');
  assert.ok(shape.ahead.at(-1)[0] < shape.width, 'before the reset');
  assert.ok(shape.used.every(([x, y]) => x >= 0 && x <= shape.now && y >= 0 && y <= shape.height));
});

test('a window without a reset time is paced from its own span, not from the history’s weeks', () => {
  // Two days ago at 5 %, then 20 %, 30 % and 40 % over the last three hours of a five-hour window
  // whose source gives no reset time: 20 points in three hours, full nine hours from now.
  const now = 10 * 86400;
  const fiveHourOpen = (usedPercentage) => ({ kind: 'fiveHour', usedPercentage });
  let history;
  for (const [at, used] of [[now - 2 * 86400, 5], [now - 3 * 3600, 20], [now - 2 * 3600, 30], [now - 3600, 40]])
    history = recordPayload(history, payload(at, [fiveHourOpen(used)]), at);
  const quota = payload(now, [fiveHourOpen(40)]).quotas[0];
  const readings = windowReadings(history, quota, quota.windows[0], now);
  assert.deepEqual(readings.map((r) => r.usedPercentage), [20, 30, 40, 40]);
  const projection = projectPace(readings, now);
  assert.ok(Math.abs(projection.percentPerHour - 20 / 3) < 1e-9, `${projection.percentPerHour}`);
  assert.equal(paceText(projection, now), 'At this pace: reaches the limit at 09:00');
});
