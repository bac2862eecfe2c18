#include "ipc_rpc/impl/shm_channel_handle.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gds_helper/shm_block.h"
#include "gds_helper/uuid.h"
#include "ipc_rpc/impl/little_endian.h"
#include "support/child_process.h"
#include "support/eventually.h"

namespace {

using namespace ipc_rpc::impl;
using namespace std::chrono_literals;

std::string shm_path(const std::string& full_name)
{
    return "/dev/shm" + full_name;
}

// glibc keeps named semaphores as /dev/shm/sem.<name without the slash>.
std::string sem_path(const std::string& full_name)
{
    return "/dev/shm/sem." + full_name.substr(1);
}

bool exists(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

unsigned mode_of(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

std::vector<std::byte> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::byte> bytes(raw.size());
    std::memcpy(bytes.data(), raw.data(), raw.size());
    return bytes;
}

std::uint32_t u32_at(const std::vector<std::byte>& page, std::size_t offset)
{
    return load_le<std::uint32_t>(page.data() + offset);
}

std::uint64_t u64_at(const std::vector<std::byte>& page, std::size_t offset)
{
    return load_le<std::uint64_t>(page.data() + offset);
}

std::string text_at(const std::vector<std::byte>& page, std::size_t offset)
{
    const auto* text = reinterpret_cast<const char*>(page.data() + offset);
    return std::string(text, ::strnlen(text, 128));
}

int sem_value(const std::string& full_name)
{
    sem_t* sem = ::sem_open(full_name.c_str(), 0);
    if (sem == SEM_FAILED)
        return -1;
    int value = -1;
    ::sem_getvalue(sem, &value);
    ::sem_close(sem);
    return value;
}

void post_semaphore(const std::string& full_name)
{
    sem_t* sem = ::sem_open(full_name.c_str(), 0);
    ASSERT_NE(sem, SEM_FAILED);
    ::sem_post(sem);
    ::sem_close(sem);
}

// True once the thread sleeps in the kernel, here in its semaphore wait.
bool thread_sleeps(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto name_end = line.rfind(')');
    return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'S';
}

// The page as another process would change it: a mapping of its own.
shm_channel_control& peer_view(gds_helper::shm_segment& peer)
{
    return *static_cast<shm_channel_control*>(peer.addr);
}

void write_packet(std::span<std::byte> block, std::uint64_t counter)
{
    store_le(block.data(), counter);
    for (std::size_t i = 8; i < 64; ++i)
        block[i] = static_cast<std::byte>((counter + i) & 0xFF);
}

bool packet_is(const std::byte* block, std::uint64_t counter)
{
    if (load_le<std::uint64_t>(block) != counter)
        return false;
    for (std::size_t i = 8; i < 64; ++i)
        if (block[i] != static_cast<std::byte>((counter + i) & 0xFF))
            return false;
    return true;
}

// The creating side (as the service) and an opener of the same channel (as
// the producer), each with a mapping and a handle of its own.
class ShmChannel : public ::testing::Test {
protected:
    ShmChannel()
        : created(shared_memory_impl::create("brumo_test_chan")), opened(shared_memory_impl::open(created->name())),
          sender(opened), receiver(created)
    {
    }

    std::shared_ptr<shared_memory_impl> created;
    std::shared_ptr<shared_memory_impl> opened;
    shm_channel_handle sender;     // the opener sends
    shm_channel_handle receiver;   // the creator receives

    std::vector<std::byte> page() const { return read_file(shm_path(created->name())); }
    std::string sent_semaphore() const { return text_at(page(), 1); }
    std::string free_semaphore() const { return text_at(page(), 268); }
};

TEST_F(ShmChannel, NewControlPageReadRawFromDevShm)
{
    const auto bytes = page();
    ASSERT_EQ(bytes.size(), 0x11000u);
    EXPECT_EQ(bytes[0], std::byte{0});                       // open
    EXPECT_EQ(text_at(bytes, 1), created->name() + "sent_sem");
    EXPECT_EQ(text_at(bytes, 268), created->name() + "free_sem");
    EXPECT_EQ(u32_at(bytes, 132), 0u);                      // sent ring empty
    EXPECT_EQ(u32_at(bytes, 136), 0u);
    EXPECT_EQ(u32_at(bytes, 396), 0u);                      // free ring holds 0..15
    EXPECT_EQ(u32_at(bytes, 400), 16u);
    for (std::uint32_t i = 0; i < 16; ++i)
        EXPECT_EQ(u32_at(bytes, 404 + 4 * i), i);
    for (std::size_t w = 0; w < 8; ++w)
        EXPECT_EQ(u64_at(bytes, 576 + 8 * w), 0u);
    for (std::size_t offset : {129u, 130u, 131u, 532u, 575u, 640u, 4095u})
        EXPECT_EQ(bytes[offset], std::byte{0}) << offset;
    EXPECT_EQ(sem_value(sent_semaphore()), 0);
    EXPECT_EQ(sem_value(free_semaphore()), 16);
}

TEST_F(ShmChannel, NamesCarryAUuidAndObjectsAreOwnerAndGroupOnly)
{
    const std::string name = created->name();
    const std::string prefix = "/brumo_test_chan_";
    ASSERT_EQ(name.size(), prefix.size() + 36);
    EXPECT_EQ(name.substr(0, prefix.size()), prefix);
    EXPECT_EQ(opened->name(), name);
    EXPECT_EQ(receiver.name(), name);

    EXPECT_EQ(mode_of(shm_path(name)), 0660u);
    EXPECT_EQ(mode_of(sem_path(name + "sent_sem")), 0660u);
    EXPECT_EQ(mode_of(sem_path(name + "free_sem")), 0660u);
}

TEST_F(ShmChannel, SixteenBlocksThenTheSeventeenthWaitsForOneGivenBack)
{
    std::set<const std::byte*> blocks;
    std::vector<std::span<std::byte>> taken;
    for (int i = 0; i < 16; ++i) {
        const auto block = sender.acquire_free_block();
        ASSERT_EQ(block.size(), 4096u);
        blocks.insert(block.data());
        taken.push_back(block);
    }
    EXPECT_EQ(blocks.size(), 16u);
    // Nothing left to take: the free ring is empty and its semaphore at 0,
    // so a seventeenth acquire can only wait.
    const auto bytes = page();
    EXPECT_EQ(u32_at(bytes, 396), u32_at(bytes, 400));
    EXPECT_EQ(sem_value(free_semaphore()), 0);

    std::atomic<pid_t> waiter{0};
    auto seventeenth = std::async(std::launch::async, [&] {
        waiter = ::gettid();
        return sender.acquire_free_block();
    });
    ASSERT_TRUE(test_support::eventually([&] { return waiter != 0 && thread_sleeps(waiter); }));

    // The waiting sender must not hold back the other senders of its
    // process: only their posted packets bring blocks back.
    auto posting = std::async(std::launch::async, [&] {
        write_packet(taken[5], 5);
        return sender.post_block(taken[5].data()) && sender.notify(7);
    });
    if (posting.wait_for(10s) != std::future_status::ready) {
        sender.close();   // frees both threads before the futures are destroyed
        FAIL() << "posting was held back by the waiting acquire";
    }
    EXPECT_TRUE(posting.get());

    const auto item = receiver.wait_item();
    ASSERT_EQ(item.kind, channel_item_kind::packet);
    ASSERT_EQ(item.size, 4096u);
    EXPECT_TRUE(packet_is(item.block, 5));
    receiver.release_block(item.block, item.size);

    const auto again = seventeenth.get();
    EXPECT_EQ(again.data(), taken[5].data());   // the same block, in the sender's own mapping
    EXPECT_EQ(again.size(), 4096u);
    EXPECT_EQ(receiver.wait_item().notification_words[0], std::uint64_t{1} << 7);
}

// A sender streaming a long answer is woken once per half ring, not once per
// block: releases are posted in batches while more packets wait, the ring
// gets each block back at once, and nothing stays unposted once the
// receiver looks for more and finds none, or while the sender has no block.
TEST_F(ShmChannel, ReleasesArePostedInBatchesWhileMorePacketsWait)
{
    for (std::uint64_t i = 0; i < 16; ++i) {
        const auto block = sender.acquire_free_block();
        ASSERT_EQ(block.size(), 4096u);
        write_packet(block, i);
        ASSERT_TRUE(sender.post_block(block.data()));
    }
    const auto take_and_release = [&](std::uint64_t counter) {
        const auto item = receiver.wait_item_once(true);
        ASSERT_EQ(item.kind, channel_item_kind::packet);
        EXPECT_TRUE(packet_is(item.block, counter));
        receiver.release_block(item.block, item.size);
    };
    for (std::uint64_t i = 0; i < 7; ++i)
        take_and_release(i);
    EXPECT_EQ(sem_value(free_semaphore()), 0);
    EXPECT_EQ(u32_at(page(), 400) - u32_at(page(), 396), 7u);   // yet the ring holds them
    take_and_release(7);
    EXPECT_EQ(sem_value(free_semaphore()), 8);

    // The sender holds granted blocks: the next releases wait again...
    for (std::uint64_t i = 8; i < 10; ++i)
        take_and_release(i);
    EXPECT_EQ(sem_value(free_semaphore()), 8);
    // ...until the receiver finds the ring empty and would sleep.
    for (std::uint64_t i = 10; i < 16; ++i)
        take_and_release(i);
    EXPECT_EQ(receiver.wait_item_once(true).kind, channel_item_kind::nothing);   // woken by nothing: no sleep
    EXPECT_EQ(sem_value(free_semaphore()), 16);
}

// A sender without a granted block gets a block back at once when no
// further packet is queued, without the receiver having to wait first.
TEST_F(ShmChannel, TheLastQueuedPacketsBlockIsPostedAtOnceToASenderWithoutBlocks)
{
    std::vector<std::span<std::byte>> taken;
    for (int i = 0; i < 16; ++i)
        taken.push_back(sender.acquire_free_block());
    write_packet(taken[0], 1);
    ASSERT_TRUE(sender.post_block(taken[0].data()));
    write_packet(taken[1], 2);
    ASSERT_TRUE(sender.post_block(taken[1].data()));
    EXPECT_EQ(sem_value(free_semaphore()), 0);

    const auto first = receiver.wait_item_once(true);
    ASSERT_EQ(first.kind, channel_item_kind::packet);
    receiver.release_block(first.block, first.size);
    EXPECT_EQ(sem_value(free_semaphore()), 0);   // another packet is queued
    const auto second = receiver.wait_item_once(true);
    ASSERT_EQ(second.kind, channel_item_kind::packet);
    receiver.release_block(second.block, second.size);
    EXPECT_EQ(sem_value(free_semaphore()), 2);
}

TEST_F(ShmChannel, SeventeenthAcquireReturnsNothingWhenTheChannelCloses)
{
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(sender.acquire_free_block().size(), 4096u);
    auto seventeenth = std::async(std::launch::async, [&] { return sender.acquire_free_block(); });
    receiver.close();
    const auto block = seventeenth.get();
    EXPECT_EQ(block.data(), nullptr);
    EXPECT_EQ(block.size(), 0u);
}

TEST_F(ShmChannel, NotificationsFoldIntoOneBitPerId)
{
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(sender.notify(5));
    EXPECT_EQ(sem_value(sent_semaphore()), 1);   // only the first set posted
    ASSERT_TRUE(sender.notify(511));
    ASSERT_TRUE(sender.notify(64));
    EXPECT_TRUE(sender.notify(512));             // out of range: ignored, still true
    EXPECT_EQ(sem_value(sent_semaphore()), 3);

    const auto item = receiver.wait_item();
    ASSERT_EQ(item.kind, channel_item_kind::notifications);
    EXPECT_EQ(item.block, nullptr);
    const std::array<std::uint64_t, 8> expected{std::uint64_t{1} << 5, 1, 0, 0, 0, 0, 0, std::uint64_t{1} << 63};
    EXPECT_EQ(item.notification_words, expected);

    // Taken means cleared: the page holds no bit any more.
    const auto bytes = page();
    for (std::size_t w = 0; w < 8; ++w)
        EXPECT_EQ(u64_at(bytes, 576 + 8 * w), 0u);
}

TEST_F(ShmChannel, PacketsGoBeforeNotifications)
{
    ASSERT_TRUE(sender.notify(3));
    const auto block = sender.acquire_free_block();
    write_packet(block, 42);
    ASSERT_TRUE(sender.post_block(block.data()));

    const auto first = receiver.wait_item();
    ASSERT_EQ(first.kind, channel_item_kind::packet);
    EXPECT_TRUE(packet_is(first.block, 42));
    receiver.release_block(first.block, first.size);

    const auto second = receiver.wait_item();
    ASSERT_EQ(second.kind, channel_item_kind::notifications);
    EXPECT_EQ(second.notification_words[0], std::uint64_t{1} << 3);
}

TEST_F(ShmChannel, AfterCloseEveryOperationAnswersClosed)
{
    const auto block = sender.acquire_free_block();
    ASSERT_EQ(block.size(), 4096u);
    sender.close();
    EXPECT_EQ(page()[0], std::byte{1});
    const int sent_after_close = sem_value(sent_semaphore());
    const int free_after_close = sem_value(free_semaphore());

    EXPECT_FALSE(sender.post_block(block.data()));
    EXPECT_FALSE(sender.notify(1));
    EXPECT_EQ(sender.acquire_free_block().size(), 0u);
    EXPECT_EQ(receiver.wait_item().kind, channel_item_kind::closed);

    // The second close, from the other process's handle, does nothing.
    receiver.close();
    EXPECT_EQ(sem_value(sent_semaphore()), sent_after_close);
    EXPECT_EQ(sem_value(free_semaphore()), free_after_close);
    EXPECT_EQ(page()[0], std::byte{1});
}

TEST_F(ShmChannel, BlockedWaitItemWakesWhenTheChannelCloses)
{
    auto waiting = std::async(std::launch::async, [&] { return receiver.wait_item(); });
    sender.close();
    EXPECT_EQ(waiting.get().kind, channel_item_kind::closed);
}

TEST_F(ShmChannel, Block15IsTheLastBlockOfTheSegment)
{
    std::vector<std::span<std::byte>> blocks;
    for (int i = 0; i < 16; ++i)
        blocks.push_back(sender.acquire_free_block());
    for (auto& block : blocks) {
        ASSERT_EQ(block.size(), 4096u);
        std::memset(block.data(), 0xA5, block.size());   // a full 4096-byte packet
    }
    const auto bytes = page();
    ASSERT_EQ(bytes.size(), 0x11000u);
    for (std::size_t offset = 0x1000; offset < 0x11000; ++offset)
        ASSERT_EQ(bytes[offset], std::byte{0xA5}) << offset;
    EXPECT_EQ(bytes[0x0FFF], std::byte{0});   // the control page is untouched
}

TEST(ShmChannelOpen, RefusesASegmentSmallerThanTheLayout)
{
    const std::string name = "/brumo_test_small_" + gds_helper::make_uuid_string();
    gds_helper::shm_segment small = gds_helper::shm_create_new(name, 0x10FFF);
    try {
        shared_memory_impl::open(name);
        FAIL() << "a segment of 0x10FFF bytes was accepted";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::invalid_argument);
    }
}

TEST(ShmChannelOpen, RefusesSemaphoreNamesThatAreNotPlainNames)
{
    struct row {
        const char* name;
        std::string sent_name;
        std::errc error;
    };
    const row rows[] = {
        {"empty", "", std::errc::invalid_argument},
        {"not_rooted", "brumo_sem", std::errc::invalid_argument},
        {"nested", "/brumo/../sem", std::errc::invalid_argument},
        // No NUL in the 128-byte field: read to its end and looked up as it is.
        {"fills_the_field", "/" + std::string(127, 'x'), std::errc::no_such_file_or_directory},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto valid = shared_memory_impl::create("brumo_test_names");
        gds_helper::shm_segment peer = gds_helper::shm_open_existing(valid->name());
        auto& control = peer_view(peer);
        std::memset(control.sent_semaphore_name, 0, sizeof(control.sent_semaphore_name));
        std::memcpy(control.sent_semaphore_name, r.sent_name.data(), r.sent_name.size());
        try {
            shared_memory_impl::open(valid->name());
            ADD_FAILURE() << "opened";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), r.error);
        }
    }
}

TEST(ShmChannelCreate, NameLengthIsBoundByTheControlPage)
{
    const auto longest = shared_memory_impl::create(std::string(81, 'n'));
    const auto bytes = read_file(shm_path(longest->name()));
    EXPECT_EQ(text_at(bytes, 1).size(), 127u);   // still NUL-terminated in its field
    try {
        shared_memory_impl::create(std::string(82, 'n'));
        FAIL() << "an 82-character name was accepted";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::filename_too_long);
    }
}

TEST(ShmChannelCreate, ConnectionChannelsAreNamedForTheirDirection)
{
    const auto recv = make_recv_channel("brumo_test_conn");
    const auto send = make_send_channel("brumo_test_conn");
    EXPECT_EQ(recv->name().substr(0, 22), "/brumo_test_conn_recv_");
    EXPECT_EQ(send->name().substr(0, 22), "/brumo_test_conn_send_");
}

TEST(ShmChannelLifetime, CreatorUnlinksSegmentAndSemaphoresOpenerDoesNot)
{
    auto created = shared_memory_impl::create("brumo_test_life");
    const std::string name = created->name();
    const std::vector<std::string> paths{shm_path(name), sem_path(name + "sent_sem"), sem_path(name + "free_sem")};

    auto opened = shared_memory_impl::open(name);
    opened.reset();
    for (const auto& path : paths)
        EXPECT_TRUE(exists(path)) << path;

    created.reset();
    for (const auto& path : paths)
        EXPECT_FALSE(exists(path)) << path;
}

// Block numbers and ring indexes come from the other process: checked before
// they address anything.
TEST_F(ShmChannel, RingContentsFromThePeerAreCheckedBeforeUse)
{
    gds_helper::shm_segment peer = gds_helper::shm_open_existing(created->name());
    auto& control = peer_view(peer);

    // A queued block number beyond the blocks yields no block and gives
    // nothing back.
    control.sent.slots[0] = 99;
    control.sent.write_index = 1;
    post_semaphore(sent_semaphore());
    const auto bogus = receiver.wait_item();
    EXPECT_EQ(bogus.kind, channel_item_kind::packet);
    EXPECT_EQ(bogus.block, nullptr);
    EXPECT_EQ(bogus.size, 0u);
    receiver.release_block(bogus.block, bogus.size);
    EXPECT_EQ(control.free.write_index, 16u);

    // A stored index above 31 is used modulo 32.
    auto* peer_block_3 = static_cast<std::byte*>(peer.addr) + 4096 + 3 * 4096;
    write_packet({peer_block_3, 4096}, 333);
    control.sent.slots[1] = 3;
    control.sent.write_index = 34;   // read index 1, so slot 1 is queued
    const auto masked = receiver.wait_item();
    ASSERT_EQ(masked.kind, channel_item_kind::packet);
    ASSERT_EQ(masked.size, 4096u);
    EXPECT_TRUE(packet_is(masked.block, 333));

    // A free block number beyond the blocks: the sender gets nothing for it,
    // and the next free block after it normally.
    control.free.slots[0] = 20;
    EXPECT_EQ(sender.acquire_free_block().size(), 0u);
    EXPECT_EQ(sender.acquire_free_block().size(), 4096u);
}

TEST_F(ShmChannel, PointersThatAreNotBlocksOfTheChannelAreRefused)
{
    std::array<std::byte, 4096> foreign{};
    EXPECT_FALSE(sender.post_block(foreign.data()));
    const auto block = sender.acquire_free_block();
    ASSERT_EQ(block.size(), 4096u);
    EXPECT_FALSE(sender.post_block(block.data() + 1));
    EXPECT_FALSE(sender.post_block(block.data() + 0x10000));   // block 0 + 16 blocks: past the end
    EXPECT_EQ(sem_value(sent_semaphore()), 0);

    receiver.release_block(foreign.data(), foreign.size());
    receiver.release_block(nullptr, 4096);
    EXPECT_EQ(sem_value(free_semaphore()), 15);
}

} // namespace

namespace {

// Which object of a channel its peer shrinks under us.
enum class shrunk_object { segment, sent_semaphore, free_semaphore };

class ShmChannelShrunk : public ShmChannel, public ::testing::WithParamInterface<shrunk_object> {
protected:
    std::string path_of(shrunk_object object) const
    {
        switch (object) {
        case shrunk_object::segment:
            return shm_path(created->name());
        case shrunk_object::sent_semaphore:
            return sem_path(sent_semaphore());
        case shrunk_object::free_semaphore:
            return sem_path(free_semaphore());
        }
        return {};
    }
};

void truncate_to_nothing(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(::ftruncate(fd, 0), 0);
    ::close(fd);
}

TEST_P(ShmChannelShrunk, ABlockedReceiverEndsClosedAndTheChannelCountsAsBroken)
{
    const std::string path = path_of(GetParam());   // read before the page may go
    auto waiting = std::async(std::launch::async, [&] { return receiver.wait_item(); });
    truncate_to_nothing(path);
    // The peer hangs up: its close writes the page and posts both semaphores.
    sender.close();
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(waiting.get().kind, channel_item_kind::closed);
    EXPECT_TRUE(receiver.broken());
    EXPECT_TRUE(created->is_closed());
    // Every later operation answers closed instead of faulting.
    EXPECT_EQ(sender.acquire_free_block().size(), 0u);
    EXPECT_FALSE(sender.notify(3));
    EXPECT_EQ(receiver.wait_item().kind, channel_item_kind::closed);
}

TEST_P(ShmChannelShrunk, ASenderFindsTheChannelClosedAndNothingFaults)
{
    const std::string path = path_of(GetParam());
    truncate_to_nothing(path);
    // Sending touches the page and both semaphores; the channel ends instead of the process.
    for (int i = 0; i < 20 && !created->is_closed(); ++i) {
        const auto block = sender.acquire_free_block();
        if (block.empty())
            break;
        write_packet(block, static_cast<std::uint64_t>(i));
        (void)sender.post_block(block.data());
        const auto item = receiver.wait_item_once(true);
        if (item.kind == channel_item_kind::packet && item.block != nullptr)
            receiver.release_block(item.block, item.size);
    }
    receiver.close();
    EXPECT_TRUE(receiver.broken());
    EXPECT_TRUE(opened->is_closed());
}

INSTANTIATE_TEST_SUITE_P(EachObject, ShmChannelShrunk,
                         ::testing::Values(shrunk_object::segment, shrunk_object::sent_semaphore,
                                           shrunk_object::free_semaphore),
                         [](const auto& info) {
                             switch (info.param) {
                             case shrunk_object::segment:
                                 return std::string("Segment");
                             case shrunk_object::sent_semaphore:
                                 return std::string("SentSemaphore");
                             case shrunk_object::free_semaphore:
                                 return std::string("FreeSemaphore");
                             }
                             return std::string();
                         });

} // namespace

namespace {

// The word glibc keeps a semaphore in: its value in the low half, its
// sleepers in the high half.
std::uint64_t semaphore_word(const std::string& full_name)
{
    std::uint64_t word = 0;
    const int fd = ::open(sem_path(full_name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (::pread(fd, &word, sizeof word, 0) != static_cast<ssize_t>(sizeof word))
            word = 0;
        ::close(fd);
    }
    return word;
}

// What a peer does to a semaphore it owns: zeros over it, its size kept.
void zero_semaphore(const std::string& full_name)
{
    const int fd = ::open(sem_path(full_name).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << full_name;
    const std::array<char, sizeof(sem_t)> zeros{};
    EXPECT_EQ(::pwrite(fd, zeros.data(), zeros.size(), 0), static_cast<ssize_t>(zeros.size()));
    ::close(fd);
}

using ShmChannelOverwritten = ShmChannel;

// The sleeper's own registration is gone with the zeros: no post can reach
// it any more, so its wait ends and the channel counts as broken, as for a
// shrunk semaphore.
TEST_F(ShmChannelOverwritten, AReceiverAsleepWhenItsSemaphoreIsZeroedEndsClosedAndTheChannelCountsAsBroken)
{
    auto waiting = std::async(std::launch::async, [&] { return receiver.wait_item(); });
    ASSERT_TRUE(test_support::eventually([&] { return (semaphore_word(sent_semaphore()) >> 32) != 0; }, 30s))
        << "the receiver sleeps on its semaphore";
    zero_semaphore(sent_semaphore());
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(waiting.get().kind, channel_item_kind::closed);
    EXPECT_TRUE(receiver.broken());
    EXPECT_TRUE(created->is_closed());
}

// Zeros over the free semaphore with no sender asleep leave the sender no
// block to take: a bounded wait reports that, the channel still open.
TEST_F(ShmChannelOverwritten, ASenderWaitingForABlockOfAZeroedFreeSemaphoreIsToldAtItsDeadline)
{
    zero_semaphore(free_semaphore());
    std::span<std::byte> block;
    EXPECT_EQ(sender.acquire_free_block_until(std::chrono::steady_clock::now() + 20ms, block),
              shm_channel_handle::try_result::busy);
    EXPECT_TRUE(block.empty());
    EXPECT_FALSE(sender.broken());
    post_semaphore(free_semaphore());   // a block granted again is taken at once
    EXPECT_EQ(sender.acquire_free_block_until(std::chrono::steady_clock::now() + 30s, block),
              shm_channel_handle::try_result::taken);
    EXPECT_EQ(block.size(), 4096u);
}

} // namespace
