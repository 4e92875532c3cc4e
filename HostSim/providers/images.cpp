// The virtual hard disk files of the host (Msvm_ImageManagementService of
// both Hyper-V namespaces): creating dynamic, fixed and differencing images and
// floppy images by job, each a file under the host root, and reading what the
// host knows of an image (type, format, sizes, parent) as the CIM-XML texts of
// the embedded instances that Hyper-V answers with.
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "HostSim/cim/cimxml.h"
#include "HostSim/cim/text.h"
#include "HostSim/providers/host_files.h"
#include "HostSim/providers/provider.h"

namespace hostsim {

namespace {

namespace fs = std::filesystem;
using cim::CimType;
using cim::Value;

constexpr char16_t kServiceClass[] = u"Msvm_ImageManagementService";

// Hyper-V's image types and formats.
constexpr std::uint16_t kFixed = 2;
constexpr std::uint16_t kDynamic = 3;
constexpr std::uint16_t kDifferencing = 4;
constexpr std::uint16_t kFormatVhd = 2;
constexpr std::uint16_t kFormatVhdx = 3;

constexpr std::uint32_t kBlockSize = 2u << 20;
constexpr std::uint32_t kSectorSize = 512;

struct Image {
    std::u16string path;  // as the creator wrote it
    std::uint16_t type = kDynamic;
    std::uint64_t maxInternalSize = 0;
    std::uint16_t format = 0;  // 0: by the path's extension
    std::u16string parentPath;
    std::uint32_t blockSize = kBlockSize;
    std::uint32_t logicalSectorSize = kSectorSize;
    std::uint32_t physicalSectorSize = kSectorSize;
};

struct ImageState {
    std::mutex lock;
    std::map<std::u16string, Image> images;  // folded path -> image
    std::string hostRoot;                    // empty: the process's host root
};

std::u16string TextOf(const Value* v) { return v && !v->IsNull() && !v->IsArray() ? v->AsText() : std::u16string(); }

std::string FileOf(const ImageState& state, const std::u16string& path) { return HostFileOf(state.hostRoot, path); }

// The key of an image: its path folded, with one kind of separator.
std::u16string KeyOf(const std::u16string& path) {
    std::u16string key = cim::FoldCase(path);
    for (char16_t& c : key)
        if (c == u'/') c = u'\\';
    return key;
}

std::uint16_t FormatOf(const std::u16string& path) {
    const std::u16string folded = cim::FoldCase(path);
    return folded.size() >= 5 && folded.compare(folded.size() - 5, 5, u".vhdx") == 0 ? kFormatVhdx : kFormatVhd;
}

// The image at a path: the one the host made, or a file found there, taken as
// a fixed image of its size. False when there is neither.
bool Find(ImageState& state, const std::u16string& path, Image& image, std::uint64_t& fileSize) {
    const std::string file = FileOf(state, path);
    std::error_code ec;
    if (file.empty() || !fs::is_regular_file(file, ec)) return false;
    fileSize = fs::file_size(file, ec);
    std::lock_guard<std::mutex> guard(state.lock);
    auto it = state.images.find(KeyOf(path));
    if (it != state.images.end()) {
        image = it->second;
    } else {
        image = Image{};
        image.path = path;
        image.type = kFixed;
        image.maxInternalSize = fileSize;
    }
    return true;
}

std::u16string Text(const cim::Namespace& ns, const char16_t* className,
                    std::initializer_list<std::pair<const char16_t*, Value>> values) {
    cim::Object object(ns.FindClass(className), cim::Genus::Instance);
    for (const auto& [name, value] : values) object.Put(name, value);
    cim::TextOptions options;
    options.excludeSystemProperties = true;
    return cim::ToCimXml(object, options);
}

// CreateDynamicVirtualHardDisk and CreateFixedVirtualHardDisk: a job that
// makes the file, whose folder must exist and which must not.
MethodHandler Create(const std::shared_ptr<ImageState>& state, std::uint16_t type) {
    return [state, type](MethodContext& c) -> HRESULT {
        const std::u16string path = TextOf(c.In(u"Path"));
        const Value* size = c.In(u"MaxInternalSize");
        const std::string file = FileOf(*state, path);
        if (file.empty() || !size || size->IsArray() || size->AsUnsigned() == 0) return c.Refuse();
        Image image;
        image.path = path;
        image.type = type;
        image.maxInternalSize = size->AsUnsigned();
        return c.StartJob(type == kFixed ? u"Creating fixed virtual hard disk" : u"Creating dynamic virtual hard disk",
                          {}, [state, image, file](cim::Namespace&, JobResult& outcome) {
                              std::error_code ec;
                              if (!fs::is_directory(fs::path(file).parent_path(), ec))
                                  return FailJob(outcome, u"The system cannot find the path specified.");
                              if (fs::exists(file, ec)) return FailJob(outcome, u"The file exists.");
                              std::ofstream out(file, std::ios::binary);
                              out << (image.type == kFixed ? "fixed " : "dynamic ") << image.maxInternalSize << "\n";
                              if (!out) return FailJob(outcome, u"The file cannot be written.");
                              std::lock_guard<std::mutex> guard(state->lock);
                              state->images[KeyOf(image.path)] = image;
                          });
    };
}

// Makes the file of the image in a job: its folder must exist and it must not.
HRESULT Make(MethodContext& c, const std::shared_ptr<ImageState>& state, const Image& image, const char16_t* caption,
             std::string content) {
    const std::string file = FileOf(*state, image.path);
    if (file.empty()) return c.Refuse();
    return c.StartJob(caption, {}, [state, image, file, content](cim::Namespace&, JobResult& outcome) {
        std::error_code ec;
        if (!fs::is_directory(fs::path(file).parent_path(), ec))
            return FailJob(outcome, u"The system cannot find the path specified.");
        if (fs::exists(file, ec)) return FailJob(outcome, u"The file exists.");
        if (image.type == kDifferencing) {
            Image parent;
            std::uint64_t size = 0;
            if (!Find(*state, image.parentPath, parent, size))
                return FailJob(outcome, u"The parent virtual hard disk cannot be found.");
        }
        std::ofstream out(file, std::ios::binary);
        out << content;
        if (!out) return FailJob(outcome, u"The file cannot be written.");
        std::lock_guard<std::mutex> guard(state->lock);
        state->images[KeyOf(image.path)] = image;
    });
}

std::uint64_t Number(const cim::Object& o, const char16_t* name, std::uint64_t otherwise) {
    const Value* v = o.Find(name);
    return v && !v->IsNull() && !v->IsArray() ? v->AsUnsigned() : otherwise;
}

// CreateVirtualHardDisk: VirtualDiskSettingData, a Msvm_VirtualHardDiskSettingData
// as CIM-XML with Path, Type (2 fixed, 3 dynamic, 4 differencing with its
// ParentPath) and, but for a differencing image, MaxInternalSize.
MethodHandler CreateFromSettings(const std::shared_ptr<ImageState>& state) {
    return [state](MethodContext& c) -> HRESULT {
        const Value* text = c.In(u"VirtualDiskSettingData");
        cim::InstanceText parsed;
        std::string error;
        cim::MutableObjectPtr settings;
        auto resolve = [&c](std::u16string_view n) { return c.ns.FindClass(n); };
        if (!text || text->IsArray() || !cim::ReadInstanceText(text->AsText(), parsed, error) ||
            Failed(cim::BuildInstance(parsed, resolve, settings)) ||
            !settings->Def()->IsA(u"Msvm_VirtualHardDiskSettingData"))
            return c.Refuse();
        Image image;
        image.path = TextOf(settings->Find(u"Path"));
        image.type = static_cast<std::uint16_t>(Number(*settings, u"Type", 0));
        image.maxInternalSize = Number(*settings, u"MaxInternalSize", 0);
        image.format = static_cast<std::uint16_t>(Number(*settings, u"Format", 0));
        image.blockSize = static_cast<std::uint32_t>(Number(*settings, u"BlockSize", kBlockSize));
        image.logicalSectorSize = static_cast<std::uint32_t>(Number(*settings, u"LogicalSectorSize", kSectorSize));
        image.physicalSectorSize = static_cast<std::uint32_t>(Number(*settings, u"PhysicalSectorSize", kSectorSize));
        if (image.type == kDifferencing) image.parentPath = TextOf(settings->Find(u"ParentPath"));
        if ((image.type != kFixed && image.type != kDynamic && image.type != kDifferencing) ||
            (image.type == kDifferencing ? image.parentPath.empty() : image.maxInternalSize == 0))
            return c.Refuse();
        return Make(c, state, image, u"Creating virtual hard disk",
                    (image.type == kDifferencing ? "differencing "
                     : image.type == kFixed      ? "fixed "
                                                 : "dynamic ") +
                        std::to_string(image.maxInternalSize) + "\n");
    };
}

// CreateVirtualFloppyDisk: Path, a 1.44 MB floppy image.
MethodHandler CreateFloppy(const std::shared_ptr<ImageState>& state) {
    return [state](MethodContext& c) -> HRESULT {
        Image image;
        image.path = TextOf(c.In(u"Path"));
        image.type = kFixed;
        image.maxInternalSize = 1474560;
        if (image.path.empty()) return c.Refuse();
        return Make(c, state, image, u"Creating virtual floppy disk", "floppy 1474560\n");
    };
}

// The reading methods: the text of the image's embedded instance in `out`, or
// kInvalidParameter for a path where there is no image.
MethodHandler Read(const std::shared_ptr<ImageState>& state, const char16_t* out) {
    return [state, out](MethodContext& c) -> HRESULT {
        const std::u16string path = TextOf(c.In(u"Path"));
        Image image;
        std::uint64_t fileSize = 0;
        if (!Find(*state, path, image, fileSize)) return c.Refuse();
        const Value maxSize = Value::Unsigned(CimType::UInt64, image.maxInternalSize);
        std::u16string text;
        if (std::u16string_view(out) == u"Info") {
            text = Text(c.ns, u"Msvm_VirtualHardDiskInfo",
                        {{u"Path", Value::Text(image.path)},
                         {u"Type", Value::Unsigned(CimType::UInt16, image.type)},
                         {u"MaxInternalSize", maxSize},
                         {u"FileSize", Value::Unsigned(CimType::UInt64, fileSize)},
                         {u"InUse", Value::Boolean(false)},
                         {u"InSavedState", Value::Boolean(false)}});
        } else if (std::u16string_view(out) == u"SettingData") {
            text = Text(
                c.ns, u"Msvm_VirtualHardDiskSettingData",
                {{u"Path", Value::Text(image.path)},
                 {u"Type", Value::Unsigned(CimType::UInt16, image.type)},
                 {u"Format", Value::Unsigned(CimType::UInt16, image.format ? image.format : FormatOf(image.path))},
                 {u"MaxInternalSize", maxSize},
                 {u"BlockSize", Value::Unsigned(CimType::UInt32, image.type == kFixed ? 0 : image.blockSize)},
                 {u"LogicalSectorSize", Value::Unsigned(CimType::UInt32, image.logicalSectorSize)},
                 {u"PhysicalSectorSize", Value::Unsigned(CimType::UInt32, image.physicalSectorSize)},
                 {u"ParentPath",
                  image.parentPath.empty() ? Value::Null(CimType::String) : Value::Text(image.parentPath)}});
        } else {
            text = Text(c.ns, u"Msvm_VirtualHardDiskState",
                        {{u"FileSize", Value::Unsigned(CimType::UInt64, fileSize)},
                         {u"InUse", Value::Boolean(false)},
                         {u"MinInternalSize", maxSize},
                         {u"PhysicalSectorSize", Value::Unsigned(CimType::UInt32, kSectorSize)},
                         {u"Alignment", Value::Unsigned(CimType::UInt32, 1)},
                         {u"FragmentationPercentage", Value::Unsigned(CimType::UInt32, 0)}});
        }
        if (HRESULT hr = c.SetOut(out, Value::Text(text)); Failed(hr)) return hr;
        c.SetReturnValue(method_result::kCompleted);
        return wbem::kOk;
    };
}

}  // namespace

void RegisterImageMethods(ProviderRegistry& registry, const std::string& hostRoot) {
    auto state = std::make_shared<ImageState>();
    state->hostRoot = hostRoot;
    registry.Register(u"", kServiceClass, u"CreateDynamicVirtualHardDisk", Create(state, kDynamic));
    registry.Register(u"", kServiceClass, u"CreateFixedVirtualHardDisk", Create(state, kFixed));
    registry.Register(u"", kServiceClass, u"CreateVirtualHardDisk", CreateFromSettings(state));
    registry.Register(u"", kServiceClass, u"CreateVirtualFloppyDisk", CreateFloppy(state));
    registry.Register(u"", kServiceClass, u"GetVirtualHardDiskInfo", Read(state, u"Info"));
    registry.Register(u"", kServiceClass, u"GetVirtualHardDiskSettingData", Read(state, u"SettingData"));
    registry.Register(u"", kServiceClass, u"GetVirtualHardDiskState", Read(state, u"State"));
}

}  // namespace hostsim
