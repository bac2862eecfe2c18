// Reading a settings file as the service does at its start (open, read,
// parse into the store's document), per MiB of file, for files of 1, 4 and
// 16 MiB (the reader's bound) in three shapes: an array of empty objects,
// the shape whose read once grew with the square of its size; values nested
// as deep as the reader accepts; and an object of device settings as the
// service writes them. The time per MiB stays flat across the sizes when
// the read is linear.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "gds_helper/impl/json_file.h"
#include "gds_helper/property_store_json_rw.h"
#include "smoke_window.h"

namespace {

constexpr std::size_t k_mib = std::size_t{1} << 20;

// Blanks after the closing bracket fill the text to exactly `bytes`.
std::string fill_to(std::string text, std::size_t bytes)
{
    text.append(bytes - text.size(), '\n');
    return text;
}

// Elements of `element` in one array, as many as fit in `bytes`.
std::string array_of(std::string_view element, std::size_t bytes)
{
    std::string text = "[";
    while (text.size() + 2 * (element.size() + 1) + 1 <= bytes) {
        text += element;
        text += ',';
    }
    text += element;
    text += ']';
    return fill_to(std::move(text), bytes);
}

std::string empty_objects(std::size_t bytes)
{
    return array_of("{}", bytes);
}

// Each element nests objects down to the deepest level the reader accepts.
std::string deep_nesting(std::size_t bytes)
{
    const std::size_t levels = gds_helper::impl::k_max_json_depth - 1;   // the array is the first
    std::string element;
    for (std::size_t i = 0; i < levels; ++i)
        element += R"({"level":)";
    element += "0";
    element.append(levels, '}');
    return array_of(element, bytes);
}

// Members as the service writes them: a few scalars per device, indented.
std::string device_settings(std::size_t bytes)
{
    std::string text = "{";
    for (std::size_t n = 0;; ++n) {
        const auto member = fmt::format(
            "\n    \"device_{:06}\": {{\n        \"ExposureTime\": {}.5,\n        \"Gain\": {},\n"
            "        \"PixelFormat\": \"BayerRG8\",\n        \"ReverseX\": true\n    }}",
            n, 1000 + n, n % 48);
        if (text.size() + member.size() + 3 > bytes)
            break;
        if (n > 0)
            text += ',';
        text += member;
    }
    text += "\n}";
    return fill_to(std::move(text), bytes);
}

class settings_file {
public:
    explicit settings_file(const std::string& text)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "brumo-bench-settings-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        m_dir = pattern;
        std::ofstream(path(), std::ios::binary) << text;
    }
    settings_file(const settings_file&) = delete;
    settings_file& operator=(const settings_file&) = delete;
    ~settings_file()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    std::filesystem::path path() const { return m_dir / "settings.json"; }

private:
    std::filesystem::path m_dir;
};

void read_settings(benchmark::State& state, const std::function<std::string(std::size_t)>& make)
{
    const auto bytes = static_cast<std::size_t>(state.range(0)) * k_mib;
    const settings_file file(make(bytes));
    for (auto _ : state) {
        auto store = gds_helper::property_store_json_rw::open(file.path());
        if (!store) {
            state.SkipWithError("the settings file was refused");
            return;
        }
        benchmark::DoNotOptimize(store);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
    // Seconds per MiB: the figure that stays flat when the read is linear.
    state.counters["s_per_MiB"] = benchmark::Counter(static_cast<double>(state.range(0)),
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

// 16 MiB is the reader's bound; a smoke run reads the smallest size only.
void sizes(benchmark::internal::Benchmark* bench)
{
    bench->Arg(1);
    if (bench_support::smoke_run())
        return;
    bench->Arg(4)->Arg(16);
}

void BM_SettingsReadEmptyObjects(benchmark::State& state)
{
    read_settings(state, empty_objects);
}
BENCHMARK(BM_SettingsReadEmptyObjects)->Apply(sizes)->Unit(benchmark::kMillisecond);

void BM_SettingsReadDeepNesting(benchmark::State& state)
{
    read_settings(state, deep_nesting);
}
BENCHMARK(BM_SettingsReadDeepNesting)->Apply(sizes)->Unit(benchmark::kMillisecond);

void BM_SettingsReadDeviceSettings(benchmark::State& state)
{
    read_settings(state, device_settings);
}
BENCHMARK(BM_SettingsReadDeviceSettings)->Apply(sizes)->Unit(benchmark::kMillisecond);

} // namespace
