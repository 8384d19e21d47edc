// What the page shows of an opened payload, with the computer window's words and order: quota
// windows per provider and account; tasks waiting for the person first, then running ones,
// then the rest, newest first in each group.
import { compareCodePoints } from './bytes.js';

const providers = new Set(['codex', 'claude']);
const states = new Set(['running', 'waitingApproval', 'waitingInput', 'completed', 'failed', 'cancelled', 'stale', 'offline']);
const windowKinds = new Set(['fiveHour', 'sevenDay', 'primary', 'secondary']);
const actionKinds = new Set(['command', 'fileChange', 'permissions', 'userInput', 'unknown']);

const isString = (v) => typeof v === 'string';
const isNumber = (v) => typeof v === 'number' && Number.isFinite(v);
const isOptional = (v, test) => v === undefined || v === null || test(v);

function validWindow(w) {
  return (
    w !== null && typeof w === 'object' && windowKinds.has(w.kind) && isNumber(w.usedPercentage) &&
    isOptional(w.resetsAt, isNumber) && isOptional(w.durationMinutes, Number.isInteger)
  );
}

function validQuota(q) {
  return (
    q !== null && typeof q === 'object' && isString(q.accountID) && providers.has(q.provider) &&
    Array.isArray(q.windows) && q.windows.every(validWindow) && isNumber(q.capturedAt)
  );
}

function validTask(t) {
  return (
    t !== null && typeof t === 'object' && isString(t.id) && isString(t.accountID) && providers.has(t.provider) &&
    isString(t.title) && states.has(t.state) && isNumber(t.updatedAt)
  );
}

function validAction(a) {
  return (
    a !== null && typeof a === 'object' && isString(a.id) && isString(a.taskID) && isString(a.accountID) &&
    providers.has(a.provider) && actionKinds.has(a.kind) && isNumber(a.requestedAt)
  );
}

// The device payload (schema 2) from its opened bytes, or null when it is not one.
export function decodePayload(bytes) {
  let j;
  try {
    j = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes));
  } catch {
    return null;
  }
  if (j === null || typeof j !== 'object' || j.schemaVersion !== 2 || !isNumber(j.generatedAt)) return null;
  const { quotas, tasks, pendingActions } = j;
  if (!Array.isArray(quotas) || !Array.isArray(tasks) || !Array.isArray(pendingActions)) return null;
  if (!quotas.every(validQuota) || !tasks.every(validTask) || !pendingActions.every(validAction)) return null;
  return { generatedAt: j.generatedAt, quotas, tasks, pendingActions };
}

export function providerName(provider) {
  return provider === 'codex' ? 'Codex' : 'Claude';
}

export function stateText(state) {
  return (
    {
      running: 'Running',
      waitingApproval: 'Waiting for approval',
      waitingInput: 'Waiting for input',
      completed: 'Completed',
      failed: 'Failed',
      cancelled: 'Cancelled',
      stale: 'Stale',
      offline: 'Offline',
    }[state] ?? 'Unknown'
  );
}

export function pendingActionText(kind) {
  return (
    {
      command: 'Command approval',
      fileChange: 'File change approval',
      permissions: 'Permission request',
      userInput: 'Question',
    }[kind] ?? 'Approval'
  );
}

function lengthName(minutes) {
  if (minutes > 0 && minutes % 1440 === 0) return `${minutes / 1440}-day`;
  if (minutes > 0 && minutes % 60 === 0) return `${minutes / 60}-hour`;
  return `${minutes}-minute`;
}

export function quotaWindowName(w) {
  if (w.kind === 'fiveHour') return '5-hour';
  if (w.kind === 'sevenDay') return '7-day';
  let name = w.kind === 'primary' ? 'Primary' : 'Secondary';
  if (Number.isInteger(w.durationMinutes) && w.durationMinutes > 0) name += ` \u00B7 ${lengthName(w.durationMinutes)}`;
  return name;
}

export function usedText(percentage) {
  return `${Math.round(percentage)}% used`;
}

// "under a minute", "12 min", "2 h 5 min", "3 d 4 h".
export function spanText(seconds) {
  if (!(seconds >= 60)) return 'under a minute';
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes} min`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) {
    const rest = minutes % 60;
    return `${hours} h${rest ? ` ${rest} min` : ''}`;
  }
  const days = Math.floor(hours / 24);
  const rest = hours % 24;
  return `${days} d${rest ? ` ${rest} h` : ''}`;
}

export function resetText(resetsAt, now) {
  if (resetsAt === undefined || resetsAt === null) return '';
  const left = resetsAt - now;
  if (left <= 0) return 'reset time passed';
  return `resets in ${spanText(left)}`;
}

export function agoText(then, now) {
  const age = now - then;
  if (age < 60) return 'just now';
  return `${spanText(age)} ago`;
}

const taskKey = (provider, accountID, id) => `${provider}:${accountID}:${id}`;
const isWaiting = (state) => state === 'waitingApproval' || state === 'waitingInput';

function attentionRank(row) {
  if (isWaiting(row.state) || row.pendingActions.length > 0) return 0;
  if (row.state === 'running') return 1;
  return 2;
}

// One row per task with its open pending actions, in the window's order.
export function taskRows(payload) {
  const rows = new Map();
  for (const t of payload.tasks) {
    rows.set(taskKey(t.provider, t.accountID, t.id), {
      key: taskKey(t.provider, t.accountID, t.id),
      provider: t.provider,
      accountID: t.accountID,
      title: t.title,
      state: t.state,
      updatedAt: t.updatedAt,
      pendingActions: [],
    });
  }
  for (const a of payload.pendingActions) rows.get(taskKey(a.provider, a.accountID, a.taskID))?.pendingActions.push(a.kind);
  return [...rows.values()].sort(
    (a, b) => attentionRank(a) - attentionRank(b) || b.updatedAt - a.updatedAt || compareCodePoints(a.key, b.key),
  );
}

export function needsAttention(row) {
  return attentionRank(row) === 0;
}

// One row per account quota record, by provider name then account.
export function quotaRows(payload) {
  return payload.quotas
    .map((q) => ({ key: `${q.provider}:${q.accountID}`, provider: q.provider, accountID: q.accountID, windows: q.windows, capturedAt: q.capturedAt }))
    .sort(
      (a, b) =>
        compareCodePoints(providerName(a.provider), providerName(b.provider)) ||
        compareCodePoints(a.accountID, b.accountID) ||
        compareCodePoints(a.key, b.key),
    );
}
