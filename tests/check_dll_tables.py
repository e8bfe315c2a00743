#!/usr/bin/env python3
"""Checks the export and import tables of a built quorvel.dll.

Exactly four exports, by their decorated __stdcall names with ordinals 1 to
4, each pointing at code (no data, no forwarders), under the export
directory name quorvel.dll; and no import from anything but KERNEL32.dll.
"""
import sys
import unittest

import pefile

EXPECTED_EXPORTS = [
    (1, "_Qv_Blake2b_32@12"),
    (2, "_Qv_GetPublicKey32@4"),
    (3, "_Qv_VerifyTokenHex@8"),
    (4, "_Qv_VerifyTokenStr@8"),
]
ALLOWED_IMPORTS = {"KERNEL32.DLL"}

DLL_PATH = None


class DllTables(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = pefile.PE(DLL_PATH)

    def test_is_a_32_bit_x86_dll(self):
        self.assertEqual(self.pe.FILE_HEADER.Machine,
                         pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"])
        self.assertTrue(self.pe.FILE_HEADER.Characteristics
                        & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_DLL"])

    def test_export_directory_name(self):
        exports = self.pe.DIRECTORY_ENTRY_EXPORT
        self.assertEqual(self.pe.get_string_at_rva(exports.struct.Name), b"quorvel.dll")

    def test_exactly_the_four_functions_by_name_and_ordinal(self):
        symbols = self.pe.DIRECTORY_ENTRY_EXPORT.symbols
        found = [(s.ordinal, s.name.decode() if s.name else None) for s in symbols]
        self.assertEqual(found, EXPECTED_EXPORTS)

    def test_exports_are_code_not_data_or_forwarders(self):
        for symbol in self.pe.DIRECTORY_ENTRY_EXPORT.symbols:
            with self.subTest(symbol.name):
                self.assertIsNone(symbol.forwarder)
                section = self.pe.get_section_by_rva(symbol.address)
                self.assertIsNotNone(section)
                self.assertTrue(section.Characteristics
                                & pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_EXECUTE"])

    def test_imports_nothing_beyond_kernel32(self):
        imported = {entry.dll.decode().upper()
                    for entry in getattr(self.pe, "DIRECTORY_ENTRY_IMPORT", [])}
        delayed = getattr(self.pe, "DIRECTORY_ENTRY_DELAY_IMPORT", [])
        self.assertLessEqual(imported, ALLOWED_IMPORTS)
        self.assertEqual(list(delayed), [])


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: check_dll_tables.py PATH/quorvel.dll")
    DLL_PATH = sys.argv.pop(1)
    unittest.main()
