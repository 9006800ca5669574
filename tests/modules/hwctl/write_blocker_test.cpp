/*
 * Checks the line-by-line field lookup over a process status text and the reason
 * nvml_write_blocker gives over a backend whose NVML failed to start. The expected reason depends
 * on what read_proc_status_uid reports for the process running the test.
 */
#include "modules/hwctl/write_blocker.hpp"

#include <gtest/gtest.h>

#include "gpu/nvml_gpu_backend.hpp"

namespace mrvn::hwctl {
namespace {

// Uid: appears twice, and only the first line's value counts, with its inner tabs kept; a key
// absent from every line gives a false result.
TEST(ProcStatus, FieldLookupTakesTheFirstLineWithTheKey) {
  const std::string status = "Name:\tx\nUid:\t1000\t0\t0\t0\nUid:\t5\nCapEff:\t000001ffffffffff\n";
  EXPECT_EQ(proc_status_field(status, "Uid:"), "1000\t0\t0\t0");
  EXPECT_EQ(proc_status_field(status, "CapEff:"), "000001ffffffffff");
  EXPECT_FALSE(proc_status_field(status, "Gid:"));
}

TEST(WriteBlocker, WithoutNvmlTheReasonNamesTheBackendError) {
  const auto backend = gpu::new_unavailable_gpu_backend("NVML init failed: no library");
  const auto reason = nvml_write_blocker(*backend);
  ASSERT_TRUE(reason);
  if (read_proc_status_uid()) {
    // Root with CAP_SYS_ADMIN (as in CI): the GPU count is what blocks.
    EXPECT_EQ(*reason, "NVML is unavailable: NVML init failed: no library");
  } else {
    // Here the root check, not the backend error, is what the reason names.
    EXPECT_EQ(*reason, "the worker is not running as root");
  }
}

}  // namespace
}  // namespace mrvn::hwctl
