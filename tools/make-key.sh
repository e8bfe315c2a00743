#!/bin/sh
# Makes an Ed25519 key pair for signing quorvel tokens, with OpenSSL.
#
#   tools/make-key.sh DIR
#
# Writes DIR/signer.pem, the private key (readable by you alone; it signs
# tokens and never goes near the build), and DIR/signer.pub.pem, the public
# key to build the library with (QUORVEL_PUBLIC_KEY_FILE). Prints the
# public key as 64 hex digits too. Never overwrites a key.
set -eu

die() { echo "make-key.sh: $*" >&2; exit 2; }

[ $# -eq 1 ] || die "usage: tools/make-key.sh DIR"
dir=$1
private=$dir/signer.pem
public=$dir/signer.pub.pem
for f in "$private" "$public"; do
    [ ! -e "$f" ] || die "$f exists; not overwriting a key"
done

mkdir -p "$dir"
(umask 077 && openssl genpkey -algorithm ed25519 -out "$private")
openssl pkey -in "$private" -pubout -out "$public"
# The last 32 bytes of the public key's DER are the key itself.
key_hex=$(openssl pkey -pubin -in "$public" -outform DER | tail -c 32 |
          od -An -v -tx1 | tr -d ' \n')

echo "private key: $private  (keep it secret, keep it out of any repository)"
echo "public key:  $public"
echo "public key as hex: $key_hex"
# A private key committed by accident is a key to replace.
if git -C "$dir" rev-parse --is-inside-work-tree >/dev/null 2>&1 &&
   ! git -C "$dir" check-ignore -q signer.pem; then
    echo "make-key.sh: warning: $dir is inside a git work tree; never commit signer.pem" >&2
fi
