/*
 * quorvel: check that a token carries a valid Ed25519 signature.
 *
 * The library trusts one signer. Its Ed25519 public key (RFC 8032) is fixed
 * when the library is built; a host cannot pass another key or change it at
 * run time. A host hands over a token (a NUL-terminated byte string) and the
 * 64-byte signature that came with it, as bytes or as 128 hex digits, and
 * gets one bit back. The library also offers an unkeyed BLAKE2b-256 digest
 * (RFC 7693) of any byte buffer.
 *
 * Rules shared by every function:
 *   - The result is 1 (done; for the two checks: the signature is valid) or
 *     0 (anything else). No other value is ever returned, and there is no
 *     error code, last-error value, exception, log or diagnostic.
 *   - Buffers have the fixed sizes below; sizes are never passed. Inputs are
 *     only read. An output buffer is written only when the result is 1; on 0
 *     it is left exactly as it was.
 *   - A null pointer argument (or a negative digest length) gives 0 at once,
 *     before anything is read or written.
 *   - No state, no allocation, no I/O. Any thread may call any function at
 *     any time; a call uses only its arguments, its own stack (a few KiB at
 *     most) and read-only constants. There is nothing to set up or release.
 *
 * On 32-bit Windows the library is quorvel.dll and the functions use the
 * __stdcall convention, exported as _Qv_Blake2b_32@12 (ordinal 1),
 * _Qv_GetPublicKey32@4 (2), _Qv_VerifyTokenHex@8 (3) and
 * _Qv_VerifyTokenStr@8 (4). On 64-bit Windows each machine has a quorvel.dll
 * of its own, x64 (loaded by x64 and ARM64EC processes) and ARM64 (native
 * ARM64 processes), with that machine's one calling convention and the plain
 * names at the same ordinals. Elsewhere (libquorvel.so on Linux) too they are
 * plain C functions under their plain names, and nothing else is exported.
 * The declarations below are right for each.
 */
#ifndef QUORVEL_H
#define QUORVEL_H

#include <stdint.h>

#define QV_PUBLIC_KEY_SIZE      32  /* bytes of an Ed25519 public key */
#define QV_SIGNATURE_SIZE       64  /* bytes of a signature: R then S */
#define QV_SIGNATURE_HEX_DIGITS 128 /* hex digits of a signature as text */
#define QV_DIGEST_SIZE          32  /* bytes of a BLAKE2b-256 digest */

#if defined(_WIN32) && !defined(_WIN64)
#  define QV_CALL __stdcall
#else
#  define QV_CALL
#endif

#if defined(QUORVEL_BUILDING) && !defined(_WIN32)
#  define QV_API __attribute__((visibility("default")))
#else
#  define QV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Copies the built-in public key (32 bytes, RFC 8032 encoding) to key_out.
 * key_out needs no alignment and gets no terminator.
 * Returns 1, or 0 if key_out is null.
 */
QV_API int32_t QV_CALL Qv_GetPublicKey32(uint8_t *key_out);

/*
 * Checks signature (64 bytes: R, then S little-endian) against the token
 * under the built-in key. The message is the token's bytes before its first
 * NUL, exactly as they are: no trimming, no conversion, the NUL not
 * included. An empty token is the empty message.
 *
 * A signature is valid when S < L, R and the key decode to curve points
 * (an encoded y of p or more is taken modulo p), and the cofactored
 * equation [8][S]B = [8]R + [8][k]A holds with k = SHA-512(R || A || M)
 * mod L, R and A hashed as given. Every signature an honest RFC 8032 signer
 * makes is valid.
 *
 * Returns 1 if the signature is valid, 0 if a pointer is null or it is not.
 */
QV_API int32_t QV_CALL Qv_VerifyTokenStr(const char *token, const uint8_t *signature);

/*
 * As Qv_VerifyTokenStr, with the signature given as text: its first 128
 * characters must be hex digits (0-9, a-f, A-F, cases freely mixed), two per
 * byte, high digit first, byte 0 first. Characters after the 128th are never
 * read, so the text may go on (a line end, more text). Reading stops at the
 * first character that is not a digit, so a short text's NUL ends it.
 *
 * Returns 1 if the signature is valid for the token; 0 if a pointer is null,
 * the text does not start with 128 hex digits (a 0x prefix, spaces or
 * colons included), or the signature is not valid.
 */
QV_API int32_t QV_CALL Qv_VerifyTokenHex(const char *token, const char *signature_text);

/*
 * Writes the unkeyed BLAKE2b digest of data[0 .. length-1] with a digest
 * length of 32 bytes (RFC 7693; not the first half of BLAKE2b-512) to
 * digest_out.
 *
 * Returns 1, or 0 if data or digest_out is null (even when length is 0) or
 * length is negative.
 */
QV_API int32_t QV_CALL Qv_Blake2b_32(const uint8_t *data, int32_t length, uint8_t *digest_out);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_H */
