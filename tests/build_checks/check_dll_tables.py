#!/usr/bin/env python3
"""Checks the tables and headers of a built quorvel.dll.

Tables: exactly four exports, with ordinals 1 to 4, each pointing at code
(no data, no forwarders), under the export directory name quorvel.dll; no
import from anything but KERNEL32.dll. The names are the decorated
__stdcall ones in the 32-bit DLL and the plain ones in the x64 and ARM64
DLLs.

Hardening: relocatable for ASLR, DEP-compatible, no TLS, no section both
writable and executable, no writable data of its own, no debug
information, no time stamp and no path of the build machine; the image's
checksum in its header. 32-bit: NO_SEH
with no code that installs a handler. x64 and ARM64: a high-entropy (64-bit)
ASLR base, and unwind data for every function that is not a leaf (one that
calls, or moves the stack pointer), none naming an exception handler; the
mingw-w64 build has it for every export and every function called too.

Version resource: the project's version number (project(VERSION) in
CMakeLists.txt) and the names a Windows user sees; the description of a
build with a published test key says so.

    check_dll_tables.py PATH/quorvel.dll x86|x64|arm64 [mingw|clang-cl]

The build directory is the DLL's; the source directory is this file's
repository. The toolchain is mingw unless given.
"""
import os
import re
import shutil
import subprocess
import sys
import unittest

import pefile

MACHINES = {
    "x86": {
        "machine": "IMAGE_FILE_MACHINE_I386",
        "exports": [(1, "_Qv_Blake2b_32@12"), (2, "_Qv_GetPublicKey32@4"),
                    (3, "_Qv_VerifyTokenHex@8"), (4, "_Qv_VerifyTokenStr@8")],
        "objdump": "i686-w64-mingw32-objdump",
    },
    "x64": {
        "machine": "IMAGE_FILE_MACHINE_AMD64",
        "exports": [(1, "Qv_Blake2b_32"), (2, "Qv_GetPublicKey32"),
                    (3, "Qv_VerifyTokenHex"), (4, "Qv_VerifyTokenStr")],
        "objdump": "x86_64-w64-mingw32-objdump",
    },
    "arm64": {
        "machine": "IMAGE_FILE_MACHINE_ARM64",
        "exports": [(1, "Qv_Blake2b_32"), (2, "Qv_GetPublicKey32"),
                    (3, "Qv_VerifyTokenHex"), (4, "Qv_VerifyTokenStr")],
        "objdump": "llvm-objdump",
    },
}
TOOLCHAINS = ("mingw", "clang-cl")
ALLOWED_IMPORTS = {"KERNEL32.DLL"}

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DLL_PATH = None
MACHINE = None
TOOLCHAIN = "mingw"

DLL_FLAGS = pefile.DLL_CHARACTERISTICS
SECTION_FLAGS = pefile.SECTION_CHARACTERISTICS
DIRECTORY = pefile.DIRECTORY_ENTRY


def project_version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        match = re.search(r"project\(quorvel\s+VERSION\s+([0-9.]+)", f.read())
    return match.group(1)


def built_in_key_is_published():
    """Whether the build tree's key is one of RFC 8032 section 7.1's."""
    build_dir = os.path.dirname(os.path.abspath(DLL_PATH))
    with open(os.path.join(build_dir, "generated", "built_in_public_key.inc")) as f:
        key = "".join(re.findall(r"0x([0-9a-f]{2})", f.read()))
    with open(os.path.join(SOURCE_DIR, "tests", "data", "rfc8032_ed25519.txt")) as f:
        published = [line.split()[2] for line in f if not line.startswith("#")]
    return key in published


class DllTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = pefile.PE(DLL_PATH)

    def directory(self, name):
        return self.pe.OPTIONAL_HEADER.DATA_DIRECTORY[DIRECTORY[name]]

    def assertFlag(self, value, flags, name):
        self.assertTrue(value & flags[name], name + " not set")

    def disassembly(self):
        # Debian names LLVM's programs with its major version too.
        objdump = shutil.which(MACHINE["objdump"]) or shutil.which(MACHINE["objdump"] + "-14")
        self.assertIsNotNone(objdump, MACHINE["objdump"] + " not found")
        code = subprocess.run([objdump, "-d", "--no-show-raw-insn", DLL_PATH],
                              capture_output=True, text=True, check=True).stdout
        self.assertRegex(code, r"<[^>]+>:")
        return code

    def instructions(self):
        """(RVA, mnemonic, operands) of every instruction of the code."""
        base = self.pe.OPTIONAL_HEADER.ImageBase
        return [(int(m.group(1), 16) - base, m.group(2), m.group(3).strip())
                for m in re.finditer(r"^ *([0-9a-f]+):\s+([a-z][\w.]*)[ \t]*(.*)$",
                                     self.disassembly(), re.M)]


class DllTables(DllTest):
    def test_is_a_dll_for_the_machine(self):
        self.assertEqual(self.pe.FILE_HEADER.Machine,
                         pefile.MACHINE_TYPE[MACHINE["machine"]])
        self.assertTrue(self.pe.FILE_HEADER.Characteristics
                        & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_DLL"])

    def test_export_directory_name(self):
        exports = self.pe.DIRECTORY_ENTRY_EXPORT
        self.assertEqual(self.pe.get_string_at_rva(exports.struct.Name), b"quorvel.dll")

    def test_exactly_the_four_functions_by_name_and_ordinal(self):
        symbols = self.pe.DIRECTORY_ENTRY_EXPORT.symbols
        found = [(s.ordinal, s.name.decode() if s.name else None) for s in symbols]
        self.assertEqual(found, MACHINE["exports"])
        # And nothing else by ordinal. lld-link 14 starts the table at
        # ordinal 0 (later versions at the lowest ordinal given): that
        # slot must be empty, which the loader takes as no export.
        directory = self.pe.DIRECTORY_ENTRY_EXPORT.struct
        table = [self.pe.get_dword_at_rva(directory.AddressOfFunctions + 4 * i)
                 for i in range(directory.NumberOfFunctions)]
        filled = sorted(directory.Base + i for i, rva in enumerate(table) if rva != 0)
        self.assertEqual(filled, [1, 2, 3, 4])

    def test_exports_are_code_not_data_or_forwarders(self):
        for symbol in self.pe.DIRECTORY_ENTRY_EXPORT.symbols:
            with self.subTest(symbol.name):
                self.assertIsNone(symbol.forwarder)
                section = self.pe.get_section_by_rva(symbol.address)
                self.assertIsNotNone(section)
                self.assertFlag(section.Characteristics, SECTION_FLAGS,
                                "IMAGE_SCN_MEM_EXECUTE")

    def test_imports_nothing_beyond_kernel32(self):
        imported = {entry.dll.decode().upper()
                    for entry in getattr(self.pe, "DIRECTORY_ENTRY_IMPORT", [])}
        delayed = getattr(self.pe, "DIRECTORY_ENTRY_DELAY_IMPORT", [])
        self.assertLessEqual(imported, ALLOWED_IMPORTS)
        self.assertEqual(list(delayed), [])


class DllHardening(DllTest):
    def test_relocatable_for_aslr(self):
        self.assertFlag(self.pe.OPTIONAL_HEADER.DllCharacteristics, DLL_FLAGS,
                        "IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE")
        self.assertFalse(self.pe.FILE_HEADER.Characteristics
                         & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_RELOCS_STRIPPED"])
        relocations = self.directory("IMAGE_DIRECTORY_ENTRY_BASERELOC")
        if relocations.Size == 0:
            # 64-bit code reaches its data relative to the instruction
            # pointer: lld-link writes no .reloc when nothing holds an
            # absolute address, and the loader may place such an image
            # anywhere (RELOCS_STRIPPED clear). 32-bit code always has some.
            self.assertIsNot(MACHINE, MACHINES["x86"])
            return
        section = self.pe.get_section_by_rva(relocations.VirtualAddress)
        self.assertEqual(section.Name.rstrip(b"\0"), b".reloc")

    def test_dep_compatible(self):
        self.assertFlag(self.pe.OPTIONAL_HEADER.DllCharacteristics, DLL_FLAGS,
                        "IMAGE_DLLCHARACTERISTICS_NX_COMPAT")

    def test_no_seh_and_no_code_that_installs_a_handler(self):
        if MACHINE is not MACHINES["x86"]:
            self.skipTest("x86 only: x64 handlers are named in the unwind data")
        self.assertFlag(self.pe.OPTIONAL_HEADER.DllCharacteristics, DLL_FLAGS,
                        "IMAGE_DLLCHARACTERISTICS_NO_SEH")
        # A handler is installed by linking it into the chain at fs:[0]
        # (and registered for SafeSEH in the load configuration): no
        # instruction may address the fs segment.
        self.assertEqual(self.directory("IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG").Size, 0)
        code = self.disassembly()
        self.assertEqual([line for line in code.splitlines() if "%fs:" in line], [])

    def test_high_entropy_aslr_on_64_bit(self):
        if MACHINE is MACHINES["x86"]:
            self.skipTest("64-bit only")
        self.assertFlag(self.pe.OPTIONAL_HEADER.DllCharacteristics, DLL_FLAGS,
                        "IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA")

    def test_no_thread_local_storage(self):
        self.assertEqual(self.directory("IMAGE_DIRECTORY_ENTRY_TLS").Size, 0)
        self.assertEqual(self.directory("IMAGE_DIRECTORY_ENTRY_TLS").VirtualAddress, 0)

    def test_no_section_both_writable_and_executable(self):
        for section in self.pe.sections:
            with self.subTest(section.Name):
                flags = section.Characteristics
                self.assertFalse(flags & SECTION_FLAGS["IMAGE_SCN_MEM_WRITE"]
                                 and flags & SECTION_FLAGS["IMAGE_SCN_MEM_EXECUTE"])

    def test_no_writable_data_of_its_own(self):
        # The library keeps no state: nothing is writable but the import
        # table (empty; the loader's) and the resources (GNU ld marks .rsrc
        # writable; it holds only the version information).
        writable = [s.Name.rstrip(b"\0") for s in self.pe.sections
                    if s.Characteristics & SECTION_FLAGS["IMAGE_SCN_MEM_WRITE"]]
        self.assertLessEqual(set(writable), {b".idata", b".rsrc"})

    def test_no_debug_information(self):
        self.assertEqual(self.directory("IMAGE_DIRECTORY_ENTRY_DEBUG").Size, 0)
        self.assertEqual(self.pe.FILE_HEADER.PointerToSymbolTable, 0)
        self.assertEqual(self.pe.FILE_HEADER.NumberOfSymbols, 0)
        names = [s.Name.rstrip(b"\0") for s in self.pe.sections]
        self.assertEqual([n for n in names if n.startswith((b".debug", b".stab", b"/"))], [])

    def test_checksum_is_the_image_s(self):
        # What a signing tool writes when it removes a signature: with it,
        # the signed DLL stripped again is the built one.
        self.assertEqual(self.pe.OPTIONAL_HEADER.CheckSum, self.pe.generate_checksum())

    def test_no_time_stamps(self):
        self.assertEqual(self.pe.FILE_HEADER.TimeDateStamp, 0)
        self.assertEqual(self.pe.DIRECTORY_ENTRY_EXPORT.struct.TimeDateStamp, 0)
        self.assertEqual(self.pe.DIRECTORY_ENTRY_RESOURCE.struct.TimeDateStamp, 0)

    def test_no_path_of_the_build_machine(self):
        with open(DLL_PATH, "rb") as f:
            image = f.read()
        build_dir = os.path.dirname(os.path.abspath(DLL_PATH))
        for path in {SOURCE_DIR, build_dir}:
            for encoding in ("utf-8", "utf-16-le"):
                with self.subTest(path=path, encoding=encoding):
                    self.assertNotIn(path.encode(encoding), image)


class UnwindData(DllTest):
    """x64 and ARM64 walk a stack through a function only with its unwind
    data (.pdata entries, each pointing into .xdata or, on ARM64, packing
    it in place): a debugger, a crash dump, or a host's handler for a fault
    raised inside the DLL (a bad pointer passed in) all need it. Only a leaf
    may go without: one that calls nothing and leaves the stack pointer
    alone, so that its return address is still in the link register (ARM64)
    or at the top of the stack (x64)."""

    def setUp(self):
        if MACHINE is MACHINES["x86"]:
            self.skipTest("64-bit only: 32-bit x86 has no unwind tables")
        if MACHINE is MACHINES["arm64"]:
            self.ranges = self.arm64_ranges()
        else:
            self.ranges = [(e.struct.BeginAddress, e.struct.EndAddress, e.unwindinfo)
                           for e in getattr(self.pe, "DIRECTORY_ENTRY_EXCEPTION", [])]
        self.starts = {begin for begin, _, _ in self.ranges}

    def arm64_ranges(self):
        """(begin, end, whether it names a handler) of each .pdata entry."""
        pdata = self.directory("IMAGE_DIRECTORY_ENTRY_EXCEPTION")
        data = self.pe.get_data(pdata.VirtualAddress, pdata.Size)
        ranges = []
        for offset in range(0, len(data), 8):
            begin = int.from_bytes(data[offset:offset + 4], "little")
            unwind = int.from_bytes(data[offset + 4:offset + 8], "little")
            if unwind & 3 == 0:
                header = self.pe.get_dword_at_rva(unwind)
                length, handler = (header & 0x3FFFF) * 4, bool(header >> 20 & 1)
            else:
                self.assertIn(unwind & 3, (1, 2), "reserved packed unwind data")
                length, handler = (unwind >> 2 & 0x7FF) * 4, False
            ranges.append((begin, begin + length, handler))
        return ranges

    def covered(self, rva):
        return any(begin <= rva < end for begin, end, _ in self.ranges)

    def is_call_or_moves_stack(self, mnemonic, operands):
        if MACHINE is MACHINES["arm64"]:
            return (mnemonic in ("bl", "blr") or operands.startswith("sp,")
                    or re.search(r"\[sp(, #-?\w+)?\]!|\[sp\], #", operands) is not None)
        return (mnemonic.startswith(("call", "push", "enter"))
                or operands.endswith(",%rsp"))

    def test_every_non_leaf_function_has_unwind_data(self):
        self.assertGreater(len(self.ranges), 10)
        outside = [hex(rva) + " " + mnemonic + " " + operands
                   for rva, mnemonic, operands in self.instructions()
                   if self.is_call_or_moves_stack(mnemonic, operands) and not self.covered(rva)]
        self.assertEqual(outside, [])

    def test_every_export_and_function_called_has_unwind_data(self):
        # What the mingw-w64 build gives (GCC's -fasynchronous-unwind-tables).
        if TOOLCHAIN != "mingw":
            self.skipTest("mingw-w64 only: clang-cl leaves leaves without")
        for symbol in self.pe.DIRECTORY_ENTRY_EXPORT.symbols:
            with self.subTest(symbol.name):
                self.assertIn(symbol.address, self.starts)
        base = self.pe.OPTIONAL_HEADER.ImageBase
        called = {int(m.group(1), 16) - base
                  for m in re.finditer(r"\tcall +0x([0-9a-f]+)$", self.disassembly(), re.M)}
        self.assertGreater(len(called), 10)
        self.assertEqual(sorted(hex(a) for a in called - self.starts), [])

    def test_ranges_are_code_and_name_no_handler(self):
        text = self.pe.get_section_by_rva(self.pe.DIRECTORY_ENTRY_EXPORT.symbols[0].address)
        for begin, end, unwind in self.ranges:
            with self.subTest(hex(begin)):
                self.assertLess(begin, end)
                self.assertIs(self.pe.get_section_by_rva(begin), text)
                self.assertIs(self.pe.get_section_by_rva(end - 1), text)
                if MACHINE is MACHINES["arm64"]:
                    self.assertFalse(unwind)
                else:
                    self.assertFalse(unwind.UNW_FLAG_EHANDLER or unwind.UNW_FLAG_UHANDLER)


class VersionResource(DllTest):
    def test_fixed_version_numbers(self):
        major, minor, patch = (int(n) for n in project_version().split("."))
        info = self.pe.VS_FIXEDFILEINFO[0]
        for ms, ls in ((info.FileVersionMS, info.FileVersionLS),
                       (info.ProductVersionMS, info.ProductVersionLS)):
            self.assertEqual((ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF),
                             (major, minor, patch, 0))
        self.assertEqual(info.FileType, 2)  # VFT_DLL

    def test_strings_a_user_sees(self):
        strings = {}
        for file_info in self.pe.FileInfo[0]:
            for table in getattr(file_info, "StringTable", []):
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
        version = project_version()
        self.assertEqual(strings.get("FileVersion"), version)
        self.assertEqual(strings.get("ProductVersion"), version)
        self.assertEqual(strings.get("ProductName"), "quorvel")
        self.assertEqual(strings.get("OriginalFilename"), "quorvel.dll")
        self.assertTrue(strings.get("FileDescription"))
        # A DLL anyone can sign for says so where a user looks.
        self.assertEqual("(TEST KEY - do not ship)" in strings["FileDescription"],
                         built_in_key_is_published())
        self.assertIn("quorvel developers", strings.get("LegalCopyright", ""))


if __name__ == "__main__":
    if (len(sys.argv) < 3 or sys.argv[2] not in MACHINES
            or len(sys.argv) > 3 and sys.argv[3] not in TOOLCHAINS):
        sys.exit("usage: check_dll_tables.py PATH/quorvel.dll x86|x64|arm64 [mingw|clang-cl]")
    DLL_PATH = sys.argv.pop(1)
    MACHINE = MACHINES[sys.argv.pop(1)]
    if len(sys.argv) > 1 and sys.argv[1] in TOOLCHAINS:
        TOOLCHAIN = sys.argv.pop(1)
    unittest.main()
