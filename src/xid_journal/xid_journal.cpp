#include "xid_journal/xid_journal.hpp"

#include "lib/log.hpp"

namespace mrvn::xid_journal {

void start_xid_journal(const std::filesystem::path& manifest_path) {
  // The journal needs NVML's event interface; without it there is nothing
  // to listen to.
  log::debug("gpu_morvane_worker::xid_journal", "Xid journal listener not started: NVML events unavailable",
             {{"manifest_path", manifest_path.string()}});
}

}  // namespace mrvn::xid_journal
