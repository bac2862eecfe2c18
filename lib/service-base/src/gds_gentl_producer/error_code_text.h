#pragma once
// How the producer writes an error code into its log lines: the category's
// message in double quotes, then (category name,value), for example
// "Connection was closed" (RPC Error,42). Any thread.
#include <string>
#include <system_error>

namespace gds_producer {

std::string error_code_text(const std::error_code& ec);

} // namespace gds_producer
