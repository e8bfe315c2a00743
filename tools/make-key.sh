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
# DIR must be yours and writable by you alone (a new DIR is made so): no
# one else can then place or swap a name in it. Each key file is created
# exclusively, which fails if anything at all has its name: a file, a link
# to elsewhere (dangling or not) that would carry the private key off, or
# the key of another run at the same time.
set -eu
umask 077

usage="usage: tools/make-key.sh DIR"
die() { echo "make-key.sh: $*" >&2; exit 2; }

case "${1:-}" in
    -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) die "unknown option $1; $usage" ;;
esac
[ $# -eq 1 ] && [ -n "$1" ] || die "$usage"
dir=$1
private=$dir/signer.pem
public=$dir/signer.pub.pem

if [ ! -e "$dir" ]; then
    mkdir -p -m 700 "$dir"
fi
[ -d "$dir" ] && [ ! -L "$dir" ] || die "$dir is not a folder"
set -- $(stat -c '%u %a' "$dir")
[ "$1" = "$(id -u)" ] || die "$dir is not yours (owner uid $1): make the key in a folder of your own"
case "$2" in
    *[2367]?|*[2367]) die "$dir is writable by others (mode $2): use a folder only you can write to (chmod go-w)" ;;
esac

for f in "$private" "$public"; do
    [ ! -e "$f" ] && [ ! -L "$f" ] || die "$f exists; not overwriting a key"
done

# noclobber: each > creates its file exclusively (O_EXCL), or fails.
set -C
true 2>/dev/null >"$private" || die "$private exists; not overwriting a key"
if ! openssl genpkey -algorithm ed25519 >>"$private"; then
    rm -f "$private"
    die "openssl genpkey failed"
fi
if ! true 2>/dev/null >"$public"; then
    rm -f "$private"
    die "$public exists; not overwriting a key"
fi
openssl pkey -in "$private" -pubout >>"$public"
chmod 644 "$public"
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
