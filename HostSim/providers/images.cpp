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
#include "HostSim/providers/image_store.h"
#include "HostSim/providers/provider.h"

namespace hostsim {

namespace {

namespace fs = std::filesystem;
using cim::CimType;
using cim::Value;

constexpr char16_t kServiceClass[] = u"Msvm_ImageManagementService";

using Image = ImageStore::Image;
constexpr std::uint16_t kFixed = ImageStore::kFixed;
constexpr std::uint16_t kDynamic = ImageStore::kDynamic;
constexpr std::uint16_t kDifferencing = ImageStore::kDifferencing;
constexpr std::uint32_t kBlockSize = ImageStore::kBlockSize;
constexpr std::uint32_t kSectorSize = ImageStore::kSectorSize;

// Absent, null and array values all give an empty text, which the callers treat as a missing
// argument.
std::u16string TextOf(const Value* v) { return v && !v->IsNull() && !v->IsArray() ? v->AsText() : std::u16string(); }

// Builds an instance of the class from the given values and writes it as CIM-XML without system
// properties. The class is looked up in the caller's namespace, so each namespace answers with its
// own definition.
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
MethodHandler Create(const std::shared_ptr<ImageStore>& state, std::uint16_t type) {
    // The handler and its job each hold a share of the store, which keeps it alive for as long as
    // either exists. Only the arguments are judged during the call; the state of the disk is
    // judged when the job runs.
    return [state, type](MethodContext& c) -> HRESULT {
        const std::u16string path = TextOf(c.In(u"Path"));
        const Value* size = c.In(u"MaxInternalSize");
        const std::string file = state->FileOf(path);
        // A missing Path needs no test of its own: it reads as empty text, for which FileOf gives
        // no file.
        if (file.empty() || !size || size->IsArray() || size->AsUnsigned() == 0) return c.Refuse();
        Image image;
        image.path = path;
        image.type = type;
        image.maxInternalSize = size->AsUnsigned();
        return c.StartJob(type == kFixed ? u"Creating fixed virtual hard disk" : u"Creating dynamic virtual hard disk",
                          {}, [state, image, file](cim::Namespace&, JobResult& outcome) {
                              std::error_code ec;
                              // With an error code passed, a file system error reads as "no such
                              // folder" and fails the job instead of throwing.
                              if (!fs::is_directory(fs::path(file).parent_path(), ec))
                                  return FailJob(outcome, u"The system cannot find the path specified.");
                              if (fs::exists(file, ec)) return FailJob(outcome, u"The file exists.");
                              std::ofstream out(file, std::ios::binary);
                              // The file holds one line of text, such as "dynamic 1073741824", and
                              // not the disk's contents, so even a large fixed image takes only a
                              // few bytes.
                              out << (image.type == kFixed ? "fixed " : "dynamic ") << image.maxInternalSize << "\n";
                              if (!out) return FailJob(outcome, u"The file cannot be written.");
                              // Recording comes last, so a job that failed earlier leaves no
                              // record behind.
                              state->Record(image);
                          });
    };
}

// Makes the file of the image in a job: its folder must exist and it must not.
HRESULT Make(MethodContext& c, const std::shared_ptr<ImageStore>& state, const Image& image, const char16_t* caption,
             std::string content) {
    // Refuses a path that names no host file before any job exists. CreateFromSettings and
    // CreateFloppy both rely on this check for their paths.
    const std::string file = state->FileOf(image.path);
    if (file.empty()) return c.Refuse();
    // Everything is captured by value, because the job must not depend on the handler's local
    // variables.
    return c.StartJob(caption, {}, [state, image, file, content](cim::Namespace&, JobResult& outcome) {
        std::error_code ec;
        if (!fs::is_directory(fs::path(file).parent_path(), ec))
            return FailJob(outcome, u"The system cannot find the path specified.");
        if (fs::exists(file, ec)) return FailJob(outcome, u"The file exists.");
        // The parent is looked for when the job runs, not during the call, so a parent made by a
        // job that finished in between is accepted. The check precedes the writing, so a missing
        // parent leaves no file.
        if (image.type == kDifferencing) {
            Image parent;
            std::uint64_t size = 0;
            if (!state->Find(image.parentPath, parent, size))
                return FailJob(outcome, u"The parent virtual hard disk cannot be found.");
        }
        std::ofstream out(file, std::ios::binary);
        out << content;
        if (!out) return FailJob(outcome, u"The file cannot be written.");
        state->Record(image);
    });
}

// The fallback stands in for an absent, null or array value only; a 0 that was given stays 0. A
// setting without BlockSize therefore gets 2097152 (2 MB), but one with BlockSize 0 keeps 0.
std::uint64_t Number(const cim::Object& o, const char16_t* name, std::uint64_t otherwise) {
    const Value* v = o.Find(name);
    return v && !v->IsNull() && !v->IsArray() ? v->AsUnsigned() : otherwise;
}

// CreateVirtualHardDisk: VirtualDiskSettingData, a Msvm_VirtualHardDiskSettingData
// as CIM-XML with Path, Type (2 fixed, 3 dynamic, 4 differencing with its
// ParentPath) and, but for a differencing image, MaxInternalSize.
MethodHandler CreateFromSettings(const std::shared_ptr<ImageStore>& state) {
    return [state](MethodContext& c) -> HRESULT {
        const Value* text = c.In(u"VirtualDiskSettingData");
        cim::InstanceText parsed;
        std::string error;
        cim::MutableObjectPtr settings;
        auto resolve = [&c](std::u16string_view n) { return c.ns.FindClass(n); };
        // The order matters: BuildInstance needs the parsed text, and the class test needs the
        // built instance. The first failure ends the chain, so `settings` is not touched unless it
        // was built.
        if (!text || text->IsArray() || !cim::ReadInstanceText(text->AsText(), parsed, error) ||
            Failed(cim::BuildInstance(parsed, resolve, settings)) ||
            !settings->Def()->IsA(u"Msvm_VirtualHardDiskSettingData"))
            return c.Refuse();
        Image image;
        image.path = TextOf(settings->Find(u"Path"));
        // A missing Type becomes 0, which is none of the three accepted types and is refused
        // below.
        image.type = static_cast<std::uint16_t>(Number(*settings, u"Type", 0));
        image.maxInternalSize = Number(*settings, u"MaxInternalSize", 0);
        // Format 0 is kept as "not stated"; the reading side then goes by the path's extension.
        image.format = static_cast<std::uint16_t>(Number(*settings, u"Format", 0));
        image.blockSize = static_cast<std::uint32_t>(Number(*settings, u"BlockSize", kBlockSize));
        image.logicalSectorSize = static_cast<std::uint32_t>(Number(*settings, u"LogicalSectorSize", kSectorSize));
        image.physicalSectorSize = static_cast<std::uint32_t>(Number(*settings, u"PhysicalSectorSize", kSectorSize));
        // A ParentPath given with another type is dropped. Otherwise the store would list this
        // image among the children of that parent.
        if (image.type == kDifferencing) image.parentPath = TextOf(settings->Find(u"ParentPath"));
        // Each type has its own required value: a differencing image needs a parent and may have
        // size 0, while fixed and dynamic images need a size other than 0.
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
MethodHandler CreateFloppy(const std::shared_ptr<ImageStore>& state) {
    return [state](MethodContext& c) -> HRESULT {
        Image image;
        image.path = TextOf(c.In(u"Path"));
        image.type = kFixed;
        // 1440 times 1024 bytes, the same number that is written into the file below. The image is
        // recorded as a fixed one, so it is read back like any fixed disk.
        image.maxInternalSize = 1474560;
        if (image.path.empty()) return c.Refuse();
        return Make(c, state, image, u"Creating virtual floppy disk", "floppy 1474560\n");
    };
}

// The reading methods: the text of the image's embedded instance in `out`, or
// kInvalidParameter for a path where there is no image.
MethodHandler Read(const std::shared_ptr<ImageStore>& state, const char16_t* out) {
    // `out` serves twice: it names the output parameter to fill and selects which embedded
    // instance is built. Anything but "Info" and "SettingData" gives the state. Only the pointer
    // is captured, so the text must outlive the handler, as the literals used at registration do.
    return [state, out](MethodContext& c) -> HRESULT {
        const std::u16string path = TextOf(c.In(u"Path"));
        Image image;
        std::uint64_t fileSize = 0;
        // Find also fills the file's present size, and it accepts files that were never recorded,
        // describing them as fixed images whose maximum size is the file's size.
        if (!state->Find(path, image, fileSize)) return c.Refuse();
        const Value maxSize = Value::Unsigned(CimType::UInt64, image.maxInternalSize);
        std::u16string text;
        if (std::u16string_view(out) == u"Info") {
            // FileSize is the real size of the host file. A fixed image made with 1048576 bytes
            // holds "fixed 1048576" and a newline, so it answers 14 here and 1048576 as
            // MaxInternalSize.
            text = Text(c.ns, u"Msvm_VirtualHardDiskInfo",
                        {{u"Path", Value::Text(image.path)},
                         {u"Type", Value::Unsigned(CimType::UInt16, image.type)},
                         {u"MaxInternalSize", maxSize},
                         {u"FileSize", Value::Unsigned(CimType::UInt64, fileSize)},
                         {u"InUse", Value::Boolean(false)},
                         {u"InSavedState", Value::Boolean(false)}});
        } else if (std::u16string_view(out) == u"SettingData") {
            // Three values are adjusted on the way out. Format 0 is replaced by the format of the
            // extension, BlockSize is 0 for a fixed image although its record carries the default,
            // and a missing parent is answered as null, not as empty text.
            text = Text(c.ns, u"Msvm_VirtualHardDiskSettingData",
                        {{u"Path", Value::Text(image.path)},
                         {u"Type", Value::Unsigned(CimType::UInt16, image.type)},
                         {u"Format", Value::Unsigned(CimType::UInt16,
                                                     image.format ? image.format : ImageStore::FormatOf(image.path))},
                         {u"MaxInternalSize", maxSize},
                         {u"BlockSize", Value::Unsigned(CimType::UInt32, image.type == kFixed ? 0 : image.blockSize)},
                         {u"LogicalSectorSize", Value::Unsigned(CimType::UInt32, image.logicalSectorSize)},
                         {u"PhysicalSectorSize", Value::Unsigned(CimType::UInt32, image.physicalSectorSize)},
                         {u"ParentPath",
                          image.parentPath.empty() ? Value::Null(CimType::String) : Value::Text(image.parentPath)}});
        } else {
            // MinInternalSize repeats the maximum size, so no room for shrinking is reported.
            // Apart from it and FileSize, these values are constants and do not depend on the
            // image.
            text = Text(c.ns, u"Msvm_VirtualHardDiskState",
                        {{u"FileSize", Value::Unsigned(CimType::UInt64, fileSize)},
                         {u"InUse", Value::Boolean(false)},
                         {u"MinInternalSize", maxSize},
                         {u"PhysicalSectorSize", Value::Unsigned(CimType::UInt32, kSectorSize)},
                         {u"Alignment", Value::Unsigned(CimType::UInt32, 1)},
                         {u"FragmentationPercentage", Value::Unsigned(CimType::UInt32, 0)}});
        }
        // Success is reported only after the output has been stored; a failure to store it fails
        // the call itself.
        if (HRESULT hr = c.SetOut(out, Value::Text(text)); Failed(hr)) return hr;
        c.SetReturnValue(method_result::kCompleted);
        return wbem::kOk;
    };
}

}  // namespace

// All handlers share one store, so an image recorded by a creating job is what the reading methods
// then answer with. The name passed to Read must be the method's output parameter, because SetOut
// is called with it.
void RegisterImageMethods(ProviderRegistry& registry, std::shared_ptr<ImageStore> state) {
    registry.Register(u"", kServiceClass, u"CreateDynamicVirtualHardDisk", Create(state, kDynamic));
    registry.Register(u"", kServiceClass, u"CreateFixedVirtualHardDisk", Create(state, kFixed));
    registry.Register(u"", kServiceClass, u"CreateVirtualHardDisk", CreateFromSettings(state));
    registry.Register(u"", kServiceClass, u"CreateVirtualFloppyDisk", CreateFloppy(state));
    registry.Register(u"", kServiceClass, u"GetVirtualHardDiskInfo", Read(state, u"Info"));
    registry.Register(u"", kServiceClass, u"GetVirtualHardDiskSettingData", Read(state, u"SettingData"));
    registry.Register(u"", kServiceClass, u"GetVirtualHardDiskState", Read(state, u"State"));
}

}  // namespace hostsim
