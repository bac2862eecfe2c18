/*
 * Writes the text to a temporary file, runs xmllint on it with the GenApi schema and turns a
 * non-zero status into a failure that carries the tool's output and the text.
 */
#include "schema_check.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <unistd.h>

namespace genicam_gen_test {

::testing::AssertionResult is_schema_valid(std::string_view xml_text)
{
    std::string path = (std::filesystem::temp_directory_path() / "genicam_gen_XXXXXX.xml").string();
    // 4 is the length of the .xml suffix that must stay behind the X's.
    const int fd = ::mkstemps(path.data(), 4);
    if (fd < 0)
        return ::testing::AssertionFailure() << "cannot create a temporary file";
    ::close(fd);
    {
        // The scope closes the file, so its contents are flushed before xmllint reads them.
        std::ofstream file(path, std::ios::binary);
        file.write(xml_text.data(), static_cast<std::streamsize>(xml_text.size()));
    }
    const auto command = fmt::format("xmllint --noout --schema '{}' '{}' 2>&1", BRUMO_GENAPI_SCHEMA, path);
    std::string output;
    // Stays -1 if popen fails, which then counts as a failure.
    int status = -1;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 512> chunk{};
        while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe))
            output.append(chunk.data(), n);
        status = ::pclose(pipe);
    }
    std::filesystem::remove(path);
    if (status != 0)
        return ::testing::AssertionFailure() << "xmllint status " << status << ":\n" << output << "\n" << xml_text;
    return ::testing::AssertionSuccess();
}

} // namespace genicam_gen_test
