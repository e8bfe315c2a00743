#!/usr/bin/env python3
"""What make release refuses before it builds anything, and what holds
once its package is in place; quick, without Wine.

    python3 -m tests.release.test_release_guards

Everything secret is made by OpenSSL (and ssh-keygen) in a temporary folder:
an Ed25519 key, a throwaway CA (tools/release/throwaway-ca.sh) and, from
another small CA run by `openssl ca`, certificates that are not for code
signing or not valid now; a local RFC 3161 server answers with `openssl ts
-reply` under a throwaway time-stamping certificate. Private keys in every
form are committed to a scratch git repository holding the tracked files of
this tree. Each refusal must be one line, exit status 1, with nothing
built or written.
"""

import base64
import contextlib
import http.server
import io
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
from unittest import mock

from tests.reference import ed25519_ref
from tests.tools_and_samples.run_program import TEST_PRIVATE_KEY_PKCS8
from tools.release import package, processes, samples
from tools.release import release as release_tool
from tools.release.report import Refused
from tools.release import timestamp

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                     os.pardir, os.pardir))
RELEASE = [sys.executable, "-m", "tools.release.release"]
CA_SCRIPT = os.path.join(ROOT, "tools", "release", "throwaway-ca.sh")

# An Ed25519 SubjectPublicKeyInfo (RFC 8410) is this, then the key's 32 bytes.
SPKI_PREFIX = bytes.fromhex("302a300506032b6570032100")

# A second CA, with `openssl ca` so that any validity can be given.
CA_CONFIG = """\
[ca]
default_ca = ca_default
[ca_default]
dir = {dir}
database = $dir/index.txt
new_certs_dir = $dir/issued
serial = $dir/serial
default_md = sha256
policy = any_name
unique_subject = no
[any_name]
commonName = supplied
organizationName = optional
[code_signing]
extendedKeyUsage = codeSigning
[server_auth]
extendedKeyUsage = serverAuth
[no_eku]
basicConstraints = CA:FALSE
"""

TSA_CONFIG = """\
[tsa]
default_tsa = tsa_default
[tsa_default]
dir = {dir}
serial = $dir/tsa-serial
crypto_device = builtin
signer_cert = $dir/tsa.pem
certs = $dir/tsa.pem
signer_key = $dir/tsa.key
signer_digest = sha256
default_policy = 1.3.6.1.4.1.55555.1
digests = sha256
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


def run(command, **kwargs):
    """Exit status, standard output and standard error (as lines)."""
    result = subprocess.run(command, capture_output=True, text=True,
                            stdin=subprocess.DEVNULL, **kwargs)
    return result.returncode, result.stdout.splitlines(), result.stderr.splitlines()


def listing(folder):
    """Every name under folder, with what each file holds (git's own
    folders aside)."""
    found = {}
    for top, dirs, names in os.walk(folder):
        dirs[:] = [d for d in dirs if d != ".git"]
        for name in dirs + names:
            path = os.path.join(top, name)
            found[path] = None
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    found[path] = f.read()
    return found


class TimeStampServer(http.server.ThreadingHTTPServer):
    """Answers a POST as `mode` says: "granted" (openssl ts -reply to the
    query), "other" (a granted reply to another query), "html", "404"."""

    def __init__(self, folder):
        super().__init__(("127.0.0.1", 0), TimeStampHandler)
        self.folder = folder
        self.mode = "granted"
        self.content_types = []

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}/tsa"

    def reply_to(self, query):
        with tempfile.TemporaryDirectory(dir=self.folder) as scratch:
            query_path = os.path.join(scratch, "query.tsq")
            if self.mode == "other":
                subprocess.run(["openssl", "ts", "-query", "-digest", "00" * 32, "-sha256",
                                "-cert", "-out", query_path], check=True, capture_output=True)
            else:
                with open(query_path, "wb") as f:
                    f.write(query)
            reply_path = os.path.join(scratch, "reply.tsr")
            subprocess.run(["openssl", "ts", "-reply", "-config",
                            os.path.join(self.folder, "tsa.cnf"), "-queryfile", query_path,
                            "-out", reply_path], check=True, capture_output=True)
            with open(reply_path, "rb") as f:
                return f.read()


class TimeStampHandler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.server.content_types.append(self.headers.get("Content-Type"))
        mode = self.server.mode
        if mode == "404":
            self.send_error(404)
            return
        if mode == "html":
            body, kind = b"<html><body>Welcome</body></html>", "text/html"
        else:
            body, kind = self.server.reply_to(query), "application/timestamp-reply"
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *arguments):
        pass


class ReleaseGuards(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="quorvel-release-guards-")
        # The time-stamp server's state changes as it answers: kept apart.
        cls.tsa = tempfile.mkdtemp(prefix="quorvel-release-guards-tsa-")
        cls.secrets = os.path.join(cls.tmp, "secrets")
        os.mkdir(cls.secrets, 0o700)
        cls.openssl("genpkey", "-algorithm", "ed25519", "-out", "signer.pem")
        cls.openssl("pkey", "-in", "signer.pem", "-pubout", "-out", "signer.pub.pem")
        cls.key = ["--key-file", cls.secret("signer.pub.pem")]
        subprocess.run([CA_SCRIPT, cls.secret("ca")], check=True, stdout=subprocess.DEVNULL)
        cls.signed = ["--pkcs12", cls.secret("ca/code-signing.p12"),
                      "--pass-file", cls.secret("ca/code-signing-pass.txt")]
        cls.make_second_ca()
        cls.make_time_stamp_server()
        # A port bound but not listening: a connection to it is refused.
        cls.closed = socket.socket()
        cls.closed.bind(("127.0.0.1", 0))
        cls.closed_url = f"http://127.0.0.1:{cls.closed.getsockname()[1]}/tsa"

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()
        cls.closed.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)
        shutil.rmtree(cls.tsa, ignore_errors=True)

    @classmethod
    def secret(cls, name):
        return os.path.join(cls.secrets, name)

    @classmethod
    def openssl(cls, *arguments):
        subprocess.run(["openssl"] + list(arguments), check=True, cwd=cls.secrets,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    @classmethod
    def make_second_ca(cls):
        folder = cls.secret("ca2")
        os.makedirs(os.path.join(folder, "issued"))
        open(os.path.join(folder, "index.txt"), "w").close()
        with open(os.path.join(folder, "serial"), "w") as f:
            f.write("1000\n")
        with open(os.path.join(folder, "ca.cnf"), "w") as f:
            f.write(CA_CONFIG.format(dir=folder))
        cls.openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", "ca2/ca.key", "-subj", "/CN=Second throwaway CA",
                    "-days", "2", "-out", "ca2/ca.pem")
        with open(cls.secret("ca2/pass.txt"), "w") as f:
            f.write("rehearsal\n")

    @classmethod
    def certificate(cls, name, subject, extensions, start, end):
        """A PKCS#12 file of a certificate from the second CA."""
        cls.openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", f"ca2/{name}.key", "-subj", subject,
                    "-out", f"ca2/{name}.csr")
        cls.openssl("ca", "-batch", "-config", "ca2/ca.cnf", "-cert", "ca2/ca.pem",
                    "-keyfile", "ca2/ca.key", "-in", f"ca2/{name}.csr", "-out",
                    f"ca2/{name}.pem", "-extensions", extensions, "-startdate", start,
                    "-enddate", end, "-notext")
        cls.openssl("pkcs12", "-export", "-inkey", f"ca2/{name}.key", "-in", f"ca2/{name}.pem",
                    "-passout", "file:ca2/pass.txt", "-out", f"ca2/{name}.p12")
        return ["--pkcs12", cls.secret(f"ca2/{name}.p12"),
                "--pass-file", cls.secret("ca2/pass.txt")]

    @classmethod
    def make_time_stamp_server(cls):
        folder = cls.tsa
        with open(os.path.join(folder, "tsa.cnf"), "w") as f:
            f.write(TSA_CONFIG.format(dir=folder))
        cls.openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", os.path.join(folder, "tsa.key"),
                    "-subj", "/CN=Throwaway TSA",
                    "-addext", "extendedKeyUsage=critical,timeStamping", "-days", "2",
                    "-out", os.path.join(folder, "tsa.pem"))
        cls.server = TimeStampServer(folder)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()

    def assert_refused(self, command, words, cwd=ROOT, env=None, status=1):
        """Runs command; it must end in one line of refusal holding words,
        having built and written nothing."""
        out_dir = os.path.join(self.tmp, "out")
        build_root = os.path.join(self.tmp, "build-root")
        before = listing(self.tmp)
        code, out, err = run(command + ["--out", out_dir, "--build-root", build_root]
                             if command[:1] == [sys.executable] else command, cwd=cwd, env=env)
        self.assertEqual(code, status, out + err)
        # make adds a line of its own after a command that failed.
        err = [line for line in err if not line.startswith("make: ***")]
        refusals = [line for line in err if "release: refused:" in line]
        self.assertEqual(len(refusals), 1, err)
        self.assertEqual(err[-1], refusals[0], err)
        self.assertTrue(refusals[0].startswith("release: refused: "), err)
        self.assertIn(words, refusals[0])
        self.assertFalse(any(line.startswith("release: building") for line in out), out)
        self.assertEqual(listing(self.tmp), before)
        return out, err

    # --- paths -----------------------------------------------------------------

    def test_paths_a_tool_could_read_as_syntax_are_refused_first(self):
        # Each path setting with a character a shell, windres's sh or
        # OpenSSL's configuration would read; the file exists where one is
        # expected, so that no other check could refuse it first.
        odd = os.path.join(self.tmp, "odd")
        cases = [
            ("--key-file", "KEY_FILE", ";", "k;id.pem"),
            ("--key-file", "KEY_FILE", "$", "k$(id).pem"),
            ("--pkcs12", "PKCS12", "`", "c`id`.p12"),
            ("--pass-file", "PKCS12_PASS_FILE", "'", "p'ass.txt"),
            ("--sign-cert", "SIGN_CERT", '"', 'c"ert.pem'),
            ("--sign-ca", "SIGN_CA", "*", "ca*.pem"),
            ("--sample-token", "SAMPLE_TOKEN", "|", "to|ken"),
            ("--sample-sig", "SAMPLE_SIG", "&", "s&ig"),
            ("--monocypher-crate", "MONOCYPHER_CRATE", "<", "c<rate"),
            ("--pkcs11-module", "PKCS11_MODULE", "\n", "mod\nMODULE_PATH.so"),
            ("--pkcs11-engine", "PKCS11_ENGINE", "#", "eng#ine.so"),
            ("--key-file", "KEY_FILE", "\\", "k\\ey.pem"),
            ("--key-file", "KEY_FILE", "\t", "k\tey.pem"),
            ("--key-file", "KEY_FILE", "é", "clé.pem"),
        ]
        os.makedirs(odd)
        for option, setting, character, name in cases:
            with open(os.path.join(odd, name), "w") as f:
                f.write("x\n")
        try:
            for option, setting, character, name in cases:
                with self.subTest(option=option, character=character):
                    arguments = ([] if option == "--key-file" else self.key) + \
                        [option, os.path.join(odd, name)]
                    if option == "--sample-token":
                        arguments += ["--sample-sig", self.secret("signer.pem")]
                    self.assert_refused(RELEASE + arguments,
                                        f"{setting} holds {character!r}" if character.isprintable()
                                        else f"{setting} holds U+{ord(character):04X}")
            # OUT and the build root, refused before either is made.
            for option, setting in (("--out", "OUT"), ("--build-root", "BUILD_ROOT")):
                with self.subTest(option=option):
                    target = os.path.join(self.tmp, "x", "d$(touch\tPWNED)x")
                    command = RELEASE + self.key + ["--out", os.path.join(self.tmp, "o"),
                                                    "--build-root", os.path.join(self.tmp, "b"),
                                                    option, target]
                    before = listing(self.tmp)
                    status, out, err = run(command, cwd=ROOT)
                    self.assertEqual((status, len(err)), (1, 1), out + err)
                    self.assertIn(f"refused: {setting}", err[0])
                    self.assertIn("holds '$'", err[0])
                    self.assertEqual(listing(self.tmp), before)
        finally:
            shutil.rmtree(odd)

    def test_make_hands_a_path_over_as_one_word(self):
        marker = os.path.join(self.tmp, "PWNED")
        key = "KEY_FILE=" + self.secret("signer.pub.pem")
        cases = [
            ([key, f"OUT={self.tmp}/d$(touch\t{marker})x"], "OUT holds '$'"),
            ([key, f"OUT={self.tmp}/d`touch {marker}`x"], "OUT holds '`'"),
            ([f"KEY_FILE={self.tmp}/k';touch {marker};'.pem"], "KEY_FILE holds \"'\""),
            ([key, f"SIGN_CA={self.tmp}/c;touch {marker}"], "SIGN_CA holds ';'"),
            # Neither a tab made a space nor two spaces made one on the way.
            ([f"OUT={self.tmp}/d\tx"], "OUT holds U+0009"),
        ]
        env = make_env()
        for arguments, words in cases:
            with self.subTest(arguments=arguments):
                self.assert_refused(["make", "-s", "release"] + arguments, words, env=env,
                                    status=2)
                self.assertFalse(os.path.exists(marker))

    def test_a_repository_path_a_tool_could_misread_is_refused(self):
        odd = os.path.join(self.tmp, "re$(touch PWNED)po")
        copy_tracked_files(odd)
        try:
            self.assert_refused(RELEASE + self.key, "the repository's path holds '$'", cwd=odd)
            self.assertFalse(os.path.exists(os.path.join(odd, "PWNED")))
        finally:
            shutil.rmtree(odd)

    # --- a key set ------------------------------------------------------------------

    def test_a_key_set_other_key_that_does_not_stand_apart_is_refused(self):
        self.openssl("genpkey", "-algorithm", "ed25519", "-out", "next.pem")
        self.openssl("pkey", "-in", "next.pem", "-pubout", "-out", "next.pub.pem")
        with open(self.secret("test-key.der"), "wb") as f:
            f.write(bytes.fromhex(TEST_PRIVATE_KEY_PKCS8))
        self.openssl("pkey", "-inform", "DER", "-in", "test-key.der", "-pubout",
                     "-out", "test-key.pub.pem")
        with open(self.secret("token.txt"), "wb") as f:
            f.write(b"user=alice")
        for name in ("signer", "next"):
            self.openssl("pkeyutl", "-sign", "-rawin", "-inkey", f"{name}.pem",
                         "-in", "token.txt", "-out", f"{name}-token.sig")
        with open(self.secret("raw-next.key"), "wb") as f:
            f.write(self.public_key("next.pub.pem"))
        write_pem(self.secret("same-id.pub.pem"),
                  point_with_the_id_of(self.public_key("signer.pub.pem")))
        next_key = ["--other-key-file", self.secret("next.pub.pem")]
        role = ["--other-key-role", "next"]
        next_sample = ["--other-sample-token", self.secret("token.txt"),
                       "--other-sample-sig", self.secret("next-token.sig")]
        cases = [
            ("a role without the key", ["--other-key-role", "retiring"],
             "OTHER_KEY_ROLE= without OTHER_KEY_FILE"),
            ("the key without a role", next_key,
             "OTHER_KEY_FILE= needs OTHER_KEY_ROLE=next or OTHER_KEY_ROLE=retiring"),
            ("a role of neither kind", next_key + ["--other-key-role", "previous"],
             "(not OTHER_KEY_ROLE=previous)"),
            ("the current key twice",
             ["--other-key-file", self.secret("signer.pub.pem")] + role,
             "OTHER_KEY_FILE= holds the current key"),
            ("another key of the current key's id",
             ["--other-key-file", self.secret("same-id.pub.pem")] + role,
             "begins with the same 8 hex digits as the current key"),
            ("the test key", ["--other-key-file", self.secret("test-key.pub.pem")] + role,
             "RFC 8032 TEST 1"),
            ("raw bytes, not PEM", ["--other-key-file", self.secret("raw-next.key")] + role,
             "OTHER_KEY_FILE: Bad public key setting"),
            ("a sample signed by the current key", next_key + role
             + ["--other-sample-token", self.secret("token.txt"),
                "--other-sample-sig", self.secret("signer-token.sig")],
             "OTHER_SAMPLE_TOKEN's signature does not verify under the key of OTHER_KEY_FILE"),
            ("a sample without the key", next_sample, "are for OTHER_KEY_FILE="),
            ("a sample without its signature",
             next_key + role + next_sample[:2], "go together"),
        ]
        for name, options, words in cases:
            with self.subTest(name):
                _, err = self.assert_refused(RELEASE + self.key + options, words)
                if name == "another key of the current key's id":
                    self.assertNotIn(self.public_key("signer.pub.pem").hex()[:8], err[-1])
        # make takes the settings from the list the release tool gives it.
        self.assert_refused(["make", "-s", "release", "KEY_FILE=" + self.secret("signer.pub.pem"),
                             "OTHER_KEY_ROLE=next"], "OTHER_KEY_ROLE= without OTHER_KEY_FILE",
                            env=make_env(), status=2)

    @classmethod
    def public_key(cls, name):
        der = subprocess.check_output(["openssl", "pkey", "-pubin", "-in", cls.secret(name),
                                       "-outform", "DER"])
        return der[-32:]

    # --- the signing certificate and the time-stamp server -------------------------

    def test_certificates_that_cannot_sign_code_now_are_refused_before_building(self):
        cases = [
            ("a TLS server's, named Code Signing",
             self.certificate("server", "/O=Code Signing/CN=Code Signing", "server_auth",
                              "20200101000000Z", "20991231000000Z"),
             "is not for code signing: it has no codeSigning among its extended key usages "
             "(1.3.6.1.5.5.7.3.1)"),
            ("one without an extended key usage",
             self.certificate("no-eku", "/CN=Code Signing", "no_eku",
                              "20200101000000Z", "20991231000000Z"),
             "names no extended key usage"),
            ("one valid only from 2099",
             self.certificate("future", "/CN=Future signer", "code_signing",
                              "20990101000000Z", "20991231000000Z"),
             "not valid yet: from 2099-01-01 00:00:00Z"),
            ("an expired one",
             self.certificate("expired", "/CN=Past signer", "code_signing",
                              "20200101000000Z", "20210101000000Z"),
             "expired on 2021-01-01 00:00:00Z"),
        ]
        for name, options, words in cases:
            with self.subTest(name):
                self.assert_refused(RELEASE + self.key + options, words)

    def test_time_stamp_servers_that_grant_nothing_are_refused_before_building(self):
        cases = [
            ("a closed port", self.closed_url, None, "no answer"),
            ("a web page", self.server.url, "html",
             "not an RFC 3161 time-stamp reply"),
            ("HTTP 404", self.server.url, "404", "answered HTTP 404"),
            ("a time stamp of other data", self.server.url, "other",
             "a time stamp of other data"),
            ("not http", "ftp://127.0.0.1/tsa", None, "an http:// or https:// URL"),
            ("no host", "http:///tsa", None, "an http:// or https:// URL"),
        ]
        for name, url, mode, words in cases:
            with self.subTest(name):
                self.server.mode = mode
                _, err = self.assert_refused(
                    RELEASE + self.key + self.signed + ["--timestamp-url", url], words)
                self.assertIn(f"TIMESTAMP_URL={url}: ", err[-1])

    def test_a_time_stamp_server_that_grants_one_passes(self):
        self.server.mode = "granted"
        self.server.content_types.clear()
        timestamp.check_server(self.server.url)
        self.assertEqual(self.server.content_types, ["application/timestamp-query"])

    # --- samples and private keys ------------------------------------------------

    def test_private_keys_in_any_form_are_refused_naming_the_file(self):
        scratch = os.path.join(self.tmp, "scratch")
        copy_tracked_files(scratch)
        commit(scratch, "the tracked files")
        fixtures = self.private_key_fixtures()
        try:
            for path, data, words in fixtures:
                with self.subTest(path):
                    full = os.path.join(scratch, path)
                    os.makedirs(os.path.dirname(full), exist_ok=True)
                    if data is LINK:
                        os.symlink("verify_token.py", full)
                    else:
                        with open(full, "wb") as f:
                            f.write(data)
                    commit(scratch, "a key")
                    if not words.startswith(("is ", "holds PEM")):
                        words = "holds what looks like " + words
                    self.assert_refused(RELEASE + self.key, f"{path} {words}", cwd=scratch)
                    git(scratch, "reset", "-q", "--hard", "HEAD~1")
        finally:
            shutil.rmtree(scratch)

    def private_key_fixtures(self):
        """(path under the repository, bytes, what the refusal calls it); the
        refusals that are not about keys too."""
        s = self.secrets
        self.openssl("genpkey", "-algorithm", "ed25519", "-outform", "DER", "-out", "k8.der")
        self.openssl("genpkey", "-algorithm", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                     "-out", "ec.pem")
        self.openssl("ec", "-in", "ec.pem", "-outform", "DER", "-out", "ec.der")
        self.openssl("genrsa", "-traditional", "-out", "rsa.pem", "1024")
        self.openssl("rsa", "-in", "rsa.pem", "-traditional", "-outform", "DER", "-out", "rsa.der")
        self.openssl("pkcs8", "-topk8", "-in", "signer.pem", "-v2", "aes-256-cbc",
                     "-passout", "pass:x", "-outform", "DER", "-out", "enc.der")
        self.openssl("pkcs8", "-topk8", "-in", "signer.pem", "-v2", "aes-256-cbc",
                     "-passout", "pass:x", "-out", "enc.pem")
        def read(name):
            with open(os.path.join(s, name), "rb") as f:
                return f.read()
        indented = b"".join(b"    " + line + b"\n"
                            for line in read("signer.pem").splitlines())
        pfx = read("ca/code-signing.p12")
        fixtures = [
            ("examples/csharp/client.pfx", pfx, "a PKCS#12 (PFX) file"),
            ("examples/python/settings.json",
             b'{"name": "demo", "pfx": "' + base64.b64encode(pfx) + b'"}\n',
             "a PKCS#12 (PFX) file, in base64"),
            ("examples/python/signer.py",
             b'KEY = """\n' + indented + b'"""\n', "a PEM private key"),
            ("examples/vba/Key.bas", b"' " + read("enc.pem").replace(b"\n", b"\n' "),
             "a PEM private key"),
            ("examples/python/key.jwk",
             b'[{"kty": "OKP", "crv": "Ed25519",\n  "x": "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo",'
             b'\n  "d": "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A"}]\n',
             "a JSON Web Key"),
            ("examples/csharp/Jwk.cs",
             b'var jwk = "{\\"kty\\":\\"OKP\\",\\"crv\\":\\"Ed25519\\",\\"d\\":\\"nWGx\\"}";\n',
             "a JSON Web Key"),
            ("examples/vba/key.der", read("k8.der"), "a PKCS#8 private key"),
            ("examples/vba/key.p8", read("enc.der"), "an encrypted PKCS#8 private key"),
            ("examples/vba/ec.der", read("ec.der"), "an EC private key"),
            ("examples/vba/rsa.der", read("rsa.der"), "an RSA or DSA private key"),
            ("examples/vba/id.ppk",
             b"PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\n", "a PuTTY private key"),
            ("examples/python/link.py", LINK, "is a symbolic link"),
            ("examples/python/quorvel.dll", b"MZ\x90\x00" + bytes(60), "is a Windows program"),
            ("examples/csharp/ca.pem", read("ca/ca.pem"), "holds PEM data"),
        ]
        if shutil.which("ssh-keygen"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "",
                            "-f", os.path.join(s, "id_ed25519")], check=True)
            fixtures.append(("examples/id_ed25519", read("id_ed25519"),
                             "a PEM private key"))
            # Its base64 body alone, as pasted into a sample.
            body = b"".join(read("id_ed25519").splitlines()[1:-1])
            fixtures.append(("examples/python/ssh.txt", body, "an OpenSSH private key"))
        return fixtures

    def test_what_is_not_a_private_key_passes_the_package_scan(self):
        # The package holds certificates, a CMS signature and public keys.
        folder = os.path.join(self.tmp, "package")
        os.makedirs(os.path.join(folder, "x64"))
        self.openssl("cms", "-sign", "-binary", "-in", "signer.pub.pem", "-signer",
                     "ca/code-signing.pem", "-inkey", "ca/code-signing.key", "-outform",
                     "DER", "-out", os.path.join(folder, "SHA256SUMS.p7s"))
        self.openssl("x509", "-in", "ca/ca.pem", "-outform", "DER", "-out",
                     os.path.join(folder, "ca.der"))
        shutil.copy(self.secret("ca/code-signing.pem"), os.path.join(folder, "signer.pem"))
        shutil.copy(self.secret("signer.pub.pem"), os.path.join(folder, "key.pem"))
        with open(os.path.join(folder, "x64", "public.jwk"), "w") as f:
            f.write('{"kty":"OKP","crv":"Ed25519","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"}')
        try:
            package.refuse_private_keys_in(folder)
            shutil.copy(self.secret("signer.pem"), os.path.join(folder, "x64", "oops.txt"))
            with self.assertRaisesRegex(Refused,
                                        r"^x64/oops.txt holds what looks like a PEM private key"):
                package.refuse_private_keys_in(folder)
        finally:
            shutil.rmtree(folder)

    def test_samples_come_from_the_last_commit(self):
        scratch = os.path.join(self.tmp, "scratch-edit")
        copy_tracked_files(scratch)
        commit(scratch, "the tracked files")
        sample = "examples/python/verify_token.py"
        committed = git(scratch, "show", f"HEAD:{sample}")
        with open(os.path.join(scratch, sample), "ab") as f:
            f.write(b"\nKEY = '-----BEGIN PRIVATE KEY-----'\n")
        try:
            # The edit, a private key, is neither read nor shipped: the
            # release goes on until the time-stamp server stops it.
            out, _ = self.assert_refused(
                RELEASE + self.key + self.signed + ["--timestamp-url", self.closed_url],
                "TIMESTAMP_URL=", cwd=scratch)
            said = [line for line in out if "changed since the last commit" in line]
            self.assertEqual(len(said), 1, out)
            self.assertIn(sample, said[0])
            with mock.patch.object(samples, "ROOT", scratch), \
                    contextlib.redirect_stdout(io.StringIO()):
                shipped = dict(samples.sample_files())
            self.assertEqual(shipped[sample], committed)
        finally:
            shutil.rmtree(scratch)

    # --- into place ------------------------------------------------------------------

    def test_a_signal_during_the_renames_waits_until_the_package_is_in_place(self):
        def renaming_with_a_signal(when):
            real = os.rename
            calls = []

            def rename(source, target):
                calls.append(target)
                if len(calls) == when:
                    interrupt()
                real(source, target)
            return rename

        # Renames: the old zip and folder aside, then the new zip and folder.
        for when in (1, 2, 3, 4):
            with self.subTest(rename=when):
                work, out, name = self.package_to_move()
                with mock.patch.object(package.os, "rename", renaming_with_a_signal(when)):
                    package.move_into_place(work, name, out, replace=True)
                # Still held: the package is complete before anything else.
                with open(os.path.join(out, name, "README.txt")) as f:
                    self.assertEqual(f.read(), "new\n")
                self.assertEqual(processes.release_held_signals(), ["SIGTERM"])
                self.assertEqual(processes.release_held_signals(), [])

    def test_main_says_what_is_in_out(self):
        cases = [
            # (signal sent before the renames, during them, what main says, status)
            (True, False, "interrupted; nothing written", 130, "old\n"),
            (False, True, "SIGTERM came while the package was put in place", 0, "new\n"),
        ]
        for before, during, words, status, readme in cases:
            with self.subTest(before=before, during=during):
                work, out, name = self.package_to_move()

                def fake_release(args):
                    if before:
                        interrupt()
                    real = os.rename

                    def rename(source, target):
                        if during:
                            interrupt()
                        real(source, target)
                    with mock.patch.object(package.os, "rename", rename):
                        package.move_into_place(work, name, out, replace=True)
                    return os.path.join(out, name)

                stdout, stderr = io.StringIO(), io.StringIO()
                handlers = {s: signal.getsignal(s) for s in (signal.SIGTERM, signal.SIGHUP)}
                try:
                    with mock.patch.object(release_tool, "release", fake_release), \
                            mock.patch.object(release_tool, "parse_arguments", lambda a: a), \
                            contextlib.redirect_stdout(stdout), \
                            contextlib.redirect_stderr(stderr):
                        code = release_tool.main([])
                finally:
                    for signum, handler in handlers.items():
                        signal.signal(signum, handler)
                said = stdout.getvalue() + stderr.getvalue()
                self.assertEqual(code, status, said)
                self.assertIn(words, said)
                if during:
                    self.assertNotIn("nothing written", said)
                with open(os.path.join(out, name, "README.txt")) as f:
                    self.assertEqual(f.read(), readme)

    def package_to_move(self):
        """A work folder with a new package and zip, and OUT with old ones."""
        base = tempfile.mkdtemp(dir=self.tmp)
        work, out, name = os.path.join(base, "work"), os.path.join(base, "out"), "pkg"
        for folder, text in ((work, "new\n"), (out, "old\n")):
            os.makedirs(os.path.join(folder, name))
            with open(os.path.join(folder, name, "README.txt"), "w") as f:
                f.write(text)
            with open(os.path.join(folder, name + ".zip"), "w") as f:
                f.write(text)
        self.addCleanup(shutil.rmtree, base)
        return work, out, name

    # --- throwaway-ca.sh ------------------------------------------------------------

    def test_throwaway_ca_takes_the_names_a_rehearsal_shows(self):
        folder = os.path.join(self.tmp, "named-ca")
        status, _, err = run([CA_SCRIPT, "--org", "Müller & Söhne, Ltd.", "--cn",
                              "Gatekeeper signing", "--ca-cn", "Rehearsal CA", folder])
        self.assertEqual(status, 0, err)
        names = {}
        for which, certificate in (("subject", "code-signing.pem"), ("issuer", "code-signing.pem"),
                                   ("ca", "ca.pem")):
            field = "-issuer" if which == "issuer" else "-subject"
            names[which] = subprocess.check_output(
                ["openssl", "x509", "-in", os.path.join(folder, certificate), "-noout", field,
                 "-nameopt", "RFC2253,utf8,-esc_msb"]).decode().strip()
        self.assertEqual(names, {
            "subject": "subject=CN=Gatekeeper signing,O=Müller & Söhne\\, Ltd.",
            "issuer": "issuer=CN=Rehearsal CA", "ca": "subject=CN=Rehearsal CA"})
        refused = [
            (["--cn", "Acme/CN=Other"], "no / = + \\"),
            (["--org", "Acme=x"], "no / = + \\"),
            (["--cn", "Acme\\x"], "no / = + \\"),
            (["--cn", "Acme+CN=x"], "no / = + \\"),
            (["--org", "Acme\nLtd"], "no / = + \\"),
            (["--org", "Acme\x1bLtd"], "no / = + \\"),
            (["--cn", ""], "empty"),
            (["--cn", "x" * 65], "more than 64"),
            (["--ca-cn", "Another CA"], "ca.pem exists"),
        ]
        for arguments, words in refused:
            with self.subTest(arguments=arguments):
                before = listing(folder)
                status, out, err = run([CA_SCRIPT] + arguments + [folder, "second"])
                self.assertEqual((status, out), (2, []), err)
                self.assertIn(words, " ".join(err))
                self.assertEqual(listing(folder), before)


LINK = object()


def make_env():
    """The environment of a user's own make: under `make test` the outer
    make's settings (MAKEFLAGS, MAKELEVEL) would reach this one and change
    its words."""
    return {k: v for k, v in os.environ.items()
            if k not in ("MAKEFLAGS", "MAKELEVEL", "MFLAGS", "MAKEOVERRIDES")}


def point_with_the_id_of(key):
    """A curve point (decoded by the reference of tests/reference) whose
    encoding begins with key's first 4 bytes, its key id: y with the same
    low 32 bits."""
    y = int.from_bytes(key, "little") & (2**255 - 1)
    while True:
        y += 1 << 32
        encoding = (y % ed25519_ref.P).to_bytes(32, "little")
        if encoding[:4] == key[:4] and ed25519_ref.decode_point(encoding) is not None:
            return encoding


def write_pem(path, key):
    with open(path, "w") as f:
        f.write("-----BEGIN PUBLIC KEY-----\n"
                + base64.b64encode(SPKI_PREFIX + key).decode()
                + "\n-----END PUBLIC KEY-----\n")


def interrupt():
    """SIGTERM as kill sends it to the release, which has one thread; here
    to this thread, since the time-stamp server runs threads of its own."""
    signal.pthread_kill(threading.get_ident(), signal.SIGTERM)


def git(folder, *arguments):
    return subprocess.run(["git", "-C", folder] + list(arguments), check=True,
                          capture_output=True).stdout


def commit(folder, message):
    git(folder, "add", "-A", "--force")
    git(folder, "-c", "user.name=test", "-c", "user.email=test@invalid", "commit", "-q",
        "-m", message)


def copy_tracked_files(destination):
    """The files git tracks in this tree, as they are, in a new repository."""
    tracked = subprocess.check_output(["git", "-C", ROOT, "ls-files", "-z"]).split(b"\0")
    for path in (p.decode() for p in tracked if p):
        if os.path.isfile(os.path.join(ROOT, path)):
            os.makedirs(os.path.dirname(os.path.join(destination, path)), exist_ok=True)
            shutil.copy2(os.path.join(ROOT, path), os.path.join(destination, path))
    git(destination, "init", "-q")


if __name__ == "__main__":
    unittest.main(verbosity=2)
