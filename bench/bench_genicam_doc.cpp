// Parsing a generated register description of 2000 features and reading
// every Integer of it once: documents per second and reads per second.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "genicam_parser/igenicam_doc.h"
#include "genicam_parser/iinteger.h"
#include "genicam_parser/log_sink.h"

namespace {

// These four counts drive both the category listings and the node loops in make_document, so
// changing one here keeps the two in step.
constexpr int k_plain_integers = 1000;
constexpr int k_linked_integers = 500;
constexpr int k_floats = 300;
constexpr int k_booleans = 200;
constexpr int k_features = k_plain_integers + k_linked_integers + k_floats + k_booleans;
// The total covers only the four generated groups; the Limit node and the categories come on top
// of it.
static_assert(k_features == 2000);

// Integers with constant bounds, integers that read them through pValue with
// linked bounds and an availability flag, floats and booleans, grouped in
// categories below Root: the shapes a device document is made of.
std::string make_document()
{
    std::string xml = "<RegisterDescription ModelName=\"Bench\" VendorName=\"Brumo\">";
    xml += "<Category Name=\"Root\"><pFeature>Integers</pFeature><pFeature>Linked</pFeature>"
           "<pFeature>Floats</pFeature><pFeature>Booleans</pFeature></Category>";
    // Appends one category whose entries are the prefix plus 0 to count - 1. The prefix and count
    // must match the loop that later emits those nodes, or the category would name features that
    // do not exist.
    const auto category = [&](const char* name, const char* prefix, int count) {
        xml += fmt::format("<Category Name=\"{}\">", name);
        for (int i = 0; i < count; ++i)
            xml += fmt::format("<pFeature>{}{}</pFeature>", prefix, i);
        xml += "</Category>";
    };
    category("Integers", "Int", k_plain_integers);
    category("Linked", "IntView", k_linked_integers);
    category("Floats", "Float", k_floats);
    category("Booleans", "Flag", k_booleans);
    // One shared node that every IntView names as its pMax. The largest value behind a view is
    // 499, well below 4096.
    xml += "<Integer Name=\"Limit\"><Value>4096</Value></Integer>";
    for (int i = 0; i < k_plain_integers; ++i)
        xml += fmt::format("<Integer Name=\"Int{}\"><DisplayName>Integer {}</DisplayName><Value>{}</Value>"
                           "<Min>0</Min><Max>65535</Max><Inc>1</Inc></Integer>",
                           i, i, i);
    // The modulo spreads 500 views over 200 flags, so a flag serves two or three views: IntView450
    // takes its value from Int450 and its availability from Flag50. This needs at least as many
    // plain integers as linked ones.
    for (int i = 0; i < k_linked_integers; ++i)
        xml += fmt::format(
            "<Integer Name=\"IntView{}\"><pIsAvailable>Flag{}</pIsAvailable><pValue>Int{}</pValue>"
            "<pMax>Limit</pMax></Integer>",
            i, i % k_booleans, i);
    for (int i = 0; i < k_floats; ++i)
        xml += fmt::format("<Float Name=\"Float{}\"><Value>{}.5</Value><Min>0</Min><Max>1000</Max></Float>",
                           i, i);
    // Every flag is true, because read_all treats an Integer that cannot be read as an error.
    for (int i = 0; i < k_booleans; ++i)
        xml += fmt::format("<Boolean Name=\"Flag{}\"><Value>true</Value></Boolean>", i);
    xml += "</RegisterDescription>";
    return xml;
}

const std::string& document_text()
{
    // Built on the first call and shared afterwards. The benchmarks call this before their timed
    // loops, so generating the text is not measured.
    static const std::string text = make_document();
    return text;
}

// The result holds plain pointers into the document, so callers keep the document alive for as
// long as they use the vector.
std::vector<GenICam::IInteger*> integers_of(GenICam::IGenICamDoc& document)
{
    std::vector<GenICam::IInteger*> integers;
    document.for_each_node([&](GenICam::INode* node) {
        // The type check is what justifies the unchecked downcast on the next line.
        if (node->node_type() == GenICam::NodeType_t::Integer)
            integers.push_back(static_cast<GenICam::IInteger*>(node));
    });
    return integers;
}

void quiet_library_log()
{
    GenICam::set_log_sink(nullptr, [](int) { return false; });
}

// Returns the sum so that callers can hand it to DoNotOptimize, which keeps the reads from being
// discarded. A failed read marks the benchmark as an error and returns the partial sum.
std::int64_t read_all(const std::vector<GenICam::IInteger*>& integers, benchmark::State& state)
{
    std::int64_t sum = 0;
    for (auto* node : integers) {
        const auto value = node->get_val(0);
        if (!value) {
            state.SkipWithError("an Integer of the generated document failed to read");
            return sum;
        }
        sum += *value;
    }
    return sum;
}

void BM_ParseDocument(benchmark::State& state)
{
    quiet_library_log();
    const auto& text = document_text();
    for (auto _ : state) {
        // The document dies at the end of each iteration, so its destruction is timed along with
        // the parse.
        auto document = GenICam::create_genicam_doc(text, 0);
        benchmark::DoNotOptimize(document.get());
    }
    state.counters["documents"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseDocument)->Unit(benchmark::kMillisecond);

void BM_ReadEveryInteger(benchmark::State& state)
{
    quiet_library_log();
    // Parsing and collecting the nodes happen once, before the loop, leaving only the reads in the
    // measured time.
    auto document = GenICam::create_genicam_doc(document_text(), 0);
    const auto integers = integers_of(*document);
    for (auto _ : state)
        benchmark::DoNotOptimize(read_all(integers, state));
    state.counters["reads"] = benchmark::Counter(static_cast<double>(state.iterations() * integers.size()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadEveryInteger)->Unit(benchmark::kMicrosecond);

// Both together, as a device open does it once.
void BM_ParseAndReadEveryInteger(benchmark::State& state)
{
    quiet_library_log();
    const auto& text = document_text();
    std::size_t reads = 0;
    for (auto _ : state) {
        auto document = GenICam::create_genicam_doc(text, 0);
        // Collected anew for each document, since the pointers belong to that one; the walk over
        // the nodes is therefore part of the time.
        const auto integers = integers_of(*document);
        benchmark::DoNotOptimize(read_all(integers, state));
        reads += integers.size();
    }
    state.counters["documents"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["reads"] = benchmark::Counter(static_cast<double>(reads), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseAndReadEveryInteger)->Unit(benchmark::kMillisecond);

// A chain of integers whose pIsImplemented and pIsAvailable both name the
// next one: each access check evaluates two links per level, so the cost
// of one read shows whether links that meet again are evaluated once.
void BM_ReadThroughDoubledAccessChain(benchmark::State& state)
{
    quiet_library_log();
    const int length = static_cast<int>(state.range(0));
    std::string xml = "<RegisterDescription ModelName=\"Bench\" VendorName=\"Brumo\">";
    for (int i = 0; i < length; ++i) {
        // The last gate names itself, so no link points to a missing node: with length 30, Gate28
        // links to Gate29 and Gate29 to Gate29. If each link were followed separately, the work
        // would double per level, reaching Gate29 along 2^29 = 536870912 paths.
        const int next = i + 1 < length ? i + 1 : i;
        xml += fmt::format("<Integer Name=\"Gate{}\"><pIsImplemented>Gate{}</pIsImplemented>"
                           "<pIsAvailable>Gate{}</pIsAvailable><Value>1</Value></Integer>",
                           i, next, next);
    }
    xml += "</RegisterDescription>";
    auto document = GenICam::create_genicam_doc(xml, 0);
    // Needs a length of at least 1, as Gate0 would not exist otherwise.
    auto* head = static_cast<GenICam::IInteger*>(document->find_node("Gate0"));
    for (auto _ : state)
        benchmark::DoNotOptimize(head->get_val(0));
}
BENCHMARK(BM_ReadThroughDoubledAccessChain)->Arg(30)->Unit(benchmark::kMicrosecond);

} // namespace
