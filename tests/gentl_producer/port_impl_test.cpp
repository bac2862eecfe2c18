/*
 * Checks how a port answers GenTL port calls: port info, the URL list, URL info, register reads
 * and stacked access. One test port builds its GenICam document and register map on demand and
 * counts the builds, so a test can tell which calls trigger one. The other is handed ready URL
 * records and serves a fixed memory block, with switches for short reads and failing lists.
 * GoogleTest creates a new fixture for each test and table row, so build counts start at zero. The
 * register offsets in the tests depend on the order in which the first port adds its features.
 */
#include "gentl_producer/PortImpl.h"
#include "gentl_producer/VirtualPortImpl.h"

#include <array>
#include <atomic>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "genicam_generator/local_url.h"
#include "genicam_generator/schema_check.h"

namespace {

using namespace GenTL;
using namespace GenTL::Producer;

// The same value goes to the port's constructor and into the addresses the tests read, so offsets
// such as +20 stay correct if the constant changes.
constexpr std::uint64_t k_port_base = VirtualPortImpl::k_interface_registers;

// An interface-like module port: two features and a register whose getter fails.
class counting_module_port final : public VirtualPortImpl {
public:
    // These strings are the expected answers in k_port_info_cases, so the two must change
    // together. "InterfacePort" is also the file name part of the URL checked in
    // FirstReadBuildsTheDocumentTheUrlNames.
    counting_module_port()
        : VirtualPortImpl(
              "if0", PortInfo{"Maker", "Model", "Custom", "1.5", "InterfacePort", PortModule::TLInterface},
              genicam_fixup::reference_row::gentl_interface, k_port_base)
    {
    }

    Util::DocumentIdentity get_document_identity() override { return {"Maker", "Model", "Interface 0"}; }

    // The order of the calls fixes the addresses: 16 bytes for InterfaceID put Failing at +16, and
    // its four bytes put Answer at +20. Adding or reordering features moves the registers that the
    // stacked and threaded tests read by number.
    void build_register_map(Util::GenApiInterfaceBuilder& builder) override
    {
        builds.fetch_add(1);
        builder.add_string_feature("InterfaceID", 16, [](char* buffer, std::size_t size) {
            // The three copied characters bring no terminator, so the zero fill supplies it. The
            // minimum keeps the copy inside a buffer shorter than three bytes.
            std::memset(buffer, 0, size);
            std::memcpy(buffer, "if0", std::min<std::size_t>(size, 3));
            return Error{};
        });
        builder.add_uint32_register("Failing",
                                    [](std::uint32_t&) {
                                        return Error{GC_ERR_IO, "no answer"};
                                    },
                                    {});
        builder.add_uint32_register("Answer",
                                    [](std::uint32_t& v) {
                                        v = 42;
                                        return Error{};
                                    },
                                    {});
    }

    // Atomic so that the count stays exact even if several threads were to enter
    // build_register_map at once, which is the case the eight-thread test looks for.
    std::atomic<int> builds{0};
};

class ModulePortTest : public ::testing::Test {
protected:
    counting_module_port port;
};

// A non-null text selects the string comparison and flag is then ignored; a null text selects the
// flag comparison.
struct port_info_case {
    const char* name;
    PORT_INFO_CMD command;
    INFO_DATATYPE type;
    const char* text;  // STRING answers
    std::uint8_t flag; // BOOL8 answers
};

const port_info_case k_port_info_cases[] = {
    {"id", PORT_INFO_ID, INFO_DATATYPE_STRING, "if0", 0},
    {"vendor", PORT_INFO_VENDOR, INFO_DATATYPE_STRING, "Maker", 0},
    {"model", PORT_INFO_MODEL, INFO_DATATYPE_STRING, "Model", 0},
    {"tl_type", PORT_INFO_TLTYPE, INFO_DATATYPE_STRING, "Custom", 0},
    {"module", PORT_INFO_MODULE, INFO_DATATYPE_STRING, "TLInterface", 0},
    {"little_endian", PORT_INFO_LITTLE_ENDIAN, INFO_DATATYPE_BOOL8, nullptr, 1},
    {"big_endian", PORT_INFO_BIG_ENDIAN, INFO_DATATYPE_BOOL8, nullptr, 0},
    {"access_read", PORT_INFO_ACCESS_READ, INFO_DATATYPE_BOOL8, nullptr, 1},
    {"access_write", PORT_INFO_ACCESS_WRITE, INFO_DATATYPE_BOOL8, nullptr, 1},
    {"access_na", PORT_INFO_ACCESS_NA, INFO_DATATYPE_BOOL8, nullptr, 0},
    {"access_ni", PORT_INFO_ACCESS_NI, INFO_DATATYPE_BOOL8, nullptr, 0},
    {"version", PORT_INFO_VERSION, INFO_DATATYPE_STRING, "1.5", 0},
    {"port_name", PORT_INFO_PORTNAME, INFO_DATATYPE_STRING, "InterfacePort", 0},
};

class ModulePortInfo : public ModulePortTest, public ::testing::WithParamInterface<port_info_case> {};

// These answers come from the data given to the constructor, so asking for them must leave the
// build count at zero.
TEST_P(ModulePortInfo, IsAnsweredWithoutBuildingTheDocument)
{
    const auto& row = GetParam();
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    std::array<char, 32> buffer{};
    // Filled with a non-zero byte so that a string matches only if the call wrote its own
    // terminator, and a flag of 0 cannot be mistaken for an untouched buffer.
    buffer.fill('#');
    std::size_t size = buffer.size();
    ASSERT_TRUE(port.get_port_info(row.command, &type, buffer.data(), &size).ok());
    EXPECT_EQ(type, row.type);
    if (row.text != nullptr) {
        EXPECT_STREQ(buffer.data(), row.text);
    } else {
        EXPECT_EQ(static_cast<std::uint8_t>(buffer[0]), row.flag);
    }
    EXPECT_EQ(port.builds.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ModulePortInfo, ::testing::ValuesIn(k_port_info_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The command itself is refused, with a code and no message text, and the refusal must not cost a
// document build either.
TEST_F(ModulePortTest, UnknownPortInfoCommandIsNotImplemented)
{
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    std::size_t size = 0;
    const auto result = port.get_port_info(PORT_INFO_CUSTOM_ID, &type, nullptr, &size);
    EXPECT_EQ(result.code, GC_ERR_NOT_IMPLEMENTED);
    EXPECT_TRUE(result.message.empty());
    EXPECT_EQ(port.builds.load(), 0);
}

// Follows a consumer's path: count the URLs, ask for the list's size, fetch the list, parse
// address and length out of the URL, then read the document at that address.
TEST_F(ModulePortTest, FirstReadBuildsTheDocumentTheUrlNames)
{
    std::uint32_t count = 0;
    ASSERT_TRUE(port.get_num_port_urls(&count).ok());
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(port.builds.load(), 1);

    std::size_t size = 0;
    // With a null buffer the call only reports the size needed, which then sizes the vector for
    // the second call.
    ASSERT_TRUE(port.get_port_url(nullptr, &size).ok());
    std::vector<char> urls(size, '#');
    ASSERT_TRUE(port.get_port_url(urls.data(), &size).ok());
    const std::string url(urls.data());
    // One NUL ends the URL and two more close the list. An empty list, tested further down, is
    // accordingly two bytes long.
    EXPECT_EQ(size, url.size() + 3);
    EXPECT_EQ(urls[url.size()], '\0');
    EXPECT_EQ(urls[url.size() + 1], '\0');
    EXPECT_EQ(urls[url.size() + 2], '\0');

    // "local:InterfacePort_<hash>.xml;F0000000;<length>?SchemaVersion=1.1.0"
    const auto length_at = url.find(";F0000000;") + 10;
    // The length field is hexadecimal, hence base 16. The marker ";F0000000;" has 10 characters,
    // so length_at points at the first digit, and the field runs up to the question mark.
    const auto length = std::stoull(url.substr(length_at, url.find('?') - length_at), nullptr, 16);
    // One byte more than the URL states, because the terminator after the text can be read too.
    // The '#' fill shows that the final zero really came from the port.
    std::vector<char> document(length + 1, '#');
    std::size_t read_size = document.size();
    ASSERT_TRUE(port.read_port(VirtualPortImpl::k_document_address, document.data(), &read_size).ok());
    EXPECT_EQ(read_size, length + 1);
    EXPECT_EQ(document.back(), '\0');
    const std::string text(document.data(), length);
    // Making the URL again from the bytes just read proves that name, address, length and hash all
    // describe this very document.
    EXPECT_EQ(url, genicam_gen::make_local_url("InterfacePort", VirtualPortImpl::k_document_address, text));
    EXPECT_TRUE(genicam_gen_test::is_schema_valid(text));
    // Still one build after the list and the document were fetched, so later calls reuse the first
    // result.
    EXPECT_EQ(port.builds.load(), 1);
}

// The value is compared only when the expected code is success; in the other rows it is a filler.
struct url_info_case {
    const char* name;
    URL_INFO_CMD command;
    GC_ERROR code;
    std::int32_t value; // INT32 answers
};

const url_info_case k_module_url_info[] = {
    {"schema_major", URL_INFO_SCHEMA_VER_MAJOR, GC_ERR_SUCCESS, 1},
    {"schema_minor", URL_INFO_SCHEMA_VER_MINOR, GC_ERR_SUCCESS, 1},
    {"file_major", URL_INFO_FILE_VER_MAJOR, GC_ERR_SUCCESS, 1},
    {"file_minor", URL_INFO_FILE_VER_MINOR, GC_ERR_SUCCESS, 0},
    {"file_subminor", URL_INFO_FILE_VER_SUBMINOR, GC_ERR_SUCCESS, 0},
    {"sha1", URL_INFO_FILE_SHA1_HASH, GC_ERR_NOT_IMPLEMENTED, 0},
    {"register_address", URL_INFO_FILE_REGISTER_ADDRESS, GC_ERR_NOT_IMPLEMENTED, 0},
    {"size", URL_INFO_FILE_SIZE, GC_ERR_NOT_IMPLEMENTED, 0},
    {"scheme", URL_INFO_SCHEME, GC_ERR_NOT_IMPLEMENTED, 0},
    {"filename", URL_INFO_FILENAME, GC_ERR_NOT_IMPLEMENTED, 0},
    {"unknown", URL_INFO_CUSTOM_ID, GC_ERR_NOT_IMPLEMENTED, 0},
};

class ModulePortUrlInfo : public ModulePortTest, public ::testing::WithParamInterface<url_info_case> {};

// Index 0 is the single URL of the module port. Only the version numbers are answered for it; the
// remaining commands in the table give GC_ERR_NOT_IMPLEMENTED with an empty message.
TEST_P(ModulePortUrlInfo, AnswersTheBareUrlDefaults)
{
    const auto& row = GetParam();
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    std::array<std::uint8_t, 32> buffer{};
    std::size_t size = buffer.size();
    const auto result = port.get_port_url_info(0, row.command, &type, buffer.data(), &size);
    EXPECT_EQ(result.code, row.code);
    EXPECT_TRUE(result.message.empty());
    if (result.ok()) {
        EXPECT_EQ(type, INFO_DATATYPE_INT32);
        std::int32_t value = 0;
        // Copied out because the byte array has no alignment guarantee for a 32-bit integer.
        std::memcpy(&value, buffer.data(), sizeof(value));
        EXPECT_EQ(value, row.value);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ModulePortUrlInfo, ::testing::ValuesIn(k_module_url_info),
                         [](const auto& info) { return std::string(info.param.name); });

// The list holds one URL, so 1 is the first index past its end. This error carries a message,
// unlike the unimplemented commands.
TEST_F(ModulePortTest, UrlIndexPastTheListIsInvalid)
{
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    std::size_t size = 0;
    const auto result = port.get_port_url_info(1, URL_INFO_URL, &type, nullptr, &size);
    EXPECT_EQ(result.code, GC_ERR_INVALID_INDEX);
    EXPECT_EQ(result.message, "Invalid index");
}

// Builds three reads whose first and last entries target Answer, while the middle one varies by
// test case. The entries point into values, so the caller's array must outlive them.
std::array<PORT_REGISTER_STACK_ENTRY, 3> stacked_entries(std::array<std::uint32_t, 3>& values,
                                                         std::uint64_t second_address)
{
    std::array<PORT_REGISTER_STACK_ENTRY, 3> entries{};
    const std::array<std::uint64_t, 3> addresses{k_port_base + 20, second_address, k_port_base + 20};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i].Address = addresses[i];
        entries[i].pBuffer = &values[i];
        entries[i].Size = sizeof(std::uint32_t);
    }
    return entries;
}

// count_after is the number of entries completed before the stop: 3 if all succeed, 1 if the
// middle one fails.
struct port_stacked_case {
    const char* name;
    std::uint64_t second_address;
    GC_ERROR code;
    std::size_t count_after;
};

// The 16-byte InterfaceID register, then Failing at +16 and Answer at +20.
const port_stacked_case k_port_stacked_cases[] = {
    {"all_succeed", k_port_base + 20, GC_ERR_SUCCESS, 3},
    {"unmapped_middle", k_port_base + 0x1000, GC_ERR_INVALID_ADDRESS, 1},
    {"failing_getter_in_the_middle", k_port_base + 16, GC_ERR_IO, 1},
};

class ModulePortStacked : public ModulePortTest, public ::testing::WithParamInterface<port_stacked_case> {};

// Each slot starts at 7, a value no getter returns. A 42 in the first slot proves that entry was
// served before the failure, and a 7 left in the last proves the loop did not carry on after it.
TEST_P(ModulePortStacked, StopsAtTheFirstFailingEntryAndCountsTheOnesBefore)
{
    const auto& row = GetParam();
    std::array<std::uint32_t, 3> values{7, 7, 7};
    auto entries = stacked_entries(values, row.second_address);
    std::size_t count = entries.size();
    EXPECT_EQ(port.read_port_stacked(entries.data(), &count).code, row.code);
    EXPECT_EQ(count, row.count_after);
    EXPECT_EQ(values[0], 42u);
    EXPECT_EQ(values[2], row.code == GC_ERR_SUCCESS ? 42u : 7u);
}

INSTANTIATE_TEST_SUITE_P(Table, ModulePortStacked, ::testing::ValuesIn(k_port_stacked_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A count of zero is accepted even with a null entry array and does not build the document. With a
// count of one the null array is an error, as is a null count pointer.
TEST_F(ModulePortTest, StackedAccessRefusesNullArgumentsAndDoesNothingForZeroEntries)
{
    std::size_t count = 0;
    EXPECT_TRUE(port.read_port_stacked(nullptr, &count).ok());
    EXPECT_TRUE(port.write_port_stacked(nullptr, &count).ok());
    EXPECT_EQ(port.builds.load(), 0);
    count = 1;
    EXPECT_EQ(port.read_port_stacked(nullptr, &count).code, GC_ERR_INVALID_PARAMETER);
    std::array<PORT_REGISTER_STACK_ENTRY, 1> entries{};
    EXPECT_EQ(port.write_port_stacked(entries.data(), nullptr).code, GC_ERR_INVALID_PARAMETER);
    // An entry without a buffer is refused, never written through.
    entries[0].Address = k_port_base + 20;
    entries[0].Size = 4;
    EXPECT_EQ(port.read_port_stacked(entries.data(), &count).code, GC_ERR_INVALID_PARAMETER);
    // The refused entry is the first one, so no entry was completed.
    EXPECT_EQ(count, 0u);
}

// Both kinds of call need the built document, so mixing them checks that URL queries and register
// reads share one build.
TEST_F(ModulePortTest, EightThreadsAskingAtOnceBuildTheDocumentOnce)
{
    constexpr int k_threads = 8;
    std::latch start(k_threads);
    std::array<std::uint32_t, k_threads> counts{};
    std::array<GC_ERROR, k_threads> codes{};
    std::vector<std::jthread> threads;
    for (int i = 0; i < k_threads; ++i)
        threads.emplace_back([&, i] {
            // Holds each thread until all eight have arrived, which makes their first calls
            // overlap as closely as possible.
            start.arrive_and_wait();
            if (i % 2 == 0) {
                codes[i] = port.get_num_port_urls(&counts[i]).code;
            } else {
                std::uint32_t value = 0;
                std::size_t size = sizeof(value);
                codes[i] = port.read_port(k_port_base + 20, &value, &size).code;
                // Recorded as 1 on the right value, so the final loop can expect 1 from even
                // threads (one URL) and odd threads (42 was read) alike.
                counts[i] = value == 42 ? 1 : 0;
            }
        });
    // Destroying a jthread joins it. The plain arrays may be read only after this, since the
    // threads write to them without locks, each to its own index.
    threads.clear();
    EXPECT_EQ(port.builds.load(), 1);
    for (int i = 0; i < k_threads; ++i) {
        EXPECT_EQ(codes[i], GC_ERR_SUCCESS) << i;
        EXPECT_EQ(counts[i], 1u) << i;
    }
}

// A port with a ready URL list, as the remote device port has, whose
// registers are one 64-byte block at 0x1000 and whose document list may fail.
class listed_port final : public PortImpl {
public:
    explicit listed_port(std::vector<URLInfo> urls)
        : PortImpl("dev0_remote", PortInfo{"Maker", "Model", "U3V", "1.0", "Device", PortModule::Device},
                   std::move(urls))
    {
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>('a' + i % 26);
    }

    // Accepts only the exact start of the block and at most 64 bytes. A successful read is cut to
    // reported bytes, and size tells the caller how many arrived.
    Error read_port(std::uint64_t address, void* buffer, std::size_t* size) override
    {
        if (address != 0x1000 || *size > block.size())
            return {GC_ERR_INVALID_ADDRESS, {}};
        *size = std::min<std::size_t>(*size, reported);
        std::memcpy(buffer, block.data(), *size);
        return {};
    }
    Error write_port(std::uint64_t, const void*, std::size_t*) override { return {GC_ERR_ACCESS_DENIED, {}}; }

    // Counts each request, so tests can see whether a list was asked for again. An empty vector is
    // a success with no documents, distinct from the error path.
    std::expected<std::vector<std::string>, Error> get_genicam_xml() override
    {
        ++asked;
        if (fail_list)
            return std::unexpected(Error{GC_ERR_IO, "list unavailable"});
        return std::vector<std::string>{};
    }

    std::array<char, 64> block{};
    std::size_t reported = 64;
    bool fail_list = false;
    int asked = 0;
};

// Has a register address and size despite its scheme, so a refusal to report them must come from
// the scheme and not from absent values.
URLInfo http_url()
{
    auto info = URLInfo::from_url("http://example.invalid/doc.xml");
    info.scheme = URL_SCHEME_HTTP;
    info.register_address = 0x1000;
    info.size = 64;
    return info;
}

// The fields are set by hand, so the tests do not depend on what from_url extracts. The size of 40
// fits inside the 64-byte block.
URLInfo local_url()
{
    auto info = URLInfo::from_url("local:doc.xml;1000;40");
    info.scheme = URL_SCHEME_LOCAL;
    info.register_address = 0x1000;
    info.size = 40;
    info.file_name = "doc.xml";
    info.sha1 = std::array<std::uint8_t, 20>{1, 2, 3};
    return info;
}

// Index 0 is the HTTP record and index 1 the local one. The same two commands are refused for the
// first, and the address is answered for the second.
TEST(ListedPort, AnswersModuleDeviceAndRefusesRegisterDataOfHttpUrls)
{
    listed_port port({http_url(), local_url()});
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    std::array<char, 32> text{};
    std::size_t size = text.size();
    ASSERT_TRUE(port.get_port_info(PORT_INFO_MODULE, &type, text.data(), &size).ok());
    EXPECT_STREQ(text.data(), "Device");

    std::uint64_t value = 0;
    size = sizeof(value);
    EXPECT_EQ(port.get_port_url_info(0, URL_INFO_FILE_REGISTER_ADDRESS, &type, &value, &size).code,
              GC_ERR_NOT_AVAILABLE);
    EXPECT_EQ(port.get_port_url_info(0, URL_INFO_FILE_SIZE, &type, &value, &size).code, GC_ERR_NOT_AVAILABLE);
    ASSERT_TRUE(port.get_port_url_info(1, URL_INFO_FILE_REGISTER_ADDRESS, &type, &value, &size).ok());
    EXPECT_EQ(value, 0x1000u);
    std::array<std::uint8_t, 20> sha1{};
    size = sha1.size();
    ASSERT_TRUE(port.get_port_url_info(1, URL_INFO_FILE_SHA1_HASH, &type, sha1.data(), &size).ok());
    EXPECT_EQ(type, INFO_DATATYPE_BUFFER);
    EXPECT_EQ(sha1[2], 3);
    size = text.size();
    ASSERT_TRUE(port.get_port_url_info(1, URL_INFO_FILENAME, &type, text.data(), &size).ok());
    EXPECT_STREQ(text.data(), "doc.xml");
    std::uint32_t count = 0;
    ASSERT_TRUE(port.get_num_port_urls(&count).ok());
    EXPECT_EQ(count, 2u);
    // The records came in through the constructor, so get_genicam_xml was not needed.
    EXPECT_EQ(port.asked, 0);
}

// Covers a full read, a short read, an index past the list, a URL without a register location and
// a record whose size cannot be honoured.
TEST(ListedPort, ReadsTheDocumentBehindAUrl)
{
    listed_port port({http_url(), local_url(), URLInfo::from_url("local:bare.xml")});
    auto document = port.read_url_document(1);
    ASSERT_TRUE(document.has_value());
    ASSERT_EQ(document->size(), 40u);
    EXPECT_EQ(static_cast<char>((*document)[0]), 'a');

    port.reported = 10; // the read delivers less than the record's size
    document = port.read_url_document(1);
    ASSERT_TRUE(document.has_value());
    // The result shrinks to the bytes delivered, so no padding up to the record's 40 bytes reaches
    // the caller.
    EXPECT_EQ(document->size(), 10u);

    const auto past = port.read_url_document(3);
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error().code, GC_ERR_INVALID_INDEX);
    EXPECT_EQ(past.error().message, "Invalid index for url list.");
    const auto bare = port.read_url_document(2);
    ASSERT_FALSE(bare.has_value());
    EXPECT_EQ(bare.error().message,
              "Url list index 2 does not contain a GenICam document which can be read.");

    auto huge = local_url();
    // 2^40 bytes is one tebibyte. The expected code differs from the GC_ERR_INVALID_ADDRESS that
    // read_port gives for oversized reads.
    huge.size = std::uint64_t{1} << 40;
    listed_port lying({huge});
    const auto refused = lying.read_url_document(0);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, GC_ERR_INVALID_PARAMETER);
}

// Neither a failure nor an empty result is remembered: the next call asks again, so a list that
// becomes available later can still be found.
TEST(ListedPort, AFailingUrlListIsAskedAgainAndAnEmptyOneAnswersNoUrls)
{
    listed_port port({});
    port.fail_list = true;
    std::uint32_t count = 9;
    const auto result = port.get_num_port_urls(&count);
    EXPECT_EQ(result.code, GC_ERR_IO);
    EXPECT_EQ(result.message, "list unavailable");
    // A failed call leaves the caller's count as it was.
    EXPECT_EQ(count, 9u);
    port.fail_list = false;
    ASSERT_TRUE(port.get_num_port_urls(&count).ok());
    EXPECT_EQ(count, 0u);
    std::array<char, 4> urls{'#', '#', '#', '#'};
    std::size_t size = urls.size();
    ASSERT_TRUE(port.get_port_url(urls.data(), &size).ok());
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(urls[0], '\0');
    // One request from the failed count, one from the successful count and one from get_port_url.
    EXPECT_EQ(port.asked, 3);
}

} // namespace
