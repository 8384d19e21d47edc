// The pairing key and what is computed from it, with WebCrypto: HKDF for the key, HMAC for the
// relay digests and the verification code, SHA-256 for the key's fingerprint. Keys handed to
// WebCrypto are imported non-extractable.
import { concatBytes, hexLowercase, utf8 } from './bytes.js';

const subtle = globalThis.crypto.subtle;

export const labels = Object.freeze({
  pairingKey: 'Vigilorb.PairingKey.v1',
  relayChannel: 'Vigilorb.RelayChannel.v1',
  relayAccess: 'Vigilorb.RelayAccess.v1',
  verification: 'Vigilorb.PairingVerification.v1:',
});

// HKDF-SHA256 (RFC 5869) to `length` bytes.
export async function hkdfSha256(ikm, salt, info, length) {
  const base = await subtle.importKey('raw', ikm, 'HKDF', false, ['deriveBits']);
  const bits = await subtle.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt, info }, base, length * 8);
  return new Uint8Array(bits);
}

export async function hmacSha256(key, message) {
  const k = await subtle.importKey('raw', key, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  return new Uint8Array(await subtle.sign('HMAC', k, message));
}

export async function sha256(data) {
  return new Uint8Array(await subtle.digest('SHA-256', data));
}

// The 32-byte pairing key of a validated invitation: HKDF(secret, salt = companion ID).
export async function derivePairingKey(invitation) {
  return hkdfSha256(invitation.secret, utf8(invitation.companionID), utf8(labels.pairingKey), 32);
}

// First 8 bytes of SHA-256 of the key, as 16 lower-case hex digits.
export async function keyIdentifier(key) {
  return hexLowercase((await sha256(key)).subarray(0, 8));
}

// HMAC-SHA256 of "label:value" keyed with the pairing key, 64 lower-case hex digits.
export async function relayDigest(key, label, value) {
  return hexLowercase(await hmacSha256(key, utf8(`${label}:${value}`)));
}

export async function relayCredentials(key, companionID) {
  return {
    channelID: await relayDigest(key, labels.relayChannel, companionID),
    accessToken: await relayDigest(key, labels.relayAccess, companionID),
  };
}

// The six digits both screens show: HMAC(secret, label + lower-case invitation ID), first four
// bytes big-endian, modulo one million.
export async function verificationCode(invitation) {
  const code = await hmacSha256(invitation.secret, concatBytes(utf8(labels.verification), utf8(invitation.id.toLowerCase())));
  const value = new DataView(code.buffer).getUint32(0);
  return String(value % 1000000).padStart(6, '0');
}

// Everything the page keeps of a pairing; the secret itself is not kept.
export async function pairingFromInvitation(invitation) {
  const key = await derivePairingKey(invitation);
  return {
    companionID: invitation.companionID,
    companionName: invitation.companionName ?? invitation.companionID,
    relayBaseURL: invitation.relayBaseURL,
    key,
    keyIdentifier: await keyIdentifier(key),
    ...(await relayCredentials(key, invitation.companionID)),
    verificationCode: await verificationCode(invitation),
  };
}
