// The byte ranges of a virtual hard disk image that changed after a
// change-tracking id, asked of the image management service window by window
// until the service has covered the whole disk.
#include <cstdint>
#include <string>
#include <vector>

#include "KorvoHvWmiProxy/impl/disk_methods.h"
#include "KorvoHvWmiProxy/impl/vm_handler.h"

namespace wmiproxy::methods {

using namespace handler;
using impl::wmi::managment_object_ptr;
using impl::wmi::wmi_invoker_ptr;

namespace {

// Names the class whose object supplies the method's parameters; the query for the service
// instance repeats the name in its own text.
constexpr char16_t kImageService[] = u"Msvm_ImageManagementService";

// The message of the proxy's error, the text of any other.
std::string TextOf(const std::exception& e) {
    // The error handling here builds its messages from the plain message of an inner error, so
    // that type is looked for first.
    if (const auto* own = dynamic_cast<const tarn::exception*>(&e)) return own->Message();
    return e.what();
}

}  // namespace

// Turns a result with a non-zero ReturnValue into the text of the error to throw. CheckReturnValue
// does the work: what it throws is the reason, and the text is returned here, not thrown, so that
// the caller raises it.
std::string CHvWmiDiskMethods::GetErrorForJob(const wmi_t& wmi, const object_t& result, const std::u16string& path,
                                              const std::u16string& method) {
    try {
        try {
            impl::wmi::CheckReturnValue(wmi, result, method);
        } catch (const std::exception& e) {
            return "Failed to get virtual disk '" + U8(path) + "' changes: " + TextOf(e);
        }
        // Reached when the check found no failure although ReturnValue wasn't 0, as with a job
        // that ended well. The caller reads ranges only from a result with ReturnValue 0, so this
        // counts as an error too.
        return "Fatal logic error: Job has been finished successfully";
    } catch (...) {
        TARN_RETHROW();
    }
}

// Sends one request for the window from offset over length bytes and appends the ranges found to
// the two lists. The return value is how many bytes the answer covers, which may be fewer than
// were asked.
std::uint64_t CHvWmiDiskMethods::RequestChangesInInterval(const wmi_t& wmi, std::uint64_t offset, std::uint64_t length,
                                                          const std::u16string& path, bool hasTargetSnapshot,
                                                          const std::u16string& targetSnapshotId,
                                                          const std::u16string& rctId, const object_t& serviceClass,
                                                          const object_t& service, std::vector<std::u16string>& offsets,
                                                          std::vector<std::u16string>& lengths) {
    try {
        managment_object_ptr args = serviceClass->GetMethodInParameters(u"GetVirtualDiskChanges");
        args->SetString(u"Path", path);
        args->SetUInt64(u"ByteOffset", offset);
        args->SetUInt64(u"ByteLength", length);
        args->SetString(u"LimitId", rctId);
        // Left unset when the command had no such argument; an empty value that was given is still
        // passed on.
        if (hasTargetSnapshot) args->SetString(u"TargetSnapshotId", targetSnapshotId);
        managment_object_ptr result = wmi->ExecMethod(service, u"GetVirtualDiskChanges", args);
        if (result->GetUInt32(u"ReturnValue") != 0)
            TARN_THROW(GetErrorForJob(wmi, result, path, u"GetVirtualDiskChanges"));
        // Offsets and lengths are parallel lists: entry i of one belongs to entry i of the other.
        // Appending both for each window keeps them paired across requests.
        for (auto& l : result->GetStringArray(u"ChangedByteLengths")) lengths.push_back(std::move(l));
        for (auto& o : result->GetStringArray(u"ChangedByteOffsets")) offsets.push_back(std::move(o));
        return result->GetUInt64(u"ProcessedByteLength");
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiDiskMethods::HviGetVirtualDiskChanges(const input_t& in, output_t& out, context_ptr context) {
    // The argument is optional, so its presence is tested before its value is read.
    const bool cluster = in.FindArgument("IsClusterCall").node && in.GetBool("IsClusterCall");
    const wmi_t wmi = cluster ? context->GetWmiHyperVClusterV2() : context->GetWmiVirtualizationV2();
    const std::u16string path = in.GetWString("DiskPath");
    // Presence decides here, not content: an empty DiskSnapshotId still counts as given.
    const bool hasTargetSnapshot = in.FindArgument("DiskSnapshotId").node != nullptr;
    const std::u16string targetSnapshotId = hasTargetSnapshot ? in.GetWString("DiskSnapshotId") : u"";
    const std::uint64_t size = in.GetUInt64("DiskSize");
    const std::u16string rctId = in.GetWString("RctId");
    const std::string text = "virtual disk (path: '" + U8(path) + "') changes.";
    Log("Getting " + text);
    Guarded(HVI_HERE, "Failed to get " + text, [&] {
        // Parameters come from the class object and the call goes to the instance. Both are
        // fetched once and serve all the windows.
        managment_object_ptr serviceClass = wmi->GetObject(kImageService);
        managment_object_ptr service = wmi->ExecQuery(u"SELECT * FROM Msvm_ImageManagementService")->NextOrThrow();
        std::vector<std::u16string> offsets, lengths;
        // Each round asks for everything that is left. On a disk of 1073741824 bytes, an answer
        // covering 110 leads to a request for 1073741714 bytes from offset 110. A size of 0 sends
        // no request. Since the check below keeps offset from passing size, the subtraction can't
        // wrap and the test for inequality is enough.
        for (std::uint64_t offset = 0; offset != size;) {
            const std::uint64_t asked = size - offset;
            const std::uint64_t processed = RequestChangesInInterval(wmi, offset, asked, path, hasTargetSnapshot,
                                                                     targetSnapshotId, rctId, serviceClass, service,
                                                                     offsets, lengths);
            // An answer that covers nothing, or more than was asked, would never end the walk.
            if (processed == 0 || processed > asked)
                TARN_THROW("The changes of virtual disk '" + U8(path) + "' were answered for " +
                           std::to_string(processed) + " bytes where " + std::to_string(asked) + " bytes were asked.");
            offset += processed;
        }
        // Written only after the whole disk has been covered, so a failure midway leaves no
        // partial lists in the output.
        out.AddWStringList("Offsets", offsets);
        out.AddWStringList("Lengths", lengths);
    });
}

}  // namespace wmiproxy::methods
