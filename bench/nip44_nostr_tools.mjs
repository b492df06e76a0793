// NIP-44 v2 encrypt + decrypt round trips in nostr-tools (tests/interop's
// copy), the baseline that bench/nip44_beside_nostr_tools.sh sets beside
// nostr_bench's BM_Nip44EncryptDecrypt. Prints one line per plaintext size:
//   <bytes> <round trips per second>
// Usage: node bench/nip44_nostr_tools.mjs [SECONDS_PER_SIZE] [SIZE...]
import { generateSecretKey, getPublicKey, nip44 } from '../tests/interop/peers.mjs';

const seconds = Number(process.argv[2] ?? 1);
const sizes = process.argv.length > 3 ? process.argv.slice(3).map(Number) : [32, 1024, 65535];

const key = nip44.getConversationKey(generateSecretKey(), getPublicKey(generateSecretKey()));
for (const size of sizes) {
  const plaintext = 'x'.repeat(size);
  const once = () => {
    const back = nip44.decrypt(nip44.encrypt(plaintext, key), key);
    if (back.length !== size) throw new Error('round trip failed');
  };
  // Warm-up: the JIT settles before the timed loop.
  const warmUntil = process.hrtime.bigint() + 200_000_000n;
  while (process.hrtime.bigint() < warmUntil) once();
  const start = process.hrtime.bigint();
  const end = start + BigInt(Math.round(seconds * 1e9));
  let n = 0;
  let now = start;
  while (now < end) {
    for (let i = 0; i < 8; ++i) once();
    n += 8;
    now = process.hrtime.bigint();
  }
  console.log(`${size} ${(n / (Number(now - start) / 1e9)).toFixed(1)}`);
}
