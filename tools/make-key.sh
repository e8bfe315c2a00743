#!/bin/sh
# Makes an Ed25519 key pair for signing quorvel tokens, with OpenSSL.
#
#   tools/make-key.sh DIR
#
# Writes DIR/signer.pem, the private key (readable by you alone; it signs
# tokens and never goes near the build), and DIR/signer.pub.pem, the public
# key to build the library with (QUORVEL_PUBLIC_KEY_FILE). Prints the
# public key as 64 hex digits too. Never overwrites a key.
#
# Each file is written under a new name of mktemp's and then hard-linked to
# its own name, which fails if anything at all has that name: a file, a
# link to elsewhere (dangling or not) that would carry the private key off,
# or the key of another run at the same time.
set -eu

die() { echo "make-key.sh: $*" >&2; exit 2; }

[ $# -eq 1 ] || die "usage: tools/make-key.sh DIR"
dir=$1
private=$dir/signer.pem
public=$dir/signer.pub.pem
for f in "$private" "$public"; do
    [ ! -e "$f" ] && [ ! -L "$f" ] || die "$f exists; not overwriting a key"
done

mkdir -p "$dir"
new_private=$(mktemp "$dir/.signer.pem.XXXXXX")  # mode 0600
new_public=$(mktemp "$dir/.signer.pub.pem.XXXXXX")
trap 'rm -f "$new_private" "$new_public"' EXIT
openssl genpkey -algorithm ed25519 -out "$new_private"
openssl pkey -in "$new_private" -pubout -out "$new_public"
chmod 644 "$new_public"

# The public half first: if the private name is then taken, the public file
# made for it is taken back (it is still this run's: same inode).
ln -T "$new_public" "$public" 2>/dev/null || die "$public exists; not overwriting a key"
if ! ln -T "$new_private" "$private" 2>/dev/null; then
    [ "$public" -ef "$new_public" ] && rm -f "$public"
    die "$private exists; not overwriting a key"
fi
[ "$(stat -c '%a %u' "$private")" = "600 $(id -u)" ] ||
    die "$private is not readable by you alone (mode $(stat -c %a "$private")); fix that first"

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
