// The rule that decides which local users may talk to the service, and the
// credentials it decides on: what the kernel recorded of the peer.
#include "ipc_rpc/server/peer_access.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gds_helper/shared_object_access.h"

namespace {

using ipc_rpc::server::is_peer_allowed;
using ipc_rpc::server::peer_access_policy;
using ipc_rpc::server::peer_credentials;

constexpr uid_t k_service_user = 1000;
constexpr gid_t k_video = 44;
// Fixed ids stand in for the real user and group here, so the table gives the same answers whoever
// runs the tests.
constexpr peer_access_policy k_policy{k_service_user, k_video};

struct access_case {
    const char* name;
    peer_credentials peer;
    bool allowed;
};

// Credentials are listed as pid, uid, gid and supplementary groups. Neighbouring rows differ in
// what decides: uid 1002 with groups 24, 44 and 100 gets in through 44, while uid 1003 with only
// 24 and 100 does not. The last row puts 44 in the uid place, which must not count as being in
// group 44.
const access_case k_access_cases[] = {
    {"root", {1, 0, 0, {}}, true},
    {"root_in_other_groups", {1, 0, 5, {6, 7}}, true},
    {"the_service_user", {1, k_service_user, 1000, {}}, true},
    {"primary_group_member", {1, 1001, k_video, {}}, true},
    {"supplementary_group_member", {1, 1002, 100, {24, k_video, 100}}, true},
    {"stranger", {1, 1003, 100, {24, 100}}, false},
    {"stranger_without_groups", {1, 65534, 65534, {}}, false},
    {"group_id_as_user_id_is_no_membership", {1, k_video, 100, {}}, false},
};

class PeerAccessDecision : public ::testing::TestWithParam<access_case> {};

TEST_P(PeerAccessDecision, AdmitsOnlyRootTheServiceUserAndGroupMembers)
{
    EXPECT_EQ(is_peer_allowed(GetParam().peer, k_policy), GetParam().allowed);
}

INSTANTIATE_TEST_SUITE_P(All, PeerAccessDecision, ::testing::ValuesIn(k_access_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PeerAccessPolicy, IsTheProcessUserAndTheSharedObjectGroup)
{
    const auto policy = ipc_rpc::server::current_peer_access_policy();
    EXPECT_EQ(policy.service_user, ::geteuid());
    EXPECT_EQ(policy.shared_group, gds_helper::shared_object_group());
}

TEST(PeerCredentials, AreWhatTheKernelRecordedOfTheConnectingProcess)
{
    int ends[2] = {-1, -1};
    // This process makes both ends, so the peer that the kernel records for either end is this
    // process, and its own ids are the expected values.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const auto credentials = ipc_rpc::server::read_peer_credentials(ends[0]);
    ::close(ends[0]);
    ::close(ends[1]);

    ASSERT_TRUE(credentials.has_value()) << credentials.error().message();
    EXPECT_EQ(credentials->pid, ::getpid());
    EXPECT_EQ(credentials->uid, ::geteuid());
    EXPECT_EQ(credentials->gid, ::getegid());
    // With size 0, getgroups only returns the number of groups. The second call fills the vector
    // and the resize keeps what it returned. Both lists are sorted because their order carries no
    // meaning.
    std::vector<gid_t> own(static_cast<std::size_t>(::getgroups(0, nullptr)));
    own.resize(static_cast<std::size_t>(::getgroups(static_cast<int>(own.size()), own.data())));
    auto reported = credentials->groups;
    std::sort(own.begin(), own.end());
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, own);
}

TEST(PeerCredentials, OfSomethingNotASocketAreAnError)
{
    // A pipe end is an open descriptor, so the error has to be ENOTSOCK; a closed one would give
    // EBADF instead.
    int fds[2] = {-1, -1};
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const auto credentials = ipc_rpc::server::read_peer_credentials(fds[0]);
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_FALSE(credentials.has_value());
    EXPECT_EQ(credentials.error(), std::error_code(ENOTSOCK, std::system_category()));
}

} // namespace
