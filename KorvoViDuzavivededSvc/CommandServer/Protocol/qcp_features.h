#pragma once
// Protocol features of a command session: which escape coding argument values
// use and whether binary payload frames may travel. The peer names the
// features it offers in "Handshake"; the active set is what both sides hold.
//
//   auto peer = qcp::CQcpFeature::Create(names);          // unknown names dropped
//   auto active = qcp::CQcpFeature::Supported()->Negotiate(*peer);
//   if (active->Has(qcp::EFeature::BinaryTransferSupport12A)) ...
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace qcp {

enum class EFeature : std::int32_t {
    Unknown = -1,
    Escape95U3A = 0,               // "Serialization.Escape95U3A"
    Escape95U4 = 1,                // "Serialization.Escape95U4"
    BinaryTransferSupport12A = 10  // "BinaryTransferSupport12A"
};

class CQcpFeatureSet;
using feature_set_ptr = std::shared_ptr<CQcpFeatureSet>;

// An ordered set of feature codes.
class CQcpFeatureSet {
public:
    CQcpFeatureSet() = default;
    CQcpFeatureSet(std::initializer_list<EFeature> features);

    // EFeature::Unknown is ignored.
    void Add(EFeature feature);
    bool Has(EFeature feature) const { return features_.count(feature) != 0; }
    bool Empty() const { return features_.empty(); }
    // The wire names in code order.
    std::vector<std::string> GetNames() const;
    // The names joined by ", ".
    std::string ToString() const;
    // Escape95U4 when both hold it, else Escape95U3A when both hold that; and
    // BinaryTransferSupport12A when both hold it.
    feature_set_ptr Negotiate(const CQcpFeatureSet& peer) const;

    bool operator==(const CQcpFeatureSet& other) const = default;

private:
    std::set<EFeature> features_;
};

namespace CQcpFeature {
// The code of a wire name (exact), EFeature::Unknown for any other name.
EFeature FromString(const std::string& name);
// The wire name; a code without one fails with "Failed to get string
// representation of QCP feature '<code>'".
std::string ToString(EFeature feature);
// A new set of the known names; a null list fails with
// "CQcpFeature::Create(): Incorrect parameter <value: {null}>".
feature_set_ptr Create(const std::shared_ptr<std::vector<std::string>>& names);
// {Escape95U3A}: the set of a session before its handshake and after it finishes.
feature_set_ptr Default();
// {Escape95U3A, Escape95U4, BinaryTransferSupport12A}: what this side offers.
feature_set_ptr Supported();
}  // namespace CQcpFeature

}  // namespace qcp
