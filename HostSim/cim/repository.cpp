/*
 * Keeps class definitions and instances in memory per namespace and finds them by path, class,
 * property value or reference. Each instance sits in bySeq_ under a sequence number, and byKey_
 * maps its canonical key text to that number, so Canonical decides what counts as the same
 * instance. Instance writes advance revision_ and queue the number for the reference index; both
 * kinds of index catch up when next read. The mutexes cover those indexes only, so callers must
 * keep writes from overlapping other calls. Repository owns the namespaces by name and hands them
 * the server name.
 */
#include "HostSim/cim/repository.h"

#include <algorithm>
#include <iterator>
#include <tuple>

namespace hostsim::cim {

namespace {

// Canonical expands references at depths 0 to 3; one met at depth 4 is keyed by its folded text
// instead, which bounds the recursion.
constexpr int kMaxReferenceDepth = 4;

}  // namespace

std::u16string NamespaceOfPath(std::u16string_view nsPath) {
    std::u16string s = NormalizeNamespace(nsPath);
    // Normalizing has already removed the leading separators, so \\HOST\root\cimv2 is now
    // HOST\root\cimv2 and the first component is the server. A path with a server alone gives an
    // empty name.
    if (nsPath.size() >= 2 && (nsPath[0] == u'\\' || nsPath[0] == u'/') && (nsPath[1] == u'\\' || nsPath[1] == u'/')) {
        std::size_t sep = s.find(u'\\');
        return sep == std::u16string::npos ? std::u16string() : s.substr(sep + 1);
    }
    return s;
}

Namespace::Namespace(std::u16string name, std::u16string server) : name_(std::move(name)), server_(std::move(server)) {}

HRESULT Namespace::AddClass(const ClassDecl& decl) {
    if (decl.name.empty()) return wbem::kInvalidClass;
    const ClassDef* super = nullptr;
    if (!decl.superclass.empty()) {
        auto it = defs_.find(decl.superclass);
        if (it == defs_.end() || EqualsNoCase(decl.superclass, decl.name)) return wbem::kInvalidSuperclass;
        // A class may not become its own ancestor.
        if (it->second->IsA(decl.name)) return wbem::kInvalidSuperclass;
        super = it->second.get();
    }
    ClassDefPtr def;
    HRESULT hr = Flatten(decl, super, name_, server_, def);
    if (Failed(hr)) return hr;
    auto existing = declIndex_.find(decl.name);
    // A new class needs no Rebuild: a subclass is accepted only once its superclass is in defs_,
    // so nothing can derive from this one yet.
    if (existing == declIndex_.end()) {
        declIndex_.emplace(decl.name, decls_.size());
        decls_.push_back(decl);
        defs_[decl.name] = def;
        return wbem::kOk;
    }
    ClassDecl previous = decls_[existing->second];
    decls_[existing->second] = decl;
    // Kept for its size. Rebuild skips a class that no longer flattens, along with its subclasses,
    // so a different count afterwards means that the replacement did not fit.
    auto saved = defs_;
    Rebuild();
    // A replacement that breaks a subclass is undone.
    if (defs_.size() != saved.size()) {
        decls_[existing->second] = previous;
        Rebuild();
        return wbem::kTypeMismatch;
    }
    return wbem::kOk;
}

// Recomputes the definitions from decls_, then moves the instances onto them. Values are matched
// by property name and converted; one that no longer converts gives way to the new default. An
// instance is left out when its class is gone, its keys are incomplete, or its key already belongs
// to a lower number.
void Namespace::Rebuild() {
    // Makes EqualityCandidates discard indexes that were built over the old objects.
    ++revision_;
    defs_.clear();
    for (const auto& d : decls_) {
        const ClassDef* super = nullptr;
        if (!d.superclass.empty()) {
            auto it = defs_.find(d.superclass);
            // A single pass works only because a superclass comes before its subclasses in decls_;
            // a class whose superclass is not defined yet is skipped.
            if (it == defs_.end()) continue;
            super = it->second.get();
        }
        ClassDefPtr def;
        if (Succeeded(Flatten(d, super, name_, server_, def))) defs_[d.name] = def;
    }
    std::map<std::uint64_t, ObjectPtr> rebound;
    std::unordered_map<std::u16string, std::uint64_t> keys;
    // This must follow the loop above, because Canonical looks up classes in defs_, including
    // those named by reference keys. Going in ascending number lets the oldest instance keep a
    // disputed key.
    for (const auto& [seq, obj] : bySeq_) {
        auto it = defs_.find(obj->ClassName());
        if (it == defs_.end()) continue;
        auto copy = std::make_shared<Object>(it->second, Genus::Instance);
        for (std::size_t i = 0; i < copy->PropertyCount(); ++i) {
            const Value* old = obj->Find(copy->PropertyAt(i).name);
            Value v;
            if (old && Succeeded(Coerce(*old, copy->PropertyAt(i).type, copy->PropertyAt(i).array, v)))
                copy->SetValueAt(i, std::move(v));
        }
        std::u16string key;
        if (!copy->KeysComplete() || !Canonical(copy->KeyPath(), key, 0) || keys.count(key)) continue;
        keys.emplace(key, seq);
        rebound.emplace(seq, std::move(copy));
    }
    bySeq_ = std::move(rebound);
    byKey_ = std::move(keys);
    std::lock_guard<std::mutex> guard(referenceLock_);
    // Any instance may have changed or gone, so the next reader indexes everything again instead
    // of working through a list.
    references_.whole = true;
}

ClassDefPtr Namespace::FindClass(std::u16string_view className) const {
    auto it = defs_.find(className);
    return it == defs_.end() ? nullptr : it->second;
}

std::vector<ClassDefPtr> Namespace::Classes() const {
    std::vector<ClassDefPtr> out;
    // Walks decls_ rather than defs_ so that the result is in declaration order.
    for (const auto& d : decls_)
        if (auto def = FindClass(d.name)) out.push_back(def);
    return out;
}

bool Namespace::IsA(std::u16string_view className, std::u16string_view baseName) const {
    auto def = FindClass(className);
    // A class without a definition still counts as its own base.
    return def ? def->IsA(baseName) : EqualsNoCase(className, baseName);
}

// Builds the text that identifies an instance: the folded class name, then the keys in KeyIndices
// order, whatever order the path uses. With keys Name and Id in that order, C.Id=5,Name="ab" gives
// C|Name="ab"|Id=5, apart from the case FoldCase chooses. After a false return the key may hold a
// partial text and must not be used.
bool Namespace::Canonical(const ObjectPath& path, std::u16string& key, int depth) const {
    if (depth > kMaxReferenceDepth) return false;
    auto def = FindClass(path.className);
    if (!def) return false;
    key = FoldCase(path.className);
    if (path.singleton) {
        key += u"=@";
        return def->IsSingleton();
    }
    const auto& keyIdx = def->KeyIndices();
    // A path must bind as many keys as the class has, so a partial key does not select an
    // instance.
    if (keyIdx.empty() || path.keys.size() != keyIdx.size()) return false;
    for (int k : keyIdx) {
        const PropertyDef& p = def->properties[static_cast<std::size_t>(k)];
        const KeyBinding* b = nullptr;
        for (const auto& kb : path.keys)
            if (EqualsNoCase(kb.name, p.name) || (kb.name.empty() && keyIdx.size() == 1)) b = &kb;
        if (!b || b->value.IsNull()) return false;
        key += u'|';
        key += FoldCase(p.name);
        key += u'=';
        // A reference is keyed by its target's canonical form, so two spellings that differ in
        // letter case or key order yield the same key. The server in the reference is not
        // compared. A target in another namespace, of an unknown class or with unusable keys falls
        // back to its folded text.
        if (p.type == CimType::Reference) {
            if (b->value.Type() != CimType::String && b->value.Type() != CimType::Reference) return false;
            ObjectPath ref;
            std::u16string inner;
            if (Succeeded(ParsePath(b->value.AsText(), ref)) &&
                (ref.nameSpace.empty() || EqualsNoCase(ref.nameSpace, name_)) && Canonical(ref, inner, depth + 1))
                key += u"{" + inner + u"}";
            else
                key += u"{" + FoldCase(b->value.AsText()) + u"}";
            continue;
        }
        Value v;
        // Converting to the declared type first makes the key text follow the property's type, not
        // the way the path wrote the value.
        if (Failed(Coerce(b->value, p.type, false, v)) || v.IsNull()) return false;
        if (IsTextType(p.type))
            key += u"\"" + FoldCase(v.AsText()) + u"\"";
        else
            key += ScalarText(v.Get(), p.type);
    }
    return true;
}

// Builds a fresh object on this namespace's own definition. Properties the class lacks are
// ignored, and those missing from the given object take the class default, on an update too, not
// the stored value. The checks all come before the first change to the maps, so a failing call
// leaves the store as it was.
HRESULT Namespace::PutInstance(const Object& instance, PutMode mode, ObjectPtr* stored) {
    auto def = FindClass(instance.ClassName());
    if (!def) return wbem::kInvalidClass;
    auto obj = std::make_shared<Object>(def, Genus::Instance);
    for (std::size_t i = 0; i < obj->PropertyCount(); ++i) {
        const PropertyDef& p = obj->PropertyAt(i);
        const Value* given = instance.Find(p.name);
        if (!given) continue;
        Value v;
        HRESULT hr = Coerce(*given, p.type, p.array, v);
        if (Failed(hr)) return hr;
        obj->SetValueAt(i, std::move(v));
    }
    // Tested before KeysComplete, which is also false for a class without keys and would turn this
    // into kIllegalNull.
    if (!def->IsSingleton() && def->KeyIndices().empty()) return wbem::kInvalidObject;
    if (!obj->KeysComplete()) return wbem::kIllegalNull;
    std::u16string key;
    if (!Canonical(obj->KeyPath(), key, 0)) return wbem::kInvalidObject;
    auto it = byKey_.find(key);
    if (it == byKey_.end()) {
        if (mode == PutMode::UpdateOnly) return wbem::kNotFound;
        std::uint64_t seq = nextSeq_++;
        byKey_.emplace(key, seq);
        bySeq_.emplace(seq, obj);
        ReferencesChanged(seq);
        ++revision_;
    } else {
        if (mode == PutMode::CreateOnly) return wbem::kAlreadyExists;
        // The object is replaced, not edited, so holders of the old pointer keep the old values.
        // The number stays, and with it the instance's place in listings.
        bySeq_[it->second] = obj;
        ReferencesChanged(it->second);
        ++revision_;
    }
    if (stored) *stored = obj;
    return wbem::kOk;
}

ObjectPtr Namespace::FindInstance(const ObjectPath& path) const {
    // A class path binds no keys and so cannot name an instance.
    if (path.IsClassPath()) return nullptr;
    std::u16string key;
    if (Canonical(path, key, 0)) {
        auto it = byKey_.find(key);
        if (it != byKey_.end()) return bySeq_.at(it->second);
    }
    // The path may name a superclass of the instance's class.
    auto base = FindClass(path.className);
    if (!base) return nullptr;
    // Tries the same keys under each subclass, so Base.Name="x" finds an instance stored as
    // Derived.Name="x". If several subclasses hold a match, the first in defs_ order is returned.
    for (const auto& [name, def] : defs_) {
        if (def.get() == base.get() || !def->IsA(path.className)) continue;
        ObjectPath sub = path;
        sub.className = def->name;
        if (Canonical(sub, key, 0)) {
            auto it = byKey_.find(key);
            if (it != byKey_.end()) return bySeq_.at(it->second);
        }
    }
    return nullptr;
}

ObjectPtr Namespace::Resolve(std::u16string_view pathText) const {
    ObjectPath p;
    if (Failed(ParsePath(pathText, p))) return nullptr;
    // A path without a namespace is taken as local; a server name in the path is not checked.
    if (!p.nameSpace.empty() && !EqualsNoCase(NormalizeNamespace(p.nameSpace), name_)) return nullptr;
    return FindInstance(p);
}

HRESULT Namespace::DeleteInstance(const ObjectPath& path) {
    ObjectPtr obj = FindInstance(path);
    if (!obj) return wbem::kNotFound;
    std::u16string key;
    // The path may have named a superclass, so the key is computed again from the object that was
    // found.
    if (!Canonical(obj->KeyPath(), key, 0)) return wbem::kNotFound;
    auto it = byKey_.find(key);
    if (it == byKey_.end()) return wbem::kNotFound;
    bySeq_.erase(it->second);
    ReferencesChanged(it->second);
    // Erased last, since the two calls above still read the number through this iterator.
    byKey_.erase(it);
    ++revision_;
    return wbem::kOk;
}

HRESULT Namespace::GetObject(std::u16string_view pathText, ObjectPtr& out) const {
    ObjectPath p;
    HRESULT hr = ParsePath(pathText, p);
    if (Failed(hr)) return hr;
    auto def = FindClass(p.className);
    // An unknown class is itself the missing object for a class path, but makes an instance path
    // invalid.
    if (!def) return p.IsClassPath() ? wbem::kNotFound : wbem::kInvalidClass;
    if (p.IsClassPath()) {
        out = std::make_shared<Object>(def, Genus::Class);
        return wbem::kOk;
    }
    // The path must name exactly the class's keys.
    if (p.singleton != def->IsSingleton()) return wbem::kInvalidObjectPath;
    // Separates a path whose keys do not fit the class, kInvalidObjectPath, from one that fits but
    // matches nothing, kNotFound. An unnamed key fits only a class with a single key.
    if (!p.singleton) {
        const auto& keys = def->KeyIndices();
        if (keys.size() != p.keys.size()) return wbem::kInvalidObjectPath;
        for (const auto& kb : p.keys) {
            bool known = kb.name.empty() ? keys.size() == 1 : false;
            for (int k : keys)
                known = known || EqualsNoCase(def->properties[static_cast<std::size_t>(k)].name, kb.name);
            if (!known) return wbem::kInvalidObjectPath;
        }
    }
    out = FindInstance(p);
    return out ? wbem::kOk : wbem::kNotFound;
}

// Includes instances of subclasses, in ascending sequence number, by scanning the whole namespace.
std::vector<ObjectPtr> Namespace::Instances(std::u16string_view className) const {
    std::vector<ObjectPtr> out;
    for (const auto& [seq, obj] : bySeq_)
        if (obj->Def()->IsA(className)) out.push_back(obj);
    return out;
}

std::vector<ObjectPtr> Namespace::AllInstances() const {
    std::vector<ObjectPtr> out;
    out.reserve(bySeq_.size());
    for (const auto& [seq, obj] : bySeq_) out.push_back(obj);
    return out;
}

// Narrows a search for property equal to text. The result can be too large, because values kept in
// others are returned whatever the text is, so the caller still has to compare. An index is built
// per property name on its first use.
std::vector<ObjectPtr> Namespace::EqualityCandidates(std::u16string_view property, std::u16string_view text) const {
    std::vector<std::uint64_t> seqs;
    {
        std::lock_guard<std::mutex> guard(indexLock_);
        // A single write anywhere in the namespace outdates the indexes of all properties at once.
        if (indexRevision_ != revision_) {
            indexes_.clear();
            indexRevision_ = revision_;
        }
        auto it = indexes_.find(property);
        if (it == indexes_.end()) {
            PropertyIndex index;
            for (const auto& [seq, obj] : bySeq_) {
                const Value* v = obj->Find(property);
                if (!v || v->IsNull() || v->IsArray()) continue;  // never equal to anything
                if (IsTextType(v->Type()) && v->Type() != CimType::Reference)
                    index.byText[FoldCase(v->AsText())].push_back(seq);
                else
                    index.others.push_back(seq);
            }
            it = indexes_.emplace(std::u16string(property), std::move(index)).first;
        }
        const PropertyIndex& index = it->second;
        if (auto hit = index.byText.find(FoldCase(text)); hit != index.byText.end()) seqs = hit->second;
        if (!index.others.empty()) {
            std::vector<std::uint64_t> merged;
            merged.reserve(seqs.size() + index.others.size());
            // Both lists are ascending because bySeq_ was walked in order. The merge depends on
            // that and keeps the result in sequence order.
            std::merge(seqs.begin(), seqs.end(), index.others.begin(), index.others.end(), std::back_inserter(merged));
            seqs = std::move(merged);
        }
    }
    std::vector<ObjectPtr> out;
    out.reserve(seqs.size());
    // The lock is released by now; at() relies on bySeq_ being unchanged since the revision check.
    for (const std::uint64_t seq : seqs) out.push_back(bySeq_.at(seq));
    return out;
}

// Records the number without touching the index, so a write does not pay for parsing references.
void Namespace::ReferencesChanged(std::uint64_t seq) {
    std::lock_guard<std::mutex> guard(referenceLock_);
    // A pending full rebuild will pick up this change anyway.
    if (references_.whole) return;
    references_.changed.push_back(seq);
    // Changes that nobody has read yet cost no more than indexing everything once.
    if (references_.changed.size() > bySeq_.size() + 64) {
        // With 100 instances the 165th queued number gets here, and the list is traded for one
        // full pass.
        references_.changed.clear();
        references_.whole = true;
    }
}

// Brings the reference index up to date; referenceLock_ must be held by the caller. The two maps
// mirror each other: skeletons lists what a number was filed under, and bySkeleton lists the
// numbers filed under a skeleton.
void Namespace::SyncReferences() const {
    ReferenceIndex& index = references_;
    // Works from the skeletons noted when the number was last indexed, because the object they
    // came from may already be replaced or deleted.
    auto drop = [&](std::uint64_t seq) {
        auto it = index.skeletons.find(seq);
        if (it == index.skeletons.end()) return;
        for (const auto& skeleton : it->second) {
            auto found = index.bySkeleton.find(skeleton);
            if (found == index.bySkeleton.end()) continue;
            found->second.erase(seq);
            if (found->second.empty()) index.bySkeleton.erase(found);
        }
        index.skeletons.erase(it);
    };
    auto add = [&](std::uint64_t seq, const Object& obj) {
        std::vector<std::u16string> skeletons;
        std::u16string skeleton;
        for (std::size_t i = 0; i < obj.PropertyCount(); ++i) {
            const PropertyDef& p = obj.PropertyAt(i);
            const Value& v = obj.ValueAt(i);
            if (p.type != CimType::Reference || p.array || v.IsNull() || v.IsArray()) continue;
            ObjectPath path;
            if (Failed(ParsePath(v.AsText(), path))) continue;  // names nothing
            // Each key value of the target is filed separately, so a referrer can be found through
            // any one of them.
            for (const auto& binding : path.keys) {
                if (binding.value.IsNull() || binding.value.IsArray()) continue;
                const CimType type = binding.value.Type();
                KeySkeleton(IsTextType(type) ? binding.value.AsText() : ScalarText(binding.value.Get(), type),
                            skeleton);
                // Two key values can reduce to the same skeleton, which is then listed once.
                if (std::find(skeletons.begin(), skeletons.end(), skeleton) == skeletons.end())
                    skeletons.push_back(skeleton);
            }
        }
        if (skeletons.empty()) return;
        for (const auto& s : skeletons) index.bySkeleton[s].insert(seq);
        index.skeletons.emplace(seq, std::move(skeletons));
    };
    if (index.whole) {
        index.skeletons.clear();
        index.bySkeleton.clear();
        index.changed.clear();
        // Cleared together with the queue, because the pass below reads the current state of every
        // instance.
        index.whole = false;
        for (const auto& [seq, obj] : bySeq_) add(seq, *obj);
        return;
    }
    for (const std::uint64_t seq : index.changed) {
        // Dropping and then adding covers each kind of change: a new number has nothing to drop, a
        // deleted one nothing to add, and one queued twice is just done again.
        drop(seq);
        auto it = bySeq_.find(seq);
        if (it != bySeq_.end()) add(seq, *it->second);
    }
    index.changed.clear();
}

// Expects text already reduced the way KeySkeleton does it, since the lookup is exact. A hit means
// that one key value of some reference matches, not that the whole path does.
std::vector<ObjectPtr> Namespace::ReferrersByKeySkeleton(std::u16string_view skeleton) const {
    std::vector<ObjectPtr> out;
    std::lock_guard<std::mutex> guard(referenceLock_);
    // Must come before the lookup: it removes deleted numbers, which at() below would throw on.
    SyncReferences();
    auto found = references_.bySkeleton.find(std::u16string(skeleton));
    if (found == references_.bySkeleton.end()) return out;
    out.reserve(found->second.size());
    for (const std::uint64_t seq : found->second) out.push_back(bySeq_.at(seq));
    return out;
}

std::vector<std::pair<std::u16string, ObjectPtr>> Namespace::KeyedInstances() const {
    // byKey_ has no useful order, so entries are sorted by number. Holding pointers to the keys
    // avoids moving strings about during the sort.
    std::vector<std::tuple<std::uint64_t, const std::u16string*, ObjectPtr>> bySeq;
    bySeq.reserve(byKey_.size());
    for (const auto& [key, seq] : byKey_) {
        auto it = bySeq_.find(seq);
        if (it != bySeq_.end()) bySeq.emplace_back(seq, &key, it->second);
    }
    std::sort(bySeq.begin(), bySeq.end(), [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
    std::vector<std::pair<std::u16string, ObjectPtr>> out;
    out.reserve(bySeq.size());
    for (auto& [seq, key, obj] : bySeq) out.emplace_back(*key, std::move(obj));
    return out;
}

// Gives the key of the stored instance under its own class, so a path through a superclass yields
// the subclass's key.
bool Namespace::InstanceKey(std::u16string_view pathText, std::u16string& key) const {
    ObjectPtr obj = Resolve(pathText);
    if (!obj) return false;
    return Canonical(obj->KeyPath(), key, 0) && byKey_.count(key) != 0;
}

std::vector<std::pair<std::uint64_t, ObjectPtr>> Namespace::NumberedInstances() const {
    return {bySeq_.begin(), bySeq_.end()};
}

// Computes the key from the object alone; true does not mean that such an instance is stored.
bool Namespace::KeyOf(const Object& instance, std::u16string& key) const {
    return Canonical(instance.KeyPath(), key, 0);
}

bool Namespace::InstanceNumber(std::u16string_view pathText, std::uint64_t& number) const {
    std::u16string key;
    if (!InstanceKey(pathText, key)) return false;
    // InstanceKey has already confirmed that the key is in byKey_, so at() finds it.
    number = byKey_.at(key);
    return true;
}

ObjectPtr Namespace::ClassObject(std::u16string_view className) const {
    auto def = FindClass(className);
    return def ? std::make_shared<Object>(def, Genus::Class) : nullptr;
}

void Namespace::SetServer(std::u16string server) {
    server_ = std::move(server);
    // Objects read the server name from their definition, so definitions are flattened again and
    // instances moved onto them before __SERVER and __PATH show the new name.
    Rebuild();
}

Repository::Repository(std::u16string server) : server_(std::move(server)) {}

void Repository::SetServer(std::u16string server) {
    server_ = std::move(server);
    for (auto& [name, ns] : namespaces_) ns->SetServer(server_);
}

Namespace* Repository::Find(std::u16string_view nameSpace) {
    // A server prefix is dropped without being compared, so \\X\root\cimv2 and root/cimv2 look up
    // the same namespace.
    auto it = namespaces_.find(NamespaceOfPath(nameSpace));
    return it == namespaces_.end() ? nullptr : it->second.get();
}

const Namespace* Repository::Find(std::u16string_view nameSpace) const {
    auto it = namespaces_.find(NamespaceOfPath(nameSpace));
    return it == namespaces_.end() ? nullptr : it->second.get();
}

Namespace& Repository::Ensure(std::u16string_view nameSpace) {
    std::u16string name = NamespaceOfPath(nameSpace);
    auto it = namespaces_.find(name);
    if (it != namespaces_.end()) return *it->second;
    auto ns = std::make_unique<Namespace>(name, server_);
    // Taken before the move empties ns. The map stores owning pointers, so the returned reference
    // stays valid when more namespaces are added.
    auto* raw = ns.get();
    namespaces_.emplace(name, std::move(ns));
    return *raw;
}

std::vector<Namespace*> Repository::All() {
    std::vector<Namespace*> out;
    for (auto& [name, ns] : namespaces_) out.push_back(ns.get());
    return out;
}

}  // namespace hostsim::cim
