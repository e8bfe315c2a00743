// quorvel.dll from C#, through P/Invoke.
//
//   dotnet run -- TOKEN SIGNATURE_HEX
//
// Prints the built-in key, whether the signature is valid for the token, and
// the token's BLAKE2b-256 digest. Exit code 0 when valid, 1 when not, 2 for a
// token that cannot be passed exactly or a quorvel.dll that does not hold the
// expected key.
//
// quorvel.dll is loaded from this program's folder (the assembly's) or, failing
// that, from System32: never from the current directory or PATH, where the
// default search would look next (DefaultDllImportSearchPaths below: with
// AssemblyDirectory alone, a DLL missing from that folder would still be
// looked for there). Before any verdict is believed, the DLL's key must be
// ExpectedKey. The folder must be writable by administrators only: whoever
// can put a file there chooses the DLL, and with it the key.
//
// A process loads only a DLL of its own bitness: put the 32-bit quorvel.dll
// (build/win32) next to the program for a 32-bit process (`dotnet run -a
// x86`, which needs the x86 .NET runtime), the x64 one (build/win64) for a
// 64-bit process (`dotnet run -a x64`).
//
// Each function is bound by its ordinal ("#1" to "#4"), which is the same in
// both DLLs, while the names differ: decorated __stdcall names in the
// 32-bit DLL (_Qv_VerifyTokenHex@8), plain ones in the x64 DLL. So one set
// of declarations serves a process of either bitness, with nothing to pick
// at run time. StdCall is the 32-bit DLL's convention; in a 64-bit process
// the runtime ignores it and uses the one x64 convention, as the DLL does.
//
// Text reaches the DLL as UTF-8, converted exactly. The default for a string,
// the ANSI code page with "best fit", would hand the DLL "alice" for "ａlice"
// or "ālice": an answer for a token other than the one given. Hence UTF-8
// (a token as bytes, see Token; the signature as LPUTF8Str, where anything
// beyond ASCII becomes bytes that are no hex digits and is refused), and
// BestFitMapping = false with ThrowOnUnmappableChar = true on every import, so
// that a string parameter declared ANSI later throws rather than best-fits.
//
// Several keys. A quorvel.dll holds one key, and DllImport binds one DLL of a
// name for the process. With more than one key in ExpectedKeys (the current
// key and the next or the retiring one, most preferred first), the program
// takes one quorvel.dll per key from
//
//   <program folder>\keys\<key id>\quorvel.dll
//
// the key id being the key's first 8 hex digits in lowercase, made from
// ExpectedKeys, never read from a folder or a file (KeySet below). Each is
// loaded by that full path with LoadLibraryExW, its imports looked for in its
// own folder and System32 only, its functions bound by GetProcAddress to
// delegates, and refused, with the whole set, unless it holds its key; a
// missing one is skipped with a note. The token is valid when a DLL of the set
// accepts it, asked in order, and the id of the key that did is printed.
// (.NET's NativeLibrary.Load(path) with GetExport would do as well on .NET
// Core 3 and later; kernel32 is called directly here so that the sample also
// builds for .NET Framework and Mono, and says its search flags itself.)
using System;
using System.Collections.Generic;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;

static class Quorvel
{
    const string Dll = "quorvel.dll";

    // The keys your tokens are signed with, as 64 lowercase hex digits each,
    // most preferred first. This one is the published test key (RFC 8032
    // TEST 1) that test builds hold: replace it.
    public static readonly string[] ExpectedKeys = {
        "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
    };

    // This program's folder, else System32: see the top of this file.
    const DllImportSearchPath OwnFolder =
        DllImportSearchPath.AssemblyDirectory | DllImportSearchPath.System32;

    [DllImport(Dll, EntryPoint = "#2", CallingConvention = CallingConvention.StdCall,
               BestFitMapping = false, ThrowOnUnmappableChar = true)]
    [DefaultDllImportSearchPaths(OwnFolder)]
    public static extern int GetPublicKey32([Out] byte[] keyOut);

    // The token goes as bytes ending in a NUL (see Token below), so that the
    // library checks exactly the bytes that were signed.
    [DllImport(Dll, EntryPoint = "#3", CallingConvention = CallingConvention.StdCall,
               BestFitMapping = false, ThrowOnUnmappableChar = true)]
    [DefaultDllImportSearchPaths(OwnFolder)]
    public static extern int VerifyTokenHex(
        byte[] token, [MarshalAs(UnmanagedType.LPUTF8Str)] string signatureText);

    [DllImport(Dll, EntryPoint = "#4", CallingConvention = CallingConvention.StdCall,
               BestFitMapping = false, ThrowOnUnmappableChar = true)]
    [DefaultDllImportSearchPaths(OwnFolder)]
    public static extern int VerifyTokenStr(byte[] token, byte[] signature);

    // data must not be null, even for a length of 0.
    [DllImport(Dll, EntryPoint = "#1", CallingConvention = CallingConvention.StdCall,
               BestFitMapping = false, ThrowOnUnmappableChar = true)]
    [DefaultDllImportSearchPaths(OwnFolder)]
    public static extern int Blake2b32(byte[] data, int length, [Out] byte[] digestOut);

    // Strict: Encoding.UTF8 would put U+FFFD for an unpaired surrogate.
    static readonly Encoding ExactUtf8 = new UTF8Encoding(false, true);

    // A token as the library takes it: its UTF-8 bytes, then a NUL. Throws
    // ArgumentException for text with no exact UTF-8 form (an unpaired
    // surrogate), and for text holding U+0000, of which the library would
    // check only what comes before it.
    public static byte[] Token(string text)
    {
        if (text.IndexOf('\0') >= 0) {
            throw new ArgumentException("a token cannot hold U+0000", nameof(text));
        }
        return ExactUtf8.GetBytes(text + "\0");
    }
}

// A set of keys: one quorvel.dll per key, each bound by its full path.
static class KeySet
{
    const uint LoadLibrarySearchDllLoadDir = 0x100, LoadLibrarySearchSystem32 = 0x800;

    [DllImport("kernel32.dll", CharSet = CharSet.Unicode, ExactSpelling = true,
               SetLastError = true)]
    [DefaultDllImportSearchPaths(DllImportSearchPath.System32)]
    static extern IntPtr LoadLibraryExW(string path, IntPtr reserved, uint flags);

    [DllImport("kernel32.dll", CharSet = CharSet.Ansi, ExactSpelling = true,
               BestFitMapping = false, ThrowOnUnmappableChar = true)]
    [DefaultDllImportSearchPaths(DllImportSearchPath.System32)]
    static extern IntPtr GetProcAddress(IntPtr module, string name);

    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    delegate int GetPublicKey32Function([Out] byte[] keyOut);

    [UnmanagedFunctionPointer(CallingConvention.StdCall, BestFitMapping = false,
                              ThrowOnUnmappableChar = true)]
    public delegate int VerifyTokenHexFunction(
        byte[] token, [MarshalAs(UnmanagedType.LPUTF8Str)] string signatureText);

    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    public delegate int Blake2b32Function(byte[] data, int length, [Out] byte[] digestOut);

    // A key of the set whose DLL is in place and holds it.
    public sealed class KeyDll
    {
        public string Id;
        public string Key;
        public VerifyTokenHexFunction VerifyTokenHex;
        public Blake2b32Function Blake2b32;
    }

    // The 32-bit DLL exports decorated __stdcall names, the x64 one plain names.
    static T Bind<T>(IntPtr dll, string name, int argumentBytes) where T : class
    {
        string export = IntPtr.Size == 4 ? "_" + name + "@" + argumentBytes : name;
        IntPtr function = GetProcAddress(dll, export);
        return function == IntPtr.Zero
            ? null : (T)(object)Marshal.GetDelegateForFunctionPointer(function, typeof(T));
    }

    // Each key's DLL in place, in ExpectedKeys' order; null when one is
    // refused (the set is then not used: a layout holding a wrong file has
    // been tampered with) or none is there, said on standard error.
    public static List<KeyDll> Load(string[] keys)
    {
        var loaded = new List<KeyDll>();
        foreach (string key in keys) {
            string id = key.Substring(0, 8);
            string path = Path.Combine(AppContext.BaseDirectory, "keys", id, "quorvel.dll");
            if (!File.Exists(path)) {
                Console.Error.WriteLine("QuorvelSample: skipped keys\\" + id +
                                        "\\quorvel.dll: not in place");
                continue;
            }
            IntPtr dll = LoadLibraryExW(path, IntPtr.Zero,
                                        LoadLibrarySearchDllLoadDir | LoadLibrarySearchSystem32);
            var getPublicKey = dll == IntPtr.Zero
                ? null : Bind<GetPublicKey32Function>(dll, "Qv_GetPublicKey32", 4);
            byte[] held = new byte[32];
            var k = new KeyDll { Id = id, Key = key };
            if (getPublicKey != null && getPublicKey(held) == 1 && Program.Hex(held) == key) {
                k.VerifyTokenHex = Bind<VerifyTokenHexFunction>(dll, "Qv_VerifyTokenHex", 8);
                k.Blake2b32 = Bind<Blake2b32Function>(dll, "Qv_Blake2b_32", 12);
            }
            if (k.VerifyTokenHex == null || k.Blake2b32 == null) {
                Console.Error.WriteLine("QuorvelSample: refused keys\\" + id + "\\quorvel.dll: " +
                                        "it does not hold that key; refused the set of keys");
                return null;
            }
            loaded.Add(k);
        }
        if (loaded.Count == 0) {
            Console.Error.WriteLine("QuorvelSample: no quorvel.dll of its keys is in place");
            return null;
        }
        return loaded;
    }
}

static class Program
{
    public static string Hex(byte[] bytes)
    {
        return BitConverter.ToString(bytes).Replace("-", "").ToLowerInvariant();
    }

    static int Main(string[] args)
    {
        if (args.Length != 2) {
            Console.Error.WriteLine("usage: QuorvelSample TOKEN SIGNATURE_HEX");
            return 2;
        }
        byte[] token;
        try {
            token = Quorvel.Token(args[0]);
        } catch (ArgumentException e) {  // EncoderFallbackException is one
            Console.Error.WriteLine("QuorvelSample: " + e.Message);
            return 2;
        }

        if (Quorvel.ExpectedKeys.Length > 1) return CheckWithKeySet(args[0], token, args[1]);

        byte[] key = new byte[32];
        if (Quorvel.GetPublicKey32(key) != 1 || Hex(key) != Quorvel.ExpectedKeys[0]) {
            Console.Error.WriteLine("QuorvelSample: refused quorvel.dll: it does not hold the " +
                                    "expected key " + Quorvel.ExpectedKeys[0]);
            return 2;
        }
        Console.WriteLine("built-in key: " + Hex(key));

        bool valid = Quorvel.VerifyTokenHex(token, args[1]) == 1;
        Console.WriteLine("token:        " + args[0]);
        Console.WriteLine("signature:    " + (valid ? "valid" : "INVALID"));

        byte[] digest = new byte[32];
        if (Quorvel.Blake2b32(token, token.Length - 1, digest) == 1) {
            Console.WriteLine("blake2b-256:  " + Hex(digest));
        }
        return valid ? 0 : 1;
    }

    static int CheckWithKeySet(string text, byte[] token, string signatureHex)
    {
        List<KeySet.KeyDll> keys = KeySet.Load(Quorvel.ExpectedKeys);
        if (keys == null) return 2;
        KeySet.KeyDll accepted = null;
        foreach (KeySet.KeyDll k in keys) {
            Console.WriteLine("key " + k.Id + ": " + k.Key);
            if (accepted == null && k.VerifyTokenHex(token, signatureHex) == 1) accepted = k;
        }
        Console.WriteLine("token:        " + text);
        Console.WriteLine("signature:    " +
                          (accepted != null ? "valid (key " + accepted.Id + ")"
                                            : "INVALID under every key"));
        byte[] digest = new byte[32];
        if (keys[0].Blake2b32(token, token.Length - 1, digest) == 1) {
            Console.WriteLine("blake2b-256:  " + Hex(digest));
        }
        return accepted != null ? 0 : 1;
    }
}
