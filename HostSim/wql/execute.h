#pragma once
// Evaluation of WQL queries over one namespace of the repository.
#include <string>
#include <string_view>
#include <vector>

#include "HostSim/cim/object.h"
#include "HostSim/cim/repository.h"
#include "HostSim/cim/status.h"
#include "HostSim/wql/query.h"

namespace hostsim::wql {

// Runs a query. Results are the repository's own (immutable) objects, or new
// objects for partial selections and class definitions. Errors:
// wbem::kInvalidQuery (syntax, unknown property), wbem::kInvalidClass (unknown
// FROM class), wbem::kInvalidObjectPath / wbem::kNotFound (the OF path),
// wbem::kInvalidQueryType (a notification query), wbem::kNotSupported (schema-only).
HRESULT Execute(const Query& query, const cim::Namespace& ns, std::vector<cim::ObjectPtr>& out);
HRESULT Execute(std::u16string_view text, const cim::Namespace& ns, std::vector<cim::ObjectPtr>& out);

// Whether an object satisfies a WHERE condition (an unknown outcome does not),
// and whether every property the condition names exists in the class.
bool Matches(const Expr& where, const cim::Object& object);
bool Validate(const Expr& where, const cim::ClassDef& def);

// The class a query is about: the FROM class, or the class of the OF path.
std::u16string SubjectClass(const Query& query);

// WQL LIKE, case-insensitive: % any run, _ any character, [abc], [a-z], [^abc].
bool Like(std::u16string_view text, std::u16string_view pattern);

}  // namespace hostsim::wql
