#!/usr/bin/env python3
"""The host samples that cannot run here declare what the DLL exports.

The C# and VBA samples need Windows and .NET or Office; the Python sample's
Windows branch needs a 32-bit Windows Python. What can be checked here is
that each declares the four functions as include/quorvel.h and
src/win/quorvel.def define them: the decorated export name (_Name@bytes of the
arguments, all 4 bytes wide on 32-bit Windows), __stdcall, and for each
argument a type that the language passes as the C type expects.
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


def def_exports():
    return set(re.findall(r"^\s+(_\w+@\d+)\s", read("src", "win", "quorvel.def"), re.M))


FUNCTIONS = header_functions()
EXPORTS = def_exports()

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
    def test_the_header_and_the_export_table_agree(self):
        self.assertEqual(len(FUNCTIONS), 4)
        self.assertEqual(EXPORTS, {f"_{name}@{4 * len(args)}" for name, args in FUNCTIONS.items()})

    def check(self, declared, types):
        """declared: {export name: [argument as declared]}; every function once."""
        self.assertEqual(set(declared), EXPORTS)
        for export, args in declared.items():
            name = export[1:export.index("@")]
            with self.subTest(export):
                self.assertEqual(len(args), len(FUNCTIONS[name]))
                for arg, c_type in zip(args, FUNCTIONS[name]):
                    self.assertIn(arg, types[c_type], f"{name}: for {c_type}")

    def test_csharp(self):
        source = read("examples", "csharp", "Program.cs")
        dll = re.search(r'const string Dll = "([^"]+)";', source).group(1)
        self.assertEqual(dll, "quorvel.dll")
        declared = {}
        for attribute, result, args in re.findall(
                r"\[DllImport\((.*?)\)\]\s*public static extern (\w+) \w+\((.*?)\);",
                source, re.S):
            export = re.search(r'EntryPoint = "([^"]+)"', attribute).group(1)
            self.assertIn("CallingConvention = CallingConvention.StdCall", attribute)
            self.assertIn("ExactSpelling = true", attribute)
            self.assertIn("BestFitMapping = false", attribute)
            self.assertIn("ThrowOnUnmappableChar = true", attribute)
            self.assertEqual(result, "int")
            # Drop each argument's name; keep attributes and type.
            declared[export] = [re.sub(r"\s+\w+$", "", " ".join(arg.split()))
                                for arg in args.split(",")]
        self.assertEqual(len(declared), 4)
        self.check(declared, CSHARP_TYPES)
        project = read("examples", "csharp", "QuorvelSample.csproj")
        self.assertIn("<PlatformTarget>x86</PlatformTarget>", project)

    def test_vba(self):
        source = read("examples", "vba", "Quorvel.bas")
        # Declared twice: with PtrSafe for VBA7, without for VB6 and VBA6.
        for ptr_safe in ("PtrSafe ", ""):
            with self.subTest(ptr_safe or "VB6"):
                declared = {}
                for lib, export, args in re.findall(
                        r"^Private Declare " + ptr_safe +
                        r'Function \w+ Lib "([^"]+)" Alias "([^"]+)" \((.*)\) As Long\r?$',
                        source, re.M):
                    self.assertEqual(lib, "quorvel.dll")
                    declared[export] = [re.sub(r"^(ByVal|ByRef) \w+ As (\w+)$", r"\1 \2",
                                               arg.strip()) for arg in args.split(",")]
                self.check(declared, VBA_TYPES)

    def test_python_windows_names(self):
        sample = python_sample()
        declared = {}
        for name, export, argtypes in sample.FUNCTIONS:
            self.assertEqual(export[1:export.index("@")], name)
            declared[export] = argtypes
        self.check(declared, PYTHON_TYPES)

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
