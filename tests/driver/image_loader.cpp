/*
 * Loads a PE32+ driver image into the test process and makes its routines callable as ordinary
 * host functions. Control runs from LoadedImage::load through header parsing, copying, relocation
 * and import binding to page protection, and then into the image's entry point, which calls back
 * to register its record. Relocation and binding write into the image, so they come before
 * protection, and the entry point can run only after it. Calls cross between two calling
 * conventions: thunks carry host calls into the image, and wrappers bound into its import table
 * carry its calls out. The thunks find their targets in process-wide state, so one image can be
 * loaded at a time, and that state is not locked.
 */
#include "tests/driver/image_loader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace zrt::test {
namespace {

// PE32+ headers: the offsets and values this loader reads.
constexpr std::uint16_t kDosSignature = 0x5A4D;  // "MZ"
// The DOS header holds the file offset of the PE signature here, as a 32-bit value.
constexpr std::size_t kPeOffsetField = 0x3C;
constexpr std::uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
constexpr std::uint16_t kOptionalMagicPe32Plus = 0x20B;
constexpr std::size_t kFileHeaderSize = 20;
constexpr std::size_t kSectionHeaderSize = 40;
// Optional header (PE32+) field offsets.
constexpr std::size_t kEntryPointOffset = 16;
constexpr std::size_t kImageBaseOffset = 24;
constexpr std::size_t kSectionAlignmentOffset = 32;
constexpr std::size_t kSizeOfImageOffset = 56;
constexpr std::size_t kSizeOfHeadersOffset = 60;
constexpr std::size_t kRvaAndSizesCountOffset = 108;
// The table holds 8-byte entries, an RVA and then a size, so directory 5 starts 112 + 5 * 8 = 152
// bytes into the optional header.
constexpr std::size_t kDataDirectoriesOffset = 112;
constexpr std::size_t kImportDirectory = 1;
constexpr std::size_t kBaseRelocationDirectory = 5;
constexpr std::uint32_t kSectionExecute = 0x20000000;
constexpr std::uint32_t kSectionWrite = 0x80000000;
constexpr std::size_t kImportDescriptorSize = 20;
// With this bit set, a lookup entry holds an ordinal; with it clear, it holds the RVA of a hint
// and name.
constexpr std::uint64_t kImportByOrdinal = 1ULL << 63;
// Absolute entries only pad a block and change nothing; Dir64 entries name a 64-bit address to be
// moved.
constexpr unsigned kRelocationAbsolute = 0;
constexpr unsigned kRelocationDir64 = 10;

// The status TapeClassInitialize returns, as the user-space host's does.
constexpr ULONG kInitializeSuccess = 0;
constexpr ULONG kInitializeRefused = 0xC0000001U;

// The image's machine, and the platform's calling convention on it.
#if defined(__x86_64__)
constexpr std::uint16_t kImageMachine = 0x8664;
constexpr const char* kImageMachineName = "x64";
// On x64 the platform passes the first arguments in rcx and rdx, Linux in rdi and rsi. A function
// or pointer type that crosses the boundary without this attribute still compiles, but reads its
// arguments from the wrong registers.
#define ZRT_IMAGE_ABI __attribute__((ms_abi))
#elif defined(__aarch64__)
constexpr std::uint16_t kImageMachine = 0xAA64;
constexpr const char* kImageMachineName = "ARM64";
// The platform's ARM64 convention is AAPCS64 with these differences, none of which reaches the
// routines called here, so that this host calls them and is called by them directly:
// - x18 is the platform's register (its thread or processor block), never allocated by the
//   image's compiler; Linux's AAPCS64 code may use x18 as a scratch register, which it saves
//   around calls itself. The image neither reads x18 (nothing of the driver asks the platform
//   for its thread or processor) nor writes it.
// - a variadic function takes its arguments, floating-point ones too, in x0 to x7 and then on
//   the stack: no routine of the driver or of the host it calls is variadic.
// - a frame of 4 KiB or more is probed through __chkstk: the image imports nothing but
//   TAPE.SYS's four operations, and the image checks hold every frame to 256 bytes.
// - long is 32 bits wide (LLP64) where Linux has 64: the records and arguments are of
//   host/tapeclass.h's fixed-width types, the same in both.
// Arguments in x0 to x7, results in w0 and x0 (a BOOLEAN in the low byte of w0, its upper bits
// unspecified in both), x19 to x28, the frame pointer, the link register and the low halves of
// v8 to v15 kept by the callee, and a 16-byte aligned stack are the same in both.
#define ZRT_IMAGE_ABI
#endif

// The image's routines, in the platform's calling convention.
using ImageEntry = ULONG(ZRT_IMAGE_ABI*)(PVOID, PVOID);
using ImageVerifyInquiry = BOOLEAN(ZRT_IMAGE_ABI*)(PINQUIRYDATA, PMODE_CAPABILITIES_PAGE);
using ImageExtensionInit = VOID(ZRT_IMAGE_ABI*)(PVOID, PINQUIRYDATA, PMODE_CAPABILITIES_PAGE);
using ImageTapeError = VOID(ZRT_IMAGE_ABI*)(PVOID, PSCSI_REQUEST_BLOCK, PTAPE_STATUS);
using ImageCommand = TAPE_STATUS(ZRT_IMAGE_ABI*)(PVOID, PVOID, PVOID, PSCSI_REQUEST_BLOCK, ULONG,
                                                 TAPE_STATUS, PULONG);

// The position of a member here is its slot number, shared by ImageRoutines::commands and
// kCommandThunks. Both take their length from this array, so a routine added here gets its storage
// and its thunk without further changes; one left out would reach the host as the image's raw
// pointer, in the wrong convention on x64.
constexpr std::array kCommandSlots{
    &TAPE_INIT_DATA_EX::CreatePartition,
    &TAPE_INIT_DATA_EX::Erase,
    &TAPE_INIT_DATA_EX::GetDriveParameters,
    &TAPE_INIT_DATA_EX::GetMediaParameters,
    &TAPE_INIT_DATA_EX::GetPosition,
    &TAPE_INIT_DATA_EX::GetStatus,
    &TAPE_INIT_DATA_EX::Prepare,
    &TAPE_INIT_DATA_EX::SetDriveParameters,
    &TAPE_INIT_DATA_EX::SetMediaParameters,
    &TAPE_INIT_DATA_EX::SetPosition,
    &TAPE_INIT_DATA_EX::WriteMarks,
    &TAPE_INIT_DATA_EX::PreProcessReadWrite,
    &TAPE_INIT_DATA_EX::TapeGetMediaTypes,
};

// The loaded image's routines, which the thunks call, and the image being loaded, which its
// TapeClassInitialize registers.
struct ImageRoutines {
    ImageVerifyInquiry verify_inquiry = nullptr;
    ImageExtensionInit extension_init = nullptr;
    ImageTapeError tape_error = nullptr;
    std::array<ImageCommand, kCommandSlots.size()> commands{};
};
// Global because a thunk is a plain function pointer and has nowhere to carry the image it belongs
// to.
ImageRoutines loaded_routines;
// Set as the last step of a successful load and cleared by that image's destructor, so a failed
// load leaves the way open for another.
bool image_loaded = false;

// What the entry point's call to TapeClassInitialize leaves behind for load to judge. A record
// means success; a refused size alone means the record had another layout; neither means that no
// usable call was made.
struct Registering {
    std::optional<TAPE_INIT_DATA_EX> record;
    std::optional<ULONG> refused_size;
    void* driver_object = nullptr;
    void* registry_path = nullptr;
};
// Points at a local of load while the entry point runs and is null otherwise, so a registration at
// another time is refused.
Registering* registering = nullptr;

// This host's side of the image's routines.
BOOLEAN verify_inquiry_thunk(PINQUIRYDATA InquiryData, PMODE_CAPABILITIES_PAGE Page) {
    // No null check is needed in these thunks: callable_record installs one only where the image
    // supplied the routine.
    return loaded_routines.verify_inquiry(InquiryData, Page);
}

VOID extension_init_thunk(PVOID Extension, PINQUIRYDATA InquiryData, PMODE_CAPABILITIES_PAGE Page) {
    loaded_routines.extension_init(Extension, InquiryData, Page);
}

VOID tape_error_thunk(PVOID Extension, PSCSI_REQUEST_BLOCK Srb, PTAPE_STATUS Status) {
    loaded_routines.tape_error(Extension, Srb, Status);
}

// One function is instantiated per slot, because the slot number cannot be passed at run time
// through the record's fixed signature. For example, command_thunk<2> calls commands[2], which is
// the image's GetDriveParameters.
template <std::size_t Slot>
TAPE_STATUS command_thunk(PVOID Extension, PVOID CommandExtension, PVOID Parameters,
                          PSCSI_REQUEST_BLOCK Srb, ULONG CallNumber, TAPE_STATUS LastError,
                          PULONG RetryFlags) {
    return loaded_routines.commands[Slot](Extension, CommandExtension, Parameters, Srb, CallNumber,
                                          LastError, RetryFlags);
}

// Expands the index sequence into one thunk address per slot, in slot order, so that
// kCommandThunks[n] forwards to commands[n].
template <std::size_t... Slots>
constexpr std::array<TAPE_PROCESS_COMMAND_ROUTINE, sizeof...(Slots)> command_thunks(
    std::index_sequence<Slots...>) {
    return {&command_thunk<Slots>...};
}
constexpr auto kCommandThunks = command_thunks(std::make_index_sequence<kCommandSlots.size()>{});

// The four host operations as the image calls them.
ZRT_IMAGE_ABI ULONG image_tape_class_initialize(PVOID DriverObject, PVOID RegistryPath,
                                                PTAPE_INIT_DATA_EX Record) {
    if (registering == nullptr || Record == nullptr) {
        return kInitializeRefused;
    }
    // The size is checked before the copy below, which reads sizeof(TAPE_INIT_DATA_EX) bytes from
    // the image's record. The refused size is kept so that load can report both numbers.
    if (Record->InitDataSize != sizeof(TAPE_INIT_DATA_EX)) {
        registering->refused_size = Record->InitDataSize;
        return kInitializeRefused;
    }
    // Copied by value, so the image may build its record on the entry point's stack. A second
    // accepted call would replace the first.
    registering->record = *Record;
    registering->driver_object = DriverObject;
    registering->registry_path = RegistryPath;
    return kInitializeSuccess;
}

// This wrapper and the two after it add no behaviour of their own: they receive the call in the
// image's convention and pass it on in the host's.
ZRT_IMAGE_ABI BOOLEAN image_allocate_srb_buffer(PSCSI_REQUEST_BLOCK Srb, ULONG Size) {
    return TapeClassAllocateSrbBuffer(Srb, Size);
}

ZRT_IMAGE_ABI VOID image_zero_memory(PVOID Buffer, ULONG Size) {
    TapeClassZeroMemory(Buffer, Size);
}

ZRT_IMAGE_ABI ULONG image_compare_memory(PVOID First, PVOID Second, ULONG Length) {
    return TapeClassCompareMemory(First, Second, Length);
}

// The name is what bind_imports looks for in the image; the address is what it writes into the
// import address table. The address must be that of a ZRT_IMAGE_ABI function, since the cast to
// void* hides the convention from the compiler.
struct HostOperation {
    std::string_view name;
    void* address;
};
const std::array kHostOperations{
    HostOperation{"TapeClassInitialize", reinterpret_cast<void*>(&image_tape_class_initialize)},
    HostOperation{"TapeClassAllocateSrbBuffer",
                  reinterpret_cast<void*>(&image_allocate_srb_buffer)},
    HostOperation{"TapeClassZeroMemory", reinterpret_cast<void*>(&image_zero_memory)},
    HostOperation{"TapeClassCompareMemory", reinterpret_cast<void*>(&image_compare_memory)},
};

// Folds ASCII letters only and does not depend on the locale. It serves for module names; imported
// symbols are compared exactly.
bool same_name_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Little-endian reads within a span; nullopt past its end.
template <typename T>
std::optional<T> read_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
    // The offset is tested first because the subtraction would wrap for one past the end. Reading
    // 4 bytes at offset 8 of a 10-byte span leaves 2, so the result is nullopt.
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
        return std::nullopt;
    }
    T value;
    // Copying rather than casting the pointer allows any alignment, which PE fields and relocation
    // targets do not promise.
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// A NUL-terminated name within the mapped image.
std::optional<std::string_view> name_at(std::span<const std::uint8_t> image, std::size_t rva) {
    if (rva >= image.size()) {
        return std::nullopt;
    }
    const auto* start = reinterpret_cast<const char*>(image.data() + rva);
    // The search stops at the end of the image, so a name without a terminator gives nullopt
    // instead of running on. The view returned points into the mapping and lives no longer than
    // it.
    const void* end = std::memchr(start, 0, image.size() - rva);
    if (end == nullptr) {
        return std::nullopt;
    }
    return std::string_view(start, static_cast<std::size_t>(static_cast<const char*>(end) - start));
}

struct Directory {
    std::uint32_t rva = 0;
    std::uint32_t size = 0;
};

// The virtual fields place the section in the mapped image, as an offset from its start; the raw
// fields say where its bytes lie in the file.
struct Section {
    std::uint32_t virtual_address = 0;
    std::uint32_t virtual_size = 0;
    std::uint32_t raw_size = 0;
    std::uint32_t raw_offset = 0;
    std::uint32_t characteristics = 0;
};

// The header values load works from. Sizes, sections and the entry point are checked by
// parse_headers; the two directories are passed on as found, and their users check them against
// the mapped image.
struct Headers {
    std::uint32_t entry_point = 0;
    std::uint64_t image_base = 0;
    std::uint32_t section_alignment = 0;
    std::uint32_t size_of_image = 0;
    std::uint32_t size_of_headers = 0;
    Directory imports;
    Directory relocations;
    std::vector<Section> sections;
};

// Walks from the DOS header to the PE signature, file header, optional header and section table,
// each located from the one before. It works on file offsets and maps nothing, so a rejected image
// costs no cleanup.
Result<Headers> parse_headers(std::span<const std::uint8_t> file) {
    // An empty optional compares unequal to a value, so a file too short for the field fails here
    // as well. The signature and magic checks below rely on the same.
    if (read_at<std::uint16_t>(file, 0) != kDosSignature) {
        return Error{"not a PE image (no DOS header)"};
    }
    const std::optional<std::uint32_t> pe = read_at<std::uint32_t>(file, kPeOffsetField);
    if (!pe || read_at<std::uint32_t>(file, *pe) != kPeSignature) {
        return Error{"not a PE image (no PE signature)"};
    }
    const std::size_t file_header = *pe + 4;
    const auto machine = read_at<std::uint16_t>(file, file_header);
    const auto section_count = read_at<std::uint16_t>(file, file_header + 2);
    const auto optional_size = read_at<std::uint16_t>(file, file_header + 16);
    if (!machine || !section_count || !optional_size) {
        return Error{"PE file header cut short"};
    }
    if (*machine != kImageMachine) {
        return Error{std::string("not an ") + kImageMachineName + " image (machine type " +
                     std::to_string(*machine) + ")"};
    }
    const std::size_t optional = file_header + kFileHeaderSize;
    if (read_at<std::uint16_t>(file, optional) != kOptionalMagicPe32Plus) {
        return Error{"not a PE32+ image"};
    }
    Headers headers;
    const auto entry = read_at<std::uint32_t>(file, optional + kEntryPointOffset);
    const auto base = read_at<std::uint64_t>(file, optional + kImageBaseOffset);
    const auto alignment = read_at<std::uint32_t>(file, optional + kSectionAlignmentOffset);
    const auto image_size = read_at<std::uint32_t>(file, optional + kSizeOfImageOffset);
    const auto headers_size = read_at<std::uint32_t>(file, optional + kSizeOfHeadersOffset);
    const auto directories = read_at<std::uint32_t>(file, optional + kRvaAndSizesCountOffset);
    // The directory count must reach past index 5, the higher of the two used, and the table must
    // fit the declared header size. With 16 directories that is 112 + 16 * 8 = 240 bytes.
    if (!entry || !base || !alignment || !image_size || !headers_size || !directories ||
        *directories <= kBaseRelocationDirectory ||
        kDataDirectoriesOffset + std::size_t{*directories} * 8 > *optional_size) {
        return Error{"PE optional header cut short"};
    }
    const auto directory = [&](std::size_t index) {
        const std::size_t at = optional + kDataDirectoriesOffset + index * 8;
        return Directory{*read_at<std::uint32_t>(file, at), *read_at<std::uint32_t>(file, at + 4)};
    };
    headers.entry_point = *entry;
    headers.image_base = *base;
    headers.section_alignment = *alignment;
    headers.size_of_image = *image_size;
    headers.size_of_headers = *headers_size;
    headers.imports = directory(kImportDirectory);
    headers.relocations = directory(kBaseRelocationDirectory);
    // mprotect works on whole pages, so two sections sharing a page could not have different
    // protections. An alignment of 0x1000 passes with 4 KiB pages and is refused on a system with
    // 16 KiB or 64 KiB pages.
    const long page = sysconf(_SC_PAGESIZE);
    if (headers.section_alignment == 0 || headers.section_alignment % page != 0) {
        return Error{"sections are not aligned to pages"};
    }
    // load copies this many bytes from the file to the start of the mapping, so both must be large
    // enough.
    if (headers.size_of_headers > file.size() || headers.size_of_headers > headers.size_of_image) {
        return Error{"PE headers larger than the file or the image"};
    }
    // The section table follows the optional header at its declared size, which varies with the
    // number of directories.
    const std::size_t table = optional + *optional_size;
    for (std::size_t i = 0; i < *section_count; ++i) {
        const std::size_t at = table + i * kSectionHeaderSize;
        const auto virtual_size = read_at<std::uint32_t>(file, at + 8);
        const auto virtual_address = read_at<std::uint32_t>(file, at + 12);
        const auto raw_size = read_at<std::uint32_t>(file, at + 16);
        const auto raw_offset = read_at<std::uint32_t>(file, at + 20);
        const auto characteristics = read_at<std::uint32_t>(file, at + 36);
        // This is the furthest field read from the entry, so if it is present the four before it
        // are too, and one test covers the dereferences below.
        if (!characteristics) {
            return Error{"section table cut short"};
        }
        const Section section{*virtual_address, *virtual_size, *raw_size, *raw_offset,
                              *characteristics};
        // The sum is made in 64 bits, since 0xFFFFF000 + 0x2000 would wrap to a small value in 32.
        // The larger size is used because load protects that much of the section.
        const std::uint64_t end = std::uint64_t{section.virtual_address} +
                                  std::max(section.virtual_size, section.raw_size);
        // A section starting below the end of the headers would overwrite them when copied and
        // take over the protection of their pages.
        if (section.virtual_address % headers.section_alignment != 0 ||
            section.virtual_address < headers.size_of_headers || end > headers.size_of_image) {
            return Error{"a section lies outside the image"};
        }
        if (std::uint64_t{section.raw_offset} + section.raw_size > file.size()) {
            return Error{"a section's data lies past the end of the file"};
        }
        headers.sections.push_back(section);
    }
    if (headers.entry_point >= headers.size_of_image) {
        return Error{"the entry point lies outside the image"};
    }
    return headers;
}

// Adds delta to the 64-bit addresses named by the relocation blocks and returns how many were
// changed. Each block has an 8-byte header, its page's RVA and its total size, followed by 2-byte
// entries. An empty directory gives 0. On an error the image may be left partly relocated, so the
// caller must discard it.
Result<std::size_t> apply_relocations(std::span<std::uint8_t> image, const Directory& directory,
                                      std::int64_t delta) {
    if (std::uint64_t{directory.rva} + directory.size > image.size()) {
        return Error{"base relocations lie outside the image"};
    }
    std::size_t applied = 0;
    std::size_t at = directory.rva;
    const std::size_t end = std::size_t{directory.rva} + directory.size;
    // Together with the range check above, this condition keeps the two header reads inside the
    // image, so their results can be dereferenced. A tail shorter than a block header ends the
    // walk.
    while (at + 8 <= end) {
        const std::uint32_t page = *read_at<std::uint32_t>(image, at);
        const std::uint32_t block_size = *read_at<std::uint32_t>(image, at + 4);
        // The size includes the header, so less than 8 is impossible, and a size of 0 would never
        // advance the loop. A block running past the directory is refused before its entries are
        // read.
        if (block_size < 8 || at + block_size > end) {
            return Error{"a base relocation block is damaged"};
        }
        for (std::size_t entry = at + 8; entry + 2 <= at + block_size; entry += 2) {
            const std::uint16_t value = *read_at<std::uint16_t>(image, entry);
            // The top 4 bits are the type and the low 12 the offset within the page. With page
            // 0x2000, the entry 0xA123 is type 10 with target 0x2123.
            const unsigned type = value >> 12;
            const std::size_t target = std::size_t{page} + (value & 0x0FFF);
            if (type == kRelocationAbsolute) {
                continue;
            }
            if (type != kRelocationDir64) {
                return Error{"a base relocation of type " + std::to_string(type) +
                             ", which a 64-bit image does not use"};
            }
            // This read also proves that the 8 bytes at target lie within the image, which the
            // write below depends on.
            const std::optional<std::uint64_t> address = read_at<std::uint64_t>(image, target);
            if (!address) {
                return Error{"a base relocation points outside the image"};
            }
            // Unsigned addition wraps, so a negative delta works too: 0x140003000 with a delta of
            // -0x1000 becomes 0x140002000.
            const std::uint64_t moved = *address + static_cast<std::uint64_t>(delta);
            std::memcpy(image.data() + target, &moved, sizeof(moved));
            ++applied;
        }
        at += block_size;
    }
    return applied;
}

// Resolves the image's imports to this host's wrappers. The outer loop walks module descriptors
// and the inner one the symbols of a module; anything but a known TAPE.SYS name is an error, so a
// missing operation shows up at load rather than as a wild call later. The image must still be
// writable.
Status bind_imports(std::span<std::uint8_t> image, const Directory& directory) {
    if (directory.size == 0) {
        return ok();
    }
    // The walk ends at the zero descriptor, not at the directory's size; without one, the reads
    // reach the end of the image and report damage.
    for (std::size_t at = directory.rva;; at += kImportDescriptorSize) {
        const auto lookup = read_at<std::uint32_t>(image, at);
        const auto name = read_at<std::uint32_t>(image, at + 12);
        const auto address_table = read_at<std::uint32_t>(image, at + 16);
        if (!lookup || !name || !address_table) {
            return Error{"the import table is damaged"};
        }
        if (*lookup == 0 && *name == 0 && *address_table == 0) {
            return ok();
        }
        const std::optional<std::string_view> module = name_at(image, *name);
        if (!module || !same_name_ignoring_case(*module, "TAPE.SYS")) {
            return Error{"the image imports from " + std::string(module.value_or("?")) +
                         ", not only from TAPE.SYS"};
        }
        // Without a separate lookup table, the names are taken from the address table itself. That
        // works because an entry is read before its own slot is overwritten.
        const std::uint32_t names = *lookup != 0 ? *lookup : *address_table;
        for (std::size_t i = 0;; ++i) {
            const auto thunk = read_at<std::uint64_t>(image, names + i * 8);
            // The address slot is read only to prove that it lies in the image before an address
            // is written there.
            if (!thunk || !read_at<std::uint64_t>(image, *address_table + i * 8)) {
                return Error{"the import table is damaged"};
            }
            if (*thunk == 0) {
                break;
            }
            // Tested before the entry is used as an RVA, which an ordinal is not.
            if ((*thunk & kImportByOrdinal) != 0) {
                return Error{"the image imports from TAPE.SYS by ordinal"};
            }
            // The name follows a 2-byte hint, so an entry of 0x3050 has its name at 0x3052. The
            // comparison with the image size comes before the addition.
            const std::optional<std::string_view> symbol =
                *thunk > image.size() ? std::nullopt : name_at(image, *thunk + 2);
            const auto* operation =
                symbol ? std::find_if(kHostOperations.begin(), kHostOperations.end(),
                                      [&](const HostOperation& o) { return o.name == *symbol; })
                       : kHostOperations.end();
            if (operation == kHostOperations.end()) {
                return Error{"the image imports " + std::string(symbol.value_or("?")) +
                             ", which TAPE.SYS does not offer"};
            }
            // The image calls its imports indirectly through this slot, so storing the wrapper's
            // address is all the binding it needs.
            std::memcpy(image.data() + *address_table + i * 8, &operation->address, sizeof(void*));
        }
    }
}

// The record as this host calls it: each routine of the image through its thunk.
TAPE_INIT_DATA_EX callable_record(const TAPE_INIT_DATA_EX& image) {
    // The record's fields have host function types, but the code behind them follows the image's
    // convention, so the casts restore the type they must be called through. Null pointers are
    // stored as well, which clears what was there.
    loaded_routines.verify_inquiry = reinterpret_cast<ImageVerifyInquiry>(image.VerifyInquiry);
    loaded_routines.extension_init = reinterpret_cast<ImageExtensionInit>(image.ExtensionInit);
    loaded_routines.tape_error = reinterpret_cast<ImageTapeError>(image.TapeError);
    // Starting from a copy keeps the fields that are not routines as the image set them.
    TAPE_INIT_DATA_EX record = image;
    record.VerifyInquiry = image.VerifyInquiry != nullptr ? verify_inquiry_thunk : nullptr;
    record.ExtensionInit = image.ExtensionInit != nullptr ? extension_init_thunk : nullptr;
    record.TapeError = image.TapeError != nullptr ? tape_error_thunk : nullptr;
    for (std::size_t slot = 0; slot < kCommandSlots.size(); ++slot) {
        const TAPE_PROCESS_COMMAND_ROUTINE routine = image.*kCommandSlots[slot];
        loaded_routines.commands[slot] = reinterpret_cast<ImageCommand>(routine);
        // A routine the image left out stays null, so callers can still tell that it is absent.
        record.*kCommandSlots[slot] = routine != nullptr ? kCommandThunks[slot] : nullptr;
    }
    return record;
}

Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return Error{"cannot open " + path.string()};
    }
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    // Reaching the end of the file is the normal outcome, so only a read failure counts. An empty
    // file passes here and is refused by parse_headers.
    if (in.bad()) {
        return Error{"cannot read " + path.string()};
    }
    return bytes;
}

}  // namespace

// Returns an image that is mapped, bound and registered, or an error with nothing left mapped. The
// driver object and registry path are handed to the entry point unchanged; what the image passes
// on to TapeClassInitialize is recorded separately, so that the two can be compared.
Result<std::unique_ptr<LoadedImage>> LoadedImage::load(const std::filesystem::path& path,
                                                       void* driver_object, void* registry_path) {
    // A second image would replace the routines that the first one's thunks call.
    if (image_loaded) {
        return Error{"an image is loaded already"};
    }
    Result<std::vector<std::uint8_t>> file = read_file(path);
    if (!file) {
        return file.error();
    }
    Result<Headers> headers = parse_headers(*file);
    if (!headers) {
        return Error{path.string() + ": " + headers.error().message};
    }

    // Created before the mapping so that the error returns below release it through the
    // destructor.
    std::unique_ptr<LoadedImage> loaded(new LoadedImage());
    loaded->mapping_size_ = headers->size_of_image;
    // Anonymous memory starts as zeros, which supplies the part of a section that has no data in
    // the file. It is writable, not executable, until the relocations and imports are in place.
    void* mapping = mmap(nullptr, loaded->mapping_size_, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        return Error{"cannot map " + std::to_string(loaded->mapping_size_) + " bytes"};
    }
    loaded->mapping_ = mapping;
    const std::span<std::uint8_t> image(static_cast<std::uint8_t*>(mapping), loaded->mapping_size_);
    std::memcpy(image.data(), file->data(), headers->size_of_headers);
    for (const Section& section : headers->sections) {
        // The smaller size is copied, because raw data is padded to the file's alignment: raw
        // 0x400 with virtual 0x3A5 copies 0x3A5 bytes. With raw 0x200 and virtual 0x1000, 0x200
        // are copied and the rest stays zero. A virtual size of 0 means the raw size counts.
        const std::size_t length = std::min(
            section.raw_size, section.virtual_size != 0 ? section.virtual_size : section.raw_size);
        std::memcpy(image.data() + section.virtual_address, file->data() + section.raw_offset,
                    length);
    }

    // The distance from the preferred base to the actual one. The subtraction is unsigned and may
    // wrap; the cast turns that into a negative delta.
    loaded->delta_ = static_cast<std::int64_t>(loaded->base() - headers->image_base);
    Result<std::size_t> relocated = apply_relocations(image, headers->relocations, loaded->delta_);
    if (!relocated) {
        return Error{path.string() + ": " + relocated.error().message};
    }
    loaded->relocations_ = *relocated;
    if (Status bound = bind_imports(image, headers->imports); !bound) {
        return Error{path.string() + ": " + bound.error().message};
    }

    // The kernel rounds the length up to whole pages. No section loses write access by this, since
    // sections start page-aligned and beyond the headers.
    if (mprotect(image.data(), headers->size_of_headers, PROT_READ) != 0) {
        return Error{"cannot protect the image's headers"};
    }
    for (const Section& section : headers->sections) {
        int protection = PROT_READ;
        if ((section.characteristics & kSectionExecute) != 0) {
            protection |= PROT_EXEC;
        }
        if ((section.characteristics & kSectionWrite) != 0) {
            protection |= PROT_WRITE;
        }
        // The same larger size that parse_headers checked against the image, so the range stays
        // within the mapping.
        const std::size_t length = std::max(section.virtual_size, section.raw_size);
        if (length != 0 &&
            mprotect(image.data() + section.virtual_address, length, protection) != 0) {
            return Error{"cannot protect a section of the image"};
        }
        // The code was written through the data cache; an ARM64 processor fetches it through
        // its own instruction cache, which sees the writes only once made to.
        if ((section.characteristics & kSectionExecute) != 0 && length != 0) {
            char* const code = reinterpret_cast<char*>(image.data() + section.virtual_address);
            __builtin___clear_cache(code, code + length);
        }
    }

    // The registration is received through the global pointer, as the image's call has no
    // parameter for it. The pointer is cleared right after the entry point returns, before this
    // local can go out of scope.
    Registering registration;
    registering = &registration;
    const auto entry = reinterpret_cast<ImageEntry>(image.data() + headers->entry_point);
    loaded->entry_status_ = entry(driver_object, registry_path);
    registering = nullptr;
    // Success is judged by whether a record arrived, not by the entry point's status, which is
    // kept in entry_status_ for the caller. An accepted record also outweighs an earlier refused
    // size.
    if (!registration.record) {
        if (registration.refused_size) {
            return Error{"the image registered a record of " +
                         std::to_string(*registration.refused_size) + " bytes; this host expects " +
                         std::to_string(sizeof(TAPE_INIT_DATA_EX))};
        }
        return Error{"the image did not register (DriverEntry returned " +
                     std::to_string(loaded->entry_status_) + ")"};
    }
    // Nothing after this can return an error, so the routine table, the record and image_loaded
    // are set together.
    loaded->registration_ = callable_record(*registration.record);
    loaded->driver_object_ = registration.driver_object;
    loaded->registry_path_ = registration.registry_path;
    image_loaded = true;
    return loaded;
}

LoadedImage::~LoadedImage() {
    if (mapping_ != nullptr) {
        munmap(mapping_, mapping_size_);
    }
    // Accepted records have a nonzero InitDataSize, so this marks an image whose load was
    // completed; one dropped partway only releases its mapping. Once the table is reset the thunks
    // lead to null, so a record copied from this image must not be called after its destruction.
    if (registration_.InitDataSize != 0) {
        loaded_routines = ImageRoutines{};
        image_loaded = false;
    }
}

}  // namespace zrt::test
