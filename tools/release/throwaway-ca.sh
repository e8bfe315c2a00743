#!/bin/sh
# Makes a throwaway CA and a code-signing certificate from it, for trying
# make release (docs/shipping.md, "Trying it with a throwaway CA"). No one
# trusts this CA: never ship what it signs.
#
#   tools/release/throwaway-ca.sh [--org O] [--cn CN] [--ca-cn CN] DIR [NAME]
#
# In DIR (created, readable by you alone): ca.pem and ca.key, the CA (made
# on the first run only); NAME.pem and NAME.key, a code-signing certificate
# and its key (NAME: code-signing); NAME.p12, both as PKCS#12 with the CA
# certificate, under a random password in NAME-pass.txt. Valid for 30 days.
# The names the package will show: --org and --cn the signing certificate's
# (default "Throwaway vendor", "Throwaway NAME"), --ca-cn the new CA's
# (default "Throwaway code-signing CA (do not trust)"); at most 64
# characters, none of / = + \ or control characters.
set -eu
umask 077

die() { echo "throwaway-ca.sh: $*" >&2; exit 2; }
usage="usage: tools/release/throwaway-ca.sh [--org O] [--cn CN] [--ca-cn CN] DIR [NAME]"

# A name goes into openssl's -subj, where / = + and \ are syntax: refused
# rather than escaped, as no rehearsal needs them.
checked_name() {
    option=$1 value=$2
    [ -n "$value" ] || die "$option: empty"
    [ "${#value}" -le 64 ] || die "$option: more than 64 characters"
    if printf '%s' "$value" | LC_ALL=C grep -q '[[:cntrl:]/=+\\]'; then
        die "$option: no / = + \\ or control characters"
    fi
    if [ "$(printf '%s' "$value" | wc -l)" -ne 0 ]; then
        die "$option: no / = + \\ or control characters"
    fi
    printf '%s' "$value"
}

org="Throwaway vendor" cn="" ca_cn="Throwaway code-signing CA (do not trust)" ca_named=""
while [ $# -gt 0 ]; do
    case "$1" in
        -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        --org|--cn|--ca-cn)
            [ $# -ge 2 ] || die "$1 needs a value"
            value=$(checked_name "$1" "$2") || exit 2
            case "$1" in
                --org) org=$value ;;
                --cn) cn=$value ;;
                --ca-cn) ca_cn=$value ca_named=1 ;;
            esac
            shift 2 ;;
        --) shift; break ;;
        -*) die "$usage" ;;
        *) break ;;
    esac
done
case "${1:-}" in
    ""|-*) die "$usage" ;;
esac
dir=$1
name=${2:-code-signing}
case "$name" in
    *[!A-Za-z0-9_-]*|"") die "NAME: letters, digits, - and _ only" ;;
esac
cn=${cn:-Throwaway $name}
[ ! -e "$dir/$name.p12" ] || die "$dir/$name.p12 exists"
[ -z "$ca_named" ] || [ ! -e "$dir/ca.pem" ] || die "$dir/ca.pem exists: --ca-cn names a new CA only"
mkdir -p "$dir"
cd "$dir"

cat > extensions.cnf <<'CNF'
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[code_signing]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF

if [ ! -e ca.pem ]; then
    openssl req -new -newkey rsa:3072 -nodes -keyout ca.key \
        -utf8 -subj "/CN=$ca_cn" -out ca.csr 2>/dev/null
    openssl x509 -req -in ca.csr -signkey ca.key -sha256 -days 30 \
        -extfile extensions.cnf -extensions ca -out ca.pem 2>/dev/null
    rm -f ca.csr
fi
openssl req -new -newkey rsa:3072 -nodes -keyout "$name.key" \
    -utf8 -subj "/O=$org/CN=$cn" -out "$name.csr" 2>/dev/null
openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -sha256 -days 30 \
    -set_serial "0x$(openssl rand -hex 16)" \
    -extfile extensions.cnf -extensions code_signing -out "$name.pem" 2>/dev/null
rm -f "$name.csr"
openssl rand -base64 24 > "$name-pass.txt"
openssl pkcs12 -export -inkey "$name.key" -in "$name.pem" -certfile ca.pem \
    -name "$name" -passout "file:$name-pass.txt" -out "$name.p12"
echo "CA certificate:      $dir/ca.pem"
echo "signing certificate: $dir/$name.pem"
echo "PKCS#12:             $dir/$name.p12 (password in $dir/$name-pass.txt)"
