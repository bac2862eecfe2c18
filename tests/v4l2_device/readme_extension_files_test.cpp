// The README's section on the extension-unit files against the code: the
// file names it gives per product id and the folders it says are searched,
// in its order, must be the ones the service uses.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "v4l2_device/uvc_extension.h"

namespace {

namespace fs = std::filesystem;

// The line feeds on both sides make this match a whole heading line and not a mention of the title
// in running text.
constexpr const char* k_readme_section = "\n## Extension-unit files\n";
constexpr const char* k_readme_env = "BRUMO_GENTL_V4L2_EXTENSION_DIR";

std::string readme_extension_section()
{
    std::ifstream file(BRUMO_README);
    std::ostringstream text;
    text << file.rdbuf();
    const std::string readme = text.str();
    const auto start = readme.find(k_readme_section);
    if (start == std::string::npos)
        return {};
    // The section itself starts with the searched text, so the search begins one character later;
    // otherwise it would find its own heading and return nothing. If no heading follows, the
    // section runs to the end of the README.
    const auto end = readme.find("\n## ", start + 1);
    return readme.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The matches hold iterators into text, which must outlive them. The tests pass m_section, a
// member of the fixture, for that reason.
std::vector<std::smatch> readme_matches(const std::string& text, const std::regex& pattern)
{
    return {std::sregex_iterator(text.begin(), text.end(), pattern), std::sregex_iterator()};
}

class readme_temp_dir {
public:
    readme_temp_dir()
    {
        std::string pattern = (fs::temp_directory_path() / "brumo-readme-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr)
            m_path = pattern;
    }
    ~readme_temp_dir() { fs::remove_all(m_path); }
    readme_temp_dir(const readme_temp_dir&) = delete;
    readme_temp_dir& operator=(const readme_temp_dir&) = delete;
    std::string str() const { return m_path.string(); }
    void plant(const std::string& name) const { std::ofstream(m_path / name) << "{}"; }

private:
    fs::path m_path;
};

class ReadmeExtensionFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_section = readme_extension_section();
        ASSERT_FALSE(m_section.empty()) << "no section \"## Extension-unit files\" in " << BRUMO_README;
        // Saved because the working folder belongs to the whole process. TearDown returns to it
        // and removes the variable, so later tests do not inherit either.
        m_old_cwd = fs::current_path();
    }
    void TearDown() override
    {
        fs::current_path(m_old_cwd);
        ::unsetenv(k_readme_env);
    }

    std::string m_section;
    fs::path m_old_cwd;
};

TEST_F(ReadmeExtensionFiles, FileNamesAreTheOnesOfTheirProductIds)
{
    readme_temp_dir dir;
    // A table row holds two ids of four upper-case hex digits and a file name in backquotes. The
    // pattern leaves the line feed at the row's end unread, since the next row needs it to match.
    const std::regex row(R"(\n\| ([0-9A-F]{4}) to ([0-9A-F]{4}) \| `([^`]+)` \|)");
    const auto rows = readme_matches(m_section, row);
    ASSERT_FALSE(rows.empty()) << m_section;
    for (const auto& match : rows)
        dir.plant(match[3]);
    const std::vector<std::string> dirs{dir.str()};
    // Both ends of each range are looked up, so a limit that is off by one in the README or the
    // code is found.
    for (const auto& match : rows) {
        const std::string expected = dir.str() + "/" + match[3].str();
        EXPECT_EQ(v4l2drv::find_uvc_extension_file(match[1].str(), dirs), expected) << match[0];
        EXPECT_EQ(v4l2drv::find_uvc_extension_file(match[2].str(), dirs), expected) << match[0];
    }
}

// Each numbered line names one folder: the working folder, the variable's
// folder or a fixed path.
TEST_F(ReadmeExtensionFiles, FoldersAreSearchedInTheOrderGiven)
{
    readme_temp_dir cwd, env;
    fs::current_path(cwd.str());
    ::setenv(k_readme_env, env.str().c_str(), 1);
    // Read back after the change, since the system returns the resolved path. It can differ from
    // cwd.str() when the temporary folder is reached through a symbolic link.
    const std::string here = fs::current_path().string();

    const auto items = readme_matches(m_section, std::regex(R"(\n[0-9]+\. ([^\n]*))"));
    ASSERT_FALSE(items.empty()) << m_section;
    std::vector<std::string> folders;
    std::vector<const readme_temp_dir*> writable;
    const std::regex fixed_path("^`(/[^`]*)`");
    // Builds the expected search list from the README's lines in their order. Fixed paths enter
    // that list but not writable, because the test must not create files there.
    for (const auto& item : items) {
        const std::string text = item[1];
        std::smatch path;
        if (text.find("working folder") != std::string::npos) {
            folders.push_back(here);
            writable.push_back(&cwd);
        } else if (text.find(std::string("`") + k_readme_env + "`") != std::string::npos) {
            folders.push_back(env.str());
            writable.push_back(&env);
        } else if (std::regex_search(text, path, fixed_path)) {
            folders.push_back(path[1]);
        } else {
            ADD_FAILURE() << "a folder the test does not know: " << text;
        }
    }
    EXPECT_EQ(v4l2drv::uvc_extension_search_dirs(), folders);

    // With the file in both folders it can write to, the first in the README's order wins.
    ASSERT_EQ(writable.size(), 2U);
    for (const auto* folder : writable)
        folder->plant("usb-ext-a.json");
    // If the README names the working folder before the variable's, the file must come from there,
    // otherwise from the variable's folder.
    const std::string first = writable.front() == &cwd ? here : env.str();
    EXPECT_EQ(v4l2drv::find_uvc_extension_file("8201"), first + "/usb-ext-a.json");
}

} // namespace
