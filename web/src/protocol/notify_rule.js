// What deserves a notification on the phone: the service worker keeps, per computer, what it
// last saw (which approvals and questions were waiting, which tasks had failed, how far each
// quota window had been announced) and compares each newly opened payload with it. Plain data
// in, notifications and the next state out; no DOM, no storage, no clock of its own.
import { providerName, quotaWindowName, resetText } from './snapshot_view.js';

export const NotifyKind = Object.freeze({
  waiting: 'waiting', // an approval or a question waits
  failed: 'failed', // a task failed
  quota: 'quota', // a quota window crossed 80 % or 100 %
});

export const defaultKinds = Object.freeze({ waiting: true, failed: true, quota: true });

export const quotaThresholds = Object.freeze([80, 100]);

// A window without a reset time counts as started again once its use falls under this.
export const rearmBelow = 50;
// A reset time that moved later by more than this belongs to a new window, not to a corrected
// estimate of the same one.
export const newWindowSlack = 600;

const taskKey = (provider, accountID, id) => `${provider}:${accountID}:${id}`;
const windowKey = (q, w) => `${q.provider}:${q.accountID}:${w.kind}`;

function waitingItems(payload) {
  const tasks = new Map(payload.tasks.map((t) => [taskKey(t.provider, t.accountID, t.id), t]));
  const items = new Map();
  const withAction = new Set();
  for (const a of payload.pendingActions) {
    const key = taskKey(a.provider, a.accountID, a.taskID);
    withAction.add(key);
    items.set(`action:${taskKey(a.provider, a.accountID, a.id)}`, { task: tasks.get(key), question: a.kind === 'userInput' });
  }
  // A task that reports waiting without an open request of its own still waits.
  for (const [key, t] of tasks) {
    if (withAction.has(key) || (t.state !== 'waitingApproval' && t.state !== 'waitingInput')) continue;
    items.set(`task:${key}:${t.state}`, { task: t, question: t.state === 'waitingInput' });
  }
  return items;
}

function failedTasks(payload) {
  return new Map(payload.tasks.filter((t) => t.state === 'failed').map((t) => [taskKey(t.provider, t.accountID, t.id), t]));
}

// The threshold a window now stands at, and whether it was just crossed. `seen` is what was
// recorded for this window before ({ resetsAt, level }) or undefined.
export function quotaStep(seen, usedPercentage, resetsAt, now) {
  const has = (v) => v !== undefined && v !== null;
  let level = seen ? seen.level : 0;
  let windowReset = seen ? seen.resetsAt : null;
  if (seen) {
    const resetPassed = has(seen.resetsAt) && now >= seen.resetsAt;
    const laterWindow = has(seen.resetsAt) && has(resetsAt) && resetsAt > seen.resetsAt + newWindowSlack;
    const droppedWithoutClock = (!has(seen.resetsAt) || !has(resetsAt)) && usedPercentage < rearmBelow;
    if (resetPassed || laterWindow || droppedWithoutClock) level = 0;
  }
  // A report of a window whose reset has passed is old news: it announces nothing.
  const current = !has(resetsAt) || resetsAt > now;
  let crossed = null;
  if (current) {
    windowReset = has(resetsAt) ? resetsAt : null;
    for (const t of quotaThresholds) if (usedPercentage >= t && t > level) crossed = t;
    if (crossed !== null) level = crossed;
  }
  return { state: { resetsAt: windowReset, level }, crossed };
}

function body(...parts) {
  return parts.filter((p) => p).join(' \u00B7 ');
}

// The state to start from when notifications are turned on: everything shown now counts as seen.
export function seenState(payload, sequence, now) {
  return decide(null, payload, { sequence, now, computerName: '', companionID: '', kinds: defaultKinds }).state;
}

// previous: the state after the last payload (null when there is none yet: then this payload
// only sets the state). Returns { notifications: [{ kind, tag, title, body }], state }.
// Notifications of a kind switched off are not made, but the state still moves on, so turning
// a kind on later does not announce what happened meanwhile.
export function decide(previous, payload, { sequence, now, computerName, companionID, kinds = defaultKinds }) {
  const notifications = [];
  const announce = (kind, tag, title, text) => {
    if (previous && kinds[kind]) notifications.push({ kind, tag: `${companionID}:${tag}`, title, body: text });
  };
  const seenWaiting = new Set(previous?.waiting ?? []);
  const waiting = waitingItems(payload);
  for (const [key, item] of waiting) {
    if (seenWaiting.has(key)) continue;
    const title = item.task?.title || 'Untitled task';
    announce(NotifyKind.waiting, key, item.question ? 'Question' : 'Approval needed', body(title, computerName));
  }
  const seenFailed = new Set(previous?.failed ?? []);
  const failed = failedTasks(payload);
  for (const [key, t] of failed) {
    if (seenFailed.has(key)) continue;
    announce(NotifyKind.failed, `failed:${key}`, 'Task failed', body(t.title || 'Untitled task', computerName));
  }
  // By account, not by the source that reported it: the newest report of a window counts.
  const reports = new Map();
  for (const q of payload.quotas)
    for (const w of q.windows) {
      const key = windowKey(q, w);
      if (!reports.has(key) || q.capturedAt > reports.get(key).q.capturedAt) reports.set(key, { q, w });
    }
  const quota = {};
  for (const [key, { q, w }] of reports) {
    const step = quotaStep(previous?.quota?.[key], w.usedPercentage, w.resetsAt, now);
    quota[key] = step.state;
    if (step.crossed === null) continue;
    announce(
      NotifyKind.quota,
      `quota:${key}:${step.crossed}`,
      `${providerName(q.provider)} ${quotaWindowName(w)} quota at ${step.crossed}%`,
      body(q.accountID, computerName, resetText(w.resetsAt, now)),
    );
  }
  // Windows not in this payload keep what was announced for them (a report may leave one out).
  for (const [key, seen] of Object.entries(previous?.quota ?? {})) if (!(key in quota)) quota[key] = seen;
  return {
    notifications,
    state: { sequence, waiting: [...waiting.keys()], failed: [...failed.keys()], quota },
  };
}
