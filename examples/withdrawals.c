/*
 * withdrawals: verify_token's host, which also honours the vendor's list of
 * withdrawn tokens (docs/withdrawals.md has the format and its limits).
 *
 *   withdrawals LIST LIST_SIGNATURE_FILE STATE_FILE TOKEN TOKEN_SIGNATURE_HEX
 *
 * LIST and LIST_SIGNATURE_FILE are the files tools/withdrawal-list.py writes
 * (LIST and LIST.sig.hex); STATE_FILE holds the highest list sequence this
 * host has accepted. TOKEN and TOKEN_SIGNATURE_HEX are as verify_token
 * takes them. In order: the token's signature; the list's signature, as a
 * token's, under the same built-in key; the list's format, all of it (one
 * bad byte refuses the whole list, never only its line); its sequence
 * against the state file's; then the token's BLAKE2b-256 among the list's
 * digests.
 *
 * Exit status:
 *   0  the token's signature is valid and the list does not withdraw it
 *   1  the token's signature is not valid (the list is not read)
 *   2  usage, or quorvel.dll cannot be loaded
 *   3  the token's signature is valid, and the list withdraws it
 *   4  the list is refused (unreadable, over the size limit, its signature
 *      not valid, its format not exactly the one above, its sequence below
 *      the last accepted one, or the state file unreadable or unwritable);
 *      whether the token is withdrawn is not known, so it is not accepted
 *
 * The state file is one line, the sequence in decimal. It is written only
 * after a list is accepted, and only when its sequence is higher: to a new
 * file beside it, flushed to disk, then renamed over it, so that it always
 * holds one whole number. A missing state file means this host has accepted
 * no list yet, and SEQUENCE_FLOOR holds; a state file that is there but
 * cannot be read is never guessed at, and every list is refused until it is
 * fixed.
 *
 * Where a real host keeps that number: somewhere its user cannot simply set
 * back, and that survives an update (the host's own data folder or registry
 * key, writable by the host alone, or the licence server's record of the
 * machine), ideally beside the last accepted list itself, so that a
 * refused list can fall back to it rather than to no list. When the number
 * is lost (a reinstall, a restored backup, a user who deletes it), the host
 * goes back to SEQUENCE_FLOOR, and an older list, with fewer withdrawals,
 * replayed to it is accepted until a newer list is seen. So each host
 * update ships, as SEQUENCE_FLOOR, the sequence of the vendor's list at the
 * time: a lost number then goes back no further than that.
 *
 * Built and loaded as verify_token.c is (see there): on Windows quorvel.dll
 * is delay-loaded, and wmain loads it by its full path from this program's
 * own folder before the first call.
 */
#ifndef _WIN32
#define _POSIX_C_SOURCE 200809L /* fileno, fsync */
#endif
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quorvel.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

enum { TOKEN_VALID = 0, TOKEN_INVALID = 1, USAGE = 2, TOKEN_WITHDRAWN = 3, LIST_REFUSED = 4 };

/* The sequence of the vendor's list when this host was built; raised in
 * each host update. */
#define SEQUENCE_FLOOR 0

/* The list's limits. A host reads the whole list before its signature can
 * be checked, so the list is bounded before it is trusted: 65536 digests,
 * a little over 4 MiB. */
#define MAX_ENTRIES 65536
#define MAX_SEQUENCE_DIGITS 18
#define DIGEST_HEX_DIGITS (2 * QV_DIGEST_SIZE)
#define ENTRY_BYTES (DIGEST_HEX_DIGITS + 1)
static const char HEADER[] = "quorvel-withdrawals 1\nsequence ";
#define HEADER_BYTES (sizeof HEADER - 1)
#define MAX_LIST_BYTES (HEADER_BYTES + MAX_SEQUENCE_DIGITS + 1 + (size_t)MAX_ENTRIES * ENTRY_BYTES)

#ifdef _WIN32
typedef wchar_t path_char;
#define PATH_TEXT(text) L##text
#define path_length wcslen
#define open_file _wfopen
#define remove_file _wremove
static int replace_file(const path_char *from, const path_char *to)
{
    return MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}
static int flush_to_disk(FILE *f)
{
    return fflush(f) == 0 && _commit(_fileno(f)) == 0;
}
#else
typedef char path_char;
#define PATH_TEXT(text) text
#define path_length strlen
#define open_file fopen
#define remove_file remove
static int replace_file(const path_char *from, const path_char *to)
{
    return rename(from, to) == 0;
}
static int flush_to_disk(FILE *f)
{
    return fflush(f) == 0 && fsync(fileno(f)) == 0;
}
#endif

enum read_result { READ_OK, READ_MISSING, READ_FAILED, READ_TOO_LONG };

/* The file's bytes, a NUL after them, in *text (the caller frees it). No
 * more than max + 1 bytes are ever read. */
static enum read_result read_file(const path_char *path, size_t max, char **text, size_t *size)
{
    errno = 0;
    FILE *f = open_file(path, PATH_TEXT("rb"));
    if (f == NULL) return errno == ENOENT ? READ_MISSING : READ_FAILED;
    char *bytes = malloc(max + 2);
    size_t n = bytes != NULL ? fread(bytes, 1, max + 1, f) : 0;
    enum read_result result = bytes == NULL || ferror(f) ? READ_FAILED
                            : n > max                    ? READ_TOO_LONG
                                                         : READ_OK;
    fclose(f);
    if (result != READ_OK) {
        free(bytes);
        return result;
    }
    bytes[n] = '\0';
    *text = bytes;
    *size = n;
    return READ_OK;
}

/* A sequence: 1 to 18 decimal digits, the first not 0, and a line end. The
 * bytes it takes, line end included, or 0 when the text does not start with
 * one. */
static size_t parse_sequence(const char *text, size_t size, uint64_t *sequence)
{
    uint64_t value = 0;
    size_t n = 0;
    while (n < size && n < MAX_SEQUENCE_DIGITS && text[n] >= '0' && text[n] <= '9') {
        if (n == 0 && text[n] == '0') return 0;
        value = value * 10 + (uint64_t)(text[n] - '0');
        n++;
    }
    if (n == 0 || n == size || text[n] != '\n') return 0;
    *sequence = value;
    return n + 1;
}

/* The decimal digits of n, as text (at most 20 digits). */
static const char *decimal(uint64_t n, char buffer[21])
{
    char *p = buffer + 20;
    *p = '\0';
    do {
        *--p = (char)('0' + n % 10);
        n /= 10;
    } while (n != 0);
    return p;
}

struct withdrawal_list {
    uint64_t sequence;
    const char *digests; /* count lines of 64 lowercase hex digits, ascending */
    size_t count;
};

static int is_digest_line(const char *line)
{
    for (int i = 0; i < DIGEST_HEX_DIGITS; i++) {
        char c = line[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
    }
    return line[DIGEST_HEX_DIGITS] == '\n';
}

/* The whole text, or nothing: the header, the sequence line, then digest
 * lines in strictly ascending order, up to the end. Lowercase hex digits
 * compare in the same order as the bytes they encode. */
static int parse_list(const char *text, size_t size, struct withdrawal_list *list)
{
    if (size < HEADER_BYTES || memcmp(text, HEADER, HEADER_BYTES) != 0) return 0;
    size_t n = parse_sequence(text + HEADER_BYTES, size - HEADER_BYTES, &list->sequence);
    if (n == 0) return 0;
    const char *digests = text + HEADER_BYTES + n;
    size_t rest = size - HEADER_BYTES - n;
    if (rest % ENTRY_BYTES != 0 || rest / ENTRY_BYTES > MAX_ENTRIES) return 0;
    size_t count = rest / ENTRY_BYTES;
    for (size_t i = 0; i < count; i++) {
        const char *line = digests + i * ENTRY_BYTES;
        if (!is_digest_line(line)) return 0;
        if (i > 0 && memcmp(line - ENTRY_BYTES, line, DIGEST_HEX_DIGITS) >= 0) return 0;
    }
    list->digests = digests;
    list->count = count;
    return 1;
}

/* Reads the list and its signature file and checks both; NULL when the list
 * is good, or why it is refused. *text holds the list (the caller frees it). */
static const char *load_list(const path_char *list_path, const path_char *signature_path,
                             char **text, struct withdrawal_list *list)
{
    size_t size;
    switch (read_file(list_path, MAX_LIST_BYTES, text, &size)) {
    case READ_OK: break;
    case READ_TOO_LONG: return "the list is over the size limit";
    default: return "the list cannot be read";
    }
    /* The DLL checks a signature over the bytes before the first NUL only. */
    if (memchr(*text, '\0', size) != NULL) return "the list holds a NUL byte";

    char *signature;
    size_t signature_size;
    if (read_file(signature_path, QV_SIGNATURE_HEX_DIGITS + 1, &signature, &signature_size) != READ_OK) {
        return "its signature file cannot be read";
    }
    int signature_form = signature_size == QV_SIGNATURE_HEX_DIGITS ||
                         (signature_size == QV_SIGNATURE_HEX_DIGITS + 1 &&
                          signature[QV_SIGNATURE_HEX_DIGITS] == '\n');
    int valid = signature_form && Qv_VerifyTokenHex(*text, signature);
    free(signature);
    if (!signature_form) return "its signature file is not 128 hex digits and a line end";
    if (!valid) return "its signature is not valid under the built-in key";
    if (!parse_list(*text, size, list)) return "it is not a withdrawal list of version 1";
    return NULL;
}

/* The last accepted sequence, or the floor when there is none yet. */
static int read_state(const path_char *path, uint64_t *sequence)
{
    char *text;
    size_t size;
    uint64_t floor = SEQUENCE_FLOOR;
    switch (read_file(path, MAX_SEQUENCE_DIGITS + 1, &text, &size)) {
    case READ_OK: break;
    case READ_MISSING: *sequence = floor; return 1;
    default: return 0;
    }
    size_t n = parse_sequence(text, size, sequence);
    int good = n != 0 && n == size;
    free(text);
    if (good && *sequence < floor) *sequence = floor;
    return good;
}

static path_char *path_with_suffix(const path_char *path, const path_char *suffix)
{
    size_t a = path_length(path), b = path_length(suffix);
    path_char *joined = malloc((a + b + 1) * sizeof *joined);
    if (joined != NULL) {
        memcpy(joined, path, a * sizeof *joined);
        memcpy(joined + a, suffix, (b + 1) * sizeof *joined);
    }
    return joined;
}

/* A new file beside the state file, on disk, renamed over it: a crash
 * leaves either the old number or the new one, never a part. */
static int write_state(const path_char *path, uint64_t sequence)
{
    path_char *new_path = path_with_suffix(path, PATH_TEXT(".new"));
    FILE *f = new_path != NULL ? open_file(new_path, PATH_TEXT("wb")) : NULL;
    char buffer[21];
    int good = f != NULL && fputs(decimal(sequence, buffer), f) >= 0 && fputc('\n', f) != EOF &&
               flush_to_disk(f);
    if (f != NULL && fclose(f) != 0) good = 0;
    good = good && replace_file(new_path, path);
    if (!good && f != NULL) remove_file(new_path);
    free(new_path);
    return good;
}

/* NULL when the list's sequence is at least the last accepted one (which it
 * then becomes), or why the list is refused. */
static const char *accept_sequence(const path_char *state_path, uint64_t sequence)
{
    uint64_t last;
    if (!read_state(state_path, &last)) return "the state file cannot be read";
    if (sequence < last) return "its sequence is below the last accepted one";
    if (sequence > last && !write_state(state_path, sequence)) {
        return "the state file cannot be written";
    }
    return NULL;
}

/* Whether the token's digest is among the list's. A token the DLL cannot
 * digest (over 2 GiB) counts as withdrawn. */
static int is_withdrawn(const struct withdrawal_list *list, const char *token)
{
    static const char hex_digits[] = "0123456789abcdef";
    uint8_t digest[QV_DIGEST_SIZE];
    size_t length = strlen(token);
    if (length > INT32_MAX || !Qv_Blake2b_32((const uint8_t *)token, (int32_t)length, digest)) {
        return 1;
    }
    char hex[DIGEST_HEX_DIGITS];
    for (int i = 0; i < QV_DIGEST_SIZE; i++) {
        hex[2 * i] = hex_digits[digest[i] >> 4];
        hex[2 * i + 1] = hex_digits[digest[i] & 15];
    }
    size_t low = 0, high = list->count;
    while (low < high) {
        size_t middle = low + (high - low) / 2;
        int order = memcmp(list->digests + middle * ENTRY_BYTES, hex, DIGEST_HEX_DIGITS);
        if (order == 0) return 1;
        if (order < 0) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return 0;
}

static int check(const path_char *list_path, const path_char *list_signature_path,
                 const path_char *state_path, const char *token, const char *token_signature_hex)
{
    if (!Qv_VerifyTokenHex(token, token_signature_hex)) {
        printf("token: INVALID\n");
        return TOKEN_INVALID;
    }
    char *text = NULL;
    struct withdrawal_list list;
    const char *refusal = load_list(list_path, list_signature_path, &text, &list);
    if (refusal == NULL) refusal = accept_sequence(state_path, list.sequence);
    if (refusal != NULL) {
        free(text);
        printf("list: refused\n");
        fprintf(stderr, "withdrawals: list refused: %s\n", refusal);
        return LIST_REFUSED;
    }
    char sequence_digits[21], count_digits[21];
    printf("list: sequence %s, %s withdrawn\n", decimal(list.sequence, sequence_digits),
           decimal(list.count, count_digits));
    int withdrawn = is_withdrawn(&list, token);
    free(text);
    printf("token: %s\n", withdrawn ? "withdrawn" : "valid");
    return withdrawn ? TOKEN_WITHDRAWN : TOKEN_VALID;
}

static const char USAGE_TEXT[] =
    "usage: withdrawals LIST LIST_SIGNATURE_FILE STATE_FILE TOKEN TOKEN_SIGNATURE_HEX\n";

#ifdef _WIN32
/* As verify_token.c: quorvel.dll from this program's folder, by its full
 * path, and from nowhere else; 0 when it cannot be loaded. */
static int load_quorvel_from_own_folder(void)
{
    if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) return 0;
    static wchar_t path[32768];
    DWORD n = GetModuleFileNameW(NULL, path, 32768);
    wchar_t *slash = n > 0 && n < 32768 ? wcsrchr(path, L'\\') : NULL;
    if (slash == NULL || (size_t)(slash + 1 - path) + wcslen(L"quorvel.dll") >= 32768) return 0;
    wcscpy(slash + 1, L"quorvel.dll");
    return LoadLibraryExW(path, NULL,
                          LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32) != NULL;
}

/* As verify_token.c: the arguments as UTF-16, converted to UTF-8 exactly
 * (NULL for text with no exact form), so that no "best fit" stand-in
 * changes the token. File names stay UTF-16. */
static char *utf8_from_wide(const wchar_t *text)
{
    int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, NULL, 0, NULL, NULL);
    char *utf8 = size > 0 ? malloc((size_t)size) : NULL;
    if (utf8 != NULL && WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, utf8, size,
                                            NULL, NULL) != size) {
        free(utf8);
        utf8 = NULL;
    }
    return utf8;
}

int wmain(int argc, wchar_t **argv)
{
    /* First of all, before any call into quorvel.dll. */
    if (!load_quorvel_from_own_folder()) {
        fprintf(stderr, "withdrawals: cannot load quorvel.dll from this program's folder "
                        "(error %lu); it loads no other\n", GetLastError());
        return USAGE;
    }
    if (argc != 6) {
        fputs(USAGE_TEXT, stderr);
        return USAGE;
    }
    char *token = utf8_from_wide(argv[4]);
    char *token_signature_hex = utf8_from_wide(argv[5]);
    if (token == NULL || token_signature_hex == NULL) {
        fprintf(stderr, "withdrawals: an argument has no exact UTF-8 form\n");
        return USAGE;
    }
    int status = check(argv[1], argv[2], argv[3], token, token_signature_hex);
    free(token);
    free(token_signature_hex);
    return status;
}
#else
int main(int argc, char **argv)
{
    if (argc != 6) {
        fputs(USAGE_TEXT, stderr);
        return USAGE;
    }
    return check(argv[1], argv[2], argv[3], argv[4], argv[5]);
}
#endif
