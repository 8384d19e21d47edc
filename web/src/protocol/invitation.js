// The pairing invitation a computer shows as a QR code: decoding, the companion's validation
// rules, and the sentence a person reads when a code is refused.
import { base64Decode } from './bytes.js';

export const invitationLimits = Object.freeze({
  companionID: 64,
  companionName: 64,
  relayAddress: 512,
  secretSize: 32,
  longestWindow: 300,
  allowedSkew: 30,
});

// Why an invitation is refused; the first group mirrors the computer's own error cases.
export const InvitationError = Object.freeze({
  notAnInvitation: 'notAnInvitation',
  incompatibleSchema: 'incompatibleSchema',
  invalidInvitation: 'invalidInvitation',
  invalidValidityWindow: 'invalidValidityWindow',
  notYetValid: 'notYetValid',
  expired: 'expired',
  noRelay: 'noRelay',
  otherRelay: 'otherRelay',
});

export function refusalText(error, detail = {}) {
  switch (error) {
    case InvitationError.notAnInvitation:
      return 'This is not a pairing code';
    case InvitationError.incompatibleSchema:
      return 'This pairing code comes from a version of Tallyloom Companion this page cannot read — update the relay or the computer';
    case InvitationError.invalidInvitation:
    case InvitationError.invalidValidityWindow:
      return 'This pairing code is damaged — generate a new one on the computer';
    case InvitationError.notYetValid:
      return 'This pairing code is not valid yet — check the date and time on this phone';
    case InvitationError.expired:
      return 'This pairing code has expired — generate a new one on the computer';
    case InvitationError.noRelay:
      return 'The computer has no Cloud Sync Address set — set one in Tallyloom Companion, then generate a new pairing code';
    case InvitationError.otherRelay:
      return `This computer syncs through ${detail.relayOrigin ?? 'another address'} — open that address on this phone to pair`;
    default:
      return 'This pairing code cannot be used';
  }
}

const whitespace = '[\\t\\n\\v\\f\\r\\u0085\\p{Zs}\\p{Zl}\\p{Zp}]';
const edges = new RegExp(`^${whitespace}+|${whitespace}+$`, 'gu');
const companionIDCharacters = /^[\p{L}\p{M}\p{N}_-]+$/u;
const uuidShape = /^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$/;
const loneSurrogate = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;
const segmenter = new Intl.Segmenter(undefined, { granularity: 'grapheme' });

export function trimmed(text) {
  return text.replace(edges, '');
}

// User-perceived characters.
export function graphemeCount(text) {
  let n = 0;
  for (const _ of segmenter.segment(text)) n++;
  return n;
}

function wellFormed(text) {
  return !loneSurrogate.test(text);
}

export function isValidCompanionID(id) {
  return (
    typeof id === 'string' &&
    id.length > 0 &&
    wellFormed(id) &&
    graphemeCount(id) <= invitationLimits.companionID &&
    companionIDCharacters.test(id)
  );
}

export function isValidCompanionName(name) {
  if (name === undefined) return true;
  return wellFormed(name) && trimmed(name).length > 0 && graphemeCount(name) <= invitationLimits.companionName;
}

const urlCharacter = /^[A-Za-z0-9\-._~:/?#[\]@!$&'()*+,;=%]*$/;

// The URL reading the computer applies to a relay address: the parts it checks, or null.
export function parseURL(text) {
  if (!urlCharacter.test(text)) return null;
  if (/%(?![0-9A-Fa-f]{2})/.test(text)) return null;
  const colon = text.indexOf(':');
  if (colon <= 0 || !/[A-Za-z]/.test(text[0])) return null;
  const url = { scheme: text.slice(0, colon), host: '', path: '', userInfo: false, query: false, fragment: false };
  if (!/^[A-Za-z0-9+.-]+$/.test(url.scheme)) return null;
  let rest = text.slice(colon + 1);
  const hash = rest.indexOf('#');
  if (hash >= 0) {
    url.fragment = true;
    rest = rest.slice(0, hash);
  }
  const question = rest.indexOf('?');
  if (question >= 0) {
    url.query = true;
    rest = rest.slice(0, question);
  }
  if (rest.startsWith('//')) {
    rest = rest.slice(2);
    const slash = rest.indexOf('/');
    let authority = slash < 0 ? rest : rest.slice(0, slash);
    rest = slash < 0 ? '' : rest.slice(slash);
    const at = authority.lastIndexOf('@');
    if (at >= 0) {
      url.userInfo = true;
      authority = authority.slice(at + 1);
    }
    let host = authority;
    if (host.startsWith('[')) {
      const close = host.indexOf(']');
      if (close < 0) return null;
      const after = host.slice(close + 1);
      if (after.length > 0 && !after.startsWith(':')) return null;
      host = host.slice(0, close + 1);
    } else {
      const portColon = host.indexOf(':');
      if (portColon >= 0) {
        if (!/^[0-9]*$/.test(host.slice(portColon + 1))) return null;
        host = host.slice(0, portColon);
      }
    }
    if (/[[\]]/.test(host) && !host.startsWith('[')) return null;
    url.host = host;
  }
  url.path = rest;
  return url;
}

export function isValidRelayBaseURL(url) {
  if (url === undefined) return true;
  if (url.length === 0 || trimmed(url) !== url || graphemeCount(url) > invitationLimits.relayAddress) return false;
  const parts = parseURL(url);
  return (
    parts !== null &&
    parts.scheme.toLowerCase() === 'https' &&
    parts.host.length > 0 &&
    !parts.userInfo &&
    !parts.query &&
    !parts.fragment
  );
}

function isInteger(v) {
  return typeof v === 'number' && Number.isInteger(v) && Math.abs(v) < 9.2e18;
}

// Reads the QR code's text. Returns { invitation } or { error: notAnInvitation } for anything
// that does not have the invitation's shape (types, UUID, Base64).
export function decodeInvitation(text) {
  let j;
  try {
    if (typeof text !== 'string' || text.includes('\0')) throw new Error('not text');
    j = JSON.parse(text);
  } catch {
    return { error: InvitationError.notAnInvitation };
  }
  const refuse = { error: InvitationError.notAnInvitation };
  if (j === null || typeof j !== 'object' || Array.isArray(j)) return refuse;
  const optionalString = (v) => (v === undefined || v === null ? { ok: true, value: undefined } : typeof v === 'string' ? { ok: true, value: v } : { ok: false });
  if (!isInteger(j.schemaVersion)) return refuse;
  if (typeof j.id !== 'string' || !uuidShape.test(j.id)) return refuse;
  if (typeof j.companionID !== 'string') return refuse;
  const name = optionalString(j.companionName);
  const relay = optionalString(j.relayBaseURL);
  if (!name.ok || !relay.ok) return refuse;
  if (typeof j.issuedAt !== 'number' || typeof j.expiresAt !== 'number') return refuse;
  const secret = base64Decode(j.secret);
  if (!secret) return refuse;
  return {
    invitation: {
      schemaVersion: j.schemaVersion,
      id: j.id.toUpperCase(),
      companionID: j.companionID,
      companionName: name.value,
      relayBaseURL: relay.value,
      issuedAt: j.issuedAt,
      expiresAt: j.expiresAt,
      secret,
    },
  };
}

// The computer's checks, in its order; `now` in seconds since 2001. Returns an error or null.
export function validateInvitation(inv, now) {
  if (inv.schemaVersion !== 1) return InvitationError.incompatibleSchema;
  if (
    !isValidCompanionID(inv.companionID) ||
    !isValidCompanionName(inv.companionName) ||
    !isValidRelayBaseURL(inv.relayBaseURL) ||
    inv.secret.length !== invitationLimits.secretSize
  )
    return InvitationError.invalidInvitation;
  const window = inv.expiresAt - inv.issuedAt;
  if (!(window > 0 && window <= invitationLimits.longestWindow)) return InvitationError.invalidValidityWindow;
  if (!(inv.issuedAt <= now + invitationLimits.allowedSkew)) return InvitationError.notYetValid;
  if (!(now <= inv.expiresAt)) return InvitationError.expired;
  return null;
}

// What the page accepts: a valid invitation that names a relay, and (when the page knows its
// own origin) that relay on this page's origin, since the page talks to no other.
export function acceptInvitation(text, now, pageOrigin) {
  const decoded = decodeInvitation(typeof text === 'string' ? text.trim() : text);
  if (decoded.error) return decoded;
  const inv = decoded.invitation;
  const error = validateInvitation(inv, now);
  if (error) return { error };
  if (inv.relayBaseURL === undefined) return { error: InvitationError.noRelay };
  let relay;
  try {
    relay = new URL(inv.relayBaseURL);
  } catch {
    return { error: InvitationError.invalidInvitation };
  }
  if (pageOrigin && relay.origin !== pageOrigin) return { error: InvitationError.otherRelay, relayOrigin: relay.origin };
  return { invitation: inv };
}
