"""Just enough DER to read a certificate's extended key usage and validity,
and to tell a private key or a PKCS#12 file from other data. Strict: a
length that runs past its data is no DER, and reading stops there."""

import calendar
import time

SEQUENCE, INTEGER, OCTET_STRING, OID = 0x30, 0x02, 0x04, 0x06
UTC_TIME, GENERALIZED_TIME = 0x17, 0x18
CONTEXT_3 = 0xA3


class NotDer(ValueError):
    pass


def element(data, offset=0):
    """(tag, contents, end) of the element at offset."""
    if offset + 2 > len(data):
        raise NotDer("truncated")
    tag, first = data[offset], data[offset + 1]
    if tag & 0x1F == 0x1F:
        raise NotDer("multi-byte tag")
    start = offset + 2
    if first < 0x80:
        length = first
    else:
        count = first & 0x7F
        if count == 0 or count > 4 or start + count > len(data):
            raise NotDer("bad length")
        length = int.from_bytes(data[start:start + count], "big")
        start += count
    end = start + length
    if end > len(data):
        raise NotDer("length past the data")
    return tag, data[start:end], end


def children(contents):
    """The elements a constructed element holds, as (tag, contents)."""
    found, offset = [], 0
    while offset < len(contents):
        tag, value, offset = element(contents, offset)
        found.append((tag, value))
    return found


def whole(data):
    """The one element data is, or NotDer if anything is left over."""
    tag, value, end = element(data)
    if end != len(data):
        raise NotDer("data after the element")
    return tag, value


def oid_text(contents):
    if not contents:
        raise NotDer("empty OID")
    first = contents[0]
    parts = [min(first // 40, 2), first - 40 * min(first // 40, 2)]
    value = 0
    for byte in contents[1:]:
        value = (value << 7) | (byte & 0x7F)
        if not byte & 0x80:
            parts.append(value)
            value = 0
    return ".".join(map(str, parts))


def small_integer(tag, contents):
    return int.from_bytes(contents, "big", signed=True) if tag == INTEGER and contents else None


# --- certificates ---------------------------------------------------------------

EXTENDED_KEY_USAGE = "2.5.29.37"


def tbs_fields(certificate):
    """The TBSCertificate's elements, with the optional [0] version removed."""
    tag, cert = whole(certificate)
    if tag != SEQUENCE:
        raise NotDer("not a certificate")
    tag, tbs = children(cert)[0]
    if tag != SEQUENCE:
        raise NotDer("not a certificate")
    fields = children(tbs)
    return fields[1:] if fields and fields[0][0] == 0xA0 else fields


def extended_key_usage(certificate):
    """The OIDs of the certificate's extended key usage extension, or None
    when it has none."""
    for tag, value in tbs_fields(certificate):
        if tag != CONTEXT_3:
            continue
        (sequence_tag, extensions), = children(value)
        for _, extension in children(extensions):
            parts = children(extension)
            if parts[0][0] == OID and oid_text(parts[0][1]) == EXTENDED_KEY_USAGE:
                octets = parts[-1]
                if octets[0] != OCTET_STRING:
                    raise NotDer("extension without its value")
                tag, usages = whole(octets[1])
                return [oid_text(v) for t, v in children(usages) if t == OID]
    return None


def parse_time(tag, contents):
    text = contents.decode("ascii")
    if tag == UTC_TIME:
        year = int(text[:2])
        text = ("19" if year >= 50 else "20") + text
    elif tag != GENERALIZED_TIME:
        raise NotDer("not a time")
    if len(text) != 15 or not text.endswith("Z"):
        raise NotDer("a time not in UTC to the second")
    return calendar.timegm(time.strptime(text, "%Y%m%d%H%M%SZ"))


def validity(certificate):
    """(notBefore, notAfter) as seconds since the epoch."""
    fields = tbs_fields(certificate)
    # serialNumber, signature, issuer, validity, ...
    tag, value = fields[3]
    if tag != SEQUENCE:
        raise NotDer("no validity")
    (t1, v1), (t2, v2) = children(value)
    return parse_time(t1, v1), parse_time(t2, v2)
