"""The signing certificate, checked before anything is built; the
Authenticode signatures (osslsigncode) and the CMS signature of SHA256SUMS
(OpenSSL); the package's certificates/ folder.

The password of the PKCS#12 file (or a token's PIN) is only ever read by
osslsigncode and OpenSSL themselves, from the file named with -readpass or
-passin."""

import base64
import hashlib
import os
import re
import subprocess
import textwrap
import time

from tools.release import der, timestamp
from tools.release.files import copy_new, create, read_regular, sha256_of
from tools.release.processes import output_of
from tools.release.report import Failed, Refused, say, shown

CERTIFICATES_FOLDER = "certificates"
CERTIFICATE_PEM = re.compile(rb"-----BEGIN CERTIFICATE-----\r?\n(.*?)-----END CERTIFICATE-----",
                             re.S)
CODE_SIGNING = "1.3.6.1.5.5.7.3.3"


def certificate_details(pem_path):
    """Subject, issuer and validity as OpenSSL shows them; the SHA-256, the
    extended key usage and the validity in seconds from the certificate's
    own DER."""
    status, out, err = output_of(["openssl", "x509", "-in", pem_path, "-noout", "-subject",
                                  "-issuer", "-startdate", "-enddate", "-dateopt", "iso_8601"])
    if status != 0:
        raise Refused(f"{pem_path}: no certificate OpenSSL can read")
    fields = dict(re.findall(r"^(subject|issuer|notBefore|notAfter)=\s*(.*)$", out, re.M))
    der_bytes = subprocess.run(["openssl", "x509", "-in", pem_path, "-outform", "DER"],
                               capture_output=True).stdout
    try:
        usages = der.extended_key_usage(der_bytes)
        valid_from, valid_to = der.validity(der_bytes)
    except (der.NotDer, ValueError, IndexError):
        raise Refused(f"{pem_path}: a certificate whose extensions or validity cannot be "
                      "read") from None
    return {
        "subject": fields.get("subject", "?"),
        "issuer": fields.get("issuer", "?"),
        "not_before": fields.get("notBefore", "?"),
        "not_after": fields.get("notAfter", "?"),
        "sha256": hashlib.sha256(der_bytes).hexdigest(),
        "extended_key_usage": usages,
        "valid_from": valid_from,
        "valid_to": valid_to,
    }


def refuse_unfit_signer(signer, now):
    """A certificate that cannot sign code now: its extended key usage
    lacks codeSigning (or it has none), or now is outside its validity."""
    usages = signer["extended_key_usage"]
    if usages is None or CODE_SIGNING not in usages:
        named = "names no extended key usage" if usages is None else \
            "has no codeSigning among its extended key usages (" + ", ".join(usages) + ")"
        raise Refused(f"the certificate {signer['subject']} is not for code signing: it {named}")
    if now < signer["valid_from"]:
        raise Refused(f"the certificate {signer['subject']} is not valid yet: from "
                      f"{signer['not_before']}")
    if now > signer["valid_to"]:
        raise Refused(f"the certificate {signer['subject']} expired on {signer['not_after']}")


def check_certificate(work, args):
    """Checks the signing certificate before anything is built: a PKCS#12
    file that opens with its password, or a token's certificate; code
    signing among its uses; valid now. Writes it (and the PKCS#12 file's CA
    certificates) to work/signer.pem and work/signer-chain.pem."""
    leaf = os.path.join(work, "signer.pem")
    chain = os.path.join(work, "signer-chain.pem")
    if args.pkcs12:
        with open(args.pkcs12, "rb") as f:
            head = f.read(64)
        if b"-----BEGIN" in head:
            raise Refused(f"PKCS12={args.pkcs12} is a PEM file, not PKCS#12 (.p12/.pfx): "
                          "make one with openssl pkcs12 -export -inkey <key> -in <certificate> "
                          "-certfile <CA chain> -out code-signing.p12")
        for extra in ([], ["-legacy"]):
            status, _, err = pkcs12_certificates(args, "-clcerts", leaf, extra)
            if status == 0 or "unsupported" not in err:
                break
        if status != 0:
            if re.search(r"mac verify|invalid password", err, re.I):
                raise Refused(f"the password in {args.pass_file} does not open "
                              f"{args.pkcs12} (checked before building)")
            raise Refused(f"{args.pkcs12}: not a PKCS#12 file OpenSSL can read")
        pkcs12_certificates(args, "-cacerts", chain, extra)
    else:
        status, _, _ = output_of(["openssl", "x509", "-in", args.sign_cert, "-out", leaf])
        if status != 0:
            raise Refused(f"SIGN_CERT={args.sign_cert}: no PEM certificate in it")
        copy_new(args.sign_cert, chain)
    if os.path.getsize(leaf) == 0:
        raise Refused(f"{args.pkcs12 or args.sign_cert}: holds no certificate for its key")
    signer = certificate_details(leaf)
    refuse_unfit_signer(signer, time.time())
    return signer


def pkcs12_certificates(args, which, out, extra):
    """The PKCS#12 file's own certificate (-clcerts) or its CA certificates
    (-cacerts) into out, opened with its password: OpenSSL's verdict."""
    return output_of(["openssl", "pkcs12", "-in", args.pkcs12, "-passin",
                      "file:" + args.pass_file, "-nokeys", which, "-out", out] + extra)


def verify(command, log, args, logs, failure):
    """Runs a verification against SIGN_CA (else the system's CAs); a
    failure says failure, with the verifier's log."""
    ca = ["-CAfile", args.sign_ca] if args.sign_ca else []
    try:
        logs.run(command + ca, log)
    except Failed as e:
        raise Failed(failure, log=e.log) from None


def signing_arguments(args):
    if args.pkcs12:
        source = ["-pkcs12", args.pkcs12]
    else:
        source = (["-pkcs11engine", args.pkcs11_engine] if args.pkcs11_engine else []) + \
                 ["-pkcs11module", args.pkcs11_module, "-certs", args.sign_cert,
                  "-key", args.pkcs11_key]
    if args.pass_file:
        source += ["-readpass", args.pass_file]
    stamp = ["-ts", args.timestamp_url] if args.timestamp_url else []
    return source + ["-h", "sha256", "-n", args.product or "quorvel"] + stamp


def sign_and_check(unsigned, signed, args, work, logs):
    """Signs unsigned into signed, verifies the signature, and checks that
    removing it gives back unsigned byte for byte."""
    name = os.path.relpath(signed, work)
    logs.run(["osslsigncode", "sign"] + signing_arguments(args) +
             ["-in", unsigned, "-out", signed], "osslsigncode.log")
    verify(["osslsigncode", "verify", "-in", signed], "osslsigncode.log", args, logs,
           f"the signature on {name} does not verify"
           + ("" if args.sign_ca else " against the system's CAs (give "
              "SIGN_CA=<CA certificates .pem>)"))
    stripped = os.path.join(work, "stripped")
    logs.run(["osslsigncode", "remove-signature", "-in", signed, "-out", stripped],
             "osslsigncode.log")
    if sha256_of(stripped) != sha256_of(unsigned):
        raise Failed(f"{name} without its signature differs from the file that was built")
    os.remove(stripped)


def manifest_signing_arguments(args, work):
    """How OpenSSL reaches the signing key: the PKCS#12 file, or the token
    through its PKCS#11 engine (set up by a configuration file of our own)."""
    if args.pkcs12:
        return ["-inkey", args.pkcs12], None
    config = os.path.join(work, "pkcs11-openssl.cnf")
    engine = f"dynamic_path = {args.pkcs11_engine}\n" if args.pkcs11_engine else ""
    create(config, "openssl_conf = init\n[init]\nengines = engines\n[engines]\n"
                   "pkcs11 = pkcs11\n[pkcs11]\nengine_id = pkcs11\n" + engine +
                   f"MODULE_PATH = {args.pkcs11_module}\ninit = 0\n")
    return (["-engine", "pkcs11", "-keyform", "engine", "-inkey", args.pkcs11_key],
            dict(os.environ, OPENSSL_CONF=config))


def sign_manifest(package, args, work, logs):
    """SHA256SUMS.p7s: a detached CMS signature of SHA256SUMS by the same
    certificate, with its chain."""
    key, env = manifest_signing_arguments(args, work)
    sums = os.path.join(package, "SHA256SUMS")
    out = os.path.join(work, "SHA256SUMS.p7s")
    password = ["-passin", "file:" + args.pass_file] if args.pass_file else []
    chain = os.path.join(work, "signer-chain.pem")
    certfile = ["-certfile", chain] if os.path.getsize(chain) else []
    logs.run(["openssl", "cms", "-sign", "-binary", "-md", "sha256", "-in", sums,
              "-signer", os.path.join(work, "signer.pem")] + key + password + certfile +
             ["-outform", "DER", "-out", out], "openssl-cms.log", env=env)
    copy_new(out, os.path.join(package, "SHA256SUMS.p7s"))
    verify(["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
            os.path.join(package, "SHA256SUMS.p7s"), "-content", sums,
            "-purpose", "any", "-out", os.devnull], "openssl-cms.log", args, logs,
           "SHA256SUMS.p7s does not verify")


def check_timestamp_server(url):
    try:
        timestamp.check_server(url)
    except timestamp.NoTimeStamp as e:
        raise Refused(f"TIMESTAMP_URL={shown(url)}: {e}; no RFC 3161 time stamp from it "
                      "(checked before building)") from None
    say(f"time-stamp server {url} granted a trial RFC 3161 time stamp")


def certificates_in(pem_path):
    """The DER of each certificate of a PEM file, in order."""
    return [base64.b64decode(body) for body in CERTIFICATE_PEM.findall(read_regular(pem_path))]


def pem_of_certificates(ders):
    return "".join("-----BEGIN CERTIFICATE-----\n"
                   + "\n".join(textwrap.wrap(base64.b64encode(body).decode(), 64))
                   + "\n-----END CERTIFICATE-----\n" for body in ders)


def write_certificates(package, work, args):
    """certificates/signer.pem, the signing certificate; ca-chain.pem, the
    CA certificates of SIGN_CA and of the PKCS#12 file (or the token's
    chain), each once, without the signing certificate."""
    leaf = certificates_in(os.path.join(work, "signer.pem"))[0]
    chain = []
    for source in (args.sign_ca, os.path.join(work, "signer-chain.pem")):
        if source and os.path.exists(source):
            chain += [body for body in certificates_in(source)
                      if body != leaf and body not in chain]
    folder = os.path.join(package, CERTIFICATES_FOLDER)
    os.mkdir(folder)
    create(os.path.join(folder, "signer.pem"), pem_of_certificates([leaf]))
    if chain:
        create(os.path.join(folder, "ca-chain.pem"), pem_of_certificates(chain))

