/*
 * Orders the identities of lock-holding jobs and moves them between memory and XML, UTF-16 on the
 * one side and UTF-8 attributes on the other. The list writer gives each job its own child element
 * and leaves the attributes to the single-job writer, whose output the reader turns back into a
 * job.
 */
#include "Basekit/invoke/locker_job.h"

#include <boost/make_shared.hpp>

#include <windows.h>

#include "Basekit/runtime/exceptions.h"
#include "Basekit/runtime/unicode.h"

namespace wrap::locks {

bool LockerJobLess::operator()(const CLockerJobInfo& a, const CLockerJobInfo& b) const {
    // A console that differs decides alone, so {"A", "z"} sorts before {"b", "a"}; {"A", "z"} and
    // {"a", "Y"} tie there, and the job name puts the second first.
    const int console = _wcsicmp(a.BackupConsole.c_str(), b.BackupConsole.c_str());
    if (console != 0) return console < 0;
    return _wcsicmp(a.JobName.c_str(), b.JobName.c_str()) < 0;
}

void WriteLockerJobs(const CLockerJobSet& jobs, const xml::xml_holder_t& parent) {
    try {
        for (const CLockerJobInfo& job : jobs) WriteLockerJob(job, xml::AddChildElement(parent, "item"));
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to serialize list of jobs.", e);
    }
}

void WriteLockerJob(const CLockerJobInfo& job, const xml::xml_holder_t& element) {
    xml::SetAttribute(element, "BackupConsole", util::WideToUtf8(job.BackupConsole));
    xml::SetAttribute(element, "JobName", util::WideToUtf8(job.JobName));
}

boost::shared_ptr<CLockerJobInfo> ReadLockerJob(const xml::xml_holder_t& element) {
    try {
        const std::string console = xml::GetAttribute(element, "BackupConsole");
        const std::string job = xml::GetAttribute(element, "JobName");
        return boost::make_shared<CLockerJobInfo>(CLockerJobInfo{util::Utf8ToWide(console), util::Utf8ToWide(job)});
    } catch (const std::exception& e) {
        exc::rethrow_with_trace("Failed to de-serialize backup job identity.", e);
    }
}

}  // namespace wrap::locks
