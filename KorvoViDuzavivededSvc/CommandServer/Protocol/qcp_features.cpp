#include "KorvoViDuzavivededSvc/CommandServer/Protocol/qcp_features.h"

#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/numbers.h"

namespace qcp {
namespace {

struct SFeatureName {
    EFeature feature;
    const char* name;
};

constexpr SFeatureName kNames[] = {
    {EFeature::Escape95U3A, "Serialization.Escape95U3A"},
    {EFeature::Escape95U4, "Serialization.Escape95U4"},
    {EFeature::BinaryTransferSupport12A, "BinaryTransferSupport12A"},
};

}  // namespace

CQcpFeatureSet::CQcpFeatureSet(std::initializer_list<EFeature> features) {
    for (EFeature f : features) Add(f);
}

void CQcpFeatureSet::Add(EFeature feature) {
    if (feature != EFeature::Unknown) features_.insert(feature);
}

std::vector<std::string> CQcpFeatureSet::GetNames() const {
    std::vector<std::string> names;
    names.reserve(features_.size());
    for (EFeature f : features_) names.push_back(CQcpFeature::ToString(f));
    return names;
}

std::string CQcpFeatureSet::ToString() const {
    std::string text;
    for (const std::string& name : GetNames()) {
        if (!text.empty()) text += ", ";
        text += name;
    }
    return text;
}

feature_set_ptr CQcpFeatureSet::Negotiate(const CQcpFeatureSet& peer) const {
    auto active = std::make_shared<CQcpFeatureSet>();
    const auto both = [&](EFeature f) { return Has(f) && peer.Has(f); };
    if (both(EFeature::Escape95U4))
        active->Add(EFeature::Escape95U4);
    else if (both(EFeature::Escape95U3A))
        active->Add(EFeature::Escape95U3A);
    if (both(EFeature::BinaryTransferSupport12A)) active->Add(EFeature::BinaryTransferSupport12A);
    return active;
}

namespace CQcpFeature {

EFeature FromString(const std::string& name) {
    for (const SFeatureName& n : kNames)
        if (name == n.name) return n.feature;
    return EFeature::Unknown;
}

std::string ToString(EFeature feature) {
    for (const SFeatureName& n : kNames)
        if (n.feature == feature) return n.name;
    throw exc::runtime_exc_t("Failed to get string representation of QCP feature '" +
                             util::ToString(static_cast<std::int32_t>(feature)) + "'");
}

feature_set_ptr Create(const std::shared_ptr<std::vector<std::string>>& names) {
    if (!names) throw exc::runtime_exc_t("CQcpFeature::Create(): Incorrect parameter <value: {null}>");
    auto set = std::make_shared<CQcpFeatureSet>();
    for (const std::string& name : *names) set->Add(FromString(name));
    return set;
}

feature_set_ptr Default() { return std::make_shared<CQcpFeatureSet>(CQcpFeatureSet{EFeature::Escape95U3A}); }

feature_set_ptr Supported() {
    return std::make_shared<CQcpFeatureSet>(
        CQcpFeatureSet{EFeature::Escape95U3A, EFeature::Escape95U4, EFeature::BinaryTransferSupport12A});
}

}  // namespace CQcpFeature
}  // namespace qcp
