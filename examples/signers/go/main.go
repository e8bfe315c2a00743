// Signs quorvel tokens with Go's crypto/ed25519 (standard library only).
//
//	signer keygen PRIVATE_KEY PUBLIC_KEY   a new key pair
//	signer pubkey PRIVATE_KEY              its public key, as PEM
//	signer sign PRIVATE_KEY TOKEN_FILE     128 hex digits
//
// The private key is PKCS #8 PEM, the form `openssl genpkey -algorithm ed25519`
// writes; the public key is the PEM that the build takes
// (QUORVEL_PUBLIC_KEY_FILE). What is signed is the token file's bytes exactly.
package main

import (
	"bytes"
	"crypto/ed25519"
	"crypto/rand"
	"crypto/x509"
	"encoding/hex"
	"encoding/pem"
	"errors"
	"fmt"
	"io/fs"
	"os"
)

func fail(format string, args ...any) {
	fmt.Fprintf(os.Stderr, "signer: "+format+"\n", args...)
	os.Exit(2)
}

// writeNewFile creates path; O_EXCL fails if anything has that name, a link
// included, so a key is never overwritten nor written elsewhere.
func writeNewFile(path string, data []byte, mode os.FileMode) {
	f, err := os.OpenFile(path, os.O_WRONLY|os.O_CREATE|os.O_EXCL, mode)
	if errors.Is(err, fs.ErrExist) {
		fail("%s exists; not overwriting a key", path)
	}
	if err == nil {
		_, err = f.Write(data)
		if closeErr := f.Close(); err == nil {
			err = closeErr
		}
	}
	if err != nil {
		fail("%v", err)
	}
}

func publicPEM(key ed25519.PrivateKey) []byte {
	der, err := x509.MarshalPKIXPublicKey(key.Public())
	if err != nil {
		fail("%v", err)
	}
	return pem.EncodeToMemory(&pem.Block{Type: "PUBLIC KEY", Bytes: der})
}

func loadPrivateKey(path string) ed25519.PrivateKey {
	data, err := os.ReadFile(path)
	if err != nil {
		fail("%v", err)
	}
	block, _ := pem.Decode(data)
	if block == nil || block.Type != "PRIVATE KEY" {
		fail("%s is not a PKCS #8 PEM private key", path)
	}
	parsed, err := x509.ParsePKCS8PrivateKey(block.Bytes)
	key, isEd25519 := parsed.(ed25519.PrivateKey)
	if err != nil || !isEd25519 {
		fail("%s is not an Ed25519 private key", path)
	}
	return key
}

func readToken(path string) []byte {
	token, err := os.ReadFile(path)
	if err != nil {
		fail("%v", err)
	}
	// The library checks the bytes before the first NUL: a signature over
	// more than that is never valid.
	if bytes.IndexByte(token, 0) >= 0 {
		fail("%s holds a NUL byte; a token ends at its first NUL", path)
	}
	if bytes.HasSuffix(token, []byte("\n")) {
		fmt.Fprintf(os.Stderr, "signer: note: %s ends with a line end, "+
			"which is signed as part of the token\n", path)
	}
	return token
}

func main() {
	args := os.Args[1:]
	switch {
	case len(args) == 3 && args[0] == "keygen":
		_, key, err := ed25519.GenerateKey(rand.Reader)
		if err != nil {
			fail("%v", err)
		}
		der, err := x509.MarshalPKCS8PrivateKey(key)
		if err != nil {
			fail("%v", err)
		}
		writeNewFile(args[1], pem.EncodeToMemory(&pem.Block{Type: "PRIVATE KEY", Bytes: der}), 0o600)
		writeNewFile(args[2], publicPEM(key), 0o644)
	case len(args) == 2 && args[0] == "pubkey":
		os.Stdout.Write(publicPEM(loadPrivateKey(args[1])))
	case len(args) == 3 && args[0] == "sign":
		key := loadPrivateKey(args[1])
		fmt.Println(hex.EncodeToString(ed25519.Sign(key, readToken(args[2]))))
	default:
		fail("usage: keygen PRIVATE_KEY PUBLIC_KEY | pubkey PRIVATE_KEY | sign PRIVATE_KEY TOKEN_FILE")
	}
}
