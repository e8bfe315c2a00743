"""Asks a time-stamp server for one RFC 3161 time stamp before anything is
built, as osslsigncode -ts will ask it for each signature: a server that
does not answer, or answers something else, is found in seconds rather than
after every build."""

import os
import re
import subprocess
import tempfile
import urllib.error
import urllib.parse
import urllib.request

TIMEOUT_SECONDS = 30
MAX_REPLY = 1 << 20


class NoTimeStamp(Exception):
    """Why the server gives no time stamp; one line."""


def checked_url(url):
    """The URL if it is one osslsigncode can post to: http or https, with a
    host, and no spaces or control characters."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme not in ("http", "https") or not parts.hostname:
        raise NoTimeStamp("an http:// or https:// URL of an RFC 3161 server is needed")
    if re.search(r"[\x00-\x20\x7f]", url):
        raise NoTimeStamp("holds a space or a control character")
    return url


def openssl(*arguments):
    result = subprocess.run(["openssl"] + list(arguments), capture_output=True,
                            stdin=subprocess.DEVNULL)
    return result.returncode, result.stdout.decode(errors="replace")


def post(url, request):
    http = urllib.request.Request(url, data=request, method="POST", headers={
        "Content-Type": "application/timestamp-query",
        "Accept": "application/timestamp-reply"})
    try:
        with urllib.request.urlopen(http, timeout=TIMEOUT_SECONDS) as reply:
            return reply.read(MAX_REPLY + 1)
    except urllib.error.HTTPError as e:
        raise NoTimeStamp(f"answered HTTP {e.code} {e.reason}") from None
    except (urllib.error.URLError, OSError) as e:
        reason = getattr(e, "reason", e)
        raise NoTimeStamp(f"no answer ({reason})") from None


def imprint_and_nonce(text):
    """The hashed message and the nonce, as OpenSSL's text shows them."""
    imprint = re.search(r"Message data:\n((?:\s+[0-9a-f]{4} - .*\n)+)", text)
    nonce = re.search(r"^Nonce: (\S+)", text, re.M)
    return (imprint.group(1) if imprint else None, nonce.group(1) if nonce else None)


def check_server(url):
    """Refuses (NoTimeStamp) unless url grants an RFC 3161 time stamp on a
    SHA-256 imprint, for this request's imprint and nonce."""
    checked_url(url)
    with tempfile.TemporaryDirectory(prefix="quorvel-tsa-") as folder:
        data, query, reply = (os.path.join(folder, n) for n in ("data", "query.tsq", "reply.tsr"))
        with open(data, "wb") as f:
            f.write(os.urandom(32))
        status, _ = openssl("ts", "-query", "-data", data, "-sha256", "-cert", "-out", query)
        if status != 0:
            raise NoTimeStamp("openssl ts -query failed")
        with open(query, "rb") as f:
            answer = post(url, f.read())
        if len(answer) > MAX_REPLY:
            raise NoTimeStamp("answered more than a time stamp")
        with open(reply, "wb") as f:
            f.write(answer)
        status, reply_text = openssl("ts", "-reply", "-in", reply, "-text")
        if status != 0:
            raise NoTimeStamp("answered something that is not an RFC 3161 time-stamp reply")
        granted = re.search(r"^Status: (.*)$", reply_text, re.M)
        if not granted or not granted.group(1).startswith("Granted"):
            raise NoTimeStamp("did not grant the time stamp asked for ("
                              + (granted.group(1).strip() if granted else "no status") + ")")
        _, query_text = openssl("ts", "-query", "-in", query, "-text")
        if imprint_and_nonce(reply_text) != imprint_and_nonce(query_text):
            raise NoTimeStamp("answered with a time stamp of other data")
