// A fresh key pair made by nostr-tools: the secret as bytes and as hex, and
// the public key as hex.
import { generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import { bytesToHex } from '@noble/hashes/utils.js';

export function keypair() {
  const sk = generateSecretKey();
  return { sk, skHex: bytesToHex(sk), pk: getPublicKey(sk) };
}

// The 16-character pieces of `forms` (any case) that `text` holds.
export function keyPieces(text, forms) {
  const lower = text.toLowerCase();
  const found = [];
  for (const form of forms) {
    const f = form.toLowerCase();
    for (let i = 0; i + 16 <= f.length; i++) if (lower.includes(f.slice(i, i + 16))) found.push(f.slice(i, i + 16));
  }
  return found;
}
