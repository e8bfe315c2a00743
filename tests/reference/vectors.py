"""The public Ed25519 vectors in tests/data, read in one place for every
test: RFC 8032's (whose TEST 1 key is the one built into test builds),
Wycheproof's, and C2SP's CCTV with the verdict its flags give under the
library's rule."""

import hashlib
import json
import os

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "data")

# The upstream files' SHA-256 (tests/data/README.md names the commits): a
# suite edited here by accident would no longer be the one published.
UPSTREAM_SHA256 = {
    ("wycheproof", "ed25519_test.json"):
        "496a1ecd43c48c74355ee170a498064e4b1c89162b84c0322352450f1fce34e9",
    ("cctv", "ed25519vectors.json"):
        "b38e84caf3e7e89170ff520292dbeae421b0a794c27408ce5ce973018fe3d7f9",
}


def load_json(*path):
    with open(os.path.join(DATA, *path), "rb") as f:
        data = f.read()
    if hashlib.sha256(data).hexdigest() != UPSTREAM_SHA256[path]:
        raise ValueError("%s is not the upstream file" % os.path.join(*path))
    return json.loads(data.decode("utf-8"))


def rfc8032_vectors():
    """Section 7.1's vectors as dicts: name, seed, public_key, message,
    signature."""
    vectors = []
    with open(os.path.join(DATA, "rfc8032_ed25519.txt"), encoding="ascii") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            name, seed, pub, msg, sig = line.split()
            vectors.append({
                "name": name,
                "seed": bytes.fromhex(seed),
                "public_key": bytes.fromhex(pub),
                "message": b"" if msg == "-" else bytes.fromhex(msg),
                "signature": bytes.fromhex(sig),
            })
    return vectors


# RFC 8032 TEST 1, whose private key is published: the key of test builds.
_TEST_1 = rfc8032_vectors()[0]
assert _TEST_1["name"] == "TEST_1"
TEST_SECRET = _TEST_1["seed"]
TEST_KEY = _TEST_1["public_key"]
TEST_KEY_HEX = TEST_KEY.hex()


def cctv_verdict(flags):
    """Every CCTV vector is valid under the most lenient rule (cofactored,
    non-canonical encodings accepted, k over the bytes as given) except those
    flagged reencoded_k, whose k was hashed over canonical re-encodings. The
    library's rule is that lenient rule, so such a vector fails exactly when
    k matters: unless A is of small order, where [8][k]A vanishes for any k."""
    return "reencoded_k" not in flags or "low_order_A" in flags


def cctv_vectors():
    """CCTV's vectors as dicts: number, key, message, signature, flags and
    the expected verdict."""
    vectors = []
    for v in load_json("cctv", "ed25519vectors.json"):
        flags = set(v["flags"] or ())
        vectors.append({
            "number": v["number"],
            "key": bytes.fromhex(v["key"]),
            "message": v["msg"].encode(),
            "signature": bytes.fromhex(v["sig"]),
            "flags": flags,
            "expected": cctv_verdict(flags),
        })
    return vectors
