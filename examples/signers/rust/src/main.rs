//! Signs quorvel tokens with ed25519-dalek.
//!
//!     quorvel-signer keygen PRIVATE_KEY PUBLIC_KEY   a new key pair
//!     quorvel-signer pubkey PRIVATE_KEY              its public key, as PEM
//!     quorvel-signer sign PRIVATE_KEY TOKEN_FILE     128 hex digits
//!
//! The private key is PKCS #8 PEM, the form `openssl genpkey -algorithm
//! ed25519` writes; the public key is the PEM that the build takes
//! (QUORVEL_PUBLIC_KEY_FILE). What is signed is the token file's bytes
//! exactly: read as bytes, never as a String.
use std::fs::{self, OpenOptions};
use std::io::{ErrorKind, Write};
use std::process::exit;

use ed25519_dalek::pkcs8::spki::der::pem::LineEnding;
use ed25519_dalek::pkcs8::{DecodePrivateKey, EncodePrivateKey, EncodePublicKey};
use ed25519_dalek::{Signer, SigningKey};

fn fail(message: &str) -> ! {
    eprintln!("quorvel-signer: {message}");
    exit(2);
}

/// Creates the file, which fails if anything has that name (a link too): a
/// key is never overwritten nor written elsewhere.
fn write_new_file(path: &str, data: &[u8], mode: u32) {
    let mut options = OpenOptions::new();
    options.write(true).create_new(true);
    #[cfg(unix)]
    std::os::unix::fs::OpenOptionsExt::mode(&mut options, mode);
    #[cfg(not(unix))]
    let _ = mode;
    let written = options.open(path).and_then(|mut file| file.write_all(data));
    match written {
        Ok(()) => {}
        Err(e) if e.kind() == ErrorKind::AlreadyExists => {
            fail(&format!("{path} exists; not overwriting a key"))
        }
        Err(e) => fail(&format!("cannot write {path}: {e}")),
    }
}

fn public_pem(key: &SigningKey) -> String {
    key.verifying_key()
        .to_public_key_pem(LineEnding::LF)
        .unwrap_or_else(|e| fail(&e.to_string()))
}

fn load_private_key(path: &str) -> SigningKey {
    let text = fs::read_to_string(path).unwrap_or_else(|e| fail(&format!("{path}: {e}")));
    // Refuses a key of any other algorithm.
    SigningKey::from_pkcs8_pem(&text)
        .unwrap_or_else(|_| fail(&format!("{path} is not an Ed25519 PKCS #8 PEM private key")))
}

fn read_token(path: &str) -> Vec<u8> {
    let token = fs::read(path).unwrap_or_else(|e| fail(&format!("{path}: {e}")));
    // The library checks the bytes before the first NUL: a signature over
    // more than that is never valid.
    if token.contains(&0) {
        fail(&format!("{path} holds a NUL byte; a token ends at its first NUL"));
    }
    if token.last() == Some(&b'\n') {
        eprintln!("quorvel-signer: note: {path} ends with a line end, which is signed as part of the token");
    }
    token
}

fn hex(bytes: &[u8]) -> String {
    bytes.iter().map(|b| format!("{b:02x}")).collect()
}

fn main() {
    let args: Vec<String> = std::env::args().skip(1).collect();
    let args: Vec<&str> = args.iter().map(String::as_str).collect();
    match args.as_slice() {
        ["keygen", private, public] => {
            let mut seed = [0u8; 32];
            getrandom::getrandom(&mut seed).unwrap_or_else(|e| fail(&e.to_string()));
            let key = SigningKey::from_bytes(&seed);
            let pkcs8 = key.to_pkcs8_pem(LineEnding::LF).unwrap_or_else(|e| fail(&e.to_string()));
            write_new_file(private, pkcs8.as_bytes(), 0o600);
            write_new_file(public, public_pem(&key).as_bytes(), 0o644);
        }
        ["pubkey", private] => print!("{}", public_pem(&load_private_key(private))),
        ["sign", private, token] => {
            let key = load_private_key(private);
            println!("{}", hex(&key.sign(&read_token(token)).to_bytes()));
        }
        _ => fail("usage: keygen PRIVATE_KEY PUBLIC_KEY | pubkey PRIVATE_KEY | sign PRIVATE_KEY TOKEN_FILE"),
    }
}
