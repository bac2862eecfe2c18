// Writes every GenICam document a consumer can reach through the GenTL C
// interface into one folder: the system module's, each interface's, and per
// device its module document, its remote document and each data stream's.
// Two runs over two builds compare byte for byte (compare_documents.sh).
//
//   gentl_document_dump --out <folder> --devices <n>
//
// The producer is the first .cti on GENICAM_GENTL64_PATH. The service may
// still be starting: the device lists are asked again until n devices show
// up or a minute has passed.
#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "gentl_library.h"

namespace {

using GenTL::GC_ERR_SUCCESS;

// Thrown by check and by the dump's own tests; main catches it, prints the text and exits with 1.
struct dump_failure {
    std::string what;
};

// Ends at the first NUL, at the reported size or at the buffer's end, whichever comes first, so it
// does not matter whether the size counts the terminator.
std::string text_of(const std::array<char, 512>& buffer, std::size_t size)
{
    return std::string(buffer.data(), ::strnlen(buffer.data(), std::min(size, buffer.size())));
}

void check(GenTL::GC_ERROR result, const std::string& what)
{
    if (result != GC_ERR_SUCCESS)
        throw dump_failure{fmt::format("{} failed with {}", what, result)};
}

// Device and interface ids become file names: anything but letters and
// digits turns into '_'.
std::string file_part(const std::string& id)
{
    std::string part = id;
    // For example, "usb-1.2" becomes "usb_1_2". The cast matters because isalnum is undefined for
    // negative char values.
    for (auto& c : part)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return part;
}

// Walks the module tree from the system through interfaces and devices to data streams, and writes
// each module's documents while its handle is open. run sets m_tl first, and the interface calls
// depend on it. The function table is held by reference, so the library must outlive this object.
class document_dump {
public:
    document_dump(const e2e::gentl_functions& api, std::filesystem::path out) : m_api(api), m_out(std::move(out)) {}

    // The number of devices is a minimum over all interfaces together. With 0 the wait is skipped
    // and whatever is present gets dumped.
    void run(std::uint32_t devices)
    {
        check(m_api.TLOpen(&m_tl), "TLOpen");
        write_port_documents(m_tl, "system");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        auto interfaces = open_interfaces();
        // Each round closes the interfaces and opens them again, because open_interfaces is what
        // refreshes the device lists.
        while (count_devices(interfaces) < devices && std::chrono::steady_clock::now() < deadline) {
            close_interfaces(interfaces);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            interfaces = open_interfaces();
        }
        // Counted again, since the loop also ends at the deadline. Finding more devices than asked
        // for is no failure, and all of them are dumped.
        if (const auto found = count_devices(interfaces); found < devices)
            throw dump_failure{fmt::format("{} of {} devices showed up", found, devices)};
        for (const auto& [id, handle] : interfaces) {
            write_port_documents(handle, "interface_" + file_part(id));
            dump_devices(handle);
        }
        // Interfaces are closed before the system module they were opened from.
        close_interfaces(interfaces);
        m_api.TLClose(m_tl);
    }

private:
    using interface_list = std::vector<std::pair<std::string, void*>>;

    interface_list open_interfaces()
    {
        // The null pointer declines the "list changed" answer, as the list is read afresh in any
        // case; 1000 is the timeout in milliseconds.
        check(m_api.TLUpdateInterfaceList(m_tl, nullptr, 1000), "TLUpdateInterfaceList");
        std::uint32_t count = 0;
        check(m_api.TLGetNumInterfaces(m_tl, &count), "TLGetNumInterfaces");
        interface_list list;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::array<char, 512> text{};
            // Goes in as the buffer's capacity and comes back as the text's size, so it is set
            // anew for each id.
            std::size_t size = text.size();
            check(m_api.TLGetInterfaceID(m_tl, i, text.data(), &size), "TLGetInterfaceID");
            const auto id = text_of(text, size);
            void* handle = nullptr;
            check(m_api.TLOpenInterface(m_tl, id.c_str(), &handle), "TLOpenInterface " + id);
            // IFGetNumDevices and IFGetDeviceID report the list as of the last update, so
            // count_devices and dump_devices rely on this call.
            check(m_api.IFUpdateDeviceList(handle, nullptr, 1000), "IFUpdateDeviceList " + id);
            list.emplace_back(id, handle);
        }
        return list;
    }

    void close_interfaces(interface_list& list)
    {
        for (auto& [id, handle] : list)
            m_api.IFClose(handle);
        // Leaves no closed handles behind in the caller's list.
        list.clear();
    }

    std::uint32_t count_devices(const interface_list& list)
    {
        std::uint32_t total = 0;
        for (const auto& [id, handle] : list) {
            std::uint32_t count = 0;
            check(m_api.IFGetNumDevices(handle, &count), "IFGetNumDevices " + id);
            total += count;
        }
        return total;
    }

    void dump_devices(void* interface)
    {
        std::uint32_t count = 0;
        check(m_api.IFGetNumDevices(interface, &count), "IFGetNumDevices");
        for (std::uint32_t d = 0; d < count; ++d) {
            std::array<char, 512> text{};
            std::size_t size = text.size();
            check(m_api.IFGetDeviceID(interface, d, text.data(), &size), "IFGetDeviceID");
            dump_device(interface, text_of(text, size));
        }
    }

    void dump_device(void* interface, const std::string& id)
    {
        void* device = nullptr;
        // A device that cannot be had exclusively ends the whole dump, as check throws.
        check(m_api.IFOpenDevice(interface, id.c_str(), GenTL::DEVICE_ACCESS_EXCLUSIVE, &device),
              "IFOpenDevice " + id);
        const auto name = "device_" + file_part(id);
        write_port_documents(device, name + "_module");
        void* remote = nullptr;
        // The remote port belongs to the device handle and has no close call of its own; it is
        // valid until DevClose.
        check(m_api.DevGetPort(device, &remote), "DevGetPort " + id);
        write_port_documents(remote, name + "_remote");
        std::uint32_t streams = 0;
        check(m_api.DevGetNumDataStreams(device, &streams), "DevGetNumDataStreams " + id);
        for (std::uint32_t s = 0; s < streams; ++s) {
            std::array<char, 512> text{};
            std::size_t size = text.size();
            check(m_api.DevGetDataStreamID(device, s, text.data(), &size), "DevGetDataStreamID " + id);
            void* stream = nullptr;
            check(m_api.DevOpenDataStream(device, text_of(text, size).c_str(), &stream), "DevOpenDataStream " + id);
            // Streams are named by index and not by their id, giving names such as
            // "device_X_stream_0.0.xml".
            write_port_documents(stream, fmt::format("{}_stream_{}", name, s));
            m_api.DSClose(stream);
        }
        m_api.DevClose(device);
    }

    // Every URL of the port, as "<name>.<index>.xml"; only "local:" URLs
    // are read, any other kind is written as its URL text.
    void write_port_documents(void* port, const std::string& name)
    {
        std::uint32_t urls = 0;
        check(m_api.GCGetNumPortURLs(port, &urls), "GCGetNumPortURLs " + name);
        for (std::uint32_t u = 0; u < urls; ++u) {
            std::array<char, 512> url{};
            std::size_t size = url.size();
            GenTL::INFO_DATATYPE type = 0;
            check(m_api.GCGetPortURLInfo(port, u, GenTL::URL_INFO_URL, &type, url.data(), &size),
                  "GCGetPortURLInfo " + name);
            const auto base = fmt::format("{}.{}", name, u);
            // The URL is kept next to the document, so a changed file name, address or length
            // shows up in a comparison even when the documents are equal.
            write_file(base + ".url", text_of(url, size));
            // A URL that read_local does not read gives an empty .xml file, so each URL has both
            // files.
            write_file(base + ".xml", read_local(port, text_of(url, size), name));
        }
    }

    // "local:<file>;<address hex>;<length hex>[?query]"
    std::string read_local(void* port, std::string url, const std::string& name)
    {
        // Example: "local:a.xml;1000;2f0?x=1" loses its query, then the last two semicolons
        // delimit the numbers, giving address 0x1000 and length 0x2f0, which is 752 bytes.
        // Searching from the end leaves the file name free to contain a semicolon.
        url = url.substr(0, url.find('?'));
        const auto size_at = url.rfind(';');
        // The test for 0 keeps size_at - 1 from wrapping round to the largest value, which would
        // make rfind search the whole text again.
        const auto address_at = size_at == std::string::npos || size_at == 0 ? std::string::npos
                                                                             : url.rfind(';', size_at - 1);
        if (!url.starts_with("local:") || address_at == std::string::npos)
            return {};
        const auto address = std::strtoull(url.substr(address_at + 1, size_at - address_at - 1).c_str(), nullptr, 16);
        const auto length = std::strtoull(url.substr(size_at + 1).c_str(), nullptr, 16);
        // The upper bound is 64 MiB, checked before the buffer is allocated. strtoull returns 0
        // for text without digits, so an unreadable length ends here as well.
        if (length == 0 || length > (64u << 20))
            throw dump_failure{fmt::format("{}: document length {} out of range", name, length)};
        std::string document(length, '\0');
        std::size_t read = document.size();
        check(m_api.GCReadPort(port, address, document.data(), &read), "GCReadPort " + name);
        // GCReadPort puts the number of bytes it delivered into `read`; a shorter answer must not
        // leave zero bytes at the end of the document.
        document.resize(read);
        return document;
    }

    void write_file(const std::string& name, const std::string& content)
    {
        std::ofstream file(m_out / name, std::ios::binary);
        file.write(content.data(), static_cast<std::streamsize>(content.size()));
        // A failed open leaves the stream in an error state too, so this one test also covers a
        // folder that cannot be written to.
        if (!file)
            throw dump_failure{"cannot write " + (m_out / name).string()};
    }

    const e2e::gentl_functions& m_api;
    std::filesystem::path m_out;
    void* m_tl = nullptr;
};

} // namespace

int main(int argc, char** argv)
{
    std::string out;
    std::uint32_t devices = 0;
    CLI::App app{"Writes every GenICam document of the producer's modules"};
    app.add_option("--out", out, "folder the documents go to")->required();
    app.add_option("--devices", devices, "devices to wait for");
    // Returns from main by itself on a wrong argument or on --help, before the producer is loaded.
    CLI11_PARSE(app, argc, argv);

    const char* search_path = std::getenv("GENICAM_GENTL64_PATH");
    const auto producer = e2e::gentl_library::find_producer(search_path ? search_path : "");
    if (!producer) {
        std::fprintf(stderr, "dump: no .cti on GENICAM_GENTL64_PATH\n");
        return 1;
    }
    std::string error;
    auto library = e2e::gentl_library::open(*producer, error);
    if (!library) {
        std::fprintf(stderr, "dump: %s\n", error.c_str());
        return 1;
    }
    // write_file creates files but no folders, so the folder has to exist before the dump starts.
    std::filesystem::create_directories(out);
    if (library->api().GCInitLib() != GC_ERR_SUCCESS) {
        std::fprintf(stderr, "dump: GCInitLib failed\n");
        return 1;
    }
    int status = 0;
    try {
        document_dump(library->api(), out).run(devices);
    } catch (const dump_failure& failure) {
        std::fprintf(stderr, "dump: %s\n", failure.what.c_str());
        status = 1;
    }
    // Reached after success and after a dump_failure alike, so it pairs with GCInitLib in both
    // cases. The temporary document_dump is already gone by then.
    library->api().GCCloseLib();
    return status;
}
