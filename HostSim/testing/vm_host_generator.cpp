#include "HostSim/testing/vm_host_generator.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "HostSim/host/host.h"
#include "Pal/textcodec/textcodec.h"

namespace hostsim::testing {
namespace {

namespace fs = std::filesystem;

// The machine that every generated one copies.
constexpr char kTemplateVm[] = "C3D4E5F6-A7B8-4C9D-8E0F-2A3B4C5D6E7F";
constexpr char kTemplateName[] = "Gamma";
constexpr char kBlockOpen[] = "<VALUE.OBJECT>";
constexpr char kBlockClose[] = "</VALUE.OBJECT>";
constexpr std::size_t kGuidLength = 36;
// The size of a part of the copies; a fixture document may hold 8 MiB of text.
constexpr std::size_t kPartBytes = 1u << 20;

// The id of the index-th machine (kind 0) or of its checkpoints (kind 1, 2 ...).
std::string GuidOf(std::size_t kind, std::size_t index) {
    char text[kGuidLength + 1];
    std::snprintf(text, sizeof text, "%08zX-0000-4000-8000-%012zX", 0xA0000000 + kind, index + 1);
    return text;
}

bool IsGuid(const std::string& text) {
    if (text.size() != kGuidLength) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Where the ASCII text holds the GUID in any case, from `from`; npos when nowhere.
std::size_t FindGuid(const std::string& text, const std::string& guid, std::size_t from = 0) {
    for (std::size_t at = from; at + guid.size() <= text.size(); ++at) {
        std::size_t i = 0;
        while (i < guid.size() && std::toupper(static_cast<unsigned char>(text[at + i])) == guid[i]) ++i;
        if (i == guid.size()) return at;
    }
    return std::string::npos;
}

bool Mentions(const std::string& block, const std::set<std::string>& guids) {
    for (const std::string& guid : guids)
        if (FindGuid(block, guid) != std::string::npos) return true;
    return false;
}

// One CIM-XML document of instances: what comes before, between and after its objects.
struct Document {
    std::string head;
    std::vector<std::string> blocks;
    std::string tail;
};

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

Document Split(const std::string& text) {
    Document document;
    std::size_t at = text.find(kBlockOpen);
    document.head = text.substr(0, at);
    std::size_t end = at;
    while (at != std::string::npos) {
        end = text.find(kBlockClose, at);
        if (end == std::string::npos) throw std::runtime_error("an object without its end in the sample host");
        end += sizeof kBlockClose - 1;
        document.blocks.push_back(text.substr(at, end - at));
        at = text.find(kBlockOpen, end);
    }
    // Comments between the objects go with them; what follows the last one stays.
    document.tail = end == std::string::npos ? std::string() : text.substr(end);
    if (document.blocks.empty()) document.tail.clear();
    return document;
}

std::string ClassOf(const std::string& block) {
    const std::string marker = "CLASSNAME=\"";
    const std::size_t at = block.find(marker);
    if (at == std::string::npos) return {};
    const std::size_t start = at + marker.size();
    return block.substr(start, block.find('"', start) - start);
}

// The text of a scalar property of the object's own (not of a reference in it).
std::string PropertyOf(const std::string& block, const std::string& name) {
    const std::string marker = "<PROPERTY NAME=\"" + name + "\"";
    const std::size_t at = block.find(marker);
    if (at == std::string::npos) return {};
    const std::size_t value = block.find("<VALUE>", at);
    if (value == std::string::npos) return {};
    const std::size_t start = value + 7;
    return block.substr(start, block.find('<', start) - start);
}

// The machine's id and the ids of its checkpoints: each settings object that
// names one of the ids adds the id of its own "Microsoft:<id>".
std::set<std::string> IdsOfMachine(const std::string& vm, const std::vector<std::string>& blocks) {
    std::set<std::string> ids{vm};
    for (std::size_t known = 0; known != ids.size();) {
        known = ids.size();
        for (const std::string& block : blocks) {
            if (ClassOf(block) != "Msvm_VirtualSystemSettingData" || !Mentions(block, ids)) continue;
            const std::string instance = PropertyOf(block, "InstanceID");
            if (instance.rfind("Microsoft:", 0) == 0 && IsGuid(instance.substr(10)))
                ids.insert(Upper(instance.substr(10)));
        }
    }
    return ids;
}

// The block of the template with its ids replaced by the copy's, each in the
// case it had, and the template's name by the copy's.
std::string Copy(const std::string& block, const std::map<std::string, std::string>& ids, const std::string& name) {
    std::string text = block;
    for (const auto& [from, to] : ids) {
        for (std::size_t at = FindGuid(text, from); at != std::string::npos;
             at = FindGuid(text, from, at + to.size())) {
            bool lower = false;
            for (std::size_t i = 0; i < kGuidLength; ++i)
                lower = lower || std::islower(static_cast<unsigned char>(text[at + i]));
            std::string replacement = to;
            if (lower)
                for (char& c : replacement) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            text.replace(at, kGuidLength, replacement);
        }
    }
    for (std::size_t at = text.find(kTemplateName); at != std::string::npos;
         at = text.find(kTemplateName, at + name.size()))
        text.replace(at, sizeof kTemplateName - 1, name);
    return text;
}

std::string Narrow(const std::u16string& text) {
    return pal::textcodec::Utf16ToUtf8(text, pal::textcodec::BadInput::Replace).text;
}

}  // namespace

std::u16string GeneratedVmId(std::size_t index) {
    return pal::textcodec::Utf8ToUtf16(GuidOf(0, index), pal::textcodec::BadInput::Replace).text;
}

std::u16string GeneratedVmName(std::size_t index) {
    char text[32];
    std::snprintf(text, sizeof text, "VM%04zu", index + 1);
    return pal::textcodec::Utf8ToUtf16(text, pal::textcodec::BadInput::Replace).text;
}

std::vector<std::u16string> WriteGeneratedHost(const std::string& folder, std::size_t count) {
    const fs::path sample(SampleHostFixtureDir());
    fs::create_directories(folder);
    // The documents of an earlier host in the folder go, its parts among them.
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".xml") fs::remove(entry.path());
    // The documents of instances (all but the schemas, 1x) are generated, the
    // rest is copied.
    std::map<std::string, Document> documents;
    for (const auto& entry : fs::directory_iterator(sample)) {
        const std::string file = entry.path().filename().string();
        const fs::path target = fs::path(folder) / file;
        if (file[0] != '1' && entry.path().extension() == ".xml") {
            documents[file] = Split(ReadText(entry.path()));
            continue;
        }
        fs::remove_all(target);
        fs::copy(entry.path(), target, fs::copy_options::recursive);
    }

    std::vector<std::string> all;
    for (const auto& [file, document] : documents)
        all.insert(all.end(), document.blocks.begin(), document.blocks.end());
    std::set<std::string> machines;
    for (const std::string& block : all) {
        const std::string name = PropertyOf(block, "Name");
        if (ClassOf(block) == "Msvm_ComputerSystem" && IsGuid(name)) machines.insert(Upper(name));
    }
    if (!machines.count(kTemplateVm)) throw std::runtime_error("the sample host has no machine Gamma to copy");
    const std::set<std::string> templateIds = IdsOfMachine(kTemplateVm, all);
    std::set<std::string> otherIds;
    for (const std::string& vm : machines)
        if (vm != kTemplateVm)
            for (const std::string& id : IdsOfMachine(vm, all)) otherIds.insert(id);

    std::vector<std::u16string> ids;
    std::vector<std::map<std::string, std::string>> copies(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t kind = 0;
        copies[i][kTemplateVm] = GuidOf(kind++, i);
        for (const std::string& id : templateIds)
            if (id != kTemplateVm) copies[i][id] = GuidOf(kind++, i);
        ids.push_back(GeneratedVmId(i));
    }
    for (const auto& [file, document] : documents) {
        std::string text = document.head;
        std::vector<const std::string*> owned;
        for (const std::string& block : document.blocks) {
            if (Mentions(block, otherIds)) continue;
            if (Mentions(block, templateIds)) {
                owned.push_back(&block);
                continue;
            }
            text += block + "\n  ";
        }
        WriteText(fs::path(folder) / file, text + document.tail);
        // The copies in parts of their own ("20-x_0001.xml" ..., after
        // "20-x.xml" in name order), each well
        // below what one fixture document may hold.
        if (owned.empty()) continue;
        const std::string stem = fs::path(file).stem().string();
        std::size_t part = 0;
        text.clear();
        for (std::size_t i = 0; i < count; ++i) {
            const std::string name = Narrow(GeneratedVmName(i));
            for (const std::string* block : owned) text += Copy(*block, copies[i], name) + "\n  ";
            if (text.size() < kPartBytes && i + 1 < count) continue;
            char suffix[16];
            std::snprintf(suffix, sizeof suffix, "_%04zu.xml", ++part);
            WriteText(fs::path(folder) / (stem + suffix), document.head + text + document.tail);
            text.clear();
        }
    }
    return ids;
}

}  // namespace hostsim::testing
