// The sealed snapshot envelope the relay hands out: decoding, the associated data exactly as the
// computer builds it, opening with ChaCha20-Poly1305, and the rule that a computer's sequence
// never goes backwards.
import { chacha20poly1305 } from '@noble/ciphers/chacha.js';
import { base64Decode, concatBytes, float64BigEndian, referenceEpochOffset, uint64BigEndian, utf8 } from './bytes.js';

export const cloudLabel = 'Vigilorb.CloudSnapshot.v1';
const nonceSize = 12;
const tagSize = 16;

export const OpenError = Object.freeze({
  incompatibleSchema: 'incompatibleSchema',
  unknownKey: 'unknownKey',
  otherSource: 'otherSource',
  invalidSealedPayload: 'invalidSealedPayload',
  authenticationFailed: 'authenticationFailed',
  staleSequence: 'staleSequence',
  unreadablePayload: 'unreadablePayload',
});

// The envelope's fields, or null when the text is not one. The sequence must be a whole number
// JavaScript holds exactly (below 2^53, which one upload a second would not reach in 285
// million years).
export function decodeEnvelope(text) {
  let j;
  try {
    j = JSON.parse(text);
  } catch {
    return null;
  }
  if (j === null || typeof j !== 'object' || Array.isArray(j)) return null;
  if (!Number.isInteger(j.schemaVersion)) return null;
  for (const k of ['sourceID', 'sourceName', 'keyIdentifier']) if (typeof j[k] !== 'string') return null;
  if (!Number.isSafeInteger(j.sequence) || j.sequence < 0) return null;
  if (typeof j.generatedAt !== 'number') return null;
  const sealedPayload = base64Decode(j.sealedPayload);
  if (!sealedPayload) return null;
  return {
    schemaVersion: j.schemaVersion,
    sourceID: j.sourceID,
    sourceName: j.sourceName,
    keyIdentifier: j.keyIdentifier,
    sequence: j.sequence,
    generatedAt: j.generatedAt,
    sealedPayload,
  };
}

// label 0 sourceID 0 sourceName 0 keyIdentifier 0 schemaVersion sequence (u64 big-endian)
// generatedAt (seconds since 1970 as binary64, big-endian).
export function associatedData(e) {
  const zero = new Uint8Array([0]);
  return concatBytes(
    utf8(cloudLabel), zero,
    utf8(e.sourceID), zero,
    utf8(e.sourceName), zero,
    utf8(e.keyIdentifier), zero,
    uint64BigEndian(e.schemaVersion),
    uint64BigEndian(e.sequence),
    float64BigEndian(e.generatedAt + referenceEpochOffset),
  );
}

// Opens an envelope text for a pairing ({ companionID, key, keyIdentifier }). `lastSequence`
// is the newest sequence already shown for that computer. Returns { envelope, payloadBytes }
// or { error }.
export function openEnvelope(text, pairing, lastSequence = 0) {
  const e = decodeEnvelope(text);
  if (!e || e.schemaVersion !== 1) return { error: OpenError.incompatibleSchema };
  if (e.keyIdentifier !== pairing.keyIdentifier) return { error: OpenError.unknownKey };
  if (e.sourceID !== pairing.companionID) return { error: OpenError.otherSource };
  if (e.sealedPayload.length < nonceSize + tagSize) return { error: OpenError.invalidSealedPayload };
  if (e.sequence <= lastSequence) return { error: OpenError.staleSequence };
  const nonce = e.sealedPayload.subarray(0, nonceSize);
  const box = e.sealedPayload.subarray(nonceSize);
  let payloadBytes;
  try {
    payloadBytes = chacha20poly1305(pairing.key, nonce, associatedData(e)).decrypt(box);
  } catch {
    return { error: OpenError.authenticationFailed };
  }
  return { envelope: e, payloadBytes };
}
