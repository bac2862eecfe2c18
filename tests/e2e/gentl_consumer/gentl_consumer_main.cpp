// A GenTL consumer that knows only the C interface: it loads the producer
// found through GENICAM_GENTL64_PATH and streams one device (see
// consumer_session.h), or lists the devices. Exit status 0 when every frame
// checked out.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "consumer_session.h"
#include "device_listing.h"
#include "gentl_library.h"
#include "signal_chain.h"

namespace {

// Names of the threads besides the calling one: a producer must end every
// thread it started before it is unloaded, or they run unmapped code.
std::string other_threads()
{
    // Stays empty when the caller is the only thread, which is what main waits for.
    std::string names;
    // The entries of /proc/self/task are named by kernel thread id, so gettid, not a pthread
    // handle, finds the calling thread.
    const auto self = std::to_string(::gettid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        if (entry.path().filename() == self)
            continue;
        // A thread can end between the listing and this open. The name is then empty, but the
        // space added below still makes the result non-empty, so main simply looks again.
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names += name + " ";
    }
    return names;
}

// New threads inherit the mask of the thread that creates them, so this has to run before the
// producer can start one. The kernel leaves SIGKILL and SIGSTOP unblocked regardless.
void block_every_signal()
{
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
}

// Keeps the session in a scope of its own: its destructor runs before this returns, and so before
// main unloads the library that the functions in api point into.
int run_session(const e2e::gentl_functions& api, const e2e::consumer_options& options)
{
    e2e::consumer_session session(api, options);
    return session.run();
}

} // namespace

// Parses the options, loads the producer, runs a listing or a session, optionally repeats the
// session around the signal test, and finally unloads the producer and looks for threads it left.
// The status is that of the last run unless a later step fails, which makes it 1.
int main(int argc, char** argv)
{
    e2e::consumer_options options;
    std::string mode = "producer";
    std::string check = "counter";
    CLI::App app{"GenTL consumer of the end-to-end tests"};
    bool list = false;
    app.add_flag("--list", list, "list every interface's devices with id, model and serial number, and quit");
    // The option objects are kept to ask later whether the user gave them.
    auto* device = app.add_option("--device", options.device_id, "device id to open");
    app.add_option("--mode", mode, "who allocates the buffers")->check(CLI::IsMember({"producer", "consumer"}));
    app.add_option("--check", check,
                   "frame check: any fits every camera (size, width, height, pixel format and rising frame "
                   "ids); the others expect patterns that only the simulated or emulated cameras draw")
        ->check(CLI::IsMember({"counter", "tinted", "emulated", "pipeline", "extension", "any", "scene"}));
    app.add_option("--frames", options.frames, "frames to check");
    // Parsed into plain numbers first and copied to the options only when given. A value of 0
    // cannot stand for "not given", because 0 is a valid pixel format here, that of raw frames.
    std::uint64_t width_value = 0;
    std::uint64_t height_value = 0;
    std::uint64_t pixel_format_value = 0;
    auto* width = app.add_option("--width", width_value, "width expected; with --check any the camera's by default");
    auto* height =
        app.add_option("--height", height_value, "height expected; with --check any the camera's by default");
    auto* pixel_format = app.add_option("--pixel-format", pixel_format_value,
                                        "PFNC value expected; 0 for raw frames of the driver's image size; with "
                                        "--check any the camera's by default");
    app.add_flag("--read-only", options.read_only, "open read-only and expect every write refused");
    app.add_flag("--shared", options.shared, "open with control access instead of exclusively");
    app.add_flag("--until-lost", options.until_lost, "stream until the device is lost");
    app.add_flag("--until-closed", options.until_closed, "stream until the service goes away");
    app.add_flag("--close-reopen", options.close_reopen, "close the stream after the frames, open it again and stream");
    app.add_flag("--finite", options.finite,
                 "acquire only the frames to check, expect none after them, then stop and acquire them again");
    app.add_flag("--exit-streaming", options.exit_streaming,
                 "after the frames, end the process while streaming without closing the producer");
    bool chain = false;
    app.add_flag("--signal-chain", chain,
                 "own SIGBUS handlers before and after the producer's; after unloading it, a fault of our own "
                 "must reach the first one through the producer's handler, then the producer loads and streams "
                 "again");
    bool block_signals = false;
    app.add_flag(
        "--block-signals", block_signals,
        "block every signal before the producer loads, as consumers that take their signals with sigwait "
        "or a signalfd do: every call and every thread the producer starts begins with that mask");
    app.add_option("--timeout-ms", options.timeout_ms, "wait for one frame");
    app.add_option("--expect", options.expectations,
                   "Feature=Value the device must read once opened, before any setting (repeatable)");
    app.add_option("--set", options.settings,
                   "Feature=Value written before the stream starts, in the order given; an enumeration takes its "
                   "entry's name (repeatable)");
    app.add_option("--trace", options.traced,
                   "feature read with every frame of --check scene, printed after the frame's means (repeatable)");
    app.add_option("--until", options.until,
                   "with --check scene: stream until a frame meets Feature=Value (a traced feature as printed) or "
                   "mean=LOW..HIGH (a mono frame's mean, a Bayer frame's luma), then --frames frames more");
    app.add_option("--until-seconds", options.until_seconds, "how long --until waits for its frame")
        ->check(CLI::PositiveNumber);
    // Returns from main by itself on a parse error and on --help, so nothing below sees
    // half-parsed options.
    CLI11_PARSE(app, argc, argv);
    // Required for a session only: a listing opens no device. Only the
    // check that fits any camera reads the frames' geometry from it.
    if (!list && device->count() == 0)
        return app.exit(CLI::RequiredError(device->get_name()));
    // With the default check "counter", leaving out --height ends here with the exit code of a
    // missing required option, before any producer is loaded.
    for (const CLI::Option* option : {width, height, pixel_format})
        if (!list && check != "any" && option->count() == 0)
            return app.exit(CLI::RequiredError(
                fmt::format("{} is required with --check {}; only --check any reads it from the camera",
                            option->get_name(), check),
                CLI::ExitCodes::RequiredError));
    // An option left out keeps the default of consumer_options, so the session can tell it from a
    // given value.
    if (width->count() != 0)
        options.width = width_value;
    if (height->count() != 0)
        options.height = height_value;
    if (pixel_format->count() != 0)
        options.pixel_format = pixel_format_value;
    // Has to come before the library is opened, so that even threads started while it loads begin
    // with the full mask.
    if (block_signals)
        block_every_signal();
    options.mode = mode == "consumer" ? e2e::buffer_mode::consumer : e2e::buffer_mode::producer;
    // Ends in counter, the one name left once IsMember has limited the choice. A new check needs
    // its name both there and here, or it would silently run as counter.
    options.check = check == "tinted"      ? e2e::frame_check::tinted_bayer
                    : check == "emulated"  ? e2e::frame_check::emulated
                    : check == "pipeline"  ? e2e::frame_check::pipeline
                    : check == "extension" ? e2e::frame_check::extension
                    : check == "any"       ? e2e::frame_check::any
                    : check == "scene"     ? e2e::frame_check::scene
                                           : e2e::frame_check::counter;

    // getenv returns null for an unset variable, from which no std::string may be built. The empty
    // list used instead yields no producer and ends in the message below.
    const char* search_path = std::getenv("GENICAM_GENTL64_PATH");
    const auto producer = e2e::gentl_library::find_producer(search_path ? search_path : "");
    if (!producer) {
        std::fprintf(stderr, "consumer: no .cti on GENICAM_GENTL64_PATH\n");
        return 1;
    }
    // The first handler goes in before the producer is loaded, so that the producer's own handler
    // is set on top of it and finds it as the previous one.
    e2e::signal_chain handlers;
    if (chain && !handlers.install_first())
        return 1;
    std::string error;
    auto library = e2e::gentl_library::open(*producer, error);
    if (!library) {
        std::fprintf(stderr, "consumer: %s\n", error.c_str());
        return 1;
    }
    int status = list ? e2e::list_devices(library->api()) : run_session(library->api(), options);
    // Runs only after a clean first run, so a failed one keeps its own status and message.
    if (chain && status == 0) {
        // Done while the producer is still loaded, so the handler found and remembered here is the
        // one the producer set.
        if (!handlers.install_last())
            return 1;
        // From here on the remembered handler is called with the producer unloaded, which is the
        // case under test.
        library.reset();
        if (!handlers.fault_in_own_region())
            return 1;
        std::printf("chain held after unloading\n");
        // Pushes the line out before the second session, which may end the process in its own way;
        // buffered output could otherwise be lost or appear late.
        std::fflush(stdout);
        library = e2e::gentl_library::open(*producer, error);
        if (!library) {
            std::fprintf(stderr, "consumer: reload: %s\n", error.c_str());
            return 1;
        }
        // Replaces the first run's status: the reloaded producer has to stream as well as the
        // first did.
        status = run_session(library->api(), options);
    }
    // Unloads the producer before the threads are counted; those it runs while loaded are no
    // fault.
    library.reset();
    // A joined thread can still be listed for a moment after the join
    // returns (the kernel removes it just after waking the joiner); one the
    // producer failed to join stays.
    auto left = other_threads();
    // Waits at most 500 times 10 ms, about 5 seconds, and stops as soon as no other thread is
    // listed.
    for (int i = 0; i < 500 && !left.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        left = other_threads();
    }
    // A leftover thread fails the run even when every frame checked out.
    if (!left.empty()) {
        std::fprintf(stderr, "consumer: threads left after unloading the producer: %s\n", left.c_str());
        return 1;
    }
    return status;
}
