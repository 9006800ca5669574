// The stress kernels and their session against the CUDA stand-in, and the
// PTX text against the CUDA toolkit's assembler.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "gpu/cuda_scenario.hpp"
#include "modules/gpu_reintegration/cuda.hpp"

namespace mrvn::gpu_reintegration {
namespace {

namespace fs = std::filesystem;
using gpu::testing::Json;
// One MiB in bytes.
constexpr std::uint64_t kMib = 1048576;

// Reads a named counter kept by the fake CUDA driver.
std::uint64_t counter(const char* name) { return gpu::testing::fake_cuda_counter(name); }

// TearDown requires that every test freed all device allocations and released every retained
// context.
class SessionTest : public gpu::testing::NvmlScenarioTest {
 protected:
  void TearDown() override {
    EXPECT_EQ(counter("mrvn_fake_cuda_live_allocations"), 0u);
    EXPECT_EQ(counter("mrvn_fake_cuda_retained_contexts"), 0u);
    NvmlScenarioTest::TearDown();
  }
  // One GPU whose CUDA member is `cuda`.
  void gpu(const Json& cuda) { use_scenario(gpu::testing::cuda_gpus(1, cuda)); }
  // Loads the CUDA driver table and opens a session on uuid. A driver load error is passed through
  // unchanged.
  std::expected<std::unique_ptr<CudaTestSession>, std::string> open_session(bool burn_mode,
                                                                           const std::string& uuid = gpu::testing::cuda_uuid(0)) {
    auto driver = gpu::cuda_driver();
    if (!driver) return std::unexpected(driver.error());
    return open_cuda_test_session(*driver, uuid, burn_mode, std::make_shared<rt::RealClock>());
  }
};

// Free memory such that exactly `free` bytes remain when the session asks,
// after its burn buffer (2 SMs) and counter.
std::uint64_t free_after_setup(std::uint64_t free) { return free + 2 * kBurnBlocksPerSm * 1024 + 8; }

TEST_F(SessionTest, MemoryPassesCountExactlyTheBadWords) {
  // Sets free memory so exactly 576 MiB remain after setup. bad_words lists word indices that read
  // back wrong.
  gpu({{"free", free_after_setup(576 * kMib)}, {"bad_words", {3, 16777215, 16777216}}});
  // The UUID in upper case names the same device.
  std::string upper = gpu::testing::cuda_uuid(0);
  // Each char goes through unsigned char so toupper never sees a negative value.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto session = open_session(false, upper);
  ASSERT_TRUE(session) << session.error();
  ASSERT_EQ((*session)->chunks().size(), 1u);
  // 576 MiB free gives a single 64 MiB chunk; the next test shows one MiB less is refused.
  EXPECT_EQ((*session)->tested_bytes(), 64 * kMib);
  // Words 3 and 16777215 lie in the chunk; 16777216 lies beyond it.
  for (const auto& [mode, pattern] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {0, 0}, {0, 0xFFFFFFFF}, {0, 0xAAAAAAAA}, {1, 0}, {1, 0xFFFFFFFF}}) {
    const auto mismatches = (*session)->memory_pass(mode, pattern);
    ASSERT_TRUE(mismatches) << mismatches.error();
    EXPECT_EQ(*mismatches, 2u) << mode << " " << pattern;
  }
}

TEST_F(SessionTest, TooLittleMemory) {
  gpu({{"free", free_after_setup(576 * kMib - 1)}});
  const auto session = open_session(false);
  ASSERT_FALSE(session);
  // The free amount in the message is rounded down to whole MiB.
  EXPECT_EQ(session.error(), "only 575 MiB of VRAM free — too little to test");
}

TEST_F(SessionTest, ChunksHalveWhenAllocationsFail) {
  // alloc_max caps the size of any single allocation the fake driver grants.
  gpu({{"free", free_after_setup(960 * kMib)}, {"alloc_max", 128 * kMib}});
  {
    auto session = open_session(false);
    ASSERT_TRUE(session) << session.error();
    std::vector<std::uint64_t> sizes;
    for (const auto& chunk : (*session)->chunks()) sizes.push_back(chunk.second / kMib);
    // 448 MiB is tested as three 128 MiB chunks and a 64 MiB remainder.
    EXPECT_EQ(sizes, (std::vector<std::uint64_t>{128, 128, 128, 64}));
    EXPECT_EQ((*session)->tested_bytes(), 448 * kMib);
  }
  // With a 32 MiB cap the open fails with cuMemAlloc's out-of-memory error. Chunk halving
  // therefore stops before reaching 32 MiB.
  gpu({{"free", free_after_setup(960 * kMib)}, {"alloc_max", 32 * kMib}});
  const auto refused = open_session(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cuMemAlloc failed (CUresult 2: out of memory)");
}

TEST_F(SessionTest, OpeningFailures) {
  gpu(Json::object());
  EXPECT_EQ(open_session(true, "GPU-00000000-0000-0000-0000-000000000000").error(),
            "no CUDA device matches GPU-00000000-0000-0000-0000-000000000000");
  // The JIT log is trimmed of surrounding whitespace and appended to the error.
  gpu({{"errors", {{"cuModuleLoadDataEx", 218}}}, {"jit_log", "  ptxas application ptx input, line 9; error  \n"}});
  EXPECT_EQ(open_session(true).error(),
            "cuModuleLoadDataEx failed (CUresult 218): ptxas application ptx input, line 9; error");
  gpu({{"errors", {{"cuModuleLoadDataEx", 218}}}});
  // With no JIT log the message ends in ": ".
  EXPECT_EQ(open_session(true).error(), "cuModuleLoadDataEx failed (CUresult 218): ");
  // A very large SM count makes the burn buffers, which grow with the SM count, exceed the
  // GPU_BURN_IN_VRAM_MIB limit.
  gpu({{"sm_count", 32768}});
  EXPECT_EQ(open_session(true).error(), "burn-in buffers exceed GPU_BURN_IN_VRAM_MIB");
}

TEST_F(SessionTest, BurnModeAndBurns) {
  gpu({{"sm_count", 1}});
  auto session = open_session(true);
  ASSERT_TRUE(session) << session.error();
  // Burn mode allocates no memory-test chunks.
  EXPECT_EQ((*session)->tested_bytes(), 0u);
  EXPECT_EQ((*session)->sm_count(), 1u);
  const auto launches = counter("mrvn_fake_cuda_launch_count");
  // A zero-length burn launches no kernel.
  ASSERT_TRUE((*session)->burn(std::chrono::nanoseconds(0)));
  EXPECT_EQ(counter("mrvn_fake_cuda_launch_count"), launches);
  // A 1 ms burn launches at least once.
  ASSERT_TRUE((*session)->burn(std::chrono::milliseconds(1)));
  EXPECT_GT(counter("mrvn_fake_cuda_launch_count"), launches);

  // The new scenario also applies to the session already open, so its next launch fails and burn
  // returns the error.
  gpu({{"sm_count", 1}, {"errors", {{"cuLaunchKernel", 719}}}});
  EXPECT_EQ((*session)->burn(std::chrono::milliseconds(1)).error(),
            "cuLaunchKernel failed (CUresult 719: unspecified launch failure)");
}

TEST(BurnIters, AdaptTowardsFiftyMilliseconds) {
  // Each case is current iterations, seconds the last launch took, and expected iterations. The
  // counts move toward 50 ms but by at most a factor of four each way. For example, 256 at 1.0 s
  // gives 64 and 256 at 0.005 s gives 1024. Results stay between 1 and 4194304, so 2000000 at 0.02
  // s, which would become 5000000, is clamped to 4194304.
  const std::vector<std::tuple<std::uint32_t, double, std::uint32_t>> cases{
      {256, 0.005, 1024}, {256, 0.0, 1024},  {256, 1.0, 64},         {256, 0.05, 256}, {256, 0.1, 128},
      {3, 0.1, 2},        {1, 10.0, 1},      {4194304, 0.001, 4194304}, {2000000, 0.02, 4194304},
  };
  for (const auto& [iters, seconds, expected] : cases) {
    EXPECT_EQ(adapt_burn_iters(iters, seconds), expected) << iters << " " << seconds;
  }
}

TEST(CudaUuid, Format) {
  CUuuid uuid{};
  // Bytes 0xA0 through 0xAF.
  for (int i = 0; i < 16; ++i) uuid.bytes[i] = static_cast<char>(0xA0 + i);
  // The UUID is lower-case hex in 8-4-4-4-12 groups after "GPU-".
  EXPECT_EQ(format_cuda_uuid(uuid), "GPU-a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
}

// Launches one kernel of the embedded PTX through the driver table.
class KernelTest : public SessionTest {
 protected:
  // The session is opened only to make its context current. The PTX module is then loaded directly
  // through the driver table, and a 4096-word buffer is allocated.
  void SetUp() override {
    SessionTest::SetUp();
    gpu(Json::object());
    session_ = *open_session(true);  // makes the context current
    driver_ = *gpu::cuda_driver();
    ASSERT_EQ(driver_->module_load_data_ex(&module_, kStressKernelsPtx, 0, nullptr, nullptr), CUDA_SUCCESS);
    ASSERT_EQ(driver_->mem_alloc(&buffer_, 4096 * 4), CUDA_SUCCESS);
  }
  // Frees the buffer and unloads the module before the session goes, so the base TearDown's
  // zero-allocation check holds.
  void TearDown() override {
    driver_->mem_free(buffer_);
    driver_->module_unload(module_);
    session_.reset();
    SessionTest::TearDown();
  }
  // Launches mrvn_fill as 2 blocks of 256 threads over n words starting at index base, then copies
  // the n words back to the host.
  std::vector<std::uint32_t> fill(std::uint64_t n, std::uint64_t base, std::uint32_t pattern, std::uint32_t mode) {
    CUfunction fn = nullptr;
    EXPECT_EQ(driver_->module_get_function(&fn, module_, "mrvn_fill"), CUDA_SUCCESS);
    // The parameter order must match the mrvn_fill entry's signature.
    void* params[] = {&buffer_, &n, &base, &pattern, &mode};
    EXPECT_EQ(driver_->launch_kernel(fn, 2, 1, 1, 256, 1, 1, 0, nullptr, params, nullptr), CUDA_SUCCESS);
    std::vector<std::uint32_t> words(n);
    EXPECT_EQ(driver_->memcpy_dtoh(words.data(), buffer_, n * 4), CUDA_SUCCESS);
    return words;
  }

  std::unique_ptr<CudaTestSession> session_;
  gpu::CudaDriverPtr driver_;
  CUmodule module_ = nullptr;
  CUdeviceptr buffer_ = 0;
};

TEST_F(KernelTest, FillWords) {
  // Mode 0 writes the pattern to every word.
  EXPECT_EQ(fill(4, 0, 0x55555555, 0), (std::vector<std::uint32_t>(4, 0x55555555)));
  const auto derived = fill(8, std::uint64_t{1} << 32, 0, 1);
  // With base 2^32 (high word 1), word 5 holds its low index 5 XORed with 0x9E3779B9.
  EXPECT_EQ(derived[5], 5u ^ 0x9E3779B9u);
  const auto inverted = fill(8, std::uint64_t{1} << 32, 0xFFFFFFFF, 1);
  // An all-ones pattern inverts the index-derived word.
  EXPECT_EQ(inverted[5], ~(5u ^ 0x9E3779B9u));
  // Base 7 makes word 1 index 8.
  EXPECT_EQ(fill(2, 7, 0, 1)[1], 8u);  // high word 0: the index itself
}

TEST_F(KernelTest, BurnValues) {
  CUfunction fn = nullptr;
  ASSERT_EQ(driver_->module_get_function(&fn, module_, "mrvn_burn"), CUDA_SUCCESS);
  std::uint32_t iters = 1;
  void* params[] = {&buffer_, &iters};
  // One block of 256 threads with one iteration.
  ASSERT_EQ(driver_->launch_kernel(fn, 1, 1, 1, 256, 1, 1, 0, nullptr, params, nullptr), CUDA_SUCCESS);
  std::vector<float> out(256);
  ASSERT_EQ(driver_->memcpy_dtoh(out.data(), buffer_, out.size() * 4), CUDA_SUCCESS);
  // Thread 1: x = 2^-24; each chain takes four FMAs with a = 1 - 2^-23 and
  // b = 1e-7; the sum pairs chains as the kernel does.
  const float x = 0x1p-24f;
  float c[8];
  const float starts[8] = {0.5f, 0.5625f, 0.625f, 0.6875f, 0.75f, 0.8125f, 0.875f, 0.9375f};
  for (int k = 0; k < 8; ++k) {
    c[k] = x + starts[k];
    // std::fmaf rounds once, like the GPU's fused multiply-add, so the host result can be compared
    // for exact equality.
    for (int r = 0; r < 4; ++r) c[k] = std::fmaf(c[k], 0x1.fffffcp-1f, 0x1.ad7f2ap-24f);
  }
  const float expected = ((c[0] + c[1]) + (c[2] + c[3])) + ((c[4] + c[5]) + (c[6] + c[7]));
  EXPECT_EQ(out[1], expected);
  // Thread 1's eight starts sum to 5.75, and every thread's result must be finite and inside (5,
  // 6).
  for (const float v : out) EXPECT_TRUE(std::isfinite(v) && v > 5.0f && v < 6.0f) << v;
}

// ---- The PTX text against ptxas ------------------------------------------

std::optional<fs::path> find_ptxas() {
  // The toolkit's default location is checked first, then each PATH entry in order. An empty entry
  // becomes the relative path "ptxas".
  if (fs::exists("/usr/local/cuda/bin/ptxas")) return fs::path("/usr/local/cuda/bin/ptxas");
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, colon)) / "ptxas";
    if (fs::exists(candidate)) return candidate;
    // The last entry has no colon, which ends the loop.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return std::nullopt;
}

// Runs the command through the shell with stderr merged into stdout. It returns pclose's wait
// status, where 0 means success, together with the output.
std::pair<int, std::string> run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  return {::pclose(pipe), output};
}

TEST(StressKernelsPtx, AssemblesForEveryTarget) {
  const auto ptxas = find_ptxas();
  // Without ptxas the test is skipped, not failed.
  if (!ptxas) GTEST_SKIP() << "no ptxas in /usr/local/cuda/bin or on PATH: the PTX text is not assembled";
  // The temporary directory is named after the process ID so concurrent runs do not share files.
  const fs::path dir = fs::temp_directory_path() / ("mrvn-ptx-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "kernels.ptx") << kStressKernelsPtx;
  // The help text shows which architectures this ptxas accepts.
  const auto [help_rc, help] = run(ptxas->string() + " --help");
  ASSERT_EQ(help_rc, 0) << help;
  // The PTX's own target, then the architectures a driver compiles it for.
  int assembled = 0;
  for (const char* arch : {"sm_52", "sm_60", "sm_70", "sm_75", "sm_80", "sm_86", "sm_89", "sm_90", "sm_100", "sm_120"}) {
    // An architecture counts as known only when its quoted name appears in the help text.
    if (help.find(std::string("'") + arch + "'") == std::string::npos) {
      std::printf("ptxas %s does not know %s: not assembled for it\n", ptxas->c_str(), arch);
      continue;
    }
    const auto [rc, output] =
        run(ptxas->string() + " -arch=" + arch + " " + (dir / "kernels.ptx").string() + " -o " + (dir / "k.cubin").string());
    EXPECT_EQ(rc, 0) << arch << ": " << output;
    ++assembled;
  }
  fs::remove_all(dir);
  // At least one architecture must have been assembled.
  EXPECT_GT(assembled, 0) << "ptxas knows none of the targets";
}

TEST(StressKernelsPtx, HeaderAndEntryPoints) {
  const std::string ptx = kStressKernelsPtx;
  // The PTX text must open with ISA version 7.0, target sm_52 and 64-bit addressing.
  EXPECT_TRUE(ptx.starts_with(".version 7.0\n.target sm_52\n.address_size 64\n"));
  for (const char* entry : {".visible .entry mrvn_fill(", ".visible .entry mrvn_check(", ".visible .entry mrvn_burn("}) {
    EXPECT_NE(ptx.find(entry), std::string::npos) << entry;
  }
}

}  // namespace
}  // namespace mrvn::gpu_reintegration
