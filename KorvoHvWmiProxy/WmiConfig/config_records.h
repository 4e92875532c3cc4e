#pragma once
// What the records of the proxy's two graphs of WMI objects share: those of a
// configuration snapshot built live for one request (hv_wmi_config_object.h)
// and those of the object cache (HvWmiCache/hv_wmi_object.h). Both graphs
// hold the same data and write the same XML (config_xml.h); each record
// derives from its base here, which checks and keeps the data, and adds what
// its graph does with it. `record` names the derived class in the messages of
// the checks: "<record>::Create(): Incorrect parameter <...>".
#include <algorithm>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "Basekit/xml/xml_holder.h"
#include "KorvoHvWmiProxy/WmiConfig/config_helper.h"
#include "KorvoHvWmiProxy/WmiConfig/config_xml.h"
#include "KorvoHvWmiProxy/tarn/tarn_exception.h"

namespace wmiproxy {

// One named property: its value texts in WMI order (one per element for an
// array, none when null), the array and null flags.
class CGraphProperty {
public:
    const std::u16string& Name() const { return name_; }
    const std::list<std::u16string>& Values() const { return values_; }
    bool IsArray() const { return isArray_; }
    bool IsNull() const { return isNull_; }

    void Serialize(xml::xml_holder_t& parent) const;
    void Serialize(config_xml::CTextWriter& out) const;

protected:
    // Refuses an empty name; lowers it and keeps the values as given.
    CGraphProperty(const char* record, const std::u16string& name, std::list<std::u16string> values, bool isArray,
                   bool isNull);
    ~CGraphProperty() = default;

private:
    std::u16string name_;
    std::list<std::u16string> values_;
    bool isArray_;
    bool isNull_;
};

// A numbered edge to the object that stands under the path in the same cache.
template <class Cache>
class TGraphLink {
public:
    const std::u16string& Path() const { return path_; }
    std::int32_t Index() const { return index_; }

    void Serialize(xml::xml_holder_t& parent) const {
        try {
            config_xml::AddLink(parent, index_, path_);
        } catch (...) {
            TARN_RETHROW();
        }
    }
    void Serialize(config_xml::CTextWriter& out) const {
        try {
            config_xml::WriteLink(out, index_, path_);
        } catch (...) {
            TARN_RETHROW();
        }
    }

protected:
    // Checks, in this order, that the cache is given, the index is not
    // negative and the path is not empty; lowers the path.
    TGraphLink(const char* record, const boost::shared_ptr<Cache>& cache, std::int32_t index,
               const std::u16string& path)
        : cache_(cache), index_(index) {
        const std::string refused = std::string(record) + "::Create(): Incorrect parameter ";
        if (!cache) TARN_THROW(refused + "<cache: {null}>");
        if (index < 0) TARN_THROW(refused + "<index: {<0}>");
        if (path.empty()) TARN_THROW(refused + "<path: {empty}>");
        path_ = SHvWmiConfigHelper::ToLowerInvariant(path);
    }
    ~TGraphLink() = default;

    boost::weak_ptr<Cache> cache_;
    std::int32_t index_;
    std::u16string path_;
};

// An object of a cache: its class, its path (its key in the cache), its
// properties by lower-case name and its links in ascending index order.
template <class Cache, class Link, class Property>
class TGraphObject {
public:
    using property_ptr = boost::shared_ptr<Property>;
    using link_ptr = boost::shared_ptr<Link>;
    // Keyed by the lower-case property name, in plain code-unit order.
    using properties_t = std::map<std::u16string, property_ptr>;
    using links_t = std::list<link_ptr>;

    const std::u16string& ClassName() const { return className_; }
    const std::u16string& Path() const { return path_; }
    const properties_t& Properties() const { return properties_; }
    const links_t& Links() const { return links_; }

    void Serialize(xml::xml_holder_t& parent) const {
        try {
            config_xml::AddObject(parent, className_, path_, properties_, links_);
        } catch (...) {
            TARN_RETHROW();
        }
    }
    void Serialize(config_xml::CTextWriter& out) const {
        try {
            config_xml::WriteObject(out, className_, path_, properties_, links_);
        } catch (...) {
            TARN_RETHROW();
        }
    }

protected:
    // Checks, in this order, that the cache is given and the class name and
    // path are not empty; lowers both and keeps copies of the properties (the
    // same property records) and of the links, sorted by index (links of equal
    // index end in no particular order). A null link is refused too.
    TGraphObject(const char* record, const boost::shared_ptr<Cache>& cache, const std::u16string& className,
                 const std::u16string& path, const properties_t& properties, const links_t& links)
        : cache_(cache), properties_(properties) {
        const std::string refused = std::string(record) + "::Create(): Incorrect parameter ";
        if (!cache) TARN_THROW(refused + "<cache: {null}>");
        if (className.empty()) TARN_THROW(refused + "<className: {empty}>");
        if (path.empty()) TARN_THROW(refused + "<path: {empty}>");
        for (const link_ptr& link : links)
            if (!link) TARN_THROW(refused + "<links: {null}>");
        std::vector<link_ptr> sorted(links.begin(), links.end());
        std::sort(sorted.begin(), sorted.end(), [](link_ptr a, link_ptr b) { return a->Index() < b->Index(); });
        links_.assign(sorted.begin(), sorted.end());
        className_ = SHvWmiConfigHelper::ToLowerInvariant(className);
        path_ = SHvWmiConfigHelper::ToLowerInvariant(path);
    }
    ~TGraphObject() = default;

    boost::weak_ptr<Cache> cache_;
    properties_t properties_;
    links_t links_;
    std::u16string className_;
    std::u16string path_;
};

// The root of a snapshot over a cache of either graph: the cache's "cache"
// element under the root "CHvWmiConfig", printed on one line without a
// declaration. `Root` is the derived class, which Create makes.
template <class Root, class Cache>
class TGraphConfig {
public:
    // Refuses a null cache with "Incorrect parameter <cache: {null}>".
    static boost::shared_ptr<Root> Create(const boost::shared_ptr<Cache>& cache) {
        try {
            if (!cache) TARN_THROW("Incorrect parameter <cache: {null}>");
            return boost::shared_ptr<Root>(new Root(cache));
        } catch (...) {
            TARN_RETHROW();
        }
    }

    // The whole text in UTF-8; a text of the snapshot that is no valid UTF-16
    // fails the whole rendering.
    std::string Serialize() const {
        try {
            return config_xml::Render(*cache_);
        } catch (...) {
            TARN_RETHROW();
        }
    }

protected:
    explicit TGraphConfig(boost::shared_ptr<Cache> cache) : cache_(std::move(cache)) {}
    ~TGraphConfig() = default;

private:
    boost::shared_ptr<Cache> cache_;
};

}  // namespace wmiproxy
