#pragma once
// The change-tracking procedures of the invoke dispatcher: each reads its
// arguments, calls one change-tracking operation under CtpLock and writes its
// results; the three matrix procedures load a file's changed regions in pages
// into the matrix cache and apply them at the end.
#include <cstddef>
#include <cstdint>

#include "Basekit/invoke/invoke_args.h"
#include "KorvoViDuzavivededSvc/families/procedure_family.h"

namespace hvprocs {

// The family's rows, all of the change tracking group; each handler bears its
// procedure's name.
std::span<const SLocalProcedure> ChangeTrackingProcedures();

}  // namespace hvprocs

namespace hv::ctp {

// The matrix cache: how many regions it holds in all (every record), and the
// most it may hold (16,777,216 unless changed).
std::size_t MatrixCacheRegions();
std::size_t MatrixCacheRecords();
void SetMatrixCacheLimit(std::size_t regions);
// The most files it holds records for (1,024 unless changed): a begin for
// another file past it drops the record used least recently.
void SetMatrixCacheRecordLimit(std::size_t records);

}  // namespace hv::ctp
