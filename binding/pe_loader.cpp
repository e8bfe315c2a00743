/*
 * Turns the bytes of a DLL file into a callable image and resolves functions in it. LoadPe checks
 * the headers, fills an anonymous writable mapping with the sections, then patches relocations and
 * import thunks in place. Page protections come after those steps, because they write to pages
 * that may end up read-only, and the entry point runs last. The caller's PeImage is assigned only
 * on success; failures after mapping unmap the memory. Export lookups need the PeImage alone,
 * since they read the headers copied into the mapping.
 */
#include "pe_loader.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace {

const uint16_t kMachineArm64 = 0xAA64;
const uint16_t kPe32Plus = 0x20B;
const uint16_t kFileDll = 0x2000;
const uint16_t kRelocsStripped = 0x0001;
const uint32_t kScnExecute = 0x20000000, kScnRead = 0x40000000, kScnWrite = 0x80000000;
// Indexes into the optional header's data directories, 8 bytes each from offset 112.
// ReadExportTable reads entry 0 straight from there.
enum Directory { kExport = 0, kImport = 1, kBaseReloc = 5, kTls = 9, kDelayImport = 13 };
const int kRelAbsolute = 0, kRelDir64 = 10;
const uint32_t kProcessAttach = 1, kProcessDetach = 0;

typedef int32_t (*EntryPoint)(void *module, uint32_t reason, void *reserved);

// Copies with memcpy because a field in the file need not be aligned for T. The caller has checked
// that the bytes are in range.
template <typename T>
T Read(const uint8_t *p)
{
    T value;
    memcpy(&value, p, sizeof value);
    return value;
}

template <typename T>
void Write(uint8_t *p, T value)
{
    memcpy(p, &value, sizeof value);
}

// An rva is an offset from the image's base, not from the start of the file.
struct DataDirectory {
    uint32_t rva;
    uint32_t size;
};

// The headers this loader reads, checked against the file's size.
struct Headers {
    uint16_t sections_count;
    size_t sections_offset;
    uint16_t characteristics;
    uint64_t image_base;
    uint32_t image_size;
    uint32_t headers_size;
    uint32_t entry_point;
    uint32_t directories_count;
    // Entries past directories_count are zeroed, so a size of 0 means absent.
    DataDirectory directories[16];
};

// Returns false so that a failing check can set the reason and leave in one statement.
bool Fail(std::string *error, const std::string &why)
{
    *error = why;
    return false;
}

// Works on the file's bytes before anything is mapped. Later steps use the sizes and offsets
// accepted here without checking them again.
bool ParseHeaders(const std::vector<uint8_t> &file, Headers *h, std::string *error)
{
    // 0x40 bytes put the 4-byte field at 0x3C in range, and keep file.size() - 24 below from
    // wrapping around.
    if (file.size() < 0x40 || file[0] != 'M' || file[1] != 'Z') return Fail(error, "not an MZ file");
    const uint32_t pe = Read<uint32_t>(&file[0x3C]);
    if (pe > file.size() - 24 || memcmp(&file[pe], "PE\0\0", 4) != 0) return Fail(error, "no PE header");
    const uint8_t *coff = &file[pe + 4];
    if (Read<uint16_t>(coff) != kMachineArm64) return Fail(error, "not an ARM64 image");
    h->sections_count = Read<uint16_t>(coff + 2);
    const uint16_t optional_size = Read<uint16_t>(coff + 16);
    h->characteristics = Read<uint16_t>(coff + 18);
    if (!(h->characteristics & kFileDll)) return Fail(error, "not a DLL");
    const size_t optional = pe + 24;
    // The directories start at offset 112, so this minimum also covers the fixed fields read
    // below.
    if (optional_size < 112 || optional + optional_size > file.size()) {
        return Fail(error, "optional header cut short");
    }
    const uint8_t *o = &file[optional];
    if (Read<uint16_t>(o) != kPe32Plus) return Fail(error, "not PE32+");
    h->entry_point = Read<uint32_t>(o + 16);
    h->image_base = Read<uint64_t>(o + 24);
    h->image_size = Read<uint32_t>(o + 56);
    h->headers_size = Read<uint32_t>(o + 60);
    h->directories_count = Read<uint32_t>(o + 108);
    // The limit of 16 is tested first: it fits the array and keeps the multiplication from
    // overflowing. All 16 need 112 + 128 = 240 bytes.
    if (h->directories_count > 16 || 112 + 8 * h->directories_count > optional_size) {
        return Fail(error, "bad data directories");
    }
    memset(h->directories, 0, sizeof h->directories);
    for (uint32_t i = 0; i < h->directories_count; i++) {
        h->directories[i] = {Read<uint32_t>(o + 112 + 8 * i), Read<uint32_t>(o + 116 + 8 * i)};
    }
    h->sections_offset = optional + optional_size;
    if (h->sections_offset + 40 * size_t{h->sections_count} > file.size()) {
        return Fail(error, "section table cut short");
    }
    // MapSections copies headers_size bytes from file to image with no check of its own, so the
    // count must fit both.
    if (h->headers_size > h->image_size || h->headers_size > file.size()) {
        return Fail(error, "bad header size");
    }
    return true;
}

// Compares by subtraction so that rva + size cannot overflow. In an image of 0x3000 bytes, 8 bytes
// at 0x2FFC fail, as only 4 remain; an empty range at the very end passes.
bool InImage(const PeImage &image, uint64_t rva, uint64_t size)
{
    return rva <= image.size && size <= image.size - rva;
}

// Expects a fresh, zeroed, writable mapping of image_size bytes, and puts each section at its rva
// rather than at its file offset.
bool MapSections(const std::vector<uint8_t> &file, const Headers &h, PeImage *image,
                 std::string *error)
{
    memcpy(image->base, file.data(), h.headers_size);
    for (uint16_t i = 0; i < h.sections_count; i++) {
        const uint8_t *s = &file[h.sections_offset + 40 * i];
        const uint32_t virtual_size = Read<uint32_t>(s + 8), rva = Read<uint32_t>(s + 12);
        const uint32_t raw_size = Read<uint32_t>(s + 16), raw_offset = Read<uint32_t>(s + 20);
        const uint32_t flags = Read<uint32_t>(s + 36);
        // The smaller size wins: file padding past the virtual size is dropped, and a virtual size
        // of 0x3000 with 0x200 raw bytes leaves the rest zero, as the anonymous mapping provides
        // it.
        const uint32_t copied = raw_size < virtual_size ? raw_size : virtual_size;
        if (!InImage(*image, rva, virtual_size) || raw_offset > file.size() ||
            copied > file.size() - raw_offset) {
            return Fail(error, "a section lies outside the image or the file");
        }
        // Protect hands these flags on to mprotect, so this keeps it from requesting memory that
        // is both.
        if ((flags & kScnWrite) && (flags & kScnExecute)) {
            return Fail(error, "a section is both writable and executable");
        }
        memcpy(image->base + rva, &file[raw_offset], copied);
    }
    return true;
}

// Adds the distance between actual and preferred base to each 64-bit address listed in the
// relocation blocks. Must run while the sections are still writable.
bool Relocate(const Headers &h, PeImage *image, std::string *error)
{
    // Unsigned, so a base below the preferred one wraps and still adds up correctly. With
    // preferred base 0x180000000 and actual base 0x7F0000000000, a stored 0x180001010 becomes
    // 0x7F0000001010.
    const uint64_t delta = reinterpret_cast<uint64_t>(image->base) - h.image_base;
    const DataDirectory relocs = h.directories[kBaseReloc];
    if (relocs.size == 0) {
        // Nothing holds an absolute address; the image may still not be
        // moved if it says so.
        return (h.characteristics & kRelocsStripped) ? Fail(error, "relocations stripped") : true;
    }
    if (!InImage(*image, relocs.rva, relocs.size)) return Fail(error, "relocations outside the image");
    uint32_t offset = 0;
    while (offset + 8 <= relocs.size) {
        const uint8_t *block = image->base + relocs.rva + offset;
        const uint32_t page = Read<uint32_t>(block), block_size = Read<uint32_t>(block + 4);
        // A block counts its own 8-byte header, so a smaller size is invalid; accepting 0 would
        // make the loop run forever.
        if (block_size < 8 || block_size > relocs.size - offset) return Fail(error, "bad relocation block");
        for (uint32_t i = 8; i + 2 <= block_size; i += 2) {
            const uint16_t entry = Read<uint16_t>(block + i);
            // The top 4 bits are the type, the low 12 the offset in the page: entry 0xA010 for
            // page 0x3000 is type 10 at rva 0x3010.
            const int type = entry >> 12;
            const uint64_t rva = uint64_t{page} + (entry & 0xFFF);
            // This type is padding that fills up a block and patches nothing.
            if (type == kRelAbsolute) continue;
            if (type != kRelDir64) return Fail(error, "unknown relocation type " + std::to_string(type));
            if (!InImage(*image, rva, 8)) return Fail(error, "relocation outside the image");
            Write<uint64_t>(image->base + rva, Read<uint64_t>(image->base + rva) + delta);
        }
        offset += block_size;
    }
    return true;
}

[[noreturn]] void UnexpectedImportCalled()
{
    fprintf(stderr, "pe_loader: the DLL called a KERNEL32 function\n");
    abort();
}

// Null unless a NUL occurs before the image ends, so callers can use strcmp and the like on the
// result.
const char *StringAt(const PeImage &image, uint32_t rva)
{
    if (!InImage(image, rva, 1)) return nullptr;
    const char *s = reinterpret_cast<const char *>(image.base + rva);
    return memchr(s, '\0', image.size - rva) != nullptr ? s : nullptr;
}

// Fills the import address table, through which the DLL's code makes its imported calls, so it
// must run before Protect and the entry point.
bool BindImports(const Headers &h, PeImage *image, std::string *error)
{
    if (h.directories[kDelayImport].size != 0) return Fail(error, "delay-load imports");
    const DataDirectory imports = h.directories[kImport];
    if (imports.size == 0) return true;
    // The table ends at a descriptor without a name, not at imports.size; the InImage check stops
    // a table that lacks one.
    for (uint32_t d = imports.rva;; d += 20) {
        if (!InImage(*image, d, 20)) return Fail(error, "import table outside the image");
        const uint8_t *descriptor = image->base + d;
        const uint32_t lookup = Read<uint32_t>(descriptor), name = Read<uint32_t>(descriptor + 12);
        const uint32_t address = Read<uint32_t>(descriptor + 16);
        if (name == 0) break;
        const char *dll = StringAt(*image, name);
        if (dll == nullptr || strcasecmp(dll, "KERNEL32.dll") != 0) {
            return Fail(error, std::string("imports from ") + (dll ? dll : "?"));
        }
        for (uint32_t i = 0;; i += 8) {
            // Without a lookup table the address table serves as both. That works because each
            // entry is tested for the terminating zero before it is overwritten.
            const uint32_t entry = lookup != 0 ? lookup : address;
            if (!InImage(*image, entry + uint64_t{i}, 8) || !InImage(*image, address + uint64_t{i}, 8)) {
                return Fail(error, "import thunks outside the image");
            }
            if (Read<uint64_t>(image->base + entry + i) == 0) break;
            Write<uint64_t>(image->base + address + i,
                            reinterpret_cast<uint64_t>(&UnexpectedImportCalled));
        }
    }
    return true;
}

// Each section gets its own access: code read and execute, the rest read,
// or read and write; the headers read only.
bool Protect(const std::vector<uint8_t> &file, const Headers &h, PeImage *image, std::string *error)
{
    // Starting with everything read-only covers the headers and any gaps between sections; the
    // loop then sets each section's own access.
    if (mprotect(image->base, image->size, PROT_READ) != 0) return Fail(error, "mprotect failed");
    const size_t page = 4096;
    for (uint16_t i = 0; i < h.sections_count; i++) {
        const uint8_t *s = &file[h.sections_offset + 40 * i];
        const uint32_t virtual_size = Read<uint32_t>(s + 8), rva = Read<uint32_t>(s + 12);
        const uint32_t flags = Read<uint32_t>(s + 36);
        int protection = 0;
        if (flags & kScnRead) protection |= PROT_READ;
        if (flags & kScnWrite) protection |= PROT_WRITE;
        if (flags & kScnExecute) protection |= PROT_EXEC;
        // mprotect takes only page-aligned addresses, and the base from mmap is aligned already.
        if (rva % page != 0) return Fail(error, "a section does not start on a page");
        // Rounds up to whole pages: 0x1234 becomes 0x2000, and 0 stays 0 and is skipped.
        const size_t length = (virtual_size + page - 1) / page * page;
        if (length != 0 && mprotect(image->base + rva, length, protection) != 0) {
            return Fail(error, "mprotect failed");
        }
    }
    // The code was written as data, and AArch64 does not keep the instruction cache coherent with
    // such writes by itself; without this, stale instructions could run.
    __builtin___clear_cache(reinterpret_cast<char *>(image->base),
                            reinterpret_cast<char *>(image->base + image->size));
    return true;
}

// An image without an entry point counts as success. The base address is passed as the module
// handle.
bool CallEntryPoint(const PeImage &image, uint32_t reason)
{
    if (image.entry_point == 0) return true;
    EntryPoint entry = reinterpret_cast<EntryPoint>(image.base + image.entry_point);
    return entry(image.base, reason, nullptr) != 0;
}

// functions is indexed by ordinal minus ordinal_base. names and name_ordinals run in parallel:
// entry i of the second gives the function index for name i.
struct ExportTable {
    uint32_t ordinal_base, functions_count, names_count;
    uint32_t functions, names, name_ordinals;
    DataDirectory directory;
};

// Checks all three arrays against the image, so that lookups can index them freely. The products
// are 64-bit so that a huge count cannot wrap.
bool ReadExportTable(const PeImage &image, ExportTable *table)
{
    const uint8_t *dos = image.base;
    const uint32_t pe = Read<uint32_t>(dos + 0x3C);
    const uint8_t *o = image.base + pe + 24;
    table->directory = {Read<uint32_t>(o + 112), Read<uint32_t>(o + 116)};
    if (table->directory.size < 40 || !InImage(image, table->directory.rva, 40)) return false;
    const uint8_t *e = image.base + table->directory.rva;
    table->ordinal_base = Read<uint32_t>(e + 16);
    table->functions_count = Read<uint32_t>(e + 20);
    table->names_count = Read<uint32_t>(e + 24);
    table->functions = Read<uint32_t>(e + 28);
    table->names = Read<uint32_t>(e + 32);
    table->name_ordinals = Read<uint32_t>(e + 36);
    return InImage(image, table->functions, 4 * uint64_t{table->functions_count}) &&
           InImage(image, table->names, 4 * uint64_t{table->names_count}) &&
           InImage(image, table->name_ordinals, 2 * uint64_t{table->names_count});
}

// index is already free of the ordinal base. An rva of 0 marks an unused slot and gives null.
void *FunctionAt(const PeImage &image, const ExportTable &table, uint32_t index)
{
    if (index >= table.functions_count) return nullptr;
    const uint32_t rva = Read<uint32_t>(image.base + table.functions + 4 * index);
    // A forwarder names a function of another DLL, which this loader
    // does not load.
    const bool forwarder = rva >= table.directory.rva && rva - table.directory.rva < table.directory.size;
    if (rva == 0 || forwarder || !InImage(image, rva, 4)) return nullptr;
    return image.base + rva;
}

}  // namespace

bool LoadPe(const char *path, PeImage *image, std::string *error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail(error, std::string("cannot open ") + path);
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Headers h;
    if (!ParseHeaders(file, &h, error)) return false;
    // Refused because no step here sets up thread-local storage for the DLL.
    if (h.directories[kTls].size != 0) return Fail(error, "thread-local storage");

    void *mapped = mmap(nullptr, h.image_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return Fail(error, "mmap failed");
    PeImage loaded;
    loaded.base = static_cast<uint8_t *>(mapped);
    loaded.size = h.image_size;
    loaded.preferred_base = h.image_base;
    loaded.entry_point = h.entry_point;
    if (reinterpret_cast<uint64_t>(loaded.base) == h.image_base) {
        munmap(mapped, h.image_size);
        return Fail(error, "mapped at its preferred base: its relocation would go untested");
    }
    // The order matters: relocations and imports patch bytes that MapSections copied, and Protect
    // then takes write access away.
    if (!MapSections(file, h, &loaded, error) || !Relocate(h, &loaded, error) ||
        !BindImports(h, &loaded, error) || !Protect(file, h, &loaded, error)) {
        munmap(mapped, h.image_size);
        return false;
    }
    if (loaded.entry_point != 0 && !InImage(loaded, loaded.entry_point, 4)) {
        munmap(mapped, h.image_size);
        return Fail(error, "entry point outside the image");
    }
    // On refusal the image is unmapped without a detach call.
    if (!CallEntryPoint(loaded, kProcessAttach)) {
        munmap(mapped, h.image_size);
        return Fail(error, "the entry point refused the process attach");
    }
    *image = loaded;
    return true;
}

// Resetting *image makes a second call do nothing. Function pointers obtained from the image are
// invalid afterwards.
void UnloadPe(PeImage *image)
{
    if (image->base == nullptr) return;
    CallEntryPoint(*image, kProcessDetach);
    munmap(image->base, image->size);
    *image = PeImage();
}

// Compares names one by one, case-sensitively, so it does not depend on the table being sorted.
void *FindExport(const PeImage &image, const char *name)
{
    ExportTable table;
    if (!ReadExportTable(image, &table)) return nullptr;
    for (uint32_t i = 0; i < table.names_count; i++) {
        const char *exported = StringAt(image, Read<uint32_t>(image.base + table.names + 4 * i));
        if (exported != nullptr && strcmp(exported, name) == 0) {
            return FunctionAt(image, table, Read<uint16_t>(image.base + table.name_ordinals + 2 * i));
        }
    }
    return nullptr;
}

// With an ordinal base of 1, ordinal 3 is index 2. Ordinals below the base are refused first, as
// the subtraction would wrap.
void *FindExportByOrdinal(const PeImage &image, uint32_t ordinal)
{
    ExportTable table;
    if (!ReadExportTable(image, &table) || ordinal < table.ordinal_base) return nullptr;
    return FunctionAt(image, table, ordinal - table.ordinal_base);
}
