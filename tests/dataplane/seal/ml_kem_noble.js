// Independent ML-KEM-768 for the cross-checks in ml_kem768_test.cpp. Reads one command
// per line on stdin and answers each with one line on stdout (all bytes in hex):
//   keygen [seed64]        -> "<ek> <dk>"  (seed = d || z; random without it)
//   encaps <ek> [m32]      -> "<ct> <ss>"  (random m without it)
//   decaps <ct> <dk>       -> "<ss>"
// A command that throws answers "error <message>".
'use strict';
const { ml_kem768 } = require('@noble/post-quantum/ml-kem');

const hex = (b) => Buffer.from(b).toString('hex');
const bytes = (h) => new Uint8Array(Buffer.from(h, 'hex'));

function run(words) {
  const [cmd, ...args] = words;
  switch (cmd) {
    case 'keygen': {
      const k = args.length ? ml_kem768.keygen(bytes(args[0])) : ml_kem768.keygen();
      return `${hex(k.publicKey)} ${hex(k.secretKey)}`;
    }
    case 'encaps': {
      const e = args.length > 1 ? ml_kem768.encapsulate(bytes(args[0]), bytes(args[1]))
                                : ml_kem768.encapsulate(bytes(args[0]));
      return `${hex(e.cipherText)} ${hex(e.sharedSecret)}`;
    }
    case 'decaps':
      return hex(ml_kem768.decapsulate(bytes(args[0]), bytes(args[1])));
    default:
      throw new Error(`unknown command ${cmd}`);
  }
}

const lines = require('fs').readFileSync(0, 'utf8').split('\n').filter((l) => l.trim() !== '');
const out = lines.map((line) => {
  try {
    return run(line.trim().split(/\s+/));
  } catch (e) {
    return `error ${e.message}`;
  }
});
process.stdout.write(out.join('\n') + '\n');
