// NIP-44 v2 encrypt + decrypt in nostr-tools (Node), the peer that
// core/nostr_bench's BM_Nip44EncryptDecrypt is compared with: the same
// plaintext sizes, one conversation key, a round trip per operation.
//   node bench/core/nip44_nostr_tools.mjs [SECONDS] [SIZE ...]
// Prints, per size, "nostr-tools nip44 encrypt+decrypt SIZE bytes: N per second".
import { generateSecretKey, getPublicKey, nip44 } from '../../tests/interop/peers.mjs';

const args = process.argv.slice(2);
const seconds = Number(args[0] ?? 2);
const sizes = (args.length > 1 ? args.slice(1) : ['32', '1024', '65535']).map(Number);
const key = nip44.getConversationKey(generateSecretKey(), getPublicKey(generateSecretKey()));

for (const size of sizes) {
  const plaintext = 'x'.repeat(size);
  const once = () => {
    const back = nip44.decrypt(nip44.encrypt(plaintext, key), key);
    if (back.length !== size) throw new Error(`round trip of ${size} bytes failed`);
  };
  // Warm-up, so the timed loop runs optimised code.
  const warm = performance.now();
  while (performance.now() - warm < seconds * 250) once();
  let n = 0;
  const start = performance.now();
  let now = start;
  while (now - start < seconds * 1000) {
    for (let i = 0; i < 8; ++i) once();
    n += 8;
    now = performance.now();
  }
  console.log(`nostr-tools nip44 encrypt+decrypt ${size} bytes: ${(n / ((now - start) / 1000)).toFixed(1)} per second`);
}
