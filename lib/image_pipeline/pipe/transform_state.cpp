/*
 * Keeps what a stream reuses from frame to frame and runs its in-place transform. A frame of
 * unchanged format and size reuses the cached step and an arena already sized for it; a change
 * searches the tables and reserves again. The kernel list is rebuilt only when the feature mask
 * changes, and gamma tables only when gamma does. transform_pipe ties this together: it checks the
 * descriptor, prepares the step, runs it and resets the arena, so scratch memory must not be kept
 * beyond one call.
 */
#include "image_pipeline/pipe/transform_state.h"

#include <new>

#include "gds_helper/log.h"
#include "image_pipeline/img/fcc_info.h"
#include "image_pipeline/pipe/conversion_table.h"
#include "image_pipeline/pipe/cpu_features.h"
#include "image_pipeline/pipe/filter_library_registry.h"
#include "image_pipeline/pipe/inplace_transform_table.h"
#include "image_pipeline/profiler/transform_profiler.h"

namespace img_pipe {
namespace {

constexpr int k_log = gds_helper::log::k_category_default;

// Leaves buffer_size out, so frames that differ only in the size of their buffer share one cached
// step.
bool same_shape(const img::img_type& a, const img::img_type& b) noexcept
{
    return a.fourcc == b.fourcc && a.width == b.width && a.height == b.height;
}

// Keeps "no limit given" apart from a given limit of 0, which a plain number could not do.
std::optional<std::uint64_t> given_concurrency(const pipe_create_params& params) noexcept
{
    if (!params.max_concurrency_given)
        return std::nullopt;
    return params.max_concurrency;
}

} // namespace

// The buffer size is worked out from format and dimensions. It can come out as 0 or less, so it
// has to be checked before memory is requested with it.
img::img_type make_img_type(img::fourcc_t fourcc, std::int32_t width, std::int32_t height) noexcept
{
    return {fourcc, width, height, img::calc_buffer_size(fourcc, width, height)};
}

transform_state::transform_state(const pipe_create_params& params)
    : m_pool(params.use_work_pool, params.work_pool, given_concurrency(params))
{
    // Counted once per state and matched by remove_user in the destructor, so the registry knows
    // that this state may hold kernels.
    filter_library_registry::instance().add_user();
    if (params.allocate_work_context)
        get_work_context();
}

transform_state::~transform_state()
{
    // The kernel-set lists go before the libraries they point into may.
    m_sets.reset();
    m_override_sets.reset();
    filter_library_registry::instance().remove_user();
}

inplace_step_fn transform_state::prepare_inplace_step(const img::img_type& frame_type, const pipe_params& params)
{
    const img::img_type type = make_img_type(frame_type.fourcc, frame_type.width, frame_type.height);
    // The null test covers an empty cache and one filled by prepare_step without an in-place
    // function. A second 640x480 frame of the same format skips the search; a 640x482 one does
    // not.
    if (!same_shape(m_dst_type, type) || m_step.inplace == nullptr) {
        ++m_counters.table_searches;
        if (!adopt_step(find_inplace_step(type), type, type))
            return nullptr;
    }
    // Runs on cache hits too, because the feature mask and the concurrency limit can change while
    // the frame type stays the same.
    update_function_sets(params);
    return m_step.inplace;
}

conversion_step_fn transform_state::prepare_step(const img::img_type& dst_type, const img::img_type& src_type,
                                                  const pipe_params& params)
{
    const img::img_type dst = make_img_type(dst_type.fourcc, dst_type.width, dst_type.height);
    const img::img_type src = make_img_type(src_type.fourcc, src_type.width, src_type.height);
    if (!same_shape(m_dst_type, dst) || !same_shape(m_src_type, src) || m_step.conversion == nullptr) {
        ++m_counters.table_searches;
        if (!adopt_step(find_conversion_step(dst, src), dst, src))
            return nullptr;
    }
    update_function_sets(params);
    return m_step.conversion;
}

bool transform_state::adopt_step(const std::optional<transform_step>& step, const img::img_type& dst,
                                 const img::img_type& src)
{
    if (!step) {
        clear_step();
        m_arena.release();
        return false;
    }
    m_step = *step;
    m_dst_type = dst;
    m_src_type = src;
    // Compared before reserve changes the capacity, so the counter rises only when the arena has
    // to be resized.
    if (m_arena.capacity() != step->scratch_bytes)
        ++m_counters.arena_reservations;
    if (m_arena.reserve(step->scratch_bytes))
        return true;
    // The step was cached before its memory was secured. Clearing it makes the next frame search
    // and reserve again, where a cache hit would run the step without scratch memory.
    clear_step();
    report_scratch_shortage();
    return false;
}

void transform_state::clear_step() noexcept
{
    m_step = {};
    m_dst_type = {};
    m_src_type = {};
}

void transform_state::update_function_sets(const pipe_params& params)
{
    // A negative limit from a caller means nothing sensible: treat it as
    // "no limit given".
    m_pool.set_max_concurrency(params.max_concurrency > 0 ? static_cast<std::uint64_t>(params.max_concurrency) : 0);
    // A mask of 0 from the caller selects the features detected on this processor.
    const std::int32_t mask = params.feature_mask != 0 ? params.feature_mask : static_cast<std::int32_t>(get_cpu_features());
    // The mask starts at 0, so comparing masks is not enough: if the first mask were 0 as well, no
    // list would ever be built.
    if (mask == m_active_mask && m_sets)
        return;
    m_active_mask = mask;
    m_sets = std::make_unique<function_set_list>(build_function_set_list(static_cast<std::uint32_t>(mask)));
    ++m_counters.set_list_builds;
}

// The span points into lists owned by this state and becomes invalid when the list behind it is
// rebuilt or replaced. It is empty until a step has been prepared or an override set.
std::span<const img_filter::filter_function_set> transform_state::function_sets() const noexcept
{
    if (m_override_sets)
        return *m_override_sets;
    if (m_sets)
        return *m_sets;
    return {};
}

void transform_state::override_function_sets(std::optional<function_set_list> sets)
{
    m_override_sets = std::move(sets);
}

work_context& transform_state::get_work_context()
{
    if (!m_work_context)
        m_work_context = std::make_unique<work_context>();
    return *m_work_context;
}

const lut_context& transform_state::get_lut_context(float gamma)
{
    work_context& context = get_work_context();
    if (gamma < context.lut_gamma || gamma > context.lut_gamma) {
        profile_scope section("get_lut_context");
        img_filter::build_gamma_luts(context.luts.tables, gamma);
        // The pair table is derived from the finished 8-bit table, so it has to be built second.
        img_filter::build_gamma_pair_table(context.luts.pairs8, context.luts.tables.lut8);
        context.lut_gamma = gamma;
        ++m_counters.lut_builds;
    }
    return context.luts;
}

// There is one table per state, so the returned reference shows the latest arguments and a later
// call can change what it refers to.
const img_filter::pwl_lut& transform_state::get_pwl_lut(float gain_db, const img_filter::pwl_white_balance& white_balance)
{
    work_context& context = get_work_context();
    img_filter::pwl_lut::update(context.pwl, gain_db, white_balance);
    return context.pwl;
}

void transform_state::reset_tonemapping() noexcept
{
    // Without a work context there is no history to forget, so none is created just to be reset.
    if (m_work_context)
        m_work_context->tonemapping.reset();
}

void* transform_state::alloc_scratch(std::uint64_t bytes) noexcept
{
    return m_arena.allocate(bytes);
}

std::pair<void*, std::uint64_t> transform_state::alloc_scratch_with_size(std::uint64_t bytes) noexcept
{
    return m_arena.allocate_with_size(bytes);
}

void* transform_state::alloc_image_buffer(img::fourcc_t fourcc, std::int32_t width, std::int32_t height) noexcept
{
    const std::int32_t bytes = img::calc_buffer_size(fourcc, width, height);
    // Must come before the cast: -1 would turn into 18446744073709551615 bytes.
    if (bytes <= 0)
        return nullptr;
    return m_arena.allocate(static_cast<std::uint64_t>(bytes));
}

std::optional<img::img_descriptor> transform_state::make_scratch_image(img::fourcc_t fourcc, std::int32_t width,
                                                                       std::int32_t height) noexcept
{
    return make_scratch_image(make_img_type(fourcc, width, height));
}

std::optional<img::img_descriptor> transform_state::make_scratch_image(const img::img_type& type) noexcept
{
    // Refuses sizes of 0 or less before they are cast to unsigned. Nothing is logged here; the
    // caller decides whether to report the shortage.
    if (type.buffer_size <= 0)
        return std::nullopt;
    void* memory = m_arena.allocate(static_cast<std::uint64_t>(type.buffer_size));
    if (memory == nullptr)
        return std::nullopt;
    return img::make_img_descriptor(type, memory);
}

void transform_state::report_scratch_shortage() noexcept
{
    // The flag is never cleared, so a stream that runs short on each frame does not flood the log.
    if (m_scratch_warned)
        return;
    m_scratch_warned = true;
    BRUMO_LOG(spdlog::level::warn, k_log, "The image transform got no scratch memory; frames pass unprocessed.");
}

void destroy_transform_state(transform_state* state) noexcept
{
    delete state;
}

transform_state_ptr create_transform_state(const pipe_create_params& params)
{
    const std::uint32_t features = get_cpu_features();
    load_filter_libraries(features);
    return transform_state_ptr(new transform_state(params));
}

std::int64_t required_buffer_bytes(const img::img_descriptor& frame) noexcept
{
    const img::fcc_info info = img::get_fcc_info(frame.fourcc);
    const std::int64_t own = img::calc_buffer_size(frame.fourcc, frame.width, frame.height);
    if (info.plane_count > 1)
        return own;
    const std::int64_t line = img::bytes_per_line(info, frame.width);
    const std::int64_t pitch = frame.planes[0].pitch;
    // Also turns away a negative pitch, so frames stored bottom-up in that way are refused.
    if (pitch < line)
        return -1;
    // With no lines the formula below would multiply the pitch by a negative number.
    if (frame.height <= 0)
        return own;
    // The last line needs no padding after it. A Y800 frame of 640x480 with a pitch of 704 needs
    // 704 * 479 + 640 = 337856 bytes, more than the 307200 of the format itself. The sum is done
    // in 64 bits so that large pitches do not overflow.
    return std::max(own, pitch * (frame.height - 1) + line);
}

bool transform_pipe(transform_state& state, const img::img_descriptor& frame, const pipe_params& params,
                    transform_result& result)
{
    profile_scope section("transform_pipe");
    // A descriptor that promises more memory than it has would send every
    // kernel past the end of the buffer.
    const std::int64_t needed = required_buffer_bytes(frame);
    if (frame.width <= 0 || frame.height <= 0 || frame.planes[0].data == nullptr || needed < 0
        || frame.buffer_size < needed)
        return false;
    const inplace_step_fn step = state.prepare_inplace_step(frame.type(), params);
    if (step != nullptr)
        step(state, frame, params, result);
    // Done whether or not a step ran, so the next frame starts with the whole arena. Images the
    // step made in scratch memory are no longer valid after this.
    state.reset_scratch();
    return step != nullptr;
}

} // namespace img_pipe
