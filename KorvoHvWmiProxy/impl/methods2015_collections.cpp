// Collections of virtual machines: made, found and destroyed, their members
// added and removed, and their membership trees and lists reported.
#include "Basekit/runtime/strutil.h"
#include "Basekit/runtime/wcase.h"
#include "KorvoHvWmiProxy/impl/methods2015.h"
#include "KorvoHvWmiProxy/impl/methods2015_scope.h"
#include "KorvoHvWmiProxy/impl/methods_helper.h"
#include "KorvoHvWmiProxy/hyperv/util_methods.h"
#include "KorvoHvWmiProxy/impl/vm_handler.h"

namespace wmiproxy::methods {

using namespace handler;
using impl::wmi::managment_object_ptr;
using impl::wmi::wmi_invoker_ptr;

namespace {

// Serves twice: GetCollectionManagementService fetches the object by this name, and CallManagement
// passes the same name beside that object, so the two can't drift apart.
constexpr char16_t kManagementService[] = u"Msvm_CollectionManagementService";

// A method of the collection management service.
template <class Fill>
managment_object_ptr CallManagement(const wmi_invoker_ptr& wmi, const std::u16string& method, Fill&& fill,
                                    bool instanceFirst = false) {
    // The service object is looked up again on each call, through the connection handed in, so
    // nothing is kept between commands and the object belongs to the same scope as the call. fill
    // sets the input arguments of the method; instanceFirst is passed through unchanged.
    return methods2015::CallService(wmi, CHvWmiMethods2015::GetCollectionManagementService(wmi), kManagementService,
                                    method, fill, instanceFirst);
}

// A name as it goes out: tilde-escaped in its UTF-8 form.
std::u16string Escaped(const std::u16string& name) { return util::Utf8ToWide(util::TildeEscape(U8(name))); }

// The scope of a command of "IsClusterCollection".
methods2015::SScope OpenCollections(const wrap::CInvokeInputArgs& in,
                                    const std::shared_ptr<CWmiProxyServerContext>& context) {
    // Fits commands whose only input is the flag. Those with more arguments read them all first
    // and then call methods2015::Open themselves.
    return methods2015::Open(context, in.GetBool("IsClusterCollection"));
}

// A member command: the collection (its path, or its id in "WmiCollectionId")
// and the member's path read, the member added to or removed from it by work.
template <class Work>
void ChangeMember(const wrap::CInvokeInputArgs& in, const std::shared_ptr<CWmiProxyServerContext>& context,
                  const std::string& collectionArgument, const std::string& memberArgument, bool adding, Work&& work) {
    // All three arguments are read before the scope is opened and outside Guarded, so the failure
    // text below covers only the work itself.
    const bool cluster = in.GetBool("IsClusterCollection");
    const std::u16string collection = in.GetWString(collectionArgument);
    const std::u16string member = in.GetWString(memberArgument);
    const methods2015::SScope scope = methods2015::Open(context, cluster);
    // The wording hangs on the literal argument name: "WmiCollectionId" holding 42 gives "(ID:
    // 42).", while any other name gives "(path: '42').". A new caller passing an id under a
    // different name would have it logged as a path.
    const std::string named = collectionArgument == "WmiCollectionId" ? "(ID: " + U8(collection) + ")."
                                                                      : "(path: '" + U8(collection) + "').";
    // One text serves both the log line and the failure message, so only the leading verb differs.
    // With adding true it reads "WMI object (path: 'M') to ...", otherwise "... from ...", and the
    // closing full stop comes from named.
    const std::string text = "WMI object (path: '" + U8(member) + "') " + (adding ? "to " : "from ") + scope.word +
                             " collection " + named;
    Log((adding ? "Adding " : "Removing ") + text);
    Guarded(HVI_HERE, (adding ? "Failed to add " : "Failed to remove ") + text,
            [&] { work(scope.wmi, collection, member); });
}

// The memberships of the association class as collection id -> member ids.
void WriteTree(const wrap::CInvokeInputArgs& in, wrap::CInvokeOutputArgsBuilder& out,
               const std::shared_ptr<CWmiProxyServerContext>& context, const std::string& what,
               const std::u16string& cls, const std::string& output) {
    // Each link object of the association class ties one member to one collection. The links are
    // grouped in memory and written in one go after the query has run dry, so a failure halfway
    // through adds nothing to out.
    const methods2015::SScope scope = OpenCollections(in, context);
    Log("Getting " + scope.word + " " + what + ".");
    Guarded(HVI_HERE, "Failed to get " + scope.word + " " + what + ".", [&] {
        collected_groups_t groups;
        // The class name is joined to the query text as it stands; the callers pass fixed names.
        auto links = scope.wmi->ExecQuery(u"SELECT * FROM " + cls);
        while (managment_object_ptr link = links->Next()) {
            // Both ends of a link are references to objects rather than ids, so the helper takes
            // the id out of each.
            const std::u16string member = CHvWmiMethodsHelper::GetIdFromCollectedObject(link->GetString(u"Member"));
            const std::u16string group = CHvWmiMethodsHelper::GetIdFromCollectedObject(link->GetString(u"Collection"));
            // The first link of a collection creates its entry. Links A-1, B-2, A-3 give A: [1, 3]
            // and B: [2]. A collection without links gets no entry, and a link met twice would
            // list its member twice.
            groups[group].push_back(member);
        }
        CHvWmiMethodsHelper::AttachCollectedInfoToOutputArgs(out, output, groups);
    });
}

// The collections of the class by id and name, aligned; unnamed ones, the
// host's own ("Hyper-V Collection" in any case) and those of snapshots
// ("Korvo Snapshot Collection" anywhere, as written) are left out.
void WriteList(const wrap::CInvokeInputArgs& in, wrap::CInvokeOutputArgsBuilder& out,
               const std::shared_ptr<CWmiProxyServerContext>& context, const std::string& what,
               const std::u16string& cls, const std::string& prefix) {
    // Both lists are filled from one pass over the query and written only after it ends, so the
    // reader gets either both lists or neither from a failing query.
    const methods2015::SScope scope = OpenCollections(in, context);
    Log("Getting " + scope.word + " " + what + ".");
    Guarded(HVI_HERE, "Failed to get " + scope.word + " " + what + ".", [&] {
        std::vector<std::u16string> ids, names;
        auto collections = scope.wmi->ExecQuery(u"SELECT * FROM " + cls);
        while (managment_object_ptr collection = collections->Next()) {
            const std::u16string name = collection->GetString(u"ElementName");
            // The first name is compared whole and without case, the second as an exact-case
            // substring. So "HYPER-V COLLECTION" is skipped but "Hyper-V Collection 2" is kept,
            // and "Old Korvo Snapshot Collection 7" is skipped but "korvo snapshot collection" is
            // kept.
            if (name.empty() || util::ToUpperW(name) == util::ToUpperW(u"Hyper-V Collection") ||
                name.find(u"Korvo Snapshot Collection") != std::u16string::npos)
                continue;
            // Name and id are added together, after the filter, so entry i of one list belongs to
            // entry i of the other. Anything that skips a collection must come before this point.
            names.push_back(name);
            ids.push_back(collection->GetString(u"CollectionID"));
        }
        // The prefix makes the output names: "Management" gives "ManagementCollectionIds" and
        // "ManagementCollectionNames".
        out.AddWStringList(prefix + "CollectionIds", ids);
        out.AddEscapedStringList(prefix + "CollectionNames", names);
    });
}

}  // namespace

std::u16string CHvWmiMethods2015::CollectionQuery(const std::u16string& collectionId) {
    // Quoted turns the id into a string literal of the query. Only virtual system collections are
    // searched, so the id of a management collection finds nothing here.
    return u"SELECT * FROM Msvm_VirtualSystemCollection WHERE CollectionID = " + Quoted(collectionId);
}

managment_object_ptr CHvWmiMethods2015::GetCollectionManagementService(const wmi_invoker_ptr& wmi) {
    try {
        // CallManagement evaluates this before it makes its call, so when the service can't be
        // fetched no method is started.
        return wmi->GetObject(kManagementService);
    } catch (...) {
        TARN_RETHROW();
    }
}

// Takes WMI paths for both collection and member. It logs nothing itself; the two add commands
// wrap it in their own log line and Guarded text.
void CHvWmiMethods2015::HviAddMemberToCollection(const wmi_invoker_ptr& wmi, const std::u16string& collection,
                                                 const std::u16string& member) {
    try {
        CallManagement(wmi, u"AddMember", [&](impl::wmi::CManagmentObject& args) {
            args.SetString(u"Collection", collection);
            args.SetString(u"Member", member);
        });
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiMethods2015::RemoveMember(const wmi_invoker_ptr& wmi, const std::u16string& collection,
                                     const std::u16string& member) {
    try {
        // Logged and guarded per member because HviDestroyCollection calls this in a loop, where
        // the outer text names only the collection. The two leading spaces set the line below the
        // caller's own.
        Log("  Removing collection member (path: '" + U8(member) + "').");
        Guarded(HVI_HERE, "Failed to remove collection member (path: '" + U8(member) + "').", [&] {
            // The one call here that passes instanceFirst as true; the others, RemoveMemberById
            // included, keep the default false.
            CallManagement(
                wmi, u"RemoveMember",
                [&](impl::wmi::CManagmentObject& args) {
                    args.SetString(u"Collection", collection);
                    args.SetString(u"Member", member);
                },
                true);
        });
    } catch (...) {
        TARN_RETHROW();
    }
}

void CHvWmiMethods2015::HviCreateCollection(const input_t& in, output_t& out, context_ptr context) {
    const methods2015::SScope scope = OpenCollections(in, context);
    Log("Creating " + scope.word + " collection.");
    Guarded(HVI_HERE, "Failed to create " + scope.word + " collection.", [&] {
        // Only Type is passed in. The name is not chosen here but read back from the new
        // collection.
        managment_object_ptr result = CallManagement(
            scope.wmi, u"DefineCollection", [](impl::wmi::CManagmentObject& args) { args.SetUInt64(u"Type", 0); });
        // The method hands back the path of the new collection, so the object has to be fetched
        // before its properties can be read.
        managment_object_ptr collection = scope.wmi->GetObject(result->GetString(u"DefinedCollection"));
        // The three properties are read before the first one is written, so a failed read leaves
        // out without a partial answer.
        const std::u16string id = collection->GetString(u"CollectionID");
        const std::u16string name = collection->GetString(u"ElementName");
        const std::u16string path = collection->GetString(u"__RELPATH");
        out.AddWString("Id", id);
        out.AddWString("Name", Escaped(name));
        out.AddWString("WmiCollectionPath", path);
    });
}

void CHvWmiMethods2015::HviFindVmCollection(const input_t& in, output_t& out, context_ptr context) {
    const bool cluster = in.GetBool("IsClusterCollection");
    const std::u16string id = in.GetWString("CollectionId");
    const methods2015::SScope scope = methods2015::Open(context, cluster);
    const std::string collection = scope.word + " collection (ID: " + U8(id) + ").";
    Log("Finding " + collection);
    Guarded(HVI_HERE, "Failed to find " + collection, [&] {
        // Only the first match is taken, and a null from Next means there was none.
        managment_object_ptr found = scope.wmi->ExecQuery(CollectionQuery(id))->Next();
        if (!found) {
            // An unknown id is a normal answer, not an error: IsNull is "true" and no name or path
            // is written, so the reader must look at IsNull first.
            out.AddString("IsNull", "true");
            return;
        }
        out.AddWString("Name", Escaped(found->GetString(u"ElementName")));
        out.AddWString("WmiCollectionPath", found->GetString(u"__RELPATH"));
        out.AddString("IsNull", "false");
    });
}

void CHvWmiMethods2015::HviDestroyCollection(const input_t& in, output_t&, context_ptr context) {
    const bool cluster = in.GetBool("IsClusterCollection");
    const std::u16string path = in.GetWString("WmiCollectionPath");
    const std::vector<std::u16string> members = in.GetWStringList("MembersPaths");
    const methods2015::SScope scope = methods2015::Open(context, cluster);
    const std::string collection = scope.word + " collection (path: '" + U8(path) + "').";
    Log("Removing " + collection);
    Guarded(HVI_HERE, "Failed to remove " + collection, [&] {
        // The members are those the caller lists, not ones queried from the host, and they are
        // removed in the order given before the collection is destroyed. An empty list goes
        // straight to DestroyCollection.
        for (const auto& member : members) RemoveMember(scope.wmi, path, member);
        CallManagement(scope.wmi, u"DestroyCollection",
                       [&](impl::wmi::CManagmentObject& args) { args.SetString(u"Collection", path); });
    });
}

void CHvWmiMethods2015::HviAddMemberToCollectionByVmId(const input_t& in, output_t& out, context_ptr context) {
    const bool cluster = in.GetBool("IsClusterCollection");
    const std::u16string path = in.GetWString("WmiCollectionPath");
    const std::u16string vmId = in.GetWString("VmId");
    const methods2015::SScope scope = methods2015::Open(context, cluster);
    const std::string text = "VM (ID: " + U8(vmId) + ") to " + scope.word + " collection (path: '" + U8(path) + "').";
    Log("Adding " + text);
    Guarded(HVI_HERE, "Failed to add " + text, [&] {
        // AddMember wants a path while the caller has only the VM's id, so the VM object is
        // fetched for its relative path.
        const std::u16string member = CHvWmiUtilMethods::GetVmObject(scope.wmi, vmId)->GetString(u"__RELPATH");
        HviAddMemberToCollection(scope.wmi, path, member);
        // Written after the add has gone through. HviRemoveMemberFromCollection and its ById
        // variant read the member's path under this same name.
        out.AddWString("WmiMemberPath", member);
    });
}

void CHvWmiMethods2015::HviAddMemberToCollectionByWmiPath(const input_t& in, output_t&, context_ptr context) {
    // The member is read from "MemberPath" here, whereas both remove commands expect
    // "WmiMemberPath".
    ChangeMember(in, context, "WmiCollectionPath", "MemberPath", true,
                 [](auto& wmi, auto& path, auto& member) { HviAddMemberToCollection(wmi, path, member); });
}

void CHvWmiMethods2015::HviRemoveMemberFromCollection(const input_t& in, output_t&, context_ptr context) {
    // Goes through RemoveMember, so a removal logs two lines: the one from ChangeMember and the
    // indented one for the member.
    ChangeMember(in, context, "WmiCollectionPath", "WmiMemberPath", false,
                 [](auto& wmi, auto& path, auto& member) { RemoveMember(wmi, path, member); });
}

void CHvWmiMethods2015::HviRemoveMemberFromCollectionById(const input_t& in, output_t&, context_ptr context) {
    // Only the collection is given by id; the member is still named by its path. The service
    // resolves the id itself, so no lookup of the collection is needed first.
    ChangeMember(in, context, "WmiCollectionId", "WmiMemberPath", false, [](auto& wmi, auto& id, auto& member) {
        CallManagement(wmi, u"RemoveMemberById", [&](impl::wmi::CManagmentObject& args) {
            args.SetString(u"CollectionId", id);
            args.SetString(u"Member", member);
        });
    });
}

void CHvWmiMethods2015::HviGetCollectedCollectionsCache(const input_t& in, output_t& out, context_ptr context) {
    // Here the members are themselves collections, so the groups describe nesting: a collection id
    // can appear both as a key and inside another key's list.
    WriteTree(in, out, context, "collected collections", u"Msvm_CollectedCollections", "CollectedCollections");
}

void CHvWmiMethods2015::HviGetCollectedVirtualSystemsCache(const input_t& in, output_t& out, context_ptr context) {
    WriteTree(in, out, context, "collected virtual systems", u"Msvm_CollectedVirtualSystems",
              "CollectedVirtualSystems");
}

void CHvWmiMethods2015::HviGetManagementCollectionCache(const input_t& in, output_t& out, context_ptr context) {
    // The same walk and filter as for virtual system collections; the class queried and the prefix
    // of the output names are what differ.
    WriteList(in, out, context, "management collections", u"Msvm_ManagementCollection", "Management");
}

void CHvWmiMethods2015::HviGetVirtualSystemCollectionCache(const input_t& in, output_t& out, context_ptr context) {
    WriteList(in, out, context, "virtual system collections", u"Msvm_VirtualSystemCollection", "VirtualSystem");
}

}  // namespace wmiproxy::methods
