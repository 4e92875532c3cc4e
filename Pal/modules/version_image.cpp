/*
 * Carries version data between a compact record in an ELF section, a VersionResource in memory,
 * and the nested, length-prefixed block that Windows version queries walk. ReadVersionRecord finds
 * the section by name through a read callback, and DecodeVersionRecord splits its bytes.
 * BuildVersionBlock lays the result out with BlockWriter, and QueryVersionBlock walks such a block
 * with ParseNode, so writer and parser must agree on padding and length units. MakeImage goes the
 * opposite way and wraps an encoded record in a small ELF file.
 */
#include "Pal/modules/version_image.h"

#include <elf.h>

#include <cstring>
#include <fstream>

#include "Pal/modules/version_record.h"
#include "Pal/modules/winver.h"
#include "Pal/textcodec/textcodec.h"

namespace pal::modules {
namespace {

// The node type sets the unit of the value length: bytes for binary, UTF-16 units for text.
constexpr WORD kBinary = 0;
constexpr WORD kText = 1;

// Adding 3 and clearing the two low bits rounds up: 38 becomes 40, and 40 stays 40.
std::size_t Align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Folds only a to z; other letters, accented ones included, have to match exactly.
char16_t UpperAscii(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
    return true;
}

// ---- the Windows layout ----

class BlockWriter {
public:
    // Opens a node; returns its offset for Close.
    std::size_t Open(std::u16string_view key, WORD type, const void* value, std::size_t valueBytes, WORD valueLength) {
        // Siblings start on a four-byte boundary. Padding here, before the start is noted, keeps
        // the gap out of both the new node's length and that of the sibling closed before it.
        Pad();
        const std::size_t start = out_.size();
        // Holds the place of the node's length, which is unknown until its children are written;
        // Close fills it in.
        Put16(0);
        Put16(valueLength);
        Put16(type);
        for (char16_t c : key) Put16(c);
        Put16(0);
        // The value is aligned as well. For the root, 6 header bytes, 15 key characters and the
        // zero make 38, so its value begins at 40.
        Pad();
        const auto* p = static_cast<const BYTE*>(value);
        out_.insert(out_.end(), p, p + valueBytes);
        return start;
    }
    // Measures from the node's start to the present end of the output, so children must be closed
    // before their parent and nothing may be added to a node after its Close.
    void Close(std::size_t start) {
        const std::size_t length = out_.size() - start;
        // The two bytes written below would hold only the low part of such a length; the flag
        // makes Take discard the whole block.
        if (length > 0xFFFF) overflow_ = true;
        out_[start] = static_cast<BYTE>(length & 0xFF);
        out_[start + 1] = static_cast<BYTE>(length >> 8);
    }
    // Empty when a node outgrew its 16-bit length.
    std::vector<BYTE> Take() {
        Pad();
        if (overflow_) out_.clear();
        return std::move(out_);
    }

private:
    void Put16(std::uint16_t v) {
        out_.push_back(static_cast<BYTE>(v & 0xFF));
        out_.push_back(static_cast<BYTE>(v >> 8));
    }
    void Pad() {
        while (out_.size() % 4) out_.push_back(0);
    }
    // Offsets are used instead of pointers into this buffer, because growing it may move the
    // bytes.
    std::vector<BYTE> out_;
    bool overflow_ = false;
};

// Writes the eight hex digits from the highest down, in upper case and with leading zeros:
// 0x040904B0 gives "040904B0".
std::u16string TranslationKey(std::uint32_t translation) {
    static const char16_t kHex[] = u"0123456789ABCDEF";
    std::u16string key;
    for (int shift = 28; shift >= 0; shift -= 4) key.push_back(kHex[(translation >> shift) & 0xF]);
    return key;
}

// ---- reading the Windows layout ----

struct Node {
    // Offsets count from the start of the block, not of the node, so the alignment matches the one
    // BlockWriter applied.
    std::size_t start = 0, end = 0;
    WORD valueLength = 0, type = 0;
    std::u16string key;
    std::size_t valueStart = 0, childrenStart = 0;
};

std::uint16_t Get16(const BYTE* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Reads the node at `at`, which must end by `limit`, the end of its parent or of the block. On
// false the node may be partly filled and must not be used.
bool ParseNode(const BYTE* block, std::size_t at, std::size_t limit, Node& node) {
    if (at + 6 > limit) return false;
    const std::size_t length = Get16(block + at);
    // A length under the 6 header bytes is refused; since each accepted node moves its end
    // forward, the sibling loop in QueryVersionBlock comes to an end.
    if (length < 6 || at + length > limit) return false;
    node.start = at;
    node.end = at + length;
    node.valueLength = Get16(block + at + 2);
    node.type = Get16(block + at + 4);
    node.key.clear();
    std::size_t p = at + 6;
    for (;; p += 2) {
        // The key's closing zero must lie inside the node, otherwise the scan would run into the
        // next one.
        if (p + 2 > node.end) return false;
        const char16_t c = Get16(block + p);
        if (c == 0) break;
        node.key.push_back(c);
    }
    node.valueStart = Align4(p + 2);
    // A text of 5 units, its zero included, takes 10 bytes; a binary length of 52 is already in
    // bytes.
    const std::size_t valueBytes = node.type == kText ? std::size_t{node.valueLength} * 2 : node.valueLength;
    if (node.valueStart > node.end || valueBytes > node.end - node.valueStart) {
        // A node without a value may end right after its key.
        if (valueBytes != 0) return false;
        node.valueStart = node.end;
    }
    // May lie past the node's end when there are no children; the caller's loop then finds
    // nothing.
    node.childrenStart = Align4(node.valueStart + valueBytes);
    return true;
}

}  // namespace

VersionResource MakeVersionResource(WORD a, WORD b, WORD c, WORD d, DWORD fileType) {
    VersionResource r;
    const std::uint32_t ms = (std::uint32_t{a} << 16) | b;
    const std::uint32_t ls = (std::uint32_t{c} << 16) | d;
    const std::uint32_t fixed[13] = {VS_FFI_SIGNATURE,
                                     VS_FFI_STRUCVERSION,
                                     ms,
                                     ls,
                                     ms,
                                     ls,
                                     VS_FFI_FILEFLAGSMASK,
                                     0,
                                     VOS_NT_WINDOWS32,
                                     fileType,
                                     0,
                                     0,
                                     0};
    std::memcpy(r.fixed, fixed, sizeof(fixed));
    return r;
}

std::string EncodeVersionRecord(const VersionResource& resource) {
    std::string strings;
    for (const auto& [name, value] : resource.strings) {
        // An empty name marks the end of the list, so writing one here would hide the pairs after
        // it from the decoder.
        if (name.empty()) continue;
        // c_str ends at the first zero byte, which is also what ends a text in the record.
        strings.append(name.c_str());
        strings.push_back('\0');
        strings.append(value.c_str());
        strings.push_back('\0');
    }
    // The closing empty name. A single pair "A", "1" makes 5 bytes of text, so the record's size
    // is 64 + 5 = 69.
    strings.push_back('\0');
    version_record_header_t h{};
    h.signature = kVersionRecordSignature;
    h.size = static_cast<std::uint32_t>(sizeof(h) + strings.size());
    h.translation = resource.translation;
    std::memcpy(h.fixed, resource.fixed, sizeof(h.fixed));
    std::string out(reinterpret_cast<const char*>(&h), sizeof(h));
    return out + strings;
}

// Fills a local resource and moves it to `out` only at the end, so `out` keeps its old content on
// false.
bool DecodeVersionRecord(std::string_view bytes, VersionResource& out) {
    version_record_header_t h{};
    if (bytes.size() < sizeof(h)) return false;
    std::memcpy(&h, bytes.data(), sizeof(h));
    // The record may be shorter than the bytes given; what follows its stated size is ignored.
    if (h.signature != kVersionRecordSignature || h.size < sizeof(h) || h.size > bytes.size()) return false;
    VersionResource r;
    r.translation = h.translation;
    std::memcpy(r.fixed, h.fixed, sizeof(r.fixed));
    std::string_view rest = bytes.substr(sizeof(h), h.size - sizeof(h));
    // Takes the text up to the next zero byte off the front of `rest`; false when no zero is left,
    // which makes the record invalid.
    auto next = [&rest](std::string& text) {
        const std::size_t zero = rest.find('\0');
        if (zero == std::string_view::npos) return false;
        text.assign(rest.substr(0, zero));
        rest.remove_prefix(zero + 1);
        return true;
    };
    for (;;) {
        std::string name, value;
        if (!next(name)) return false;
        if (name.empty()) break;
        // A value may be empty, unlike a name, but it must be present.
        if (!next(value)) return false;
        r.strings.emplace_back(std::move(name), std::move(value));
    }
    out = std::move(r);
    return true;
}

std::vector<BYTE> BuildVersionBlock(const VersionResource& resource) {
    BlockWriter w;
    const std::size_t root = w.Open(u"VS_VERSION_INFO", kBinary, resource.fixed, sizeof(resource.fixed),
                                    static_cast<WORD>(sizeof(resource.fixed)));
    const std::size_t sfi = w.Open(u"StringFileInfo", kText, nullptr, 0, 0);
    const std::size_t table = w.Open(TranslationKey(resource.translation), kText, nullptr, 0, 0);
    for (const auto& [name, value] : resource.strings) {
        // The record's texts are shown, never used as names: bad bytes become U+FFFD.
        std::u16string text = textcodec::Utf8ToUtf16(value, textcodec::BadInput::Replace).text;
        text.push_back(0);
        const std::u16string key = textcodec::Utf8ToUtf16(name, textcodec::BadInput::Replace).text;
        // The value length counts units with the zero. A text too long for the WORD also takes the
        // node past 0xFFFF bytes, so the cut-off number never leaves Take.
        const std::size_t s = w.Open(key, kText, text.data(), text.size() * 2, static_cast<WORD>(text.size()));
        w.Close(s);
    }
    w.Close(table);
    w.Close(sfi);
    const std::size_t vfi = w.Open(u"VarFileInfo", kText, nullptr, 0, 0);
    // Stored as two words with the language first: 0x0409, then 0x04B0.
    const WORD translation[2] = {static_cast<WORD>(resource.translation >> 16),
                                 static_cast<WORD>(resource.translation & 0xFFFF)};
    const std::size_t var = w.Open(u"Translation", kBinary, translation, sizeof(translation), sizeof(translation));
    w.Close(var);
    w.Close(vfi);
    w.Close(root);
    return w.Take();
}

// Descends one level for each path part; a path of backslashes alone stays at the root and yields
// the fixed information. The value returned points into `block`, so it is valid only as long as
// the block is.
bool QueryVersionBlock(const BYTE* block, std::size_t size, std::u16string_view subBlock, const void** value,
                       UINT* length) {
    if (!block) return false;
    Node node;
    if (!ParseNode(block, 0, size, node)) return false;
    while (!subBlock.empty()) {
        while (!subBlock.empty() && subBlock.front() == u'\\') subBlock.remove_prefix(1);
        if (subBlock.empty()) break;
        const std::size_t sep = subBlock.find(u'\\');
        const std::u16string_view name = subBlock.substr(0, sep);
        subBlock.remove_prefix(sep == std::u16string_view::npos ? subBlock.size() : sep);
        bool found = false;
        // `at` is the unpadded end of the previous child, hence the alignment before each use. The
        // first child with a matching name wins.
        for (std::size_t at = node.childrenStart; Align4(at) < node.end;) {
            Node child;
            // A damaged sibling ends the search with false, since its length is needed to find the
            // next one.
            if (!ParseNode(block, Align4(at), node.end, child)) return false;
            if (EqualNoCase(child.key, name)) {
                node = child;
                found = true;
                break;
            }
            at = child.end;
        }
        if (!found) return false;
    }
    if (value) *value = block + node.valueStart;
    if (length) *length = node.valueLength;
    return true;
}

// ---- ELF images ----

ImageStatus ReadVersionRecord(const ReadAt& read, std::uint64_t fileSize, VersionResource& out) {
    Elf64_Ehdr eh{};
    if (fileSize < sizeof(eh) || !read(0, sizeof(eh), &eh)) return ImageStatus::NotAnImage;
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_ident[EI_DATA] != ELFDATA2LSB)
        return ImageStatus::NotAnImage;
    if (eh.e_shoff == 0) return ImageStatus::NoVersion;
    if (eh.e_shentsize != sizeof(Elf64_Shdr)) return ImageStatus::NotAnImage;

    // Reads one section header. The division keeps a huge index from passing through a wrapped
    // offset; an index equal to the quotient passes it and is caught by the end check.
    auto section = [&](std::uint64_t index, Elf64_Shdr& sh) {
        const std::uint64_t at = eh.e_shoff + index * sizeof(Elf64_Shdr);
        if (eh.e_shoff > fileSize || index > (fileSize - eh.e_shoff) / sizeof(Elf64_Shdr) ||
            at + sizeof(Elf64_Shdr) > fileSize)
            return false;
        return read(at, sizeof(sh), &sh);
    };
    std::uint64_t count = eh.e_shnum;
    std::uint64_t names = eh.e_shstrndx;
    // ELF keeps a section count or name table index too large for the file header in section 0, in
    // sh_size and sh_link.
    if (count == 0 || names == SHN_XINDEX) {
        Elf64_Shdr first{};
        if (!section(0, first)) return ImageStatus::NotAnImage;
        if (count == 0) count = first.sh_size;
        if (names == SHN_XINDEX) names = first.sh_link;
    }
    // Bounds the loop below by what the file can hold; the min keeps the subtraction from wrapping
    // when the table starts past the end.
    if (count > (fileSize - std::min<std::uint64_t>(eh.e_shoff, fileSize)) / sizeof(Elf64_Shdr))
        return ImageStatus::NotAnImage;
    Elf64_Shdr strtab{};
    if (names >= count || !section(names, strtab) || strtab.sh_offset > fileSize ||
        strtab.sh_size > fileSize - strtab.sh_offset)
        return ImageStatus::NotAnImage;

    // Comparing 15 bytes, the zero among them, keeps a longer name with the same beginning from
    // matching.
    constexpr std::size_t kNameBytes = sizeof(kVersionSectionName);  // with the zero
    // Section 0 is the reserved null entry.
    for (std::uint64_t i = 1; i < count; ++i) {
        Elf64_Shdr sh{};
        if (!section(i, sh)) return ImageStatus::NotAnImage;
        if (sh.sh_name >= strtab.sh_size || strtab.sh_size - sh.sh_name < kNameBytes) continue;
        char name[kNameBytes];
        if (!read(strtab.sh_offset + sh.sh_name, kNameBytes, name)) return ImageStatus::NotAnImage;
        if (std::memcmp(name, kVersionSectionName, kNameBytes) != 0) continue;
        // The first section of this name decides. SHT_NOBITS has no bytes in the file, and the
        // size limit is checked before memory is taken for the content.
        if (sh.sh_type == SHT_NOBITS || sh.sh_size > kMaxVersionRecordSize || sh.sh_offset > fileSize ||
            sh.sh_size > fileSize - sh.sh_offset)
            return ImageStatus::NoVersion;
        std::string bytes(sh.sh_size, '\0');
        if (!read(sh.sh_offset, bytes.size(), bytes.data())) return ImageStatus::NoVersion;
        return DecodeVersionRecord(bytes, out) ? ImageStatus::Ok : ImageStatus::NoVersion;
    }
    return ImageStatus::NoVersion;
}

ImageStatus ReadVersionRecord(std::string_view image, VersionResource& out) {
    return ReadVersionRecord(
        [image](std::uint64_t offset, std::size_t n, void* dest) {
            // Subtracting after the offset check avoids a sum that could overflow.
            if (offset > image.size() || n > image.size() - offset) return false;
            std::memcpy(dest, image.data() + offset, n);
            return true;
        },
        image.size(), out);
}

std::string MakeImage(const VersionResource* resource) {
    const std::string data = resource ? EncodeVersionRecord(*resource) : std::string("Image without a version\0", 24);
    // A string table starts with a zero byte, so that name offset 0 is the empty name of the null
    // section.
    std::string names("\0", 1);
    const std::uint32_t dataName = static_cast<std::uint32_t>(names.size());
    names += resource ? kVersionSectionName : ".comment";
    names.push_back('\0');
    const std::uint32_t namesName = static_cast<std::uint32_t>(names.size());
    names += ".shstrtab";
    names.push_back('\0');

    const std::uint64_t dataAt = sizeof(Elf64_Ehdr);
    const std::uint64_t namesAt = dataAt + data.size();
    // Rounds up to 8 for the section headers. Without a resource, 64 + 24 + 20 = 108 becomes 112.
    const std::uint64_t sectionsAt = (namesAt + names.size() + 7) & ~std::uint64_t{7};

    Elf64_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_EXEC;
    eh.e_machine = EM_X86_64;
    eh.e_version = EV_CURRENT;
    eh.e_shoff = sectionsAt;
    eh.e_ehsize = sizeof(Elf64_Ehdr);
    eh.e_shentsize = sizeof(Elf64_Shdr);
    // Count and name index must match the array below: null, data, names.
    eh.e_shnum = 3;
    eh.e_shstrndx = 2;

    Elf64_Shdr sh[3]{};
    sh[1].sh_name = dataName;
    sh[1].sh_type = SHT_PROGBITS;
    sh[1].sh_flags = SHF_ALLOC;
    sh[1].sh_offset = dataAt;
    sh[1].sh_size = data.size();
    sh[1].sh_addralign = 8;
    sh[2].sh_name = namesName;
    sh[2].sh_type = SHT_STRTAB;
    sh[2].sh_offset = namesAt;
    sh[2].sh_size = names.size();
    sh[2].sh_addralign = 1;

    std::string image(reinterpret_cast<const char*>(&eh), sizeof(eh));
    image += data;
    image += names;
    // Fills the gap so that the headers land exactly at e_shoff.
    image.resize(sectionsAt, '\0');
    image.append(reinterpret_cast<const char*>(sh), sizeof(sh));
    return image;
}

// Replaces an existing file. If the open fails, the write does nothing and the result is false.
bool WriteImage(const std::string& linuxPath, const VersionResource* resource) {
    const std::string image = MakeImage(resource);
    std::ofstream out(linuxPath, std::ios::binary | std::ios::trunc);
    out.write(image.data(), static_cast<std::streamsize>(image.size()));
    return static_cast<bool>(out);
}

}  // namespace pal::modules
