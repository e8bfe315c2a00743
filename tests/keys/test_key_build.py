"""The key setting through a real configure and build of the native library.

    python3 -m tests.keys.test_key_build --cmake <cmake> \
        --crate <monocypher-sys-4.0.2.crate> --scratch <scratch dir>

Run by ctest from tests/keys/CMakeLists.txt. Keys are made by OpenSSL, and the key
a build holds is asked of the built library itself (Qv_GetPublicKey32).
"""

import argparse
import os
import shutil
import subprocess
import sys
import unittest

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir)
CMAKE = "cmake"
CRATE = ""
SCRATCH = ""

# The secret key of RFC 8032 section 7.1 TEST 3: 32 bytes that also decode
# as a curve point, so a check of the point cannot tell them from a key.
RFC8032_TEST3_SECRET = \
    "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7"

# `openssl pkey -pubout` of RFC 8032 section 7.1 TEST 1's key.
RFC8032_TEST1_PUBLIC_PEM = (
    b"-----BEGIN PUBLIC KEY-----\n"
    b"MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
    b"-----END PUBLIC KEY-----\n")


def openssl(*args):
    return subprocess.run(["openssl", *args], check=True,
                          capture_output=True).stdout


def run(*args, check=True):
    r = subprocess.run(list(args), capture_output=True, text=True)
    if check and r.returncode != 0:
        raise AssertionError(f"{args} failed:\n{r.stdout}{r.stderr}")
    return r


def built_in_key(library):
    # In a process of its own: a process loads a library path only once.
    ask = ("import ctypes, sys\n"
           "key = (ctypes.c_uint8 * 32)()\n"
           "assert ctypes.CDLL(sys.argv[1]).Qv_GetPublicKey32(key) == 1\n"
           "print(bytes(key).hex())\n")
    return run(sys.executable, "-c", ask, library).stdout.strip()


class KeyBuildTest(unittest.TestCase):
    def scratch(self, name):
        path = os.path.join(SCRATCH, name)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        return path

    def configure(self, build, *options, check=True):
        return run(CMAKE, "-S", SOURCE, "-B", build, "-G", "Ninja",
                   "-DCMAKE_BUILD_TYPE=Release",
                   f"-DQUORVEL_MONOCYPHER_CRATE={CRATE}", *options, check=check)

    def new_public_key(self, directory, name):
        """A fresh key pair's public half as PEM, and its 64 hex digits."""
        private = os.path.join(directory, name + ".private.pem")
        with open(private, "wb") as f:
            f.write(openssl("genpkey", "-algorithm", "ed25519"))
        public = os.path.join(directory, name + ".pem")
        with open(public, "wb") as f:
            f.write(openssl("pkey", "-in", private, "-pubout"))
        der = openssl("pkey", "-in", private, "-pubout", "-outform", "DER")
        return public, der[-32:].hex()

    def test_build_follows_the_key_file_content_not_its_time_stamp(self):
        top = self.scratch("key-file-change")
        build = os.path.join(top, "build")
        old_pem, old_key = self.new_public_key(top, "old")
        new_pem, new_key = self.new_public_key(top, "new")
        key_file = os.path.join(top, "signer.pub.pem")
        library = os.path.join(build, "libquorvel.so")

        os.symlink(old_pem, key_file)
        self.configure(build, f"-DQUORVEL_PUBLIC_KEY_FILE={key_file}")
        run(CMAKE, "--build", build, "--target", "quorvel")
        self.assertEqual(built_in_key(library), old_key)

        # Nothing changed: the library is not built again.
        before = os.stat(library).st_mtime_ns
        run(CMAKE, "--build", build, "--target", "quorvel")
        self.assertEqual(os.stat(library).st_mtime_ns, before)

        # A key rotation with files older than the build: the link
        # re-pointed, then a copy that keeps its stamp (cp -p) moved over it.
        long_ago = (946684800, 946684800)  # 2000-01-01
        os.utime(new_pem, long_ago)
        os.utime(old_pem, long_ago)
        os.remove(key_file)
        os.symlink(new_pem, key_file)
        run(CMAKE, "--build", build, "--target", "quorvel")
        self.assertEqual(built_in_key(library), new_key)

        shutil.copy2(old_pem, key_file + ".new")
        os.replace(key_file + ".new", key_file)
        run(CMAKE, "--build", build, "--target", "quorvel")
        self.assertEqual(built_in_key(library), old_key)

    def test_a_test_key_put_in_the_file_of_an_own_key_build_is_refused(self):
        # Configure set the version resource and the install check for a key
        # of one's own: a published key in the file since stops the build.
        top = self.scratch("test-key-in-file")
        build = os.path.join(top, "build")
        own_pem, own_key = self.new_public_key(top, "own")
        key_file = os.path.join(top, "signer.pub.pem")
        library = os.path.join(build, "libquorvel.so")
        shutil.copy(own_pem, key_file)
        self.configure(build, f"-DQUORVEL_PUBLIC_KEY_FILE={key_file}")
        run(CMAKE, "--build", build, "--target", "quorvel")

        with open(key_file, "wb") as f:
            f.write(RFC8032_TEST1_PUBLIC_PEM)
        r = run(CMAKE, "--build", build, "--target", "quorvel", check=False)
        self.assertNotEqual(r.returncode, 0)
        output = " ".join((r.stdout + r.stderr).split())
        self.assertIn("published test key of RFC 8032 TEST 1", output)
        self.assertIn("configure again", output)
        self.assertEqual(built_in_key(library), own_key)

    def test_raw_seed_refused_for_release_and_never_written(self):
        top = self.scratch("raw-seed-release")
        build = os.path.join(top, "build")
        seed_file = os.path.join(top, "signer.key")
        with open(seed_file, "wb") as f:
            f.write(bytes.fromhex(RFC8032_TEST3_SECRET))
        seed = RFC8032_TEST3_SECRET
        cases = [
            ("raw file", [f"-DQUORVEL_PUBLIC_KEY_FILE={seed_file}"]),
            ("hex digits", [f"-DQUORVEL_PUBLIC_KEY={seed}"]),
        ]
        for name, options in cases:
            with self.subTest(name):
                shutil.rmtree(build, ignore_errors=True)
                r = self.configure(build, "-DQUORVEL_REQUIRE_KEY=ON", *options,
                                   check=False)
                self.assertNotEqual(r.returncode, 0)
                output = r.stdout + r.stderr
                self.assertIn("PEM public key", " ".join(output.split()))
                self.assertNotIn(seed, output.lower())
                self.assert_nowhere_in(build, bytes.fromhex(seed))

    def test_raw_key_not_shown_by_a_development_build(self):
        top = self.scratch("raw-key-development")
        seed_file = os.path.join(top, "signer.key")
        with open(seed_file, "wb") as f:
            f.write(bytes.fromhex(RFC8032_TEST3_SECRET))
        r = self.configure(os.path.join(top, "build"),
                           f"-DQUORVEL_PUBLIC_KEY_FILE={seed_file}")
        self.assertIn("not shown", r.stdout)
        self.assertNotIn(RFC8032_TEST3_SECRET, (r.stdout + r.stderr).lower())
        cache = os.path.join(top, "build", "CMakeCache.txt")
        with open(cache) as f:
            self.assertNotIn(RFC8032_TEST3_SECRET, f.read().lower())

    def assert_nowhere_in(self, tree, secret):
        forms = [secret.hex().encode(), secret.hex().upper().encode(), secret]
        for directory, _, files in os.walk(tree):
            for name in files:
                path = os.path.join(directory, name)
                with open(path, "rb") as f:
                    content = f.read()
                for form in forms:
                    self.assertNotIn(form, content, path)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--crate", required=True)
    parser.add_argument("--scratch", required=True)
    args, rest = parser.parse_known_args()
    CMAKE, CRATE, SCRATCH = args.cmake, args.crate, args.scratch
    unittest.main(argv=sys.argv[:1] + rest, verbosity=2)
