// quorvel-cli: the library's four functions from the command line.
//
// It only calls the exports of quorvel.h, so what it answers is what a host
// gets. It reads tokens, signatures and data to hash; it never reads or asks
// for a private key. Exit status: 0 valid or done, 1 invalid, 2 a usage or
// input problem, told in one line on standard error, 3 withdrawn.
//
// This file takes the command line and calls the library; what is read and
// checked before a call is in input, token, signature and jws (with
// base64url and json), withdrawal_list; a set of keys' libraries are
// key_set's.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <vector>

#include "input.h"
#include "jws.h"
#include "key_set.h"
#include "library.h"
#include "problem.h"
#include "signature.h"
#include "text.h"
#include "token.h"
#include "withdrawal_list.h"

namespace {

// A printf format: the token limit and the digest limit of this build go in.
// The full reference is docs/cli.md; this is the summary a user asks for.
const char kUsage[] =
    "Usage: quorvel-cli pubkey [--keys HEX[,HEX...]]\n"
    "       quorvel-cli verify [--token TEXT | --token-file FILE]\n"
    "                          (--sig-hex HEX | --sig-file FILE)\n"
    "                          [--max-token-bytes N] [--keys HEX[,HEX...]]\n"
    "                          [--withdrawals LIST [--withdrawals-sig FILE]\n"
    "                           [--min-sequence N]]\n"
    "       quorvel-cli verify-jwt [--token JWT | --token-file FILE]\n"
    "                              [--max-token-bytes N] [--keys HEX[,HEX...]]\n"
    "       quorvel-cli digest [FILE]\n"
    "       quorvel-cli --help | --version\n"
    "\n"
    "Calls the quorvel library (on Windows, the quorvel.dll in this program's own\n"
    "folder and no other) and answers under its built-in public key.\n"
    "\n"
    "  pubkey      the built-in key, as 64 hex digits\n"
    "  verify      \"valid\" or \"invalid\" for a token (its exact bytes, or\n"
    "              standard input) and its signature (128 hex digits, or a file\n"
    "              of the 64 bytes or the digits); tokens of at most %lld bytes\n"
    "              unless --max-token-bytes says more\n"
    "  verify-jwt  an EdDSA JWT: its payload when valid, else \"invalid\";\n"
    "              the claims are not checked\n"
    "  digest      BLAKE2b-256 of FILE or standard input, at most %lld bytes\n"
    "              (%s) in this build\n"
    "\n"
    "  --keys      the keys trusted, most preferred first: each key's library is\n"
    "              keys/<key id>/ in this program's folder (quorvel.dll; natively\n"
    "              libquorvel.so), the id the key's first 8 hex digits; a library\n"
    "              of another key refuses the command, a missing one is skipped.\n"
    "              verify prints \"valid (key <key id>)\"; verify-jwt tries the\n"
    "              key its \"kid\" names, if any, only; pubkey lists the keys\n"
    "  --withdrawals  a signed list of withdrawn tokens (its signature in\n"
    "              LIST.sig.hex unless --withdrawals-sig), checked with the\n"
    "              library that accepted the token, refused whole if malformed,\n"
    "              not signed by that key or of a sequence below --min-sequence;\n"
    "              a token on it is \"withdrawn\"\n"
    "\n"
    "Exit status: 0 valid or done, 1 invalid, 2 a usage or input problem or a\n"
    "refused key set or list (one line on standard error), 3 withdrawn. Every\n"
    "option and refusal: docs/cli.md in quorvel's sources.\n";

const int kDone = 0;
const int kInvalid = 1;
const int kProblem = 2;
const int kWithdrawn = 3;

// The library's functions, loaded at their first use: --help and --version
// work without it.
const QuorvelLibrary &Library()
{
    static QuorvelLibrary library;
    static bool loaded = false;
    std::string problem;
    if (!loaded && !LoadQuorvel(library, problem)) throw Problem{problem};
    loaded = true;
    return library;
}

const uint8_t *BytesOf(const std::string &data)
{
    return reinterpret_cast<const uint8_t *>(data.data());
}

// An option that takes a value, given as --name VALUE or --name=VALUE, once.
struct Option {
    explicit Option(const char *option_name) : name(option_name) {}

    const char *name;
    std::string value;
    bool given = false;
};

// Takes option's value when argv[i] is that option, and moves i past what
// it used; false when argv[i] is another.
bool TakeOption(Option &option, int argc, char **argv, int &i)
{
    const size_t length = std::strlen(option.name);
    if (std::strncmp(argv[i], option.name, length) != 0) return false;
    if (argv[i][length] == '=') {
        option.value = argv[i] + length + 1;
    } else if (argv[i][length] != '\0') {
        return false;
    } else if (i + 1 < argc) {
        option.value = argv[++i];
    } else {
        throw Problem{std::string(option.name) + " needs a value"};
    }
    if (option.given) throw Problem{std::string(option.name) + " given twice"};
    option.given = true;
    return true;
}

// Takes argv[i] as one of options; false when it is none of them.
bool TakeOneOf(std::initializer_list<Option *> options, int argc, char **argv, int &i)
{
    for (Option *option : options) {
        if (TakeOption(*option, argc, argv, i)) return true;
    }
    return false;
}

// Takes the arguments after the command as its options, refusing any other.
void TakeOptions(const char *command, std::initializer_list<Option *> options, int argc,
                 char **argv)
{
    for (int i = 2; i < argc; i++) {
        if (!TakeOneOf(options, argc, argv, i)) {
            throw Problem{std::string(command) + ": unknown argument '" + argv[i] + "'"};
        }
    }
}

// Where a command takes its token from, and how long it may be.
struct TokenOptions {
    Option text{"--token"};
    Option file{"--token-file"};
    Option max_bytes{"--max-token-bytes"};
};

void CheckOneTokenSource(const char *command, const TokenOptions &options)
{
    if (options.text.given && options.file.given) {
        throw Problem{std::string(command) + ": give --token or --token-file, not both"};
    }
}

long long TokenLimit(const TokenOptions &options)
{
    return options.max_bytes.given ? ParseTokenLimit(options.max_bytes.value) : kDefaultMaxToken;
}

// The token of --token or --token-file, else of standard input.
std::string TokenOf(const TokenOptions &options, long long limit)
{
    if (options.text.given) return TokenFromArgument(options.text.value, limit);
    return TokenFromFile(options.file.given ? options.file.value : "-", limit);
}

// The libraries a command asks, most preferred first: with --keys, its set,
// each key's library loaded and checked (those in place); without, the
// library alone, as a set of one whose id is empty.
std::vector<TrustedKey> KeySetOf(const Option &keys)
{
    if (!keys.given) {
        TrustedKey alone;
        alone.in_place = true;
        alone.library = Library();
        return {alone};
    }
    std::vector<TrustedKey> set = ParseKeys(keys.value);
    LoadKeySet(set);
    return set;
}

// The key a list or a signature is checked under, as messages name it.
std::string KeyWords(const TrustedKey &key)
{
    return key.id.empty() ? "the built-in key" : "key " + key.id;
}

int PublicKey(int argc, char **argv)
{
    Option keys{"--keys"};
    for (int i = 2; i < argc; i++) {
        if (!TakeOption(keys, argc, argv, i)) throw Problem{"pubkey takes no arguments but --keys"};
    }
    for (const TrustedKey &key : KeySetOf(keys)) {
        if (!key.in_place) continue;
        uint8_t held[QV_PUBLIC_KEY_SIZE];
        if (!key.library.get_public_key32(held)) throw Problem{"the library gave no key"};
        const std::string hex = ToHex(held, sizeof held);
        std::printf(key.id.empty() ? "%s%s\n" : "%s %s\n", key.id.c_str(), hex.c_str());
    }
    return kDone;
}

int32_t IsValid(const QuorvelLibrary &library, const std::string &token,
                const Signature &signature)
{
    if (signature.is_hex) return library.verify_token_hex(token.c_str(), signature.text.c_str());
    return library.verify_token_str(token.c_str(), BytesOf(signature.text));
}

// A list of withdrawn tokens, and what it must be to be used.
struct WithdrawalOptions {
    Option list{"--withdrawals"};
    Option signature{"--withdrawals-sig"};
    Option min_sequence{"--min-sequence"};
};

// The least sequence a list may have (1: any); refuses options that go with
// --withdrawals without it.
uint64_t MinSequenceOf(const WithdrawalOptions &options)
{
    if (!options.list.given && (options.signature.given || options.min_sequence.given)) {
        throw Problem{std::string("verify: ") +
                      (options.signature.given ? "--withdrawals-sig" : "--min-sequence") +
                      " goes with --withdrawals"};
    }
    uint64_t sequence = 1;
    if (options.min_sequence.given && !ReadSequence(options.min_sequence.value, sequence)) {
        throw Problem{"--min-sequence: '" + options.min_sequence.value + "' is not a sequence, " +
                      "1 to 18 decimal digits, the first not 0"};
    }
    return sequence;
}

// Whether the list withdraws token, which key's library accepted. The list
// is signed with the key of the tokens it withdraws, so it is checked with
// that same library, and refused whole (a Problem) unless its signature is
// valid there, its format is exactly version 1's and its sequence is at
// least min_sequence: this program keeps no state, the caller says how new
// a list must be.
bool IsWithdrawnBy(const WithdrawalOptions &options, uint64_t min_sequence,
                   const TrustedKey &key, const std::string &token)
{
    const std::string &path = options.list.value;
    const std::string text = ReadListFile(path);
    const std::string signature_path =
        options.signature.given ? options.signature.value : path + ".sig.hex";
    const std::string signature = ReadListSignature(signature_path);
    if (key.library.verify_token_hex(text.c_str(), signature.c_str()) != 1) {
        throw Problem{path + ": its signature in " + signature_path + " is not valid under " +
                      KeyWords(key) + ", which accepted the token; refused the list"};
    }
    const WithdrawalList list = ParseWithdrawalList(text, path);
    if (list.sequence < min_sequence) {
        throw Problem{path + ": sequence " + std::to_string(list.sequence) +
                      " is below --min-sequence " + std::to_string(min_sequence) +
                      " (an older list); refused the list"};
    }
    uint8_t digest[QV_DIGEST_SIZE];
    if (!key.library.blake2b_32(BytesOf(token), static_cast<int32_t>(token.size()), digest)) {
        throw Problem{"the library refused to hash the token"};
    }
    return IsWithdrawn(list, ToHex(digest, sizeof digest));
}

int Verify(int argc, char **argv)
{
    TokenOptions token_options;
    Option sig_hex{"--sig-hex"}, sig_file{"--sig-file"}, keys{"--keys"};
    WithdrawalOptions withdrawals;
    TakeOptions("verify",
                {&token_options.text, &token_options.file, &sig_hex, &sig_file,
                 &token_options.max_bytes, &keys, &withdrawals.list, &withdrawals.signature,
                 &withdrawals.min_sequence},
                argc, argv);
    CheckOneTokenSource("verify", token_options);
    if (sig_hex.given == sig_file.given) {
        throw Problem{"verify: give one of --sig-hex or --sig-file"};
    }
    const long long limit = TokenLimit(token_options);
    if (sig_hex.given) CheckSignatureHex(sig_hex.value, "--sig-hex");
    const uint64_t min_sequence = MinSequenceOf(withdrawals);
    const std::string token = TokenOf(token_options, limit);

    const Signature signature = sig_hex.given ? Signature{true, sig_hex.value}
                                              : ReadSignatureFile(sig_file.value);
    const std::vector<TrustedKey> set = KeySetOf(keys);
    const auto accepted = std::find_if(set.begin(), set.end(), [&](const TrustedKey &key) {
        return key.in_place && IsValid(key.library, token, signature) == 1;
    });
    if (accepted == set.end()) {
        std::printf("invalid\n");
        // The commonest cause by far: a file saved by an editor, or echo.
        if (!token.empty() && token.back() == '\n') {
            std::fputs("quorvel-cli: note: the token ends with a line end, which is part of "
                       "the token (sign and check the same bytes)\n", stderr);
        }
        return kInvalid;
    }
    if (withdrawals.list.given && IsWithdrawnBy(withdrawals, min_sequence, *accepted, token)) {
        std::printf("withdrawn\n");
        return kWithdrawn;
    }
    if (accepted->id.empty()) {
        std::printf("valid\n");
    } else {
        std::printf("valid (key %s)\n", accepted->id.c_str());
    }
    return kDone;
}

// A kid as a message shows it: quoted when it is short printable ASCII,
// since escapes in the JSON may have made it any text at all.
std::string ShownKid(const std::string &kid)
{
    const bool shows = kid.size() <= 64 && std::all_of(kid.begin(), kid.end(), [](char c) {
                           return c > 0x20 && c < 0x7f;
                       });
    return shows ? " \"" + kid + "\"" : "";
}

// The keys of the set to try for jws: all in place, or, when its header has
// a "kid", the key it names only, which must be one of the set and in place.
std::vector<TrustedKey> KeysFor(const CompactJws &jws, std::vector<TrustedKey> set,
                                bool from_keys)
{
    std::string kid;
    if (!from_keys || !KidOf(jws, kid)) return set;
    const auto named = std::find_if(set.begin(), set.end(),
                                    [&](const TrustedKey &key) { return key.id == kid; });
    if (named == set.end()) {
        throw Problem{"the JWT's \"kid\"" + ShownKid(kid) + " names no key of --keys (a key id " +
                      "is the key's first 8 hex digits, lowercase)"};
    }
    if (!named->in_place) {
        throw Problem{"the JWT's \"kid\" names key " + kid + ", whose library is not in place"};
    }
    return {*named};
}

int VerifyJwt(int argc, char **argv)
{
    TokenOptions token_options;
    Option keys{"--keys"};
    TakeOptions("verify-jwt",
                {&token_options.text, &token_options.file, &token_options.max_bytes, &keys},
                argc, argv);
    CheckOneTokenSource("verify-jwt", token_options);
    const std::string jwt = TokenOf(token_options, TokenLimit(token_options));

    const CompactJws jws = ReadEdDsaJwt(jwt);
    const std::vector<TrustedKey> tried = KeysFor(jws, KeySetOf(keys), keys.given);
    const auto accepted = std::find_if(tried.begin(), tried.end(), [&](const TrustedKey &key) {
        return key.in_place && key.library.verify_token_str(jws.signing_input.c_str(),
                                                            BytesOf(jws.signature)) == 1;
    });
    if (accepted == tried.end()) {
        std::printf("invalid\n");
        return kInvalid;
    }
    std::fwrite(jws.payload.data(), 1, jws.payload.size(), stdout);
    std::putchar('\n');
    if (!accepted->id.empty()) {
        std::fprintf(stderr, "quorvel-cli: note: valid (key %s)\n", accepted->id.c_str());
    }
    return kDone;
}

int Digest(int argc, char **argv)
{
    if (argc > 3) throw Problem{"digest takes at most one file"};
    const std::string data = ReadInput(argc == 3 ? argv[2] : "-");
    uint8_t digest[QV_DIGEST_SIZE];
    if (!Library().blake2b_32(BytesOf(data), static_cast<int32_t>(data.size()), digest)) {
        throw Problem{"the library refused to hash the input"};
    }
    std::printf("%s\n", ToHex(digest, sizeof digest).c_str());
    return kDone;
}

bool IsHelp(const std::string &arg)
{
    return arg == "--help" || arg == "-h";
}

int Run(int argc, char **argv)
{
    if (argc < 2) throw Problem{"no command given (quorvel-cli --help lists them)"};
    const std::string command = argv[1];
    if (command == "--version") {
        std::printf("quorvel-cli %s\n", QUORVEL_VERSION);
        return kDone;
    }
    // "verify --help" too; but a value that reads --help (a token, say) is
    // taken as the value.
    if (IsHelp(command) || (argc == 3 && IsHelp(argv[2]))) {
        std::printf(kUsage, kDefaultMaxToken, kMaxInput, kMaxInputWords);
        return kDone;
    }
    if (command == "pubkey") return PublicKey(argc, argv);
    if (command == "verify") return Verify(argc, argv);
    if (command == "verify-jwt") return VerifyJwt(argc, argv);
    if (command == "digest") return Digest(argc, argv);
    throw Problem{"unknown command '" + command + "' (quorvel-cli --help lists them)"};
}

}  // namespace

int Main(int argc, char **argv)
{
    ReadStandardInputAsBytes();
    int status;
    try {
        status = Run(argc, argv);
    } catch (const Problem &problem) {
        std::fprintf(stderr, "quorvel-cli: %s\n", problem.message.c_str());
        return kProblem;
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "quorvel-cli: not enough memory for the input\n");
        return kProblem;
    }
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "quorvel-cli: cannot write the output: %s\n", std::strerror(errno));
        return kProblem;
    }
    return status;
}

#ifdef _WIN32
// Built with -municode: the arguments as UTF-16, then UTF-8 (see
// Utf8FromWide).
int wmain(int argc, wchar_t **wide_argv)
{
    std::string problem;
    if (!RestrictLibrarySearch(problem)) {
        std::fprintf(stderr, "quorvel-cli: %s\n", problem.c_str());
        return kProblem;
    }
    std::vector<std::string> args(argc);
    std::vector<char *> argv(argc + 1, nullptr);
    for (int i = 0; i < argc; i++) {
        if (!Utf8FromWide(wide_argv[i], args[i])) {
            std::fprintf(stderr, "quorvel-cli: argument %d is not valid Unicode text (an "
                                 "unpaired surrogate?); it has no exact UTF-8 form\n", i);
            return kProblem;
        }
        argv[i] = args[i].data();
    }
    return Main(argc, argv.data());
}
#else
int main(int argc, char **argv)
{
    return Main(argc, argv);
}
#endif
