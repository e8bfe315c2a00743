#!/usr/bin/env node
// Signs quorvel tokens with Node's built-in crypto module (Node 12 or later).
//
//   node sign.js keygen PRIVATE_KEY PUBLIC_KEY   a new key pair
//   node sign.js pubkey PRIVATE_KEY              its public key, as PEM
//   node sign.js sign PRIVATE_KEY TOKEN_FILE     128 hex digits
//
// The private key is PKCS #8 PEM, the form `openssl genpkey -algorithm ed25519`
// writes; the public key is the PEM that the build takes
// (QUORVEL_PUBLIC_KEY_FILE). What is signed is the token file's bytes exactly:
// read as a Buffer, never as a string, which would decode and re-encode it.
'use strict';
const crypto = require('crypto');
const fs = require('fs');

function fail(message) {
  process.stderr.write(`sign.js: ${message}\n`);
  process.exit(2);
}

// 'wx' creates the file and fails if anything has that name, a link included.
function writeNewFile(path, data, mode) {
  try {
    fs.writeFileSync(path, data, { flag: 'wx', mode });
  } catch (error) {
    if (error.code === 'EEXIST') fail(`${path} exists; not overwriting a key`);
    throw error;
  }
}

function publicPem(privateKey) {
  return crypto.createPublicKey(privateKey).export({ type: 'spki', format: 'pem' });
}

function loadPrivateKey(path) {
  const key = crypto.createPrivateKey(fs.readFileSync(path));
  if (key.asymmetricKeyType !== 'ed25519') fail(`${path} is not an Ed25519 private key`);
  return key;
}

function readToken(path) {
  const token = fs.readFileSync(path);
  // The library checks the bytes before the first NUL: a signature over more
  // than that is never valid.
  if (token.includes(0)) fail(`${path} holds a NUL byte; a token ends at its first NUL`);
  if (token.length > 0 && token[token.length - 1] === 0x0a) {
    process.stderr.write(`sign.js: note: ${path} ends with a line end, ` +
                         'which is signed as part of the token\n');
  }
  return token;
}

const [command, ...args] = process.argv.slice(2);
if (command === 'keygen' && args.length === 2) {
  const { privateKey } = crypto.generateKeyPairSync('ed25519');
  writeNewFile(args[0], privateKey.export({ type: 'pkcs8', format: 'pem' }), 0o600);
  writeNewFile(args[1], publicPem(privateKey), 0o644);
} else if (command === 'pubkey' && args.length === 1) {
  process.stdout.write(publicPem(loadPrivateKey(args[0])));
} else if (command === 'sign' && args.length === 2) {
  const key = loadPrivateKey(args[0]);
  // Ed25519 hashes inside the signature: the digest algorithm is null.
  process.stdout.write(crypto.sign(null, readToken(args[1]), key).toString('hex') + '\n');
} else {
  fail('usage: keygen PRIVATE_KEY PUBLIC_KEY | pubkey PRIVATE_KEY | sign PRIVATE_KEY TOKEN_FILE');
}
