// Signs quorvel tokens with the JDK's own Ed25519 (Java 17 or later), no
// library. Runs from its source file (java QuorvelSigner.java ...) or compiled.
//
//   java QuorvelSigner.java keygen PRIVATE_KEY PUBLIC_KEY   a new key pair
//   java QuorvelSigner.java sign PRIVATE_KEY TOKEN_FILE     128 hex digits
//
// The private key is PKCS #8 PEM, the form `openssl genpkey -algorithm ed25519`
// writes; the public key is the PEM that the build takes
// (QUORVEL_PUBLIC_KEY_FILE). The JDK has no call that gives the public key of
// a private key it loads: keep the PUBLIC_KEY that keygen writes (or get it
// with `openssl pkey -in PRIVATE_KEY -pubout`). What is signed is the token
// file's bytes exactly: read as bytes, never as a String.
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.GeneralSecurityException;
import java.security.KeyFactory;
import java.security.KeyPair;
import java.security.KeyPairGenerator;
import java.security.PrivateKey;
import java.security.Signature;
import java.security.spec.PKCS8EncodedKeySpec;
import java.util.Base64;
import java.util.HexFormat;

public class QuorvelSigner {
    static void fail(String message) {
        System.err.println("QuorvelSigner: " + message);
        System.exit(2);
    }

    static String pem(String type, byte[] der) {
        Base64.Encoder lines = Base64.getMimeEncoder(64, "\n".getBytes(StandardCharsets.US_ASCII));
        return "-----BEGIN " + type + "-----\n" + lines.encodeToString(der) + "\n-----END " + type
            + "-----\n";
    }

    // Creates the file, which fails if anything has that name (a link too):
    // a key is never overwritten nor written elsewhere.
    static void writeNewFile(String name, String text, String permissions) throws IOException {
        Path path = Path.of(name);
        try {
            Files.createFile(path, PosixFilePermissions.asFileAttribute(
                PosixFilePermissions.fromString(permissions)));
        } catch (UnsupportedOperationException notPosix) {  // Windows: the folder's ACL
            Files.createFile(path);
        } catch (FileAlreadyExistsException exists) {
            fail(name + " exists; not overwriting a key");
        }
        Files.writeString(path, text, StandardCharsets.US_ASCII);
    }

    static PrivateKey loadPrivateKey(String name) throws IOException, GeneralSecurityException {
        String text = Files.readString(Path.of(name), StandardCharsets.US_ASCII).strip();
        String begin = "-----BEGIN PRIVATE KEY-----", end = "-----END PRIVATE KEY-----";
        if (!text.startsWith(begin) || !text.endsWith(end)) {
            fail(name + " is not a PKCS #8 PEM private key");
        }
        byte[] der = Base64.getMimeDecoder().decode(
            text.substring(begin.length(), text.length() - end.length()));
        // Ed25519's KeyFactory refuses a key of any other kind.
        return KeyFactory.getInstance("Ed25519").generatePrivate(new PKCS8EncodedKeySpec(der));
    }

    static byte[] readToken(String name) throws IOException {
        byte[] token = Files.readAllBytes(Path.of(name));
        // The library checks the bytes before the first NUL: a signature over
        // more than that is never valid.
        for (byte b : token) {
            if (b == 0) fail(name + " holds a NUL byte; a token ends at its first NUL");
        }
        if (token.length > 0 && token[token.length - 1] == '\n') {
            System.err.println("QuorvelSigner: note: " + name
                + " ends with a line end, which is signed as part of the token");
        }
        return token;
    }

    public static void main(String[] args) throws Exception {
        if (args.length == 3 && args[0].equals("keygen")) {
            KeyPair pair = KeyPairGenerator.getInstance("Ed25519").generateKeyPair();
            // getEncoded(): PKCS #8 for the private key, SubjectPublicKeyInfo
            // (the PEM the build takes) for the public one.
            writeNewFile(args[1], pem("PRIVATE KEY", pair.getPrivate().getEncoded()), "rw-------");
            writeNewFile(args[2], pem("PUBLIC KEY", pair.getPublic().getEncoded()), "rw-r--r--");
        } else if (args.length == 3 && args[0].equals("sign")) {
            Signature signer = Signature.getInstance("Ed25519");
            signer.initSign(loadPrivateKey(args[1]));
            signer.update(readToken(args[2]));
            System.out.println(HexFormat.of().formatHex(signer.sign()));
        } else {
            fail("usage: keygen PRIVATE_KEY PUBLIC_KEY | sign PRIVATE_KEY TOKEN_FILE");
        }
    }
}
