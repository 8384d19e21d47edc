// What the phone's service worker turns into a notification, as tables of payload pairs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';

import { decide, quotaStep, seenState } from '../../web/src/protocol/notify_rule.js';

// ctest (web_node) gives the computer's own rule; `npm test` in web/ skips that comparison.
const tool = process.env.VIGILORB_PROTOCOL_VECTORS;
const needsTool = { skip: !tool && 'needs VIGILORB_PROTOCOL_VECTORS, the built protocol_vectors (ctest -R web_node gives it)' };

const now = 800000000;
const task = (id, state, title = `Task ${id}`) => ({ id, accountID: 'work', provider: 'claude', title, state, updatedAt: now - 10 });
const action = (id, taskID, kind = 'command') => ({ id, taskID, accountID: 'work', provider: 'claude', kind, requestedAt: now - 5 });
const windowOf = (usedPercentage, resetsAt = now + 3600, kind = 'fiveHour') => ({ kind, usedPercentage, resetsAt });
const payload = ({ tasks = [], actions = [], windows = [] } = {}) => ({
  generatedAt: now,
  tasks,
  pendingActions: actions,
  quotas: windows.length ? [{ accountID: 'work', provider: 'claude', windows, capturedAt: now }] : [],
});
// The same account's window from two sources: the first captured a minute after the second.
const twoReports = (newer, older) => ({
  ...payload(),
  quotas: [
    { accountID: 'work', provider: 'claude', windows: [windowOf(newer)], capturedAt: now },
    { accountID: 'work', provider: 'claude', windows: [windowOf(older)], capturedAt: now - 60 },
  ],
});
const options = (changes = {}) => ({ sequence: 2, now, computerName: 'studio-mac', companionID: 'mac-1', ...changes });
const shown = (before, after, changes) => {
  const previous = before === null ? null : seenState(before, 1, now);
  return decide(previous, after, options(changes)).notifications.map((n) => `${n.title} | ${n.body}`);
};

const approval = payload({ tasks: [task('1', 'waitingApproval', 'Ship the notes')], actions: [action('a1', '1')] });
const quiet = payload({ tasks: [task('1', 'running', 'Ship the notes')] });
// [case, before, after, notifications]
const changes = [
  ['a new approval', quiet, approval, ['Approval needed | Ship the notes · studio-mac']],
  ['the same approval again', approval, approval, []],
  ['a question', quiet, payload({ tasks: [task('1', 'running', 'Ship the notes')], actions: [action('q1', '1', 'userInput')] }), ['Question | Ship the notes · studio-mac']],
  ['a second approval on the same task', approval, payload({ tasks: [task('1', 'waitingApproval', 'Ship the notes')], actions: [action('a1', '1'), action('a2', '1', 'fileChange')] }), ['Approval needed | Ship the notes · studio-mac']],
  ['a task waiting for input without a request', quiet, payload({ tasks: [task('1', 'waitingInput', 'Ship the notes')] }), ['Question | Ship the notes · studio-mac']],
  ['a request for a task not in the payload', quiet, payload({ actions: [action('a9', 'gone')] }), ['Approval needed | Untitled task · studio-mac']],
  ['the approval answered', approval, quiet, []],
  ['a task that failed', quiet, payload({ tasks: [task('1', 'failed', 'Ship the notes')] }), ['Task failed | Ship the notes · studio-mac']],
  ['still failed', payload({ tasks: [task('1', 'failed')] }), payload({ tasks: [task('1', 'failed')] }), []],
  ['completed, cancelled, a new running task, a title change', quiet, payload({ tasks: [task('1', 'completed', 'Renamed'), task('2', 'cancelled'), task('3', 'running'), task('4', 'stale')] }), []],
  ['quota under 80 %', payload({ windows: [windowOf(50)] }), payload({ windows: [windowOf(79.9)] }), []],
  ['quota to 80 %', payload({ windows: [windowOf(50)] }), payload({ windows: [windowOf(80)] }), ['Claude 5-hour quota at 80% | work · studio-mac · resets in 1 h']],
  ['quota from 50 % straight to 100 %: one notification', payload({ windows: [windowOf(50)] }), payload({ windows: [windowOf(100)] }), ['Claude 5-hour quota at 100% | work · studio-mac · resets in 1 h']],
  ['quota from 85 % to 100 %', payload({ windows: [windowOf(85)] }), payload({ windows: [windowOf(100)] }), ['Claude 5-hour quota at 100% | work · studio-mac · resets in 1 h']],
  ['quota already over 80 % when first seen', null, payload({ windows: [windowOf(90)] }), []],
  ['a 7-day window', payload({ windows: [windowOf(10, now + 86400, 'sevenDay')] }), payload({ windows: [windowOf(81, now + 86400, 'sevenDay')] }), ['Claude 7-day quota at 80% | work · studio-mac · resets in 1 d']],
  ['nothing before: the first payload only sets the state', null, approval, []],
  ['two sources report one window: the newer report counts', payload({ windows: [windowOf(50)] }), twoReports(85, 10), ['Claude 5-hour quota at 80% | work · studio-mac · resets in 1 h']],
  ['the older report alone over 80 %', payload({ windows: [windowOf(50)] }), twoReports(10, 85), []],
];

test('which change of a computer notifies, and with which words', () => {
  for (const [name, before, after, expected] of changes) assert.deepEqual(shown(before, after), expected, name);
});

// The computer tells the relay which uploads to push (a push that shows nothing is held against
// the page by the browsers), comparing each payload with the one the relay accepted before it,
// with its own copy of this rule. For the same pair it must ask for a push exactly when the page,
// having seen the first payload at its time, would notify about the second at its time.
test('the computer asks for a push exactly when the page would notify', needsTool, () => {
  const computerAsks = (before, after) => {
    const withoutNulls = (key, value) => (value === null ? undefined : value);
    const pair = JSON.stringify({ previous: before && { schemaVersion: 2, ...before }, next: { schemaVersion: 2, ...after } }, withoutNulls);
    const r = spawnSync(tool, ['push-hint'], { input: pair, encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    return r.stdout.trim() === 'true';
  };
  const pageNotifies = (before, after) => {
    const previous = seenState(before, 1, before.generatedAt);
    return decide(previous, after, options({ now: after.generatedAt })).notifications.length > 0;
  };
  const at = (used, resetsAt, generatedAt = now) => ({ ...payload({ windows: [windowOf(used, resetsAt)] }), generatedAt });
  const reset = now + 3600;
  const windowPairs = [
    ['the reset estimated anew', at(85, reset), at(85, reset + 600)],
    ['a later window', at(85, reset), at(85, reset + 601)],
    ['the next window after the reset', at(85, reset), at(85, reset + 300, reset + 60)],
    ['an old report after the reset', at(10, reset), at(95, reset, reset + 60)],
    ['no reset time, a little lower', at(60, null), at(85, null)],
    ['no reset time, on over 80 %', at(85, null), at(90, null)],
    ['no reset time, fallen under half', at(85, null), at(10, null)],
    ['a reset time appears', at(85, null), at(85, reset)],
    ['a window seen first when already past its reset', at(85, reset - 7200), at(85, reset)],
  ];
  const pairs = [...changes.filter(([, before]) => before !== null), ...windowPairs];
  for (const [name, before, after] of pairs) assert.equal(computerAsks(before, after), pageNotifies(before, after), name);
});

test('a quota threshold is announced once per window, again after its reset', () => {
  const reset = now + 3600;
  // [used %, resets at, clock, threshold announced or null]
  const steps = [
    [70, reset, now, null],
    [80, reset, now + 60, 80],
    [79, reset, now + 120, null], // hovering around 80 says nothing more
    [81, reset, now + 180, null],
    [81, reset + 30, now + 200, null], // the same window, its reset time estimated anew
    [100, reset + 30, now + 240, 100],
    [100, reset + 30, now + 300, null],
    [100, reset, reset + 10, null], // an old report after the reset: nothing
    [5, reset + 18000, reset + 60, null], // the next window
    [80, reset + 18000, reset + 120, 80],
    [100, reset + 36000, reset + 180, 100], // a later window seen first at 100
    [40, null, reset + 240, null], // a provider that gives no reset time
    [85, null, reset + 300, 80],
    [60, null, reset + 360, null], // falling a little does not start the window again
    [85, null, reset + 420, null],
    [10, null, reset + 480, null], // falling under half does
    [85, null, reset + 540, 80],
  ];
  let seen;
  steps.forEach(([used, resetsAt, clock, expected], i) => {
    const step = quotaStep(seen, used, resetsAt, clock);
    assert.equal(step.crossed, expected, `step ${i}: ${used} % at ${clock - now}`);
    seen = step.state;
  });
});

test('a kind switched off says nothing then, nor later when switched on', () => {
  const before = seenState(payload({ tasks: [task('1', 'running')], windows: [windowOf(10)] }), 1, now);
  const after = payload({ tasks: [task('1', 'failed')], actions: [action('a1', '1')], windows: [windowOf(85)] });
  const off = { waiting: false, failed: true, quota: false };
  const first = decide(before, after, options({ kinds: off }));
  assert.deepEqual(first.notifications.map((n) => n.kind), ['failed']);
  const again = decide(first.state, after, options({ sequence: 3 }));
  assert.deepEqual(again.notifications, []);
  assert.equal(again.state.sequence, 3);
});

test('tags keep computers and items apart, so one never replaces another', () => {
  const before = seenState(payload(), 1, now);
  const after = payload({ tasks: [task('1', 'waitingApproval'), task('2', 'failed')], actions: [action('a1', '1'), action('a2', '1')], windows: [windowOf(100)] });
  const tags = decide(before, after, options()).notifications.map((n) => n.tag);
  const other = decide(before, after, options({ companionID: 'mac-2' })).notifications.map((n) => n.tag);
  assert.equal(new Set([...tags, ...other]).size, 8);
});
