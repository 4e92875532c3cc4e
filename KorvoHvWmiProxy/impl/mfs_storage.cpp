// The integrity-stream flags of one file, through the static methods of
// MSFT_FileIntegrity.
#include "KorvoHvWmiProxy/impl/vm_handler.h"
#include "KorvoHvWmiProxy/impl/vm_methods.h"

namespace wmiproxy::methods {

using namespace handler;
using impl::wmi::managment_object_ptr;

namespace {

// Both commands run their method on the class object itself, so no instance is looked up: the same
// object supplies the in-parameters and is the target of ExecMethod.
constexpr char16_t kFileIntegrity[] = u"MSFT_FileIntegrity";

}  // namespace

void CMfsStorageWmiMethods::SetFileIntegrityBit(const input_t& in, output_t&, context_ptr context) {
    const std::u16string file = in.GetWString("FileName");
    const bool enabled = in.GetBool("Enabled");
    const bool enforced = in.GetBool("Enforced");
    auto storage = context->GetWmiStorage();
    Log("Setting integrity bit for file " + U8(file) + ".");
    Guarded(HVI_HERE, "Failed to set file integrity bit (file name: '" + U8(file) + "').", [&] {
        managment_object_ptr cls = storage->GetObject(kFileIntegrity);
        managment_object_ptr args = cls->GetMethodInParameters(u"Set");
        args->SetString(u"FileName", file);
        // The in-parameters of Set are Enable and Enforce, while the command's arguments and the
        // results of Get are spelled Enabled and Enforced. The spellings aren't interchangeable.
        args->SetBool(u"Enable", enabled);
        args->SetBool(u"Enforce", enforced);
        // The result object carries the method's own return value, so checking it is a separate
        // step from the call having gone through.
        impl::wmi::CheckReturnValue(storage, storage->ExecMethod(cls, u"Set", args), u"Set");
    });
}

void CMfsStorageWmiMethods::TryGetFileIntegrityBit(const input_t& in, output_t& out, context_ptr context) {
    const std::u16string file = in.GetWString("FileName");
    auto storage = context->GetWmiStorage();
    Log("Getting integrity bit for file " + U8(file) + ".");
    Guarded(HVI_HERE, "Failed to get file integrity bit (file Name: '" + U8(file) + "').", [&] {
        managment_object_ptr cls = storage->GetObject(kFileIntegrity);
        managment_object_ptr args = cls->GetMethodInParameters(u"Get");
        args->SetString(u"FileName", file);
        managment_object_ptr result = storage->ExecMethod(cls, u"Get", args);
        impl::wmi::CheckReturnValue(storage, result, u"Get");
        // Both flags are read before either is added, so a failed read can't leave the output with
        // Enabled alone.
        const bool enabled = result->GetBool(u"Enabled");
        const bool enforced = result->GetBool(u"Enforced");
        out.AddString("Enabled", Flag(enabled));
        out.AddString("Enforced", Flag(enforced));
    });
}

}  // namespace wmiproxy::methods
