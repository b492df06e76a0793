// A fresh key pair made by nostr-tools: the secret as bytes and as hex, and
// the public key as hex.
import { generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import { bytesToHex } from '@noble/hashes/utils.js';

export function keypair() {
  const sk = generateSecretKey();
  return { sk, skHex: bytesToHex(sk), pk: getPublicKey(sk) };
}
