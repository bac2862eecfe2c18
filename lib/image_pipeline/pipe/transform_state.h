#pragma once
// The per-stream context of the image pipeline: the cached step for the
// last frame's format and size, the kernel sets allowed by the feature mask
// in force, the handle on the worker pool, the scratch arena the steps take
// their images from, and the work context that carries gamma tables, PWL
// tables and tone-mapping state from frame to frame. Used by one thread at
// a time (a stream's); holds no lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "image_pipeline/img/img_descriptor.h"
#include "image_pipeline/kernels/pwl_float.h"
#include "image_pipeline/pipe/function_set_list.h"
#include "image_pipeline/pipe/pipe_params.h"
#include "image_pipeline/pipe/scratch_arena.h"
#include "image_pipeline/pipe/transform_step.h"
#include "image_pipeline/pipe/work_context.h"
#include "image_pipeline/pipe/work_pool_ref.h"

namespace img_pipe {

struct pipe_create_params {
    std::uint64_t max_concurrency = 0;
    bool max_concurrency_given = false;
    parallel_pixkit::worker_thread_pool* work_pool = nullptr;
    bool use_work_pool = false;
    bool allocate_work_context = false; // at once instead of on first use
};

// How often a state did its expensive things; read by tests and benchmarks.
struct transform_state_counters {
    std::uint64_t table_searches = 0;
    std::uint64_t arena_reservations = 0;
    std::uint64_t set_list_builds = 0;
    std::uint64_t lut_builds = 0;
};

class transform_state {
public:
    explicit transform_state(const pipe_create_params& params);
    ~transform_state();
    transform_state(const transform_state&) = delete;
    transform_state& operator=(const transform_state&) = delete;

    // The cached in-place function for a frame of this type, looked up and
    // adopted on a change of FourCC or size; null when the format has no
    // step or its scratch memory could not be had. Brings the kernel sets
    // and the concurrency up to date.
    inplace_step_fn prepare_inplace_step(const img::img_type& type, const pipe_params& params);
    // The same for the source-to-destination entry: a hit needs both types'
    // FourCC and size to match the cached ones.
    conversion_step_fn prepare_step(const img::img_type& dst, const img::img_type& src, const pipe_params& params);
    // Caches `step` for the types and sizes the arena for it; without a step
    // (or when no memory comes) clears the cache and gives the arena back.
    bool adopt_step(const std::optional<transform_step>& step, const img::img_type& dst, const img::img_type& src);
    void update_function_sets(const pipe_params& params);

    work_context& get_work_context();
    // Tables for `gamma`, rebuilt only when it differs from the last one (so
    // never for a value that is not a number).
    const lut_context& get_lut_context(float gamma);
    const img_filter::pwl_lut& get_pwl_lut(float gain_db, const img_filter::pwl_white_balance& white_balance);
    void reset_tonemapping() noexcept;

    // Scratch memory for the running call, 32-byte aligned; null when it
    // does not fit (the steps' estimates make that not happen).
    void* alloc_scratch(std::uint64_t bytes) noexcept;
    std::pair<void*, std::uint64_t> alloc_scratch_with_size(std::uint64_t bytes) noexcept;
    void* alloc_image_buffer(img::fourcc_t fourcc, std::int32_t width, std::int32_t height) noexcept;
    // A descriptor over scratch memory; nullopt when it does not fit.
    std::optional<img::img_descriptor> make_scratch_image(img::fourcc_t fourcc, std::int32_t width,
                                                          std::int32_t height) noexcept;
    std::optional<img::img_descriptor> make_scratch_image(const img::img_type& type) noexcept;
    void reset_scratch() noexcept { m_arena.reset(); }
    // Logs once per state that a step went without its scratch memory.
    void report_scratch_shortage() noexcept;

    void run_striped(parallel_pixkit::func_caller& caller, const img::img_descriptor& dst, const img::img_descriptor& src)
    {
        m_pool.run_striped(caller, dst, src);
    }
    bool can_split() const noexcept { return m_pool.can_split(); }

    std::span<const img_filter::filter_function_set> function_sets() const noexcept;
    std::uint32_t active_feature_mask() const noexcept { return static_cast<std::uint32_t>(m_active_mask); }
    const transform_step& cached_step() const noexcept { return m_step; }
    const img::img_type& cached_dst_type() const noexcept { return m_dst_type; }
    const img::img_type& cached_src_type() const noexcept { return m_src_type; }
    const work_pool_ref& pool() const noexcept { return m_pool; }
    const scratch_arena& arena() const noexcept { return m_arena; }
    bool has_work_context() const noexcept { return m_work_context != nullptr; }
    const transform_state_counters& counters() const noexcept { return m_counters; }

    // Test seam: every operation searches `sets` instead of the list the
    // feature mask gives; nullopt returns to that list. Never set by the
    // shipped code.
    void override_function_sets(std::optional<function_set_list> sets);

private:
    void clear_step() noexcept;

    std::int32_t m_active_mask = 0;
    img::img_type m_dst_type{};
    img::img_type m_src_type{};
    transform_step m_step{};
    work_pool_ref m_pool;
    scratch_arena m_arena;
    std::unique_ptr<work_context> m_work_context;
    std::unique_ptr<function_set_list> m_sets;
    std::optional<function_set_list> m_override_sets;
    transform_state_counters m_counters;
    bool m_scratch_warned = false;
};

void destroy_transform_state(transform_state* state) noexcept;

struct transform_state_deleter {
    void operator()(transform_state* state) const noexcept { destroy_transform_state(state); }
};
using transform_state_ptr = std::unique_ptr<transform_state, transform_state_deleter>;

// Reads the processor's features, loads the outside filter library for them
// (once per process) and makes a state.
transform_state_ptr create_transform_state(const pipe_create_params& params = {});

// The in-place entry: rewrites `frame` in its own format by the step for its
// FourCC; true when a step was found and ran. A frame whose buffer is too
// small for its format, size and pitch is refused before anything runs.
bool transform_pipe(transform_state& state, const img::img_descriptor& frame, const pipe_params& params,
                    transform_result& result);

// Bytes a single-plane frame's descriptor needs in its buffer (its pitch
// included), or -1 when its pitch cannot hold a line; for several planes the
// format's own buffer bytes.
std::int64_t required_buffer_bytes(const img::img_descriptor& frame) noexcept;

} // namespace img_pipe
