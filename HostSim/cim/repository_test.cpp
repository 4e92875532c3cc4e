/*
 * Exercises the repository through its public calls on a small class tree that is built anew for
 * each test. SetUp declares the classes base first, AddVm spawns an instance, fills its keys and
 * stores it, and the tests read it back by path, by class or through its system properties.
 * Classes and instances live in the fixture's own repository, so nothing stored by one test
 * reaches another. Failures are compared by exact result code, because the code is what tells a
 * malformed path from an unknown class or a missing instance.
 */
#include <gtest/gtest.h>

#include "HostSim/cim/repository.h"

namespace hostsim::cim {
namespace {

// A property becomes a key only through its Key qualifier. The flavors let the qualifier pass to
// subclasses and forbid them to override it, which the inheritance test relies on when it finds
// Name still a key in Msvm_ComputerSystem.
PropertyDef Prop(const char16_t* name, CimType type, bool key = false, bool array = false) {
    PropertyDef p;
    p.name = name;
    p.type = type;
    p.array = array;
    if (key) p.qualifiers.push_back({u"Key", Value::Boolean(true), kFlavorToSubclass | kFlavorNotOverridable});
    return p;
}

// An empty super declares a root class; any other name must already be in the namespace when the
// declaration is added.
ClassDecl Decl(const char16_t* name, const char16_t* super, std::vector<PropertyDef> props) {
    ClassDecl d;
    d.name = name;
    d.superclass = super;
    d.properties = std::move(props);
    return d;
}

// CIM_System (keys CreationClassName, Name) <- Msvm_ComputerSystem; an unrelated keyed class.
class RepositoryTest : public ::testing::Test {
protected:
    // The order matters: AddClass refuses a class whose superclass is not there yet, so
    // CIM_ManagedElement comes before CIM_System and that before Msvm_ComputerSystem.
    void SetUp() override {
        ns_ = &repo_.Ensure(u"root\\virtualization\\v2");
        ASSERT_EQ(ns_->AddClass(Decl(u"CIM_ManagedElement", u"", {Prop(u"ElementName", CimType::String)})), wbem::kOk);
        ASSERT_EQ(
            ns_->AddClass(Decl(
                u"CIM_System", u"CIM_ManagedElement",
                {Prop(u"Name", CimType::String, true), Prop(u"CreationClassName", CimType::String, true),
                 Prop(u"EnabledState", CimType::UInt16), Prop(u"OperationalStatus", CimType::UInt16, false, true)})),
            wbem::kOk);
        ASSERT_EQ(ns_->AddClass(
                      Decl(u"Msvm_ComputerSystem", u"CIM_System", {Prop(u"OnTimeInMilliseconds", CimType::UInt64)})),
                  wbem::kOk);
        // A root class with a single numeric key, needed for the path forms that CIM_System's two
        // text keys cannot show: an unquoted number and a value without a key name.
        ASSERT_EQ(ns_->AddClass(Decl(u"Win32_DiskDrive", u"", {Prop(u"Index", CimType::UInt32, true)})), wbem::kOk);
    }

    // Sets both keys, since an instance with an unset key is refused, and stores with CreateOnly,
    // so using one name twice in a test fails here. The checks are EXPECT because gtest's ASSERT
    // macros only work in functions returning void.
    ObjectPtr AddVm(const char16_t* name, const char16_t* element) {
        auto vm = ns_->ClassObject(u"Msvm_ComputerSystem")->SpawnInstance();
        EXPECT_EQ(vm->Put(u"Name", Value::Text(name)), wbem::kOk);
        EXPECT_EQ(vm->Put(u"CreationClassName", Value::Text(u"Msvm_ComputerSystem")), wbem::kOk);
        EXPECT_EQ(vm->Put(u"ElementName", Value::Text(element)), wbem::kOk);
        ObjectPtr stored;
        EXPECT_EQ(ns_->PutInstance(*vm, PutMode::CreateOnly, &stored), wbem::kOk);
        return stored;
    }

    // The server name is spelled out because the expected __PATH texts contain it.
    Repository repo_{u"HV-HOST01"};
    // Not owned: it points into repo_, which holds its namespaces by unique_ptr, so the address
    // stays good while repo_ lives.
    Namespace* ns_ = nullptr;
};

TEST_F(RepositoryTest, SubclassInheritsPropertiesWithTheirOrigin) {
    auto def = ns_->FindClass(u"msvm_computersystem");
    ASSERT_TRUE(def);
    // The derivation runs from the nearest superclass to the root and leaves out the class itself.
    EXPECT_EQ(def->derivation, (std::vector<std::u16string>{u"CIM_System", u"CIM_ManagedElement"}));
    int i = def->FindProperty(u"ELEMENTNAME");
    // A negative index means the property was not found, so the test must stop before using it as
    // a subscript.
    ASSERT_GE(i, 0);
    EXPECT_EQ(def->properties[i].classOrigin, u"CIM_ManagedElement");
    EXPECT_EQ(def->properties[def->FindProperty(u"OnTimeInMilliseconds")].classOrigin, u"Msvm_ComputerSystem");
    EXPECT_TRUE(def->properties[def->FindProperty(u"Name")].key);
    EXPECT_TRUE(ns_->IsA(u"Msvm_ComputerSystem", u"cim_managedelement"));
    // The relation has a direction: a base class is not one of its own subclasses.
    EXPECT_FALSE(ns_->IsA(u"CIM_System", u"Msvm_ComputerSystem"));
    EXPECT_EQ(ns_->AddClass(Decl(u"Orphan", u"NoSuchBase", {})), wbem::kInvalidSuperclass);
}

TEST_F(RepositoryTest, SystemPropertiesAndPaths) {
    ObjectPtr vm = AddVm(u"A1", u"vm one");
    Value v;
    ASSERT_EQ(vm->Get(u"__RELPATH", v), wbem::kOk);
    // The path lists CreationClassName before Name although SetUp declares Name first, so the key
    // order in a path does not follow the declaration.
    EXPECT_EQ(v.AsText(), u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"A1\"");
    ASSERT_EQ(vm->Get(u"__PATH", v), wbem::kOk);
    EXPECT_EQ(v.AsText(),
              u"\\\\HV-HOST01\\root\\virtualization\\v2:Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\","
              u"Name=\"A1\"");
    ASSERT_EQ(vm->Get(u"__GENUS", v), wbem::kOk);
    // WMI's __GENUS is 2 for an instance and 1 for a class; the class object further down gives
    // the 1.
    EXPECT_EQ(v.AsSigned(), 2);
    ASSERT_EQ(vm->Get(u"__DERIVATION", v), wbem::kOk);
    EXPECT_EQ(v.Elements().size(), 2u);
    ASSERT_EQ(vm->Get(u"__SUPERCLASS", v), wbem::kOk);
    EXPECT_EQ(v.AsText(), u"CIM_System");
    EXPECT_EQ(vm->Get(u"NoSuchProperty", v), wbem::kNotFound);

    ObjectPtr cls;
    ASSERT_EQ(ns_->GetObject(u"Msvm_ComputerSystem", cls), wbem::kOk);
    ASSERT_EQ(cls->Get(u"__PATH", v), wbem::kOk);
    EXPECT_EQ(v.AsText(), u"\\\\HV-HOST01\\root\\virtualization\\v2:Msvm_ComputerSystem");
    ASSERT_EQ(cls->Get(u"__GENUS", v), wbem::kOk);
    EXPECT_EQ(v.AsSigned(), 1);
}

TEST_F(RepositoryTest, FindsInstancesByPath) {
    ObjectPtr vm = AddVm(u"A1", u"one");
    auto disk = ns_->ClassObject(u"Win32_DiskDrive")->SpawnInstance();
    ASSERT_EQ(disk->Put(u"Index", Value::Unsigned(CimType::UInt32, 3)), wbem::kOk);
    ASSERT_EQ(ns_->PutInstance(*disk, PutMode::CreateOrUpdate), wbem::kOk);
    struct Case {
        const char16_t* path;
        HRESULT hr;
    };
    // The accepted spellings vary the key order, the letter case, the class (a superclass will
    // do), the server prefix and the quotes around a number. A missing or foreign key makes the
    // path invalid rather than the instance absent. An unknown class gives kInvalidClass when keys
    // follow it, but kNotFound when the name stands alone.
    const Case cases[] = {
        {u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"A1\"", wbem::kOk},
        {u"msvm_computersystem.name=\"a1\",creationclassname=\"MSVM_COMPUTERSYSTEM\"", wbem::kOk},
        {u"CIM_System.CreationClassName=\"Msvm_ComputerSystem\",Name=\"A1\"", wbem::kOk},
        {u"\\\\.\\root\\virtualization\\v2:Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"A1\"",
         wbem::kOk},
        {u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"B2\"", wbem::kNotFound},
        {u"Msvm_ComputerSystem.Name=\"A1\"", wbem::kInvalidObjectPath},
        {u"Msvm_ComputerSystem.Name=\"A1\",Other=\"x\"", wbem::kInvalidObjectPath},
        {u"Win32_DiskDrive.Index=3", wbem::kOk},
        {u"Win32_DiskDrive.Index=\"3\"", wbem::kOk},
        {u"Win32_DiskDrive=3", wbem::kOk},
        {u"NoSuchClass.Name=\"x\"", wbem::kInvalidClass},
        {u"NoSuchClass", wbem::kNotFound},
        {u"Msvm_ComputerSystem.Name=", wbem::kInvalidObjectPath},
    };
    for (const auto& c : cases) {
        // Narrows each UTF-16 unit to a char to label a failing case, which keeps the text intact
        // because the paths are plain ASCII.
        SCOPED_TRACE(std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path)));
        ObjectPtr out;
        EXPECT_EQ(ns_->GetObject(c.path, out), c.hr);
    }
    ObjectPtr out;
    ASSERT_EQ(ns_->GetObject(u"CIM_System.CreationClassName=\"Msvm_ComputerSystem\",Name=\"A1\"", out), wbem::kOk);
    // Compares addresses: the path through the superclass must yield the very object that
    // PutInstance handed back, not an equal copy.
    EXPECT_EQ(out.get(), vm.get());
}

TEST_F(RepositoryTest, PutInstanceModes) {
    AddVm(u"A1", u"one");
    // Builds an instance without storing it, so that each call below can choose its own mode.
    auto make = [&](const char16_t* name) {
        auto vm = ns_->ClassObject(u"Msvm_ComputerSystem")->SpawnInstance();
        vm->Put(u"Name", Value::Text(name));
        vm->Put(u"CreationClassName", Value::Text(u"Msvm_ComputerSystem"));
        vm->Put(u"ElementName", Value::Text(u"changed"));
        return vm;
    };
    EXPECT_EQ(ns_->PutInstance(*make(u"A1"), PutMode::CreateOnly), wbem::kAlreadyExists);
    EXPECT_EQ(ns_->PutInstance(*make(u"B2"), PutMode::UpdateOnly), wbem::kNotFound);
    // Key values match without regard to case, so "a1" updates the instance stored as "A1" instead
    // of being reported missing.
    EXPECT_EQ(ns_->PutInstance(*make(u"a1"), PutMode::UpdateOnly), wbem::kOk);
    // CreationClassName stays unset here, and a key without a value is refused even in the most
    // permissive mode.
    auto nullKey = ns_->ClassObject(u"Msvm_ComputerSystem")->SpawnInstance();
    nullKey->Put(u"Name", Value::Text(u"C3"));
    EXPECT_EQ(ns_->PutInstance(*nullKey, PutMode::CreateOrUpdate), wbem::kIllegalNull);

    std::vector<ObjectPtr> all = ns_->Instances(u"CIM_ManagedElement");
    // One instance is left: the refused puts added nothing and the update replaced A1 in place.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]->Find(u"ElementName")->AsText(), u"changed");
    // DeleteInstance takes a parsed path, so the lambda parses it on the spot. The path says "A1"
    // although the last update spelled the key "a1".
    EXPECT_EQ(ns_->DeleteInstance([] {
        ObjectPath p;
        ParsePath(u"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=\"A1\"", p);
        return p;
    }()),
              wbem::kOk);
    EXPECT_TRUE(ns_->Instances(u"Msvm_ComputerSystem").empty());
}

TEST_F(RepositoryTest, PutConvertsAndRefusesAsWmiDoes) {
    auto vm = ns_->ClassObject(u"Msvm_ComputerSystem")->SpawnInstance();
    // The value is converted on Put, not on storing: the text "2" is held as a uint16 at once,
    // while "two" is refused.
    EXPECT_EQ(vm->Put(u"EnabledState", Value::Text(u"2")), wbem::kOk);
    EXPECT_EQ(vm->Find(u"EnabledState")->Type(), CimType::UInt16);
    EXPECT_EQ(vm->Put(u"EnabledState", Value::Text(u"two")), wbem::kTypeMismatch);
    // This is 2^64 - 1, the largest uint64; a conversion by way of a signed type or a double would
    // lose it.
    EXPECT_EQ(vm->Put(u"OnTimeInMilliseconds", Value::Text(u"18446744073709551615")), wbem::kOk);
    EXPECT_EQ(vm->Put(u"__CLASS", Value::Text(u"X")), wbem::kReadOnly);
    EXPECT_EQ(vm->Put(u"Missing", Value::Text(u"X")), wbem::kNotFound);
}

TEST_F(RepositoryTest, InstancesComeInCreationOrderAcrossSubclasses) {
    // A sibling of Msvm_ComputerSystem, so that a query for CIM_System has to merge two
    // subclasses.
    ASSERT_EQ(ns_->AddClass(Decl(u"Msvm_Other", u"CIM_System", {})), wbem::kOk);
    AddVm(u"A", u"first");
    auto other = ns_->ClassObject(u"Msvm_Other")->SpawnInstance();
    other->Put(u"Name", Value::Text(u"O"));
    other->Put(u"CreationClassName", Value::Text(u"Msvm_Other"));
    ASSERT_EQ(ns_->PutInstance(*other, PutMode::CreateOnly), wbem::kOk);
    AddVm(u"B", u"third");
    auto all = ns_->Instances(u"CIM_System");
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]->Find(u"Name")->AsText(), u"A");
    // The sibling stands between the two systems: results follow creation and are not grouped by
    // class.
    EXPECT_EQ(all[1]->ClassName(), u"Msvm_Other");
    EXPECT_EQ(all[2]->Find(u"Name")->AsText(), u"B");
    EXPECT_EQ(ns_->Instances(u"Msvm_ComputerSystem").size(), 2u);
}

TEST_F(RepositoryTest, ReplacingAClassKeepsItsInstances) {
    AddVm(u"A", u"kept");
    PropertyDef added = Prop(u"ProcessID", CimType::UInt32);
    // The default shows what a carried-over instance gets for a property it never had: 7, while
    // its ElementName survives the replacement.
    added.defaultValue = Value::Unsigned(CimType::UInt32, 7);
    ASSERT_EQ(ns_->AddClass(
                  Decl(u"Msvm_ComputerSystem", u"CIM_System", {Prop(u"OnTimeInMilliseconds", CimType::UInt64), added})),
              wbem::kOk);
    auto all = ns_->Instances(u"Msvm_ComputerSystem");
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]->Find(u"ElementName")->AsText(), u"kept");
    EXPECT_EQ(all[0]->Find(u"ProcessID")->AsUnsigned(), 7u);
}

TEST_F(RepositoryTest, NamespacesAreFoundWithoutRegardToCaseOrServerPrefix) {
    // Addresses are compared, so each spelling must lead to the same namespace object.
    EXPECT_EQ(repo_.Find(u"ROOT\\Virtualization\\V2"), ns_);
    EXPECT_EQ(repo_.Find(u"\\\\.\\root\\virtualization\\v2"), ns_);
    EXPECT_EQ(repo_.Find(u"root/virtualization/v2"), ns_);
    // Ensuring a nested namespace does not create its parent.
    EXPECT_EQ(repo_.Find(u"root\\virtualization"), nullptr);
}

TEST_F(RepositoryTest, RenamingTheServerChangesPaths) {
    AddVm(u"A", u"x");
    repo_.SetServer(u"OTHER");
    Value v;
    // The instance is fetched again after the rename and must carry the new server name.
    ASSERT_EQ(ns_->Instances(u"Msvm_ComputerSystem")[0]->Get(u"__SERVER", v), wbem::kOk);
    EXPECT_EQ(v.AsText(), u"OTHER");
}

}  // namespace
}  // namespace hostsim::cim
