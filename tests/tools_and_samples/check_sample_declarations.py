#!/usr/bin/env python3
"""The host samples that cannot run here declare what the DLL exports.

The C# and VBA samples need Windows and .NET or Office; the Python sample's
Windows branch needs a Windows Python. What can be checked here is that
each declares the four functions, for a process of either bitness, as
include/quorvel.h and the export tables define them: src/win/quorvel.def
for the 32-bit DLL (decorated names, _Name@bytes of the arguments, all 4
bytes wide, and __stdcall), src/win/quorvel-x64.def for the x64 DLL (plain
names), the same ordinals in both; and for each argument a type that the
language passes as the C type expects. And that each takes quorvel.dll
from a known folder only and compares its key with the one it expects.
The C# sample's set of keys binds the functions it calls by name, for
either bitness, to delegates of the same argument types.
"""

import ctypes
import importlib.util
import os
import re
import unittest
from unittest import mock

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir)


def read(*path):
    with open(os.path.join(ROOT, *path), encoding="utf-8") as f:
        return f.read()


def header_functions():
    """{name: [C type of each argument]} from quorvel.h."""
    functions = {}
    for name, args in re.findall(r"QV_API int32_t QV_CALL (\w+)\(([^)]*)\);",
                                 read("include", "quorvel.h")):
        functions[name] = [re.sub(r"\s*\w+$", "", arg.strip()) for arg in args.split(",")]
    return functions


def def_exports(file_name):
    """{export name: ordinal} from one of the DLL's .def files."""
    return {name: int(ordinal) for name, ordinal in re.findall(
        r"^\s+(\S+)\s+(?:=\s*\S+\s+)?@(\d+)\s*$", read("src", "win", file_name), re.M)}


def plain_name(export):
    return re.sub(r"^_|@\d+$", "", export)


FUNCTIONS = header_functions()
EXPORTS_32 = def_exports("quorvel.def")
EXPORTS_64 = def_exports("quorvel-x64.def")

# What each C type may be declared as in each language.
CSHARP_TYPES = {
    # UTF-8: an LPStr string goes in the ANSI code page, best-fitted.
    "const char *": {"byte[]", "[MarshalAs(UnmanagedType.LPUTF8Str)] string"},
    "const uint8_t *": {"byte[]"},
    "uint8_t *": {"byte[]", "[Out] byte[]"},
    "int32_t": {"int"},
}
VBA_TYPES = {
    "const char *": {"ByVal String"},   # a NUL-terminated ANSI copy
    "const uint8_t *": {"ByRef Byte"},  # the address of the first element
    "uint8_t *": {"ByRef Byte"},
    "int32_t": {"ByVal Long"},
}
PYTHON_TYPES = {
    "const char *": {ctypes.c_char_p},
    "const uint8_t *": {ctypes.c_char_p},
    "uint8_t *": {ctypes.c_char_p},
    "int32_t": {ctypes.c_int32},
}


def python_sample():
    spec = importlib.util.spec_from_file_location(
        "verify_token", os.path.join(ROOT, "examples", "python", "verify_token.py"))
    sample = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(sample)
    return sample


class Declarations(unittest.TestCase):
    def test_the_header_and_the_export_tables_agree(self):
        self.assertEqual(len(FUNCTIONS), 4)
        self.assertEqual(set(EXPORTS_32),
                         {f"_{name}@{4 * len(args)}" for name, args in FUNCTIONS.items()})
        self.assertEqual(set(EXPORTS_64), set(FUNCTIONS))
        self.assertEqual({plain_name(e): n for e, n in EXPORTS_32.items()}, EXPORTS_64)

    def check(self, declared, types, exports):
        """declared: {export name: [argument as declared]}; every function once."""
        self.assertEqual(set(declared), set(exports))
        for export, args in declared.items():
            name = plain_name(export)
            with self.subTest(export):
                self.assertEqual(len(args), len(FUNCTIONS[name]))
                for arg, c_type in zip(args, FUNCTIONS[name]):
                    self.assertIn(arg, types[c_type], f"{name}: for {c_type}")

    def test_csharp(self):
        source = read("examples", "csharp", "Program.cs")
        dll = re.search(r'const string Dll = "([^"]+)";', source).group(1)
        self.assertEqual(dll, "quorvel.dll")
        # Bound by ordinal, the same in both DLLs (checked above).
        by_ordinal = {n: name for name, n in EXPORTS_64.items()}
        declared = {}
        for attribute, search, result, args in re.findall(
                r"\[DllImport\((.*?)\)\]\s*\[DefaultDllImportSearchPaths\((.*?)\)\]"
                r"\s*public static extern (\w+) \w+\((.*?)\);", source, re.S):
            self.assertEqual(search, "OwnFolder")
            ordinal = re.search(r'EntryPoint = "#(\d+)"', attribute).group(1)
            self.assertIn("CallingConvention = CallingConvention.StdCall", attribute)
            self.assertIn("BestFitMapping = false", attribute)
            self.assertIn("ThrowOnUnmappableChar = true", attribute)
            self.assertEqual(result, "int")
            # Drop each argument's name; keep attributes and type.
            declared[by_ordinal[int(ordinal)]] = [re.sub(r"\s+\w+$", "", " ".join(arg.split()))
                                                  for arg in args.split(",")]
        self.assertEqual(source.count("[DllImport(Dll,"), 4)
        # Its own folder, else System32: never the default search's current
        # directory or PATH, which AssemblyDirectory alone falls back to.
        self.assertRegex(source, r"const DllImportSearchPath OwnFolder =\s*"
                                 r"DllImportSearchPath\.AssemblyDirectory \| "
                                 r"DllImportSearchPath\.System32;")
        self.assertEqual(len(declared), 4)
        self.check(declared, CSHARP_TYPES, EXPORTS_64)
        self.assertIn("Hex(key) != Quorvel.ExpectedKeys[0]", source)
        # Either bitness of process: no platform pinned.
        project = read("examples", "csharp", "QuorvelSample.csproj")
        self.assertNotIn("<PlatformTarget>", project)
        # The DLL copied beside the program, and the build stopped without it.
        self.assertIn('<None Include="quorvel.dll" CopyToOutputDirectory="PreserveNewest" />',
                      project)
        self.assertRegex(project, r"<Target Name=\"\w+\" BeforeTargets=\"Build\" "
                                  r"Condition=\"!Exists\('quorvel.dll'\)\">\s*<Error ")

    def test_csharp_key_set(self):
        source = read("examples", "csharp", "Program.cs")
        delegates = {}
        for attribute, function, args in re.findall(
                r"\[UnmanagedFunctionPointer\((.*?)\)\]\s*(?:public )?delegate int "
                r"(\w+)Function\((.*?)\);", source, re.S):
            self.assertIn("CallingConvention.StdCall", attribute)
            delegates[function] = [re.sub(r"\s+\w+$", "", " ".join(arg.split()))
                                   for arg in args.split(",")]
        bound = re.findall(r'Bind<(\w+)Function>\(dll, "(\w+)", (\d+)\)', source)
        self.assertEqual({name for _, name, _ in bound},
                         {"Qv_GetPublicKey32", "Qv_VerifyTokenHex", "Qv_Blake2b_32"})
        declared_32, declared_64 = {}, {}
        for function, name, argument_bytes in bound:
            declared_32[f"_{name}@{argument_bytes}"] = delegates[function]
            declared_64[name] = delegates[function]
        for exports, declared in ((EXPORTS_32, declared_32), (EXPORTS_64, declared_64)):
            self.assertLessEqual(set(declared), set(exports))
            for export, args in declared.items():
                with self.subTest(export):
                    for arg, c_type in zip(args, FUNCTIONS[plain_name(export)], strict=True):
                        self.assertIn(arg, CSHARP_TYPES[c_type], f"{export}: for {c_type}")
        self.assertIn('IntPtr.Size == 4 ? "_" + name + "@" + argumentBytes : name', source)
        # Each DLL by its full path, what it imports from its folder and
        # System32 only; kernel32 itself from System32.
        self.assertIn("LoadLibraryExW(path, IntPtr.Zero,\n"
                      "                                        LoadLibrarySearchDllLoadDir | "
                      "LoadLibrarySearchSystem32)", source)
        self.assertIn("LoadLibrarySearchDllLoadDir = 0x100, LoadLibrarySearchSystem32 = 0x800",
                      source)
        self.assertEqual(source.count('[DllImport("kernel32.dll"'), 2)
        self.assertEqual(
            source.count("[DefaultDllImportSearchPaths(DllImportSearchPath.System32)]"), 2)
        self.assertIn('Path.Combine(AppContext.BaseDirectory, "keys", id, "quorvel.dll")', source)
        self.assertIn("Program.Hex(held) == key", source)

    def test_vba(self):
        source = read("examples", "vba", "Quorvel.bas")
        # Declared three times: 64-bit Office, 32-bit VBA7, VB6 and VBA6.
        blocks = re.search(r"^#If Win64 Then$(.*)^#ElseIf VBA7 Then$(.*)^#Else$(.*)^#End If$",
                           source, re.M | re.S).groups()
        hosts = (("64-bit Office", "PtrSafe ", EXPORTS_64),
                 ("32-bit Office", "PtrSafe ", EXPORTS_32),
                 ("VB6 and VBA6", "", EXPORTS_32))
        for block, (host, ptr_safe, exports) in zip(blocks, hosts):
            with self.subTest(host):
                declared = {}
                for lib, export, args in re.findall(
                        r"^Private Declare " + ptr_safe +
                        r'Function \w+ Lib "([^"]+)" Alias "([^"]+)" \((.*)\) As Long\r?$',
                        block, re.M):
                    # A full path: a bare name is looked for in the
                    # current directory and on PATH too.
                    self.assertRegex(lib, r"^[A-Z]:\\.+\\quorvel\.dll$")
                    declared[export] = [re.sub(r"^(ByVal|ByRef) \w+ As (\w+)$", r"\1 \2",
                                               arg.strip()) for arg in args.split(",")]
                self.check(declared, VBA_TYPES, exports)
        self.assertEqual(len(set(re.findall(r'Lib "([^"]+)"', source))), 1)
        self.assertIn("administrators", source)
        self.assertIn("If BuiltInKeyHex() <> ExpectedKeyHex Then", source)
        for function in ("CheckToken", "DigestHex"):
            body = re.search(rf"^Public Function {function}\(.*?^End Function", source,
                             re.M | re.S).group(0)
            self.assertIn("RequireExpectedKey", body)

    def test_python_windows_names(self):
        sample = python_sample()
        for pointer_size, exports in ((4, EXPORTS_32), (8, EXPORTS_64)):
            with self.subTest(f"{8 * pointer_size}-bit Python"):
                declared = {}
                for name, export, argtypes in sample.FUNCTIONS:
                    export = sample.export_name(name, export, pointer_size)
                    self.assertEqual(plain_name(export), name)
                    declared[export] = argtypes
                self.check(declared, PYTHON_TYPES, exports)

    def test_python_refuses_a_token_it_cannot_pass_exactly(self):
        # No command line can carry U+0000, so the helper is called directly.
        sample = python_sample()
        with self.assertRaises(ValueError):
            sample.token_bytes("user=alice\0;role=admin")
        self.assertEqual(sample.token_bytes("ālice"), "ālice".encode())
        with mock.patch.object(sample.sys, "platform", "win32"):  # its Windows branch
            with self.assertRaises(ValueError):
                sample.token_bytes("a\ud800")  # an unpaired surrogate
            self.assertEqual(sample.token_bytes("ālice"), "ālice".encode())


if __name__ == "__main__":
    unittest.main(verbosity=2)
