/*
 * Holds a SHA-1 hasher against three references: published digests, the system's sha1sum command,
 * and its own result for the same bytes fed differently. The helpers hash a buffer in one feed,
 * build repeatable binary input and fetch sha1sum's answer. The parameterised suites compare
 * single feeds with outside digests; the later tests drive the hasher directly to vary the
 * feeding, the moment of the digest and the text form.
 */
#include "gds_helper/sha1_hasher.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// A fresh hasher with a single update gives the one-feed answer that the split feeds below are
// compared with.
std::string sha1_hex(const void* data, std::size_t length)
{
    sha1_hasher hasher;
    hasher.update(data, length);
    return sha1_hasher::hex_digest(hasher.digest());
}

std::string sha1_hex(const std::vector<unsigned char>& bytes)
{
    return sha1_hex(bytes.data(), bytes.size());
}

// Binary content, so the reference sees every byte value, NUL included.
std::vector<unsigned char> pattern(std::size_t length)
{
    std::vector<unsigned char> bytes(length);
    // 151 is odd, so the low byte runs through all 256 values before it repeats: i = 0, 1, 2 give
    // 7, 158, 53.
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<unsigned char>(i * 151 + 7);
    return bytes;
}

// Digest of the bytes as the system's sha1sum computes it; empty on failure.
std::string reference_sha1(const std::vector<unsigned char>& bytes)
{
    char path[] = "/tmp/sha1_hasher_test_XXXXXX";
    // mkstemp writes the real name over the X's, so the array must be writable; the command and
    // the unlink below use that name.
    const int fd = ::mkstemp(path);
    if (fd < 0)
        return {};
    // A short write counts as failure, because sha1sum would then hash fewer bytes than the test
    // does.
    const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    std::string output;
    if (written) {
        const std::string command = std::string("sha1sum < ") + path;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char line[128] = {};
            if (std::fgets(line, sizeof line, pipe) != nullptr)
                output = line;
            ::pclose(pipe);
        }
    }
    ::unlink(path);
    // The digest ends at the first space. With no output, find returns npos and substr yields an
    // empty string, which the caller catches by its length.
    return output.substr(0, output.find(' '));
}

struct vector_case {
    const char* name;
    std::string input;
    const char* digest;
};

// The 56 letters are 448 bits, too many to leave room for padding and length, so a second block
// follows. The million letters fill exactly 15625 blocks, which leaves the padding a block of its
// own.
const vector_case k_standard_vectors[] = {
    {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"two_blocks_448_bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"million_a", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
};

// GoogleTest finds this overload through the namespace of the type and prints the row's name
// instead of its raw bytes.
void PrintTo(const vector_case& row, std::ostream* out)
{
    *out << row.name;
}

class Sha1StandardVector : public ::testing::TestWithParam<vector_case> {};

TEST_P(Sha1StandardVector, MatchesPublishedDigest)
{
    const auto& row = GetParam();
    EXPECT_EQ(sha1_hex(row.input.data(), row.input.size()), row.digest);
}

INSTANTIATE_TEST_SUITE_P(All, Sha1StandardVector, ::testing::ValuesIn(k_standard_vectors),
                         [](const auto& info) { return std::string(info.param.name); });

// Lengths around the padding boundaries: 55 still fits the length field into
// the last block, 56 to 63 need an extra block, 64 and 65 cross a block.
class Sha1PaddingBoundary : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Sha1PaddingBoundary, MatchesSha1sum)
{
    const auto bytes = pattern(GetParam());
    const auto expected = reference_sha1(bytes);
    ASSERT_EQ(expected.size(), 40u) << "sha1sum did not answer";
    EXPECT_EQ(sha1_hex(bytes), expected);
}

// 119 to 129 repeat the boundaries one block later (119 = 64 + 55), and 1000 = 15 * 64 + 40 ends
// well inside a block.
INSTANTIATE_TEST_SUITE_P(All, Sha1PaddingBoundary,
                         ::testing::Values(1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 129, 1000),
                         [](const auto& info) { return "bytes_" + std::to_string(info.param); });

TEST(Sha1Hasher, AnySplitGivesTheDigestOfOneFeed)
{
    const auto bytes = pattern(200);
    const auto whole = sha1_hex(bytes);
    // Both ends are included, so an empty feed comes first at split 0 and last at split 200.
    for (std::size_t split = 0; split <= bytes.size(); ++split) {
        sha1_hasher hasher;
        hasher.update(bytes.data(), split);
        hasher.update(bytes.data() + split, bytes.size() - split);
        EXPECT_EQ(sha1_hasher::hex_digest(hasher.digest()), whole) << "split at " << split;
    }
    // Chunks of 63 and 65 drift against the 64-byte block: 200 bytes arrive as 63, 63, 63, 11 or
    // as 65, 65, 65, 5.
    for (const std::size_t chunk : {1u, 3u, 63u, 64u, 65u}) {
        sha1_hasher hasher;
        for (std::size_t pos = 0; pos < bytes.size(); pos += chunk)
            hasher.update(bytes.data() + pos, std::min(chunk, bytes.size() - pos));
        EXPECT_EQ(sha1_hasher::hex_digest(hasher.digest()), whole) << "chunks of " << chunk;
    }
}

TEST(Sha1Hasher, DigestLeavesTheRunningHashUntouched)
{
    const auto bytes = pattern(150);
    const auto whole = sha1_hex(bytes);
    for (std::size_t split = 0; split <= bytes.size(); ++split) {
        sha1_hasher hasher;
        hasher.update(bytes.data(), split);
        const auto first = hasher.digest();
        EXPECT_EQ(hasher.digest(), first) << "digest twice at " << split;
        // The early digest must equal that of the prefix alone, and the feed after it must still
        // reach the digest of the whole.
        EXPECT_EQ(sha1_hasher::hex_digest(first), sha1_hex(bytes.data(), split)) << "prefix " << split;
        hasher.update(bytes.data() + split, bytes.size() - split);
        EXPECT_EQ(sha1_hasher::hex_digest(hasher.digest()), whole) << "split at " << split;
    }
}

TEST(Sha1Hasher, HexDigestIsLowerCaseHighNibbleFirst)
{
    sha1_hasher::digest_type digest{};
    // 0x01 and 0x0f need their leading zero, and 0x0f beside 0x10 reveals swapped nibbles. The
    // eight values fill the 20 bytes two and a half times.
    const unsigned char values[] = {0x00, 0x01, 0x0f, 0x10, 0x9a, 0xab, 0xf0, 0xff};
    for (std::size_t i = 0; i < digest.size(); ++i)
        digest[i] = static_cast<std::byte>(values[i % sizeof values]);
    EXPECT_EQ(sha1_hasher::hex_digest(digest), "00010f109aabf0ff00010f109aabf0ff00010f10");
}

TEST(Sha1Hasher, DigestBytesAreBigEndianChainingWords)
{
    sha1_hasher hasher;
    hasher.update("abc", 3);
    const auto digest = hasher.digest();
    // The first word of this digest is a9993e36, so little-endian output would put 0x36 here.
    EXPECT_EQ(digest[0], std::byte{0xa9});
    EXPECT_EQ(digest[1], std::byte{0x99});
    EXPECT_EQ(digest[19], std::byte{0x9d});
}

} // namespace
