#pragma once
// The identity of a backup or restore job that holds a lock, and its XML form:
// one element per job with the attributes "BackupConsole" and "JobName".
//
//   wrap::locks::CLockerJobSet jobs;
//   jobs.insert({u"console", u"Nightly"});
//   jobs.insert({u"CONSOLE", u"nightly"});               // the same job: not added
//   wrap::locks::WriteLockerJobs(jobs, xml::AddChildElement(out.root, "locks"));
#include <set>
#include <string>

#include <boost/shared_ptr.hpp>

#include "Basekit/xml/xml_holder.h"

namespace wrap::locks {

struct CLockerJobInfo {
    std::u16string BackupConsole;  // the backup server that runs the job
    std::u16string JobName;
};

// By backup console, then by job name, both compared without regard to case
// (_wcsicmp), so that one job reported in two spellings is one entry of a set.
struct LockerJobLess {
    bool operator()(const CLockerJobInfo& a, const CLockerJobInfo& b) const;
};

using CLockerJobSet = std::set<CLockerJobInfo, LockerJobLess>;

// Appends one element "item" per job under the parent, in the set's order. A
// failure stops there, with the trace entry "Failed to serialize list of
// jobs."; the items already written stay.
void WriteLockerJobs(const CLockerJobSet& jobs, const xml::xml_holder_t& parent);
// Sets "BackupConsole" and "JobName" of the element (UTF-8).
void WriteLockerJob(const CLockerJobInfo& job, const xml::xml_holder_t& element);
// Both attributes required, of an element of any name; a failure gets the
// trace entry "Failed to de-serialize backup job identity.".
boost::shared_ptr<CLockerJobInfo> ReadLockerJob(const xml::xml_holder_t& element);

}  // namespace wrap::locks
