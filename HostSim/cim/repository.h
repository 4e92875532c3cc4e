#pragma once
// The CIM repository of the simulated host: namespaces (names compared without
// regard to case) holding classes with single inheritance and their instances,
// kept in the order they were created.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "HostSim/cim/classdef.h"
#include "HostSim/cim/object.h"
#include "HostSim/cim/path.h"
#include "HostSim/cim/status.h"
#include "HostSim/cim/text.h"

namespace hostsim::cim {

// WMI's PutInstance flags: WBEM_FLAG_CREATE_OR_UPDATE, _UPDATE_ONLY, _CREATE_ONLY.
enum class PutMode : std::int32_t { CreateOrUpdate = 0, UpdateOnly = 1, CreateOnly = 2 };

class Namespace {
public:
    Namespace(std::u16string name, std::u16string server);

    const std::u16string& Name() const { return name_; }
    const std::u16string& Server() const { return server_; }

    // Adds a class or replaces its declaration; its superclass must exist
    // (wbem::kInvalidSuperclass). Instances of a replaced class are carried over.
    HRESULT AddClass(const ClassDecl& decl);
    ClassDefPtr FindClass(std::u16string_view className) const;
    // Every class, in the order of declaration.
    std::vector<ClassDefPtr> Classes() const;
    // Whether className is baseName or derives from it.
    bool IsA(std::u16string_view className, std::u16string_view baseName) const;

    // Stores an instance, converting its values to the types of this namespace's
    // class of the same name. Fails with wbem::kInvalidClass (unknown class),
    // wbem::kTypeMismatch, wbem::kIllegalNull (a key without value),
    // wbem::kNotFound (UpdateOnly of a missing one), wbem::kAlreadyExists (CreateOnly).
    HRESULT PutInstance(const Object& instance, PutMode mode, ObjectPtr* stored = nullptr);
    // wbem::kNotFound when no such instance exists.
    HRESULT DeleteInstance(const ObjectPath& path);
    // The instance a path names (its class may be a superclass of the instance's), or null.
    ObjectPtr FindInstance(const ObjectPath& path) const;
    // A reference value (an object path text) resolved to the stored instance, or null.
    ObjectPtr Resolve(std::u16string_view pathText) const;
    // Class object or instance by path: wbem::kInvalidObjectPath, kInvalidClass, kNotFound.
    HRESULT GetObject(std::u16string_view pathText, ObjectPtr& out) const;
    // Instances of a class and its subclasses, in creation order.
    std::vector<ObjectPtr> Instances(std::u16string_view className) const;
    // Every instance, in creation order.
    std::vector<ObjectPtr> AllInstances() const;
    // The instances that a WQL equality of the property with the text could
    // select, in creation order, from an index kept per property name: those
    // whose value of it is a string or date-time equal to the text without
    // regard to case, and those whose value of it is of another scalar type
    // (a reference, a number), which the caller compares itself. Instances of
    // every class: the caller keeps those of its class.
    std::vector<ObjectPtr> EqualityCandidates(std::u16string_view property, std::u16string_view text) const;
    // The instances with a reference (not an array) whose path binds a key to a
    // value of the given skeleton (KeySkeleton), in creation order: every
    // instance that could name one whose key value has that skeleton. From an
    // index that follows every change, so that the associations of one
    // instance are found without reading every reference of the host.
    std::vector<ObjectPtr> ReferrersByKeySkeleton(std::u16string_view skeleton) const;
    // Every instance with the key that identifies it however its path is
    // spelled, in creation order.
    std::vector<std::pair<std::u16string, ObjectPtr>> KeyedInstances() const;
    // The identifying key of the instance a path names; false when the path names none.
    bool InstanceKey(std::u16string_view pathText, std::u16string& key) const;
    // Every instance with the number it was made under (an instance replaced
    // keeps it; one deleted and made again has a new one), in creation order.
    std::vector<std::pair<std::uint64_t, ObjectPtr>> NumberedInstances() const;
    // The identifying key of an instance of this namespace, as KeyedInstances gives it.
    bool KeyOf(const Object& instance, std::u16string& key) const;
    // The number of the instance a path names; false when the path names none.
    bool InstanceNumber(std::u16string_view pathText, std::uint64_t& number) const;
    // A class object of a class.
    ObjectPtr ClassObject(std::u16string_view className) const;
    // Counts every change of the classes and instances: equal readings mean
    // nothing changed in between.
    std::uint64_t Revision() const { return revision_; }

    // Changes the server name that paths carry; rebinds every class and instance.
    void SetServer(std::u16string server);

private:
    bool Canonical(const ObjectPath& path, std::u16string& key, int depth) const;
    void Rebuild();

    std::u16string name_;
    std::u16string server_;
    std::vector<ClassDecl> decls_;
    std::map<std::u16string, std::size_t, NoCaseLess> declIndex_;
    std::map<std::u16string, ClassDefPtr, NoCaseLess> defs_;
    std::map<std::uint64_t, ObjectPtr> bySeq_;
    std::unordered_map<std::u16string, std::uint64_t> byKey_;
    std::uint64_t nextSeq_ = 1;
    std::uint64_t revision_ = 0;

    // The instances by the folded text of one property, and those whose value
    // of it is no text; made at the first query of the property after a change.
    struct PropertyIndex {
        std::unordered_map<std::u16string, std::vector<std::uint64_t>> byText;
        std::vector<std::uint64_t> others;
    };
    // Const readers may run at once: the index has its own lock.
    mutable std::mutex indexLock_;
    mutable std::uint64_t indexRevision_ = 0;
    mutable std::map<std::u16string, PropertyIndex, NoCaseLess> indexes_;

    // The skeletons of the key values that each instance's references bind,
    // and the instances by skeleton; the instances changed since the last
    // reading are indexed again at the next (all of them after a rebuild).
    struct ReferenceIndex {
        std::unordered_map<std::uint64_t, std::vector<std::u16string>> skeletons;
        std::unordered_map<std::u16string, std::set<std::uint64_t>> bySkeleton;
        std::vector<std::uint64_t> changed;
        bool whole = true;
    };
    // Marks an instance's references as to be indexed again.
    void ReferencesChanged(std::uint64_t seq);
    // Brings the index up to date (under referenceLock_).
    void SyncReferences() const;
    mutable std::mutex referenceLock_;
    mutable ReferenceIndex references_;
};

class Repository {
public:
    explicit Repository(std::u16string server = u"HV-HOST01");

    const std::u16string& Server() const { return server_; }
    void SetServer(std::u16string server);

    // Accepts "root\x", "root/x", "\\.\root\x" and "\\SERVER\root\x"; null when absent.
    Namespace* Find(std::u16string_view nameSpace);
    const Namespace* Find(std::u16string_view nameSpace) const;
    Namespace& Ensure(std::u16string_view nameSpace);
    std::vector<Namespace*> All();

private:
    std::u16string server_;
    std::map<std::u16string, std::unique_ptr<Namespace>, NoCaseLess> namespaces_;
};

// The namespace part of a namespace path ("\\.\root\cimv2" gives "root\cimv2").
std::u16string NamespaceOfPath(std::u16string_view nameSpacePath);

}  // namespace hostsim::cim
