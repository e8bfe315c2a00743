#!/bin/sh
# Signs a token with OpenSSL and prints the signature as the 128 hex digits
# that Qv_VerifyTokenHex and `quorvel-cli verify --sig-hex` take.
#
#   tools/sign-token.sh PRIVATE_KEY TOKEN_FILE > token.sig.hex
#
# PRIVATE_KEY is an Ed25519 private key as PEM (tools/make-key.sh makes
# one). The token is TOKEN_FILE's bytes exactly: a line end at its end is
# signed too, so make the file with printf '%s', not echo or an editor.
set -eu

die() { echo "sign-token.sh: $*" >&2; exit 2; }

[ $# -eq 2 ] || die "usage: tools/sign-token.sh PRIVATE_KEY TOKEN_FILE"
key=$1
token=$2
[ -f "$token" ] && [ -r "$token" ] || die "cannot read the token file $token"

size=$(wc -c < "$token")
# OpenSSL 3.0's pkeyutl -rawin cannot sign an empty input.
[ "$size" -gt 0 ] || die "$token is empty; OpenSSL 3.0 cannot sign an empty token"
# The library checks the bytes before the first NUL, so a signature over a
# NUL and what follows it would never be valid.
[ "$(tr -d '\000' < "$token" | wc -c)" -eq "$size" ] ||
    die "$token holds a NUL byte; a token ends at its first NUL"

# Any other kind of key (RSA, say) would sign too, and its signature, printed
# as hex, would look like one. The public half of an Ed25519 private key
# starts so in DER; a public key or anything else is no private key at all.
ed25519_public_der=302a300506032b6570032100
[ "$(openssl pkey -in "$key" -pubout -outform DER 2>/dev/null | head -c 12 |
     od -An -v -tx1 | tr -d ' \n')" = "$ed25519_public_der" ] ||
    die "$key is not an Ed25519 private key (openssl pkey -in $key -text_pub shows what it is)"

signature=$(openssl pkeyutl -sign -rawin -inkey "$key" -in "$token" |
            od -An -v -tx1 | tr -d ' \n')
[ ${#signature} -eq 128 ] ||
    die "OpenSSL made no Ed25519 signature; is $key an Ed25519 private key?"
echo "$signature"

if [ "$(tail -c 1 "$token" | od -An -tx1 | tr -d ' ')" = 0a ]; then
    echo "sign-token.sh: note: $token ends with a line end, which is signed as part of the token" >&2
fi
