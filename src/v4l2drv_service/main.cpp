// Entry of brumo-gentl-v4l2-service.
#include <string>
#include <utility>
#include <vector>

#include "gds_service/console_main.h"
#include "v4l2drv_service/v4l2_service_instance_impl.h"

namespace {

// Built before main, destroyed at process exit.
v4l2drv_service::v4l2_service_instance_impl g_service_instance;

int console_main_from_argv(int argc, char** argv)
{
    std::vector<std::string> args(argv, argv + argc);
    // argv[0] is the program's own name and not an argument. The test covers argc being 0, where
    // erasing begin() of an empty vector would be undefined.
    if (!args.empty())
        args.erase(args.begin());
    return gds_service::console_main(std::move(args));
}

} // namespace

int main(int argc, char** argv)
{
    return console_main_from_argv(argc, argv);
}
