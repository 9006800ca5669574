// The GPU crash diagnostic: a snapshot of the selected GPUs, their memory
// health and the last five minutes of their Xid journal.
#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <string>

#include "gpu/gpu_backend.hpp"
#include "json/value.hpp"
#include "xid_journal/xid_journal.hpp"

namespace mrvn::monitor {

/// How far back the diagnostic reads the Xid journal.
inline constexpr std::int64_t kDiagnosticJournalWindowMs = 300'000;

/// The reply {sampledAt, gpus, health, xidJournal, driverVersion (when
/// known), bootId (when readable)} for the GPUs in `selection` (every GPU
/// when empty), with their events of `journal`. Only a failed sampling fails it (with the backend's text);
/// other failed queries leave their part empty or out. MIG devices are
/// looked up in the journal under their parent GPU. Blocking.
std::expected<json::Value, std::string> collect_crash_diagnostic(const gpu::GpuBackend& gpu,
                                                                 xid_journal::XidJournal& journal,
                                                                 const std::set<std::uint32_t>& selection);

}  // namespace mrvn::monitor
