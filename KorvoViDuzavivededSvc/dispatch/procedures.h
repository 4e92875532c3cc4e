#pragma once
// The procedures of the service host: the rows of every family built into the
// program, concatenated in the order of their groups, and the one procedure of
// the binary form.
#include <span>

#include "Basekit/invoke/invoke_dispatcher.h"
#include "KorvoViDuzavivededSvc/families/procedure_family.h"

// A procedure of the binary form: the input bytes, and the block its output goes into.
using HvBinaryHandler = void (*)(const wrap::byte_array_ptr& input, const wrap::byte_array_ptr& output);

// The name of the one procedure of the binary form, compared exactly.
extern const char16_t kWriterDocumentProcedure[];

// Every procedure of the families built into the program, those forwarded to
// the WMI proxy included, in registration order: by group, and within a group
// in the order of the families and their rows.
std::span<const SLocalProcedure> LocalProcedures();
// The handler of kWriterDocumentProcedure.
HvBinaryHandler WriterDocumentHandler();
