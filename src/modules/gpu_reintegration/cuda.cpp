/*
 * Holds the PTX of three stress kernels and a CUDA driver session that runs them on one GPU chosen
 * by its UUID. Opening a session retains the device's primary context, loads the kernels and sizes
 * the burn grid from the multiprocessor count. Outside burn mode it also allocates most of the
 * free VRAM in chunks. A memory pass fills every chunk with a pattern and then checks it, counting
 * mismatching words on the device. A burn repeats the FMA kernel for a duration and retunes its
 * loop count after each launch. The destructor releases whatever the opening acquired, so a
 * session that failed halfway is still torn down.
 */
#include "modules/gpu_reintegration/cuda.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "lib/text.hpp"
#include "runtime/clock.hpp"

namespace mrvn::gpu_reintegration {

// mrvn_fill / mrvn_check: one grid-stride loop over 32-bit words
// (mrvn_sweep, which writes or checks); word i of a buffer whose first word
// has global index `base` is `pattern` (mode 0) or
// lo32(g) ^ (hi32(g) * 0x9E3779B9) ^ pattern with g = i + base. mrvn_check
// adds 1 to the 64-bit counter for every word that differs.
// mrvn_burn: eight independent FMA chains per thread, 32 FMAs per turn.
const char kStressKernelsPtx[] = R"ptx(.version 7.0
.target sm_52
.address_size 64

.func mrvn_sweep(
	.param .u64 mrvn_sweep_buf,
	.param .u64 mrvn_sweep_n,
	.param .u64 mrvn_sweep_base,
	.param .u32 mrvn_sweep_pattern,
	.param .u32 mrvn_sweep_mode,
	.param .u64 mrvn_sweep_errors,
	.param .u32 mrvn_sweep_check
)
{
	.reg .pred 	%p<5>;
	.reg .b32 	%r<12>;
	.reg .b64 	%rd<12>;

	ld.param.u64 	%rd1, [mrvn_sweep_buf];
	ld.param.u64 	%rd2, [mrvn_sweep_n];
	ld.param.u64 	%rd3, [mrvn_sweep_base];
	ld.param.u32 	%r1, [mrvn_sweep_pattern];
	ld.param.u32 	%r2, [mrvn_sweep_mode];
	ld.param.u64 	%rd11, [mrvn_sweep_errors];
	ld.param.u32 	%r11, [mrvn_sweep_check];
	mov.u32 	%r3, %ctaid.x;
	mov.u32 	%r4, %ntid.x;
	mov.u32 	%r5, %tid.x;
	mul.wide.u32 	%rd4, %r3, %r4;
	cvt.u64.u32 	%rd5, %r5;
	add.u64 	%rd4, %rd4, %rd5;
	mov.u32 	%r6, %nctaid.x;
	mul.wide.u32 	%rd6, %r6, %r4;
	setp.ne.u32 	%p2, %r2, 0;
	setp.ne.u32 	%p4, %r11, 0;
SWEEP_LOOP:
	setp.ge.u64 	%p1, %rd4, %rd2;
	@%p1 bra 	SWEEP_DONE;
	mov.u32 	%r7, %r1;
	@!%p2 bra 	SWEEP_WORD;
	add.u64 	%rd7, %rd4, %rd3;
	cvt.u32.u64 	%r8, %rd7;
	shr.u64 	%rd8, %rd7, 32;
	cvt.u32.u64 	%r9, %rd8;
	mul.lo.u32 	%r9, %r9, 0x9E3779B9;
	xor.b32 	%r8, %r8, %r9;
	xor.b32 	%r7, %r8, %r1;
SWEEP_WORD:
	shl.b64 	%rd9, %rd4, 2;
	add.u64 	%rd10, %rd1, %rd9;
	@%p4 bra 	SWEEP_CHECK;
	st.global.u32 	[%rd10], %r7;
	bra.uni 	SWEEP_NEXT;
SWEEP_CHECK:
	ld.global.u32 	%r10, [%rd10];
	setp.eq.u32 	%p3, %r10, %r7;
	@%p3 bra 	SWEEP_NEXT;
	red.global.add.u64 	[%rd11], 1;
SWEEP_NEXT:
	add.u64 	%rd4, %rd4, %rd6;
	bra.uni 	SWEEP_LOOP;
SWEEP_DONE:
	ret;
}

.visible .entry mrvn_fill(
	.param .u64 mrvn_fill_buf,
	.param .u64 mrvn_fill_n,
	.param .u64 mrvn_fill_base,
	.param .u32 mrvn_fill_pattern,
	.param .u32 mrvn_fill_mode
)
{
	.reg .b32 	%r<4>;
	.reg .b64 	%rd<5>;

	ld.param.u64 	%rd1, [mrvn_fill_buf];
	ld.param.u64 	%rd2, [mrvn_fill_n];
	ld.param.u64 	%rd3, [mrvn_fill_base];
	ld.param.u32 	%r1, [mrvn_fill_pattern];
	ld.param.u32 	%r2, [mrvn_fill_mode];
	cvta.to.global.u64 	%rd1, %rd1;
	mov.u64 	%rd4, 0;
	mov.u32 	%r3, 0;
	{
	.param .u64 fill_buf;
	.param .u64 fill_n;
	.param .u64 fill_base;
	.param .u32 fill_pattern;
	.param .u32 fill_mode;
	.param .u64 fill_errors;
	.param .u32 fill_check;
	st.param.u64 	[fill_buf], %rd1;
	st.param.u64 	[fill_n], %rd2;
	st.param.u64 	[fill_base], %rd3;
	st.param.u32 	[fill_pattern], %r1;
	st.param.u32 	[fill_mode], %r2;
	st.param.u64 	[fill_errors], %rd4;
	st.param.u32 	[fill_check], %r3;
	call.uni 	mrvn_sweep, (fill_buf, fill_n, fill_base, fill_pattern, fill_mode, fill_errors, fill_check);
	}
	ret;
}

.visible .entry mrvn_check(
	.param .u64 mrvn_check_buf,
	.param .u64 mrvn_check_n,
	.param .u64 mrvn_check_base,
	.param .u32 mrvn_check_pattern,
	.param .u32 mrvn_check_mode,
	.param .u64 mrvn_check_errors
)
{
	.reg .b32 	%r<4>;
	.reg .b64 	%rd<5>;

	ld.param.u64 	%rd1, [mrvn_check_buf];
	ld.param.u64 	%rd2, [mrvn_check_n];
	ld.param.u64 	%rd3, [mrvn_check_base];
	ld.param.u32 	%r1, [mrvn_check_pattern];
	ld.param.u32 	%r2, [mrvn_check_mode];
	ld.param.u64 	%rd4, [mrvn_check_errors];
	cvta.to.global.u64 	%rd1, %rd1;
	cvta.to.global.u64 	%rd4, %rd4;
	mov.u32 	%r3, 1;
	{
	.param .u64 check_buf;
	.param .u64 check_n;
	.param .u64 check_base;
	.param .u32 check_pattern;
	.param .u32 check_mode;
	.param .u64 check_errors;
	.param .u32 check_check;
	st.param.u64 	[check_buf], %rd1;
	st.param.u64 	[check_n], %rd2;
	st.param.u64 	[check_base], %rd3;
	st.param.u32 	[check_pattern], %r1;
	st.param.u32 	[check_mode], %r2;
	st.param.u64 	[check_errors], %rd4;
	st.param.u32 	[check_check], %r3;
	call.uni 	mrvn_sweep, (check_buf, check_n, check_base, check_pattern, check_mode, check_errors, check_check);
	}
	ret;
}

.visible .entry mrvn_burn(
	.param .u64 mrvn_burn_out,
	.param .u32 mrvn_burn_iters
)
{
	.reg .pred 	%p<2>;
	.reg .b32 	%r<8>;
	.reg .f32 	%f<20>;
	.reg .b64 	%rd<4>;

	ld.param.u64 	%rd1, [mrvn_burn_out];
	ld.param.u32 	%r1, [mrvn_burn_iters];
	cvta.to.global.u64 	%rd1, %rd1;
	mov.u32 	%r2, %ctaid.x;
	mov.u32 	%r3, %ntid.x;
	mov.u32 	%r4, %tid.x;
	mad.lo.u32 	%r5, %r2, %r3, %r4;
	cvt.rn.f32.u32 	%f1, %r5;
	mul.rn.f32 	%f1, %f1, 0f33800000;
	add.rn.f32 	%f2, %f1, 0f3F000000;
	add.rn.f32 	%f3, %f1, 0f3F100000;
	add.rn.f32 	%f4, %f1, 0f3F200000;
	add.rn.f32 	%f5, %f1, 0f3F300000;
	add.rn.f32 	%f6, %f1, 0f3F400000;
	add.rn.f32 	%f7, %f1, 0f3F500000;
	add.rn.f32 	%f8, %f1, 0f3F600000;
	add.rn.f32 	%f9, %f1, 0f3F700000;
	mov.u32 	%r6, 0;
BURN_LOOP:
	setp.ge.u32 	%p1, %r6, %r1;
	@%p1 bra 	BURN_DONE;
	fma.rn.f32 	%f2, %f2, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f3, %f3, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f4, %f4, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f5, %f5, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f6, %f6, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f7, %f7, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f8, %f8, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f9, %f9, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f2, %f2, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f3, %f3, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f4, %f4, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f5, %f5, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f6, %f6, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f7, %f7, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f8, %f8, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f9, %f9, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f2, %f2, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f3, %f3, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f4, %f4, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f5, %f5, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f6, %f6, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f7, %f7, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f8, %f8, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f9, %f9, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f2, %f2, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f3, %f3, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f4, %f4, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f5, %f5, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f6, %f6, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f7, %f7, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f8, %f8, 0f3F7FFFFE, 0f33D6BF95;
	fma.rn.f32 	%f9, %f9, 0f3F7FFFFE, 0f33D6BF95;
	add.u32 	%r6, %r6, 1;
	bra.uni 	BURN_LOOP;
BURN_DONE:
	add.rn.f32 	%f10, %f2, %f3;
	add.rn.f32 	%f11, %f4, %f5;
	add.rn.f32 	%f12, %f10, %f11;
	add.rn.f32 	%f13, %f6, %f7;
	add.rn.f32 	%f14, %f8, %f9;
	add.rn.f32 	%f15, %f13, %f14;
	add.rn.f32 	%f16, %f12, %f15;
	mul.wide.u32 	%rd2, %r5, 4;
	add.u64 	%rd3, %rd1, %rd2;
	st.global.f32 	[%rd3], %f16;
	ret;
}
)ptx";

namespace {

// Bytes in a MiB: free VRAM is reported in it, and the usable amount is rounded down to a multiple
// of it.
constexpr std::uint64_t kMib = 1'048'576;

}  // namespace

// Scales the loop count so that one launch takes about 0.05 s, by at most four times either way
// per call, then keeps it between 1 and kMaxBurnIters. Example: 1000 iterations taking 0.1 s give
// a factor of 0.5 and so 500. Taking 0.001 s gives a factor of 50, which is clamped to 4, so 4000.
std::uint32_t adapt_burn_iters(std::uint32_t iters, double seconds) {
  // A zero or negative duration counts as 1e-6 s, which clamps to the factor 4.
  const double factor = std::clamp(0.05 / std::max(seconds, 1e-6), 0.25, 4.0);
  double next = std::round(static_cast<double>(iters) * factor);
  // A NaN product fails the comparison and becomes 0, which turns into 1 below. The double is
  // capped before the cast so that the conversion stays in range.
  if (!(next > 0.0)) next = 0.0;
  next = std::min(next, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
  auto result = static_cast<std::uint32_t>(next);
  if (result == 0) result = 1;
  return std::min(result, kMaxBurnIters);
}

// CUuuid's 16 bytes as 32 lower-case hex digits, grouped 8-4-4-4-12 after "GPU-". This is the form
// compared case-insensitively against the requested UUID.
std::string format_cuda_uuid(const CUuuid& uuid) {
  const std::string hex =
      text::hex_lower(std::span(reinterpret_cast<const unsigned char*>(uuid.bytes), sizeof uuid.bytes));
  return "GPU-" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
         "-" + hex.substr(20, 12);
}

// Frees chunks, counter, burn output and module, then releases the primary context. Zero and null
// members are skipped, because the opening resets them when an allocation or load fails. The
// context is released only when retained_ is set.
CudaTestSession::~CudaTestSession() {
  const auto& d = *driver_;
  for (const auto& [address, size] : chunks_) d.mem_free(address);
  if (counter_ != 0) d.mem_free(counter_);
  if (burn_out_ != 0) d.mem_free(burn_out_);
  if (module_ != nullptr) d.module_unload(module_);
  if (retained_) d.primary_ctx_release(device_);
}

// Turns a driver result into the error text that cuda_check builds from the result and `label`.
std::expected<void, std::string> CudaTestSession::check(CUresult rc, std::string_view label) const {
  return gpu::cuda_check(*driver_, rc, label);
}

// A one-dimensional grid of `blocks` blocks of kThreadsPerBlock threads, with no dynamic shared
// memory, on the default stream, so the launches run in the order they are issued.
std::expected<void, std::string> CudaTestSession::launch(CUfunction fn, unsigned int blocks, void** params) const {
  return check(driver_->launch_kernel(fn, blocks, 1, 1, kThreadsPerBlock, 1, 1, 0, nullptr, params, nullptr),
               "cuLaunchKernel");
}

// The sum of the chunk sizes; zero in burn mode, where no chunks are allocated.
std::uint64_t CudaTestSession::tested_bytes() const {
  std::uint64_t total = 0;
  for (const auto& chunk : chunks_) total += chunk.second;
  return total;
}

// Returns the number of words that differ after the pattern is written to every chunk and read
// back. Mode 0 writes `pattern` itself; any other mode writes the index-mixed value.
std::expected<std::uint64_t, std::string> CudaTestSession::memory_pass(std::uint32_t mode, std::uint32_t pattern) {
  const auto& d = *driver_;
  // Two 32-bit zeros clear the 8-byte counter that the check kernel adds to.
  if (auto r = check(d.memset_d32(counter_, 0, 2), "cuMemsetD32"); !r) return std::unexpected(r.error());
  const unsigned int blocks = sm_count_ * kPatternBlocksPerSm;
  // Every chunk is filled before any is checked. All launches queue on the default stream, and
  // only the synchronize below waits for them.
  for (const bool checking : {false, true}) {
    // `base` restarts at 0 in each pass and grows by each chunk's word count, so the check pass
    // recomputes exactly the values the fill pass wrote. Example: chunks of 8 MiB and 4 MiB hold
    // 2,097,152 and 1,048,576 words, so the second chunk's first word has the index 2,097,152.
    std::uint64_t base = 0;
    for (const auto& [address, size] : chunks_) {
      CUdeviceptr buffer = address;
      std::uint64_t words = size / 4;
      std::uint32_t p = pattern;
      std::uint32_t m = mode;
      CUdeviceptr errors = counter_;
      // The driver reads each argument through these addresses. mrvn_fill takes five parameters,
      // so its launches use only the first five.
      std::array<void*, 6> params{&buffer, &words, &base, &p, &m, &errors};
      if (auto r = launch(checking ? check_ : fill_, blocks, params.data()); !r) return std::unexpected(r.error());
      base += words;
    }
  }
  // Errors raised while the queued kernels run are reported by this synchronize rather than by the
  // launches.
  if (auto r = check(d.ctx_synchronize(), "cuCtxSynchronize"); !r) return std::unexpected(r.error());
  std::uint64_t mismatches = 0;
  if (auto r = check(d.memcpy_dtoh(&mismatches, counter_, sizeof mismatches), "cuMemcpyDtoH"); !r) {
    return std::unexpected(r.error());
  }
  return mismatches;
}

// Repeats burn launches until `duration` has passed on the session clock. It waits for each launch
// so that the launch's time feeds adapt_burn_iters. The last launch can run past the duration by
// up to one launch's time.
std::expected<void, std::string> CudaTestSession::burn(std::chrono::nanoseconds duration) {
  const auto start = rt::now(clock_);
  while (rt::now(clock_) - start < duration) {
    const auto launched = rt::now(clock_);
    CUdeviceptr out = burn_out_;
    std::uint32_t iters = burn_iters_;
    std::array<void*, 2> params{&out, &iters};
    if (auto r = launch(burn_, burn_blocks_, params.data()); !r) return r;
    if (auto r = check(driver_->ctx_synchronize(), "cuCtxSynchronize"); !r) return r;
    burn_iters_ = adapt_burn_iters(burn_iters_, std::chrono::duration<double>(rt::now(clock_) - launched).count());
  }
  return {};
}

std::expected<std::unique_ptr<CudaTestSession>, std::string> open_cuda_test_session(gpu::CudaDriverPtr driver,
                                                                                     std::string_view gpu_uuid,
                                                                                     bool burn_mode,
                                                                                     rt::ClockPtr clock) {
  const auto& d = *driver;
  // Every early return below destroys the session, and its destructor frees whatever had been
  // acquired up to that point.
  std::unique_ptr<CudaTestSession> s(new CudaTestSession(driver, std::move(clock)));
  int count = 0;
  if (auto r = s->check(d.device_get_count(&count), "cuDeviceGetCount"); !r) return std::unexpected(r.error());
  bool found = false;
  // Devices whose handle or UUID cannot be read are skipped, and the first device that matches
  // wins.
  for (int ordinal = 0; ordinal < count && !found; ++ordinal) {
    CUdevice device = 0;
    if (d.device_get(&device, ordinal) != CUDA_SUCCESS) continue;
    CUuuid uuid{};
    if (d.device_get_uuid(&uuid, device) != CUDA_SUCCESS) continue;
    if (text::equals_ignore_ascii_case(format_cuda_uuid(uuid), gpu_uuid)) {
      s->device_ = device;
      found = true;
    }
  }
  if (!found) return std::unexpected("no CUDA device matches " + std::string(gpu_uuid));

  CUcontext context = nullptr;
  if (auto r = s->check(d.primary_ctx_retain(&context, s->device_), "cuDevicePrimaryCtxRetain"); !r) {
    return std::unexpected(r.error());
  }
  s->retained_ = true;
  if (auto r = s->check(d.ctx_set_current(context), "cuCtxSetCurrent"); !r) return std::unexpected(r.error());
  // The results of these three limit settings are not checked.
  d.ctx_set_limit(CU_LIMIT_STACK_SIZE, 256);
  d.ctx_set_limit(CU_LIMIT_PRINTF_FIFO_SIZE, 4096);
  d.ctx_set_limit(CU_LIMIT_MALLOC_HEAP_SIZE, 4096);

  // The JIT writes its error text into this 4 KiB buffer. On failure the whole buffer is read,
  // trailing NULs are dropped and whitespace is trimmed before the text is appended to the error.
  std::array<char, 4096> log{};
  std::array<CUjit_option, 2> options{CU_JIT_ERROR_LOG_BUFFER, CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES};
  std::array<void*, 2> values{log.data(), reinterpret_cast<void*>(static_cast<std::uintptr_t>(log.size()))};
  if (auto r = s->check(d.module_load_data_ex(&s->module_, kStressKernelsPtx, 2, options.data(), values.data()),
                        "cuModuleLoadDataEx");
      !r) {
    // Reset so that the destructor does not unload a module that never loaded.
    s->module_ = nullptr;
    std::string text = text::to_valid_utf8(std::string_view(log.data(), log.size()));
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return std::unexpected(r.error() + ": " + std::string(text::trim_unicode(text)));
  }
  // Each name is looked up in the loaded module; a name that is missing fails the open.
  const std::array<std::pair<const char*, CUfunction*>, 3> functions{
      {{"mrvn_fill", &s->fill_}, {"mrvn_check", &s->check_}, {"mrvn_burn", &s->burn_}}};
  for (const auto& [name, slot] : functions) {
    if (auto r = s->check(d.module_get_function(slot, s->module_, name), "cuModuleGetFunction"); !r) {
      return std::unexpected(r.error());
    }
  }
  int sm = 0;
  if (auto r = s->check(d.device_get_attribute(&sm, CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT, s->device_),
                        "cuDeviceGetAttribute");
      !r) {
    return std::unexpected(r.error());
  }
  // Fewer than 2 reported multiprocessors, including 0 or a negative value, count as 1.
  s->sm_count_ = sm >= 2 ? static_cast<unsigned int>(sm) : 1;
  s->burn_blocks_ = s->sm_count_ * kBurnBlocksPerSm;
  // In burn mode, a grid of 262,144 blocks or more is refused before its output buffer is
  // allocated.
  if (burn_mode && s->burn_blocks_ >= 262'144) {
    return std::unexpected(std::string("burn-in buffers exceed GPU_BURN_IN_VRAM_MIB"));
  }
  // One float per burn thread, burn_blocks_ × kThreadsPerBlock × 4 bytes, which mrvn_burn's final
  // store fills.
  if (auto r = s->check(d.mem_alloc(&s->burn_out_, std::size_t{s->burn_blocks_} * kThreadsPerBlock * 4), "cuMemAlloc");
      !r) {
    s->burn_out_ = 0;
    return std::unexpected(r.error());
  }
  if (auto r = s->check(d.mem_alloc(&s->counter_, 8), "cuMemAlloc"); !r) {
    s->counter_ = 0;
    return std::unexpected(r.error());
  }
  // Burn mode allocates no chunks, so a memory pass would launch nothing and report 0 mismatches.
  if (burn_mode) return s;

  std::size_t free = 0;
  std::size_t total = 0;
  if (auto r = s->check(d.mem_get_info(&free, &total), "cuMemGetInfo"); !r) return std::unexpected(r.error());
  // kReservedVram of the free memory is left unallocated. When less than kMinChunk remains, the
  // open fails and reports the free VRAM in whole MiB.
  std::uint64_t usable = free > kReservedVram ? free - kReservedVram : 0;
  if (usable < kMinChunk) {
    return std::unexpected("only " + std::to_string(free / kMib) + " MiB of VRAM free — too little to test");
  }
  usable -= usable % kMib;
  std::uint64_t cap = kMaxChunk;
  std::string last_error;
  // Allocates chunks of at most `cap` until less than kMinChunk remains. Each failure halves cap,
  // and a failure at a cap of kMinChunk or less stops the loop. Example: with usable at 1.5 × cap
  // and the first cap-sized allocation succeeding, the next request is the remaining half cap.
  while (usable >= kMinChunk) {
    const std::uint64_t size = std::min(usable, cap);
    CUdeviceptr address = 0;
    if (auto r = s->check(d.mem_alloc(&address, size), "cuMemAlloc")) {
      s->chunks_.emplace_back(address, size);
      usable -= size;
    } else {
      last_error = std::move(r.error());
      if (cap <= kMinChunk) break;
      cap /= 2;
    }
  }
  // Fails only when not a single chunk was allocated, and then with the last driver error.
  if (s->chunks_.empty()) return std::unexpected(std::move(last_error));
  return s;
}

// Loads the driver first; its error, or the session's, passes through as text.
std::expected<GpuTestSessionPtr, std::string> open_gpu_test_session(std::string_view gpu_uuid, bool burn_mode,
                                                                   rt::ClockPtr clock) {
  auto driver = gpu::cuda_driver();
  if (!driver) return std::unexpected(std::move(driver.error()));
  auto session = open_cuda_test_session(std::move(*driver), gpu_uuid, burn_mode, std::move(clock));
  if (!session) return std::unexpected(std::move(session.error()));
  return GpuTestSessionPtr(std::move(*session));
}

}  // namespace mrvn::gpu_reintegration
